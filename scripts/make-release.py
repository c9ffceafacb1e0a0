#!/usr/bin/python3
"""Makes the Windows release from a built glitchpost.exe.

Into the output directory go <name>.zip (glitchpost.exe, the end user's
README.txt, LICENSE, NOTICE, the bill of materials glitchpost.spdx.json and
the licence texts of the linked libraries), the symbols glitchpost.exe.debug,
<name>.buildinfo.txt (what a rebuild needs to give the same bytes, and the
unsigned executable's SHA-256) and SHA256SUMS of all three. The executable is
signed first when a signing certificate is given. Unsigned, the same inputs
give the same bytes: entries in a fixed order with fixed times and modes, the
time being SOURCE_DATE_EPOCH, else that of the checkout's last commit.

The key's password, when it has one, is read from the environment variable
GLITCHPOST_SIGNING_PASSWORD and handed to osslsigncode through a pipe: never on
a command line (which every local user can read) and never in a file.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

import sources_table

from windows_deps import read_archive_record, sha256_file

PASSWORD_VARIABLE = "GLITCHPOST_SIGNING_PASSWORD"
# The earliest time a zip entry can carry (1980-01-01).
ZIP_EPOCH = 315532800


def log(text):
    print(f"package: {text}", flush=True)


class Checkout:
    """The commit a release is built from, and the time its files carry."""

    def __init__(self, source_dir):
        self.commit = None
        self.modified = False
        self.git_problem = None
        # The checkout's own history only: sources unpacked inside another
        # repository (a build tree of it, say) must not take its commit.
        env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(os.path.realpath(source_dir)))
        try:
            result = subprocess.run(
                ["git", "-C", source_dir, "log", "-1", "--format=%H %ct"],
                capture_output=True,
                text=True,
                env=env,
            )
        except OSError as e:
            self.git_problem = f"git cannot be run: {e}"
        else:
            if result.returncode == 0 and result.stdout.strip():
                self.commit, commit_time = result.stdout.split()
                self.commit_time = int(commit_time)
                status = subprocess.run(
                    ["git", "-C", source_dir, "status", "--porcelain", "--untracked-files=no"],
                    capture_output=True,
                    text=True,
                    check=True,
                    env=env,
                )
                self.modified = bool(status.stdout.strip())
            else:
                reason = (result.stderr.strip().splitlines() or ["no commit"])[0]
                self.git_problem = f"git cannot read the checkout {source_dir}: {reason}"

        value = os.environ.get("SOURCE_DATE_EPOCH", "")
        if value:
            if not re.fullmatch(r"[0-9]+", value):
                raise SystemExit(f"SOURCE_DATE_EPOCH must be a number of seconds, not {value!r}")
            self.epoch = int(value)
        elif self.commit is not None:
            self.epoch = self.commit_time
        else:
            # A silent default date would give a release that no rebuild of
            # the real commit matches.
            raise SystemExit(
                f"cannot date the release: SOURCE_DATE_EPOCH is not set and {self.git_problem}. "
                "Set SOURCE_DATE_EPOCH to the commit's time (git log -1 --format=%ct), or let git "
                "read the checkout (for another owner's checkout: "
                "git config --global --add safe.directory DIR)"
            )

    def commit_text(self):
        if self.commit is None:
            return f"unknown ({self.git_problem})"
        return self.commit + (" with uncommitted changes" if self.modified else "")


def is_pkcs12(path):
    return path.lower().endswith((".p12", ".pfx"))


def sign(exe, cert, key, timestamp_url, workdir):
    """Signs exe in place with Authenticode (SHA-256)."""
    signed = os.path.join(workdir, "signed.exe")
    if is_pkcs12(cert):
        if key and os.path.realpath(key) != os.path.realpath(cert):
            raise SystemExit(
                "a PKCS#12 GLITCHPOST_SIGNING_CERT holds its key: "
                "give the same file as GLITCHPOST_SIGNING_KEY, or none"
            )
        command = ["osslsigncode", "sign", "-pkcs12", cert]
    else:
        if not key:
            raise SystemExit("GLITCHPOST_SIGNING_KEY is needed with a PEM GLITCHPOST_SIGNING_CERT")
        command = ["osslsigncode", "sign", "-certs", cert, "-key", key]
    command += ["-h", "sha256"]
    for url in timestamp_url:
        command += ["-ts", url]
    command += ["-in", exe, "-out", signed]

    env = dict(os.environ)
    password = env.pop(PASSWORD_VARIABLE, None)
    pass_fds = ()
    read_end = write_end = None
    if password is not None:
        # A pipe holds the password only until osslsigncode has read it.
        read_end, write_end = os.pipe()
        data = password.encode()
        if len(data) >= 65536:
            raise SystemExit(f"{PASSWORD_VARIABLE} is too long")
        os.write(write_end, data)
        os.close(write_end)
        command[2:2] = ["-readpass", f"/dev/fd/{read_end}"]
        pass_fds = (read_end,)
    try:
        # A session of its own has no terminal: without a password, OpenSSL
        # would otherwise ask for one there and wait for a reply in the
        # middle of a build.
        result = subprocess.run(
            command,
            env=env,
            pass_fds=pass_fds,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            start_new_session=True,
        )
    finally:
        if read_end is not None:
            os.close(read_end)
    if result.returncode != 0:
        output = result.stdout + result.stderr
        sys.stderr.write(output)
        # osslsigncode asks for a pass phrase it cannot read (standard input
        # is the null device) or says "Wrong password?": both mean the key
        # was not opened, which the maker mends in the environment.
        if re.search(r"Wrong password\?|pass phrase|mac verify failure", output):
            if password is None:
                raise SystemExit(
                    f"signing glitchpost.exe failed: the signing key is protected by "
                    f"a password and {PASSWORD_VARIABLE} is not set"
                )
            raise SystemExit(
                f"signing glitchpost.exe failed: {PASSWORD_VARIABLE} does not open "
                "the signing key (wrong password?)"
            )
        raise SystemExit("signing glitchpost.exe failed")
    os.replace(signed, exe)


def write_zip(path, entries, epoch):
    """entries: (name in the zip, file) in the order they are written."""
    # A zip entry cannot carry a time before 1980.
    date_time = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    with zipfile.ZipFile(path, "w") as z:
        for name, source in entries:
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is what is read
            info.external_attr = 0o100644 << 16
            with open(source, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)


# The Debian packages whose versions decide the bytes of glitchpost.exe.
TOOLCHAIN_PACKAGES = (
    "g++-mingw-w64-x86-64-posix",
    "gcc-mingw-w64-base",
    "binutils-mingw-w64-x86-64",
    "mingw-w64-x86-64-dev",
    "mingw-w64-common",
    "cmake",
    "ninja-build",
)


def package_versions(names):
    result = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package} ${Version}\n", *names], capture_output=True, text=True
    )
    found = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    return [(name, found.get(name) or "not installed") for name in names]


def compiler_version(compiler):
    try:
        result = subprocess.run([compiler, "--version"], capture_output=True, text=True)
    except OSError as e:
        return f"{compiler} (cannot be run: {e})"
    return (result.stdout.splitlines() or [compiler])[0]


def dependency_rows(sources):
    """name, version, and where it came from, from the prefix's sources.tsv."""
    rows = []
    for row in sources_table.read(sources):
        source = " ".join(filter(None, (row["source_package"], row["debian_version"])))
        detail = ", ".join(
            filter(None, (source, row["origin"], row["archive"], row["sha256"] and "sha256 " + row["sha256"]))
        )
        rows.append(f"{row['name']} {row['version']} ({detail})")
    return rows


def archive_lines(deps_prefix):
    """Which archive the dependencies' sources came from and the state of each
    of its source indices (the SHA-256 its signed Release file lists, and that
    file's Date), as the prefix recorded them: what fetching them again needs."""
    setting, indices = read_archive_record(deps_prefix)
    return [f"Archive: {setting}"] + [
        f"Archive-Index: {i['URI']} {i['Suite']}/{i['Component']} "
        f"sha256={i['Sources-SHA256']} date={i['Date']}"
        for i in indices
    ]


def write_build_info(path, args, checkout, unsigned_sha256, shipped_sha256, signed):
    """The facts a rebuild needs, and the hashes it is matched against."""
    lines = [
        "# How this release was built. A rebuild of this commit with these tools and",
        "# dependencies gives the unsigned glitchpost.exe below byte for byte;",
        "# scripts/match-signed-exe.py shows that the shipped, signed one is that",
        "# rebuild with the shipped signature attached.",
        f"Package: {args.name}",
        f"Version: {args.version}",
        f"Commit: {checkout.commit_text()}",
        f"SOURCE_DATE_EPOCH: {checkout.epoch}",
        f"Unsigned-Exe-SHA256: {unsigned_sha256}",
        f"Shipped-Exe-SHA256: {shipped_sha256}",
        f"Signed: {'yes' if signed else 'no'}",
        f"Compiler: {compiler_version(args.compiler)}",
    ]
    lines += [
        f"Toolchain-Package: {name} {version}" for name, version in package_versions(TOOLCHAIN_PACKAGES)
    ]
    lines += [f"Dependency: {row}" for row in dependency_rows(args.sources)]
    if args.deps_prefix:
        lines.append(f"Dependency-Prefix: {os.path.basename(os.path.normpath(args.deps_prefix))}")
        lines += archive_lines(args.deps_prefix)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--debug", required=True, help="the executable's symbols (.debug)")
    parser.add_argument("--readme", required=True, help="the end user's README.txt")
    parser.add_argument("--license", required=True, help="glitchpost's LICENSE")
    parser.add_argument("--notice", required=True, help="glitchpost's NOTICE")
    parser.add_argument("--licenses", required=True, help="directory of licence texts")
    parser.add_argument("--sources", required=True, help="sources.tsv of the dependency prefix")
    parser.add_argument("--deps-prefix", default="", help="the dependency prefix")
    parser.add_argument(
        "--compiler",
        default="x86_64-w64-mingw32-g++-posix",
        help="the C++ compiler that built the executable",
    )
    parser.add_argument("--version", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--name", required=True, help="the zip's name without .zip")
    parser.add_argument("--out", required=True, help="output directory")
    parser.add_argument("--signing-cert", default="")
    parser.add_argument("--signing-key", default="")
    parser.add_argument("--timestamp-url", action="append", default=[])
    args = parser.parse_args(argv)

    checkout = Checkout(args.source_dir)
    os.makedirs(args.out, exist_ok=True)
    zip_path = os.path.join(args.out, args.name + ".zip")
    debug_path = os.path.join(args.out, "glitchpost.exe.debug")
    info_path = os.path.join(args.out, args.name + ".buildinfo.txt")
    sums_path = os.path.join(args.out, "SHA256SUMS")
    for stale in (zip_path, debug_path, info_path, sums_path):
        if os.path.exists(stale):
            os.remove(stale)

    with tempfile.TemporaryDirectory(prefix=".staging-", dir=args.out) as staging:
        exe = os.path.join(staging, "glitchpost.exe")
        shutil.copyfile(args.exe, exe)
        unsigned_sha256 = sha256_file(exe)
        if args.signing_cert:
            sign(exe, args.signing_cert, args.signing_key, args.timestamp_url, staging)
            log(f"glitchpost.exe signed with {args.signing_cert}")
        else:
            log(
                "glitchpost.exe is NOT signed (set GLITCHPOST_SIGNING_CERT and "
                "GLITCHPOST_SIGNING_KEY to sign it)"
            )
        tmp_info = os.path.join(staging, "buildinfo.txt")
        write_build_info(tmp_info, args, checkout, unsigned_sha256, sha256_file(exe), bool(args.signing_cert))
        sbom = os.path.join(staging, "glitchpost.spdx.json")
        subprocess.run(
            [
                sys.executable,
                os.path.join(os.path.dirname(__file__), "write-sbom.py"),
                "--sources",
                args.sources,
                "--version",
                args.version,
                "--exe",
                exe,
                "--name",
                args.name,
                "--created",
                str(checkout.epoch),
                "--build-info",
                tmp_info,
                "--notice",
                args.notice,
                "--out",
                sbom,
            ],
            check=True,
        )
        entries = [
            ("glitchpost.exe", exe),
            ("README.txt", args.readme),
            ("LICENSE", args.license),
            ("NOTICE", args.notice),
            ("glitchpost.spdx.json", sbom),
        ]
        licences = []
        for root, dirs, files in os.walk(args.licenses):
            for f in files:
                full = os.path.join(root, f)
                rel = os.path.relpath(full, args.licenses).replace(os.sep, "/")
                licences.append(("licenses/" + rel, full))
        entries += sorted(licences)
        tmp_zip = os.path.join(staging, "package.zip")
        write_zip(tmp_zip, entries, checkout.epoch)
        shutil.copyfile(args.debug, debug_path)
        os.replace(tmp_info, info_path)
        os.replace(tmp_zip, zip_path)

    # One line per file, so that whoever holds any of them checks those with
    # sha256sum -c --ignore-missing SHA256SUMS.
    with open(sums_path, "w", encoding="ascii", newline="\n") as f:
        for path in sorted((zip_path, debug_path, info_path)):
            f.write(f"{sha256_file(path)}  {os.path.basename(path)}\n")
    log(f"wrote {zip_path}, {os.path.basename(debug_path)}, {os.path.basename(info_path)} " "and SHA256SUMS")


if __name__ == "__main__":
    main(sys.argv[1:])
