#!/usr/bin/python3
"""Mutation run over src/ and the Win32 stand-in: each mutant is one textual
change, applied to the worktree, built, tested, and always undone.

Not part of the test command. Usage, from the repository root:

  bench/mutate.py list
  bench/mutate.py native [NAME...]    native build, its CTest tests for the mutant
  bench/mutate.py windows [NAME...]   the .exe, its CTest tests under Wine
  bench/mutate.py fuzz [NAME...]      whole_program_fuzzer on the mutant, up to
                                      --seconds each, four at a time

A mutant is killed when a test fails (native, windows) or the fuzzer reports
a finding, a crash or a time-out (fuzz). The survivors and the score are
printed at the end, and a line per mutant goes to build/mutants/<mode>.tsv.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The rows that reach the renewal and the lock file's calls, natively and under Wine.
RENEWAL_NATIVE = "Throttle|Renewal|RenewInPlace|LockFile|StandInInternalFiles|ContractFiles|e2e_throttle"
RENEWAL_WINDOWS = "e2e_throttle|contract_windows"

# name, file, text, replacement, CTest regex of the rows that should kill it
# natively (None: not run natively), the same under Wine (None: not run there),
# and whether the whole-program fuzzer reaches it.
MUTANTS = [
    # The survivors of the earlier run.
    (
        "product-kind-unchecked",
        "src/base/file_path.cpp",
        "if (!file.valid() || GetFileType(file.value) != FILE_TYPE_DISK) return -1;",
        "if (!file.valid()) return -1;",
        "ReadTrimmedFile|e2e_faults",
        "e2e_faults",
        True,
    ),
    (
        "product-kind-by-name",
        "src/base/file_path.cpp",
        "if (!file.valid() || GetFileType(file.value) != FILE_TYPE_DISK) return -1;",
        "if (!file.valid() || (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) return -1;",
        "ReadTrimmedFile|e2e_faults",
        "e2e_faults",
        True,
    ),
    (
        "product-open-always",
        "src/base/file_path.cpp",
        "OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));",
        "OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));",
        None,
        "e2e_identity",
        False,
    ),
    (
        "openssl-conf-kept",
        "src/run/run_glitchpost.cpp",
        '{"OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES"}',
        '{"OPENSSL_ENGINES", "OPENSSL_MODULES"}',
        "RunGlitchpost|e2e_transport",
        None,
        True,
    ),
    (
        "openssl-engines-kept",
        "src/run/run_glitchpost.cpp",
        '{"OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES"}',
        '{"OPENSSL_CONF", "OPENSSL_MODULES"}',
        "RunGlitchpost",
        None,
        True,
    ),
    (
        "openssl-modules-kept",
        "src/run/run_glitchpost.cpp",
        '{"OPENSSL_CONF", "OPENSSL_ENGINES", "OPENSSL_MODULES"}',
        '{"OPENSSL_CONF", "OPENSSL_ENGINES"}',
        "RunGlitchpost",
        None,
        True,
    ),
    (
        "keylog-kept",
        "src/run/run_glitchpost.cpp",
        'SetEnvironmentVariableA("SSLKEYLOGFILE", nullptr);',
        "",
        "RunGlitchpost",
        None,
        True,
    ),
    (
        "shrunk-value-keeps-nul",
        "src/identity/registry.cpp",
        "if (size < buffer.size()) buffer.resize(size);",
        "",
        "ReadRegistryString",
        None,
        False,
    ),
    (
        "name-compare-prefix",
        "win32_stand_in/registry.cpp",
        "  if (a.size() != b.size()) return false;\n  for (std::size_t i = 0; i < a.size(); ++i) {",
        "  for (std::size_t i = 0; i < b.size(); ++i) {",
        "StandInInternalRegistryTree",
        None,
        True,
    ),
    (
        "read-after-failed-open",
        "src/identity/product_version.cpp",
        "  if (!file.valid()) return content;\n  std::vector<char> chunk",
        "  std::vector<char> chunk",
        "DiscoverProductVersion|ReadTrimmedFile",
        None,
        False,
    ),
    # A sample of the rest.
    (
        "registry-64-bit-view",
        "src/identity/registry.cpp",
        "KEY_QUERY_VALUE | KEY_WOW64_32KEY",
        "KEY_QUERY_VALUE",
        "ReadRegistryString",
        None,
        True,
    ),
    (
        "group-id-untrimmed",
        "src/identity/registry.cpp",
        "  boost::algorithm::trim(group_id);\n",
        "",
        "ReadGroupId",
        None,
        True,
    ),
    (
        "version-order-swapped",
        "src/identity/product_version.cpp",
        'read_registry_string(kConfigurationKey, "PANEL_VERSION");\n  if',
        'read_registry_string(kConfigurationKey, "PRODUCT_VERSION");\n  if',
        "DiscoverProductVersion",
        None,
        True,
    ),
    (
        "release-three-parts",
        "src/identity/product_version.cpp",
        "if (parts.size() < 4) return release;",
        "if (parts.size() < 3) return release;",
        "ReleaseVersionFromFile",
        None,
        True,
    ),
    (
        "throttle-window-longer",
        "src/submit/throttle.cpp",
        "kThrottleWindowSeconds = 1800;",
        "kThrottleWindowSeconds = 2000;",
        "Throttle",
        None,
        True,
    ),
    (
        "throttle-ignores-nul-root",
        "src/submit/throttle.cpp",
        "bool is_throttled(const ErrorReport& report) {\n"
        "  if (!is_valid_path(report.temp_dir)) return false;",
        "bool is_throttled(const ErrorReport& report) {",
        "Throttle|e2e_throttle|e2e_identity",
        None,
        True,
    ),
    (
        "write-body-fails",
        "src/submit/transport.cpp",
        "  std::fwrite(data, size, count, stdout);\n  return size * count;",
        "  std::fwrite(data, size, count, stdout);\n  return 0;",
        "e2e_transport",
        None,
        True,
    ),
    (
        "any-2xx-is-success",
        "src/submit/transport.cpp",
        "if (status == 200) {",
        "if (status >= 200 && status < 300) {",
        "e2e_transport",
        None,
        True,
    ),
    (
        "ca-bundle-kept",
        "src/submit/transport.cpp",
        'set_option(handle, CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<const char*>(nullptr));',
        "",
        "e2e_trust",
        None,
        True,
    ),
    (
        "unknown-option-silent",
        "src/run/command_line.cpp",
        '        std::cerr << "Unknown option" << std::endl;\n',
        "",
        "CommandLine|e2e_command_line",
        None,
        True,
    ),
    (
        "last-version-loses",
        "src/run/command_line.cpp",
        "        command_line.version_override = optarg;",
        "        if (command_line.version_override.empty()) command_line.version_override = optarg;",
        "CommandLine|e2e_command_line",
        None,
        True,
    ),
    (
        "level-words-swapped",
        "src/run/command_line.cpp",
        '{"warning", &ErrorReport::level_id, "2"},',
        '{"warning", &ErrorReport::level_id, "1"},',
        "CommandLine",
        None,
        True,
    ),
    (
        "dry-run-no-newline",
        "src/submit/submit.cpp",
        "std::fputc('\\n', stdout) != EOF && ",
        "",
        "e2e_form|e2e_command_line",
        None,
        True,
    ),
    (
        "branch-always-sent",
        "src/submit/feedback_form.cpp",
        'if (!report.product_branch.empty()) pair("product_branch", report.product_branch);',
        'pair("product_branch", report.product_branch);',
        "FormTest|e2e_form",
        None,
        True,
    ),
    (
        "read-error-is-empty-report",
        "src/run/report_text.cpp",
        "    if (n < 0) throw_read_error(errno);",
        "    if (n < 0) break;\n    if (n < 0) throw_read_error(errno);",
        "ReadDescriptorText|e2e_report_text|e2e_bad_input",
        None,
        True,
    ),
    (
        "seek-keeps-its-place",
        "src/submit/transport.cpp",
        "  static_cast<BodySource*>(user)->cursor = FormCursor();\n  return CURL_SEEKFUNC_OK;",
        "  (void)user;\n  return CURL_SEEKFUNC_OK;",
        "e2e_body",
        "e2e_body",
        True,
    ),
    (
        "slice-rest-dropped",
        "src/submit/feedback_form.cpp",
        "  cursor.slice_at += count;\n  return bytes;",
        "  cursor.slice_at = cursor.slice_size;\n  return bytes;",
        "FormTest|e2e_body",
        None,
        True,
    ),
    (
        "crlf-split-between-pieces-kept",
        "src/run/report_text.cpp",
        "if (cr_lf && before.back() == '\\r') {",
        "if (false) {",
        "ReadDescriptorText",
        "e2e_report_text|e2e_body",
        False,
    ),
    (
        "fifo-value-blocks",
        "win32_stand_in/registry.cpp",
        "O_RDONLY | O_CLOEXEC | O_NONBLOCK)",
        "O_RDONLY | O_CLOEXEC)",
        "StandInInternalRegistryTree",
        None,
        True,
    ),
    (
        "renewal-keeps-old-tree",
        "src/submit/throttle.cpp",
        "const std::uintmax_t removed = fs::remove_all(renewal.lock, removal);",
        "const std::uintmax_t removed = 0;",
        RENEWAL_NATIVE,
        None,
        True,
    ),
    # Each transition of the renewal's table, and the waits between them.
    (
        "wait-first-zero",
        "src/submit/throttle.cpp",
        "kFirstWait(1000)",
        "kFirstWait(0)",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "wait-no-doubling",
        "src/submit/throttle.cpp",
        "interval = std::min(interval * 2, kLongestWait);",
        "interval = std::min(interval, kLongestWait);",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "wait-ceiling-2ms",
        "src/submit/throttle.cpp",
        "kLongestWait(200000)",
        "kLongestWait(2000)",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "wait-no-ceiling",
        "src/submit/throttle.cpp",
        "interval = std::min(interval * 2, kLongestWait);",
        "interval = interval * 2;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "aside-removal-no-wait",
        "src/submit/throttle.cpp",
        "if (!is_passing_removal_failure(removal) || !renewal.backoff.wait()) {\n"
        '    fail("Unable to remove", renewal.aside, removal);',
        'if (!is_passing_removal_failure(removal)) {\n    fail("Unable to remove", renewal.aside, removal);',
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "past-bound-no-failure",
        "src/submit/throttle.cpp",
        "    if (renewal.renamed_past_bound) fail(kUnableToCreate, renewal.lock, renewal.refused);\n",
        "",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "past-bound-flag-never-set",
        "src/submit/throttle.cpp",
        "    renewal.renamed_past_bound = true;\n",
        "",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "past-bound-flag-set-at-start",
        "src/submit/throttle.cpp",
        "bool renamed_past_bound = false;",
        "bool renamed_past_bound = true;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "vanished-no-wait",
        "src/submit/throttle.cpp",
        "if (!renewal.backoff.wait()) fail(kUnableToCreate, renewal.lock, renewal.refused);\n"
        "  return Step::kMakeFresh;",
        "if (Clock::now() >= renewal.backoff.give_up) fail(kUnableToCreate, renewal.lock, renewal.refused);\n"
        "  return Step::kMakeFresh;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "vanished-wait-inverted",
        "src/submit/throttle.cpp",
        "if (!renewal.backoff.wait()) fail(kUnableToCreate, renewal.lock, renewal.refused);\n"
        "  return Step::kMakeFresh;",
        "if (renewal.backoff.wait()) fail(kUnableToCreate, renewal.lock, renewal.refused);\n"
        "  return Step::kMakeFresh;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "vanished-always-fails",
        "src/submit/throttle.cpp",
        "if (!renewal.backoff.wait()) fail(kUnableToCreate, renewal.lock, renewal.refused);\n"
        "  return Step::kMakeFresh;",
        "fail(kUnableToCreate, renewal.lock, renewal.refused);\n  return Step::kMakeFresh;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "vanished-unchecked",
        "src/submit/throttle.cpp",
        "if (!fs::exists(fs::symlink_status(renewal.fresh->path, ignored))) return Step::kFreshGone;",
        "if (false && !fs::exists(fs::symlink_status(renewal.fresh->path, ignored))) return "
        "Step::kFreshGone;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "in-place-removal-and",
        "src/submit/throttle.cpp",
        "if (!is_passing_removal_failure(removal) || !renewal.backoff.wait()) {\n"
        '      fail("Unable to remove", renewal.lock, removal);',
        "if (!is_passing_removal_failure(removal) && !renewal.backoff.wait()) {\n"
        '      fail("Unable to remove", renewal.lock, removal);',
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "in-place-removal-any-failure-waits",
        "src/submit/throttle.cpp",
        "if (!is_passing_removal_failure(removal) || !renewal.backoff.wait()) {\n"
        '      fail("Unable to remove", renewal.lock, removal);',
        'if (!renewal.backoff.wait()) {\n      fail("Unable to remove", renewal.lock, removal);',
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "empty-removal-any-refusal-waits",
        "src/submit/throttle.cpp",
        "if (!is_hold(renewal.refused) || !renewal.backoff.wait()) {",
        "if (!renewal.backoff.wait()) {",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "empty-removal-unbounded",
        "src/submit/throttle.cpp",
        "if (!is_hold(renewal.refused) || !renewal.backoff.wait()) {",
        "if (!is_hold(renewal.refused)) {",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "empty-removal-branch-off",
        "src/submit/throttle.cpp",
        "} else if (removed == 0) {",
        "} else if (removed == 0 && false) {",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "removed-retry-no-wait",
        "src/submit/throttle.cpp",
        "  } else if (!renewal.backoff.wait()) {\n    fail(kUnableToCreate, renewal.lock, renewal.refused);",
        "  } else if (Clock::now() >= renewal.backoff.give_up) {\n"
        "    fail(kUnableToCreate, renewal.lock, renewal.refused);",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "hold-unchecked-before-in-place",
        "src/submit/throttle.cpp",
        "if (is_hold(renewal.refused) && is_plain_file(renewal.lock)) return Step::kLockHeld;",
        "if (is_plain_file(renewal.lock)) return Step::kLockHeld;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "in-place-never-held",
        "src/submit/lock_file.cpp",
        "held = is_hold(refused) && is_plain_file(path);",
        "held = false;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "in-place-no-share-delete",
        "src/submit/lock_file.cpp",
        "GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,",
        "GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,",
        None,
        RENEWAL_WINDOWS,
        False,
    ),
    (
        "in-place-no-time",
        "src/submit/lock_file.cpp",
        "return SetEndOfFile(file.value) && SetFileTime(file.value, nullptr, nullptr, &now);",
        "return SetEndOfFile(file.value);",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "in-place-access-time",
        "src/submit/lock_file.cpp",
        "SetFileTime(file.value, nullptr, nullptr, &now)",
        "SetFileTime(file.value, nullptr, &now, nullptr)",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    # The renewal's last edges: a FIFO, a lease, another account's lock, an end of file that dates nothing.
    (
        "fifo-counted-plain",
        "src/submit/lock_file.cpp",
        "FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) == 0;",
        "FILE_ATTRIBUTE_READONLY)) == 0;",
        RENEWAL_NATIVE,
        RENEWAL_WINDOWS,
        True,
    ),
    (
        "lease-not-a-hold",
        "win32_stand_in/file.cpp",
        "errno == EWOULDBLOCK ? static_cast<int>(ERROR_SHARING_VIOLATION)",
        "errno == EWOULDBLOCK ? errno",
        RENEWAL_NATIVE,
        None,
        True,
    ),
    (
        "writer-time-explicit",
        "win32_stand_in/file.cpp",
        "if (std::llabs(units - units_of(clock)) < kUnitsPerSecond) {",
        "if (false) {",
        RENEWAL_NATIVE,
        None,
        True,
    ),
    (
        "writer-time-no-retry",
        "win32_stand_in/file.cpp",
        "if (errno == EPERM && now_or_kept(times[0])",
        "if (false && now_or_kept(times[0])",
        RENEWAL_NATIVE,
        None,
        True,
    ),
    (
        "end-of-file-dates",
        "win32_stand_in/file.cpp",
        "if (st.st_size != position && ::ftruncate(fd, position) != 0) {",
        "if (::ftruncate(fd, position) != 0) {",
        RENEWAL_NATIVE,
        None,
        True,
    ),
    # Elsewhere.
    (
        "null-device-closed-again",
        "src/run/standard_streams.cpp",
        "      null.give_up();\n",
        "",
        "RunGlitchpost|e2e_faults|e2e_bad_input",
        None,
        True,
    ),
    (
        "upload-buffer-64k",
        "src/submit/transport.cpp",
        "kUploadBufferBytes = 2L << 20;",
        "kUploadBufferBytes = 64L << 10;",
        None,
        "e2e_transport|e2e_load",
        True,
    ),
]


def run(command, log, timeout=None, env=None):
    with open(log, "ab") as out:
        out.write(("\n$ " + " ".join(command) + "\n").encode())
        out.flush()
        return subprocess.run(
            command, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT, timeout=timeout, env=env
        ).returncode


class Applied:
    """One mutant in the worktree for the length of a with block."""

    def __init__(self, mutant):
        self.name, file, self.text, self.replacement = mutant[:4]
        self.path = ROOT / file

    def __enter__(self):
        self.original = self.path.read_text()
        count = self.original.count(self.text)
        if count != 1:
            raise SystemExit(f"{self.name}: its text occurs {count} times in {self.path}")
        self.path.write_text(self.original.replace(self.text, self.replacement))
        return self

    def __exit__(self, *exc):
        self.path.write_text(self.original)
        return False


def native_or_windows(mode, mutants, log):
    preset = mode
    column = 4 if mode == "native" else 5
    results = []
    for mutant in mutants:
        regex = mutant[column]
        if regex is None:
            continue
        with Applied(mutant):
            started = time.monotonic()
            if run(["cmake", "--build", "--preset", preset, "-j4"], log) != 0:
                # A mutant that does not build proves nothing about the tests.
                results.append((mutant[0], "DOES NOT BUILD", 0.0))
                print(f"{mutant[0]:28} DOES NOT BUILD", flush=True)
                continue
            failed = run(["ctest", "--preset", preset, "-j4", "-R", regex], log, timeout=1800)
            results.append((mutant[0], "killed" if failed else "SURVIVED", time.monotonic() - started))
        print(f"{results[-1][0]:28} {results[-1][1]:16} {results[-1][2]:7.1f} s", flush=True)
    run(["cmake", "--build", "--preset", preset, "-j4"], log)  # the unmutated build again
    return results


def fuzz(mutants, log, seconds):
    binaries = ROOT / "build" / "mutants" / "fuzz"
    shutil.rmtree(binaries, ignore_errors=True)
    binaries.mkdir(parents=True)
    built = []
    for mutant in mutants:
        if not mutant[6]:
            continue
        with Applied(mutant):
            if (
                run(["cmake", "--build", "--preset", "fuzz", "-j4", "--target", "whole_program_fuzzer"], log)
                != 0
            ):
                print(f"{mutant[0]}: does not build", flush=True)
                continue
            shutil.copy(ROOT / "build/fuzz/whole_program_fuzzer", binaries / mutant[0])
            built.append(mutant[0])
    run(["cmake", "--build", "--preset", "fuzz", "-j4", "--target", "whole_program_fuzzer"], log)
    results = []
    pending = list(built)
    active = {}
    while pending or active:
        while pending and len(active) < 4:
            name = pending.pop(0)
            work = binaries / (name + ".run")
            (work / "corpus").mkdir(parents=True)
            command = [
                str(binaries / name),
                f"-max_total_time={seconds}",
                "-timeout=10",
                "-rss_limit_mb=4096",
                f"-artifact_prefix={work}/",
                str(work / "corpus"),
                str(ROOT / "tests/fuzz/whole_program_fuzzer"),
            ]
            out = open(work / "log", "wb")
            # A mutant that crashes ends before the fuzzer removes its world,
            # so the world is made in the run's own folder, not in /tmp.
            env = {**os.environ, "TMPDIR": str(work)}
            active[name] = (
                subprocess.Popen(command, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT, env=env),
                time.monotonic(),
                out,
            )
        time.sleep(0.5)
        for name, (process, started, out) in list(active.items()):
            if process.poll() is None:
                continue
            out.close()
            del active[name]
            work = binaries / (name + ".run")
            found = [p for p in work.iterdir() if p.name.startswith(("crash-", "timeout-", "oom-"))]
            elapsed = time.monotonic() - started
            what = "killed" if found else "SURVIVED"
            if found:
                text = (work / "log").read_text(errors="replace")
                line = next((x for x in text.splitlines() if "oracle:" in x or "ERROR:" in x), "")
                what += f" ({found[0].name.split('-')[0]}: {line.strip()[:70]})"
            results.append((name, what, elapsed))
            print(f"{name:28} {what:16} {elapsed:7.1f} s", flush=True)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["list", "native", "windows", "fuzz"])
    parser.add_argument("names", nargs="*")
    parser.add_argument("--seconds", type=int, default=300)
    args = parser.parse_args()
    mutants = [m for m in MUTANTS if not args.names or m[0] in args.names]
    if args.mode == "list":
        for m in mutants:
            print(f"{m[0]:28} {m[1]:36} native={m[4]} windows={m[5]} fuzz={m[6]}")
        return 0
    out = ROOT / "build" / "mutants"
    out.mkdir(parents=True, exist_ok=True)
    log = out / f"{args.mode}.log"
    log.write_bytes(b"")
    if args.mode == "fuzz":
        results = fuzz(mutants, log, args.seconds)
    else:
        results = native_or_windows(args.mode, mutants, log)
    with open(out / f"{args.mode}.tsv", "w") as tsv:
        for name, what, elapsed in results:
            tsv.write(f"{name}\t{what}\t{elapsed:.1f}\n")
    killed = sum(1 for _, what, _ in results if what.startswith("killed"))
    print(f"{args.mode}: {killed} of {len(results)} mutants killed")
    for name, what, _ in results:
        if not what.startswith("killed"):
            print(f"  {what.lower()}: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
