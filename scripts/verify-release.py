#!/usr/bin/python3
"""Checks a published Windows release from outside it: the maker signed it, and its commit builds it.

  verify-release.py DIR --signer-sha256 HEX [--ca-file PEM]
                    [--repository GIT] [--deps-prefix DIR] [--work DIR]

DIR holds the published files: the zip, its .buildinfo.txt, SHA256SUMS and
SHA256SUMS.p7s (and glitchpost.exe.debug, where it is at hand). HEX is the
SHA-256 thumbprint of the maker's code-signing certificate as the maker
states it outside the release (the release page): nothing in DIR can stand
in for it, since whoever can change the files can change what they say of
their signer. In this order it checks that

1. SHA256SUMS.p7s is a signature of SHA256SUMS by the certificate HEX (with
   --ca-file, also that the certificate's chain leads to a CA of that file);
2. SHA256SUMS gives the SHA-256 of the zip and of the buildinfo (and of the
   symbols, where they lie in DIR);
3. the zip's glitchpost.exe carries an Authenticode signature of its bytes
   by that same certificate, which verifies (osslsigncode verify, against
   --ca-file, else the system's CAs);
4. the buildinfo is the zip's: every field the zip's bill of materials
   repeats is the same in both, its CA text has the SHA-256 it records, and
   it names the zip and gives the shipped executable's SHA-256;
5. the buildinfo's commit (from GIT, by default the repository this script
   is in), built in a directory of its own with every setting the buildinfo
   records, against the dependency prefix it names (--deps-prefix, the
   whole <key>-m<hash> directory, else <cache>/<Dependency-Prefix>), with
   the shipped signature attached, gives the shipped glitchpost.exe and zip
   (and the symbols) bit for bit, and a buildinfo with every field the same:
   where the dependencies' sources were fetched from (the Archive lines) is
   the maker's account of one fetch, and a rebuild from the same sources
   fetched elsewhere may say otherwise there.

It prints MATCH, exit code 0, only when all of these hold. Otherwise it
prints DIFFERENT: and the first thing that does not, named as a field of the
buildinfo or a file, exit code 1; or CANNOT TELL: and why it could not check
(a file missing, no thumbprint, no such dependency prefix, a rebuild that
could not be made), exit code 2. The rebuild is kept in --work when given.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import release_records
import sbom
import windows_deps
from windows_deps.manifest import MANIFEST, sha256_file, workers

SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
# What the rebuild gives, compared after the inputs it was given: an input
# that differs explains the outputs that follow from it.
OUTPUT_KEYS = ("Unsigned-Exe-SHA256", "Shipped-Exe-SHA256")
SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.p7s"
SYMBOLS = "glitchpost.exe.debug"


class Different(Exception):
    """The first thing in which the release is not the maker's or not what
    its commit builds; the text begins with the field or file it names."""


class CannotTell(Exception):
    """What keeps the check from being made; no verdict on the release."""


def tool_error(output):
    """The line of a tool's output that says what failed."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        if "Error:" in line or "error:" in line:
            return line
    return lines[-1] if lines else "no output"


def thumbprint_given(text):
    value = (text or "").replace(":", "").upper()
    if not value:
        raise CannotTell(
            "no --signer-sha256: only the thumbprint the maker states outside the release says "
            "whose release it is, and any key can sign files that name themselves"
        )
    if not re.fullmatch(r"[0-9A-F]{64}", value):
        raise CannotTell(f"--signer-sha256 {text!r} is no SHA-256 thumbprint (64 hex digits)")
    return value


def published(directory, name):
    path = os.path.join(directory, name)
    if not os.path.isfile(path):
        raise CannotTell(f"{directory} holds no {name}")
    return path


def signer_words(signer):
    return f"{signer[0]} (SHA-256 thumbprint {signer[1]})"


def check_sums_signature(directory, expected, ca_file):
    """1: the maker's signature of SHA256SUMS; the signer as (subject, thumbprint)."""
    sums = published(directory, SUMS)
    signature = published(directory, SUMS_SIGNATURE)
    holds, signers, output = release_records.records_signers(sums, signature)
    if not holds:
        raise Different(f"{SUMS}: {SUMS_SIGNATURE} is no signature of it that holds ({tool_error(output)})")
    named = [release_records.signer_text(c) for c in signers]
    for signer in named:
        if signer[1] != expected:
            raise Different(
                f"{SUMS_SIGNATURE}: signed by {signer_words(signer)}, not by the certificate {expected}"
            )
    if not named:
        raise Different(f"{SUMS_SIGNATURE}: names no signer's certificate")
    if ca_file:
        holds, _, output = release_records.records_signers(sums, signature, ca_file)
        if not holds:
            raise Different(
                f"{SUMS_SIGNATURE}: its signer's certificate has no valid chain to a CA of {ca_file} "
                f"({tool_error(output)})"
            )
    return named[0]


def read_sums(path):
    """SHA256SUMS as {file name: SHA-256}; names are plain names in DIR."""
    sums = {}
    try:
        with open(path, encoding="ascii", newline="") as f:
            lines = f.read().split("\n")
    except UnicodeDecodeError:
        raise Different(f"{SUMS}: not ASCII text")
    if lines[-1] == "":
        lines.pop()
    for number, line in enumerate(lines, 1):
        found = re.fullmatch(r"([0-9a-f]{64}) [ *]([^/\\\0]+)", line)
        if not found or found.group(2) in (".", "..") or found.group(2) in sums:
            raise Different(f"{SUMS}: line {number} is no line of a file's SHA-256 and name: {line!r}")
        sums[found.group(2)] = found.group(1)
    return sums


def check_sums(directory):
    """2: the files against SHA256SUMS; the zip's and the buildinfo's names."""
    sums = read_sums(os.path.join(directory, SUMS))
    zips = [name for name in sums if name.endswith(".zip")]
    infos = [name for name in sums if name.endswith(".buildinfo.txt")]
    if len(zips) != 1 or len(infos) != 1:
        raise Different(f"{SUMS}: lists {sorted(sums)}, not one zip and one buildinfo")
    for name, digest in sums.items():
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            if name in zips + infos:
                raise CannotTell(f"{directory} holds no {name}, which {SUMS} lists")
            continue  # the maker keeps the symbols; a stranger may not have them
        actual = sha256_file(path)
        if actual != digest:
            raise Different(f"{name}: its SHA-256 is {actual}, {SUMS} says {digest}")
    return zips[0], infos[0], [name for name in sums if os.path.isfile(os.path.join(directory, name))]


def read_zip(path, name):
    try:
        with zipfile.ZipFile(path) as z:
            return {member: z.read(member) for member in z.namelist()}
    except (zipfile.BadZipFile, OSError, ValueError) as e:
        raise Different(f"{name}: no zip that can be read ({e})")


def check_exe_signature(exe, expected, ca_file, tmp):
    """3: the shipped executable's Authenticode signature; the extracted signature."""
    signature = os.path.join(tmp, "shipped-signature.p7")
    extracted, _ = release_records.extract_signature(exe, signature)
    if not extracted:
        raise Different("glitchpost.exe: carries no Authenticode signature")
    verdict = release_records.verify_authenticode(exe, ca_file)
    if verdict.bytes_changed:
        raise Different(
            "glitchpost.exe: its bytes are not the ones its signature signs (changed after signing)"
        )
    with open(signature, "rb") as f:
        signer = release_records.signature_signer(f.read())
    if signer is None:
        raise Different("glitchpost.exe: its signature names no single signer's certificate")
    if signer[1] != expected:
        raise Different(
            f"glitchpost.exe: signed by {signer_words(signer)}, not by the certificate {expected}"
        )
    if not verdict.verified:
        if ca_file:
            raise Different(
                f"glitchpost.exe: its signature does not verify against {ca_file} "
                f"({tool_error(verdict.output)})"
            )
        raise CannotTell(
            f"glitchpost.exe: its signature does not verify against the system's CAs "
            f"({tool_error(verdict.output)}), which may lack the maker's: give the maker's CA as --ca-file"
        )
    return signature


def first_difference(given, other, what, skip=()):
    """The first field in which the pairs other differ from the buildinfo's
    pairs given: None, or 'Key: <what> gives ..., the buildinfo records ...'."""
    a = [pair for pair in given if pair[0] not in skip]
    b = [pair for pair in other if pair[0] not in skip]
    for index in range(max(len(a), len(b))):
        mine = a[index] if index < len(a) else None
        theirs = b[index] if index < len(b) else None
        if mine == theirs:
            continue
        key = (mine or theirs)[0]
        recorded = repr(mine[1]) if mine and mine[0] == key else "nothing"
        found = repr(theirs[1]) if theirs and theirs[0] == key else "nothing"
        if mine and theirs and mine[0] != theirs[0]:
            found = f"{theirs[0]} {theirs[1]!r} in its place"
        return f"{key}: {what} gives {found}, the buildinfo records {recorded}"
    return None


def check_build_info(info_path, zip_name, members):
    """4: the buildinfo against the zip it came with; its facts."""
    name = os.path.basename(info_path)
    try:
        pairs = release_records.read(info_path)
    except (release_records.Malformed, UnicodeDecodeError) as e:
        raise Different(f"{name}: cannot be read ({e})")
    recorded = release_records.facts(pairs)
    try:
        document = json.loads(members["glitchpost.spdx.json"])
    except (KeyError, ValueError) as e:
        raise Different(f"{zip_name}: holds no bill of materials glitchpost.spdx.json that can be read ({e})")
    # The zip's bill of materials repeats the buildinfo's one-line fields as
    # the maker's build wrote them, and the rebuild gives the zip bit for bit:
    # a field changed in the buildinfo alone shows here, under its own name,
    # where the rebuild (which takes its settings from the buildinfo) would
    # only find the executable another one.
    difference = first_difference(
        sbom.read_build_info(info_path),
        sbom.recorded_build_info(document),
        "the zip's bill of materials",
        release_records.PROVENANCE,
    )
    if difference:
        raise Different(difference)
    try:
        release_records.ca_bytes(recorded)
    except (release_records.Malformed, ValueError) as e:
        raise Different(f"Feedback-CA: {e}")
    package = recorded.get("Package", "")
    if package + ".zip" != zip_name:
        raise Different(f"Package: the buildinfo records {package!r}, the zip is {zip_name}")
    shipped = hashlib.sha256(members["glitchpost.exe"]).hexdigest()
    if recorded.get("Shipped-Exe-SHA256") != shipped:
        raise Different(
            f"Shipped-Exe-SHA256: the buildinfo records {recorded.get('Shipped-Exe-SHA256')!r}, "
            f"the zip's glitchpost.exe has {shipped}"
        )
    return pairs, recorded


def run(command, what, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        raise CannotTell(f"{what} failed (exit code {result.returncode})")
    return result.stdout


def dependency_prefix(recorded, given):
    """The prefix the release was built against, as the rebuilder holds it."""
    name = recorded.get("Dependency-Prefix", "")
    expected = recorded.get("Dependency-Prefix-Manifest-SHA256", "")
    if not name or not expected:
        raise CannotTell("the buildinfo names no dependency prefix and its manifest's SHA-256")
    prefix = given or os.path.join(windows_deps.cache_root(os.environ), name)
    how = (
        f"build it with the commit's scripts/build-windows-deps.sh from the sources the "
        f"Dependency lines name, and give its whole directory, {name}, as --deps-prefix"
    )
    if not os.path.isdir(prefix):
        raise CannotTell(f"no dependency prefix {prefix}: {how}")
    # Its name is part of the buildinfo the rebuild writes: another one would
    # show as a difference of the release.
    if os.path.basename(os.path.normpath(prefix)) != name:
        raise CannotTell(f"the dependency prefix {prefix} is not named {name}, as the release's is")
    manifest = os.path.join(prefix, MANIFEST)
    actual = sha256_file(manifest) if os.path.isfile(manifest) else f"nothing (no {MANIFEST})"
    if actual != expected:
        raise CannotTell(
            f"the dependency prefix {prefix} has a files.sha256 of SHA-256 {actual}, the release's "
            f"{expected}: it is not the release's prefix; {how}"
        )
    return prefix


def rebuild(recorded, signature, repository, deps_prefix, work):
    """5: the release built again from its buildinfo, with the shipped
    signature attached; the directory the package was written to."""
    commit = recorded.get("Commit", "")
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise CannotTell(f"the buildinfo's commit is {commit!r}: a rebuild needs the commit itself")
    prefix = dependency_prefix(recorded, deps_prefix)
    source = os.path.join(work, "src")
    print(f"verify: rebuilding commit {commit} from {repository} in {work}", flush=True)
    run(["git", "clone", "--quiet", "--no-checkout", repository, source], "git clone")
    run(["git", "-C", source, "checkout", "--quiet", "--detach", commit], f"checking out {commit}")
    ca_file = os.path.join(work, "feedback-ca.pem")
    with open(ca_file, "wb") as f:
        f.write(release_records.ca_bytes(recorded))
    settings = [f"-D{variable}:STRING={recorded.get(key, '')}" for key, variable in release_records.SETTINGS]
    build = os.path.join(work, "build")
    env = dict(os.environ, SOURCE_DATE_EPOCH=recorded.get("SOURCE_DATE_EPOCH", ""))
    env.pop("GLITCHPOST_SIGNING_PASSWORD", None)
    run(
        [
            "cmake",
            "-S",
            source,
            "-B",
            build,
            "-G",
            "Ninja",
            f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/toolchain-mingw-w64-x86_64.cmake",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DGLITCHPOST_WINDOWS_DEPS_PREFIX={prefix}",
            f"-DGLITCHPOST_FEEDBACK_CA:FILEPATH={ca_file}",
            "-DGLITCHPOST_TESTS=OFF",
            f"-DGLITCHPOST_ATTACH_SIGNATURE:FILEPATH={signature}",
            *settings,
        ],
        "configuring the rebuild",
        env=env,
    )
    run(
        ["cmake", "--build", build, "--target", "package", "-j", str(min(4, workers()))],
        "building the package",
        env=env,
    )
    return os.path.join(build, "release")


def compare_zip(name, shipped, rebuilt):
    if list(shipped) != list(rebuilt):
        raise Different(f"{name}: the rebuild holds {list(rebuilt)}, the release {list(shipped)}")
    for member in shipped:
        if shipped[member] != rebuilt[member]:
            where = ""
            if member == "glitchpost.exe":
                where = " " + (release_records.exe_difference(shipped[member], rebuilt[member]) or "")
            raise Different(f"{name}: its {member} is not the rebuild's{where}".rstrip())
    raise Different(f"{name}: the same files as the rebuild's, in other zip bytes (entry times or modes)")


def compare_rebuild(directory, zip_name, info_name, pairs, members, rebuilt_dir):
    """What the rebuild gives against what was published: the files it gave
    bit for bit, and whether the buildinfo was one of them."""
    rebuilt_info = os.path.join(rebuilt_dir, info_name)
    if not os.path.isfile(rebuilt_info):
        made = sorted(f for f in os.listdir(rebuilt_dir) if f.endswith(".buildinfo.txt"))
        raise Different(f"Package: the commit builds {made}, the buildinfo is {info_name}")
    rebuilt_pairs = release_records.read(rebuilt_info)

    def inputs_first(pairs):
        return [p for p in pairs if p[0] not in OUTPUT_KEYS] + [p for p in pairs if p[0] in OUTPUT_KEYS]

    difference = first_difference(
        inputs_first(pairs), inputs_first(rebuilt_pairs), "the rebuild", release_records.PROVENANCE
    )
    rebuilt_members = read_zip(os.path.join(rebuilt_dir, zip_name), f"the rebuild's {zip_name}")
    if difference:
        if difference.startswith(OUTPUT_KEYS):
            where = release_records.exe_difference(
                members["glitchpost.exe"], rebuilt_members.get("glitchpost.exe", b"")
            )
            if where:
                difference += f"; glitchpost.exe first differs {where}"
        raise Different(difference)
    with open(os.path.join(directory, zip_name), "rb") as a, open(
        os.path.join(rebuilt_dir, zip_name), "rb"
    ) as b:
        if a.read() != b.read():
            compare_zip(zip_name, members, rebuilt_members)
    compared = ["glitchpost.exe", zip_name]
    if os.path.isfile(os.path.join(directory, SYMBOLS)):
        if sha256_file(os.path.join(directory, SYMBOLS)) != sha256_file(os.path.join(rebuilt_dir, SYMBOLS)):
            raise Different(f"{SYMBOLS}: the rebuild gives other bytes")
        compared.append(SYMBOLS)
    same_fetch = [p for p in pairs if p[0] in release_records.PROVENANCE] == [
        p for p in rebuilt_pairs if p[0] in release_records.PROVENANCE
    ]
    if same_fetch:
        if sha256_file(os.path.join(directory, info_name)) != sha256_file(rebuilt_info):
            raise Different(f"{info_name}: every field as the rebuild's, in other bytes (comments or layout)")
        compared.append(info_name)
    return compared, same_fetch


def verify(args, work):
    expected = thumbprint_given(args.signer_sha256)
    directory = args.dir
    signer = check_sums_signature(directory, expected, args.ca_file)
    print(f"verify: {SUMS} is signed by {signer_words(signer)}", flush=True)
    zip_name, info_name, checked = check_sums(directory)
    print(f"verify: {SUMS} gives the SHA-256 of {', '.join(checked)}", flush=True)
    members = read_zip(os.path.join(directory, zip_name), zip_name)
    if "glitchpost.exe" not in members:
        raise Different(f"{zip_name}: holds no glitchpost.exe")
    shipped_exe = os.path.join(work, "shipped.exe")
    with open(shipped_exe, "wb") as f:
        f.write(members["glitchpost.exe"])
    signature = check_exe_signature(shipped_exe, expected, args.ca_file, work)
    print("verify: glitchpost.exe is signed by the same certificate, and its signature verifies", flush=True)
    pairs, recorded = check_build_info(os.path.join(directory, info_name), zip_name, members)
    print(f"verify: {info_name} is the one of {zip_name}", flush=True)
    rebuilt_dir = rebuild(recorded, signature, args.repository, args.deps_prefix, work)
    compared, same_fetch = compare_rebuild(directory, zip_name, info_name, pairs, members, rebuilt_dir)
    if not same_fetch:
        print(
            "verify: the rebuild fetched the dependencies' sources from another archive state than the "
            "release's (its Archive lines); every other field of the buildinfo is the same",
            flush=True,
        )
    return (
        f"MATCH: {zip_name} is the maker's and what its commit builds: {SUMS} and glitchpost.exe are "
        f"signed by {signer_words(signer)}, and commit {recorded['Commit']} rebuilt from the buildinfo "
        f"with the shipped signature attached gives {', '.join(compared)} bit for bit"
    )


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir", help="the directory of the published files")
    parser.add_argument(
        "--signer-sha256",
        default="",
        help="the maker's certificate's SHA-256 thumbprint, from outside the release",
    )
    parser.add_argument("--ca-file", default="", help="the maker's code-signing CA (PEM)")
    parser.add_argument(
        "--repository",
        default=os.path.dirname(SCRIPT_DIR),
        help="git repository holding the commit (default: the one this script is in)",
    )
    parser.add_argument("--deps-prefix", default="", help="the dependency prefix the release names")
    parser.add_argument(
        "--work", default="", help="directory for the rebuild, kept (default: a temporary one)"
    )
    args = parser.parse_args(argv)

    if args.work:
        work = os.path.abspath(args.work)
        os.makedirs(work, exist_ok=True)
        if os.listdir(work):
            print(f"CANNOT TELL: --work {work} is not empty: the rebuild needs a directory of its own")
            return 2
    else:
        work = tempfile.mkdtemp(prefix="glitchpost-verify-")
    try:
        print(verify(args, work))
        return 0
    except Different as e:
        print(f"DIFFERENT: {e}")
        return 1
    except (CannotTell, OSError) as e:
        print(f"CANNOT TELL: {e}")
        return 2
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
