#!/usr/bin/python3
"""Rebuilds a Windows release from its .buildinfo.txt alone and compares.

  rebuild_from_buildinfo.py BUILDINFO [--repository GIT] [--deps-prefix DIR] [--work DIR]

Every setting comes from BUILDINFO: the commit (checked out from GIT, by
default the repository this script is in, into a clone of its own), the
feedback URL and CA (written from the CA text it records, checked against its
SHA-256), the version resource's names, the signer, SOURCE_DATE_EPOCH, and
the dependency prefix, which must be the one whose files.sha256 has the
SHA-256 it records (--deps-prefix, else <cache>/<Dependency-Prefix>). The
`package` target is built in a tree of its own. When the release's zip lies
beside BUILDINFO and the release is signed, the signature is taken from the
shipped glitchpost.exe and attached instead of signing, so that the rebuild
gives the shipped bytes.

It prints MATCH and exits 0 when the rebuild's buildinfo and executable (and
the zip, glitchpost.exe.debug and SHA256SUMS beside BUILDINFO, where they
are) are the published ones bit for bit; otherwise DIFFERENT and the first
real difference (an input the rebuild did not reproduce before an output it
gave otherwise), exit 1. Exit 2: the rebuild could not be made.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

import release_records

SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
# What the rebuild gives, compared after the inputs it was given.
OUTPUT_KEYS = ("Unsigned-Exe-SHA256", "Shipped-Exe-SHA256")


class Different(Exception):
    """The first real difference between the release and its rebuild."""


class Cannot(Exception):
    """The rebuild cannot be made; not a difference of the release."""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(command, what, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        raise Cannot(f"{what} failed (exit code {result.returncode})")
    return result.stdout


def dependency_prefix(recorded, given):
    name = recorded.get("Dependency-Prefix")
    expected = recorded.get("Dependency-Prefix-Manifest-SHA256")
    if not name or not expected:
        raise Cannot("the buildinfo names no dependency prefix and its manifest's SHA-256")
    if given:
        prefix = given
    else:
        cache = os.environ.get("GLITCHPOST_DEPS_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "glitchpost", "windows-deps"
        )
        prefix = os.path.join(cache, name)
        if not os.path.isdir(prefix):
            raise Cannot(
                f"no dependency prefix {name} in {cache}: build it with the commit's "
                "scripts/build-windows-deps.sh from the sources the Dependency lines name, "
                "then give it as --deps-prefix"
            )
    manifest = os.path.join(prefix, "files.sha256")
    if not os.path.isfile(manifest):
        raise Cannot(f"{prefix}: no files.sha256")
    actual = sha256(manifest)
    if actual != expected:
        raise Different(
            f"Dependency-Prefix-Manifest-SHA256: the prefix {prefix} has files.sha256 of SHA-256 "
            f"{actual}, the release was built against {expected}"
        )
    return prefix


def shipped_exe(zip_path):
    with zipfile.ZipFile(zip_path) as z:
        return z.read("glitchpost.exe")


def compare_pairs(given, rebuilt, same_signature):
    """The first key whose value the rebuild did not give: inputs first. Where
    the rebuild fetched the dependencies' sources is not compared."""
    skip = release_records.PROVENANCE + (() if same_signature else ("Shipped-Exe-SHA256", "Signed"))

    def values(pairs):
        grouped = {}
        for key, value in pairs:
            if key not in skip:
                grouped.setdefault(key, []).append(value)
        return grouped

    a, b = values(given), values(rebuilt)
    order = list(dict.fromkeys([k for k, _ in given] + [k for k, _ in rebuilt]))
    inputs = [k for k in order if k not in OUTPUT_KEYS] + [k for k in order if k in OUTPUT_KEYS]
    for key in inputs:
        if a.get(key) != b.get(key):
            mine = a.get(key, ["nothing"])
            theirs = b.get(key, ["nothing"])
            for x, y in zip(mine + ["nothing"] * len(theirs), theirs + ["nothing"] * len(mine)):
                if x != y:
                    raise Different(f"{key}: the rebuild gives {y!r}, the buildinfo records {x!r}")
    return None


def compare_zip(shipped, rebuilt):
    with zipfile.ZipFile(shipped) as a, zipfile.ZipFile(rebuilt) as b:
        names_a, names_b = a.namelist(), b.namelist()
        if names_a != names_b:
            raise Different(
                f"{os.path.basename(shipped)}: the rebuild holds {names_b}, the release {names_a}"
            )
        for name in names_a:
            x, y = a.read(name), b.read(name)
            if x != y:
                where = release_records.exe_difference(x, y) if name == "glitchpost.exe" else ""
                raise Different(f"{os.path.basename(shipped)}: {name} differs {where}".rstrip())
    raise Different(
        f"{os.path.basename(shipped)}: the same files, but other zip bytes (entry times or modes)"
    )


def rebuild(build_info, repository, deps_prefix, work):
    given = release_records.read(build_info)
    recorded = release_records.facts(given)
    package = recorded.get("Package", "")
    commit = recorded.get("Commit", "")
    if not re.fullmatch(r"[0-9a-f]{40}", commit):
        raise Cannot(f"the buildinfo's commit is {commit!r}: a rebuild needs the commit itself")
    try:
        ca = release_records.ca_bytes(recorded)
    except (release_records.Malformed, ValueError) as e:
        raise Different(f"the buildinfo is not consistent: {e}")
    prefix = dependency_prefix(recorded, deps_prefix)

    downloads = os.path.dirname(os.path.abspath(build_info))
    zip_path = os.path.join(downloads, package + ".zip")
    have_zip = os.path.isfile(zip_path)
    signed = recorded.get("Signed") == "yes"

    source = os.path.join(work, "src")
    print(f"rebuild: commit {commit} from {repository} into {source}", flush=True)
    run(["git", "clone", "--quiet", "--no-checkout", repository, source], "git clone")
    run(["git", "-C", source, "checkout", "--quiet", "--detach", commit], f"checking out {commit}")
    ca_file = os.path.join(work, "feedback-ca.pem")
    with open(ca_file, "wb") as f:
        f.write(ca)

    settings = [f"-D{variable}:STRING={recorded.get(key, '')}" for key, variable in release_records.SETTINGS]
    signature = None
    if signed and have_zip:
        shipped = os.path.join(work, "shipped.exe")
        with open(shipped, "wb") as f:
            f.write(shipped_exe(zip_path))
        signature = os.path.join(work, "signature.p7")
        ok, output = release_records.extract_signature(shipped, signature)
        if not ok:
            sys.stderr.write(output)
            raise Different(
                f"{package}.zip: its glitchpost.exe carries no signature, yet the buildinfo says Signed"
            )
        settings.append(f"-DGLITCHPOST_ATTACH_SIGNATURE:FILEPATH={signature}")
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
            *settings,
        ],
        "configuring the rebuild",
        env=env,
    )
    print(f"rebuild: building the package in {build}", flush=True)
    run(
        ["cmake", "--build", build, "--target", "package", "-j", str(jobs())], "building the package", env=env
    )

    release = os.path.join(build, "release")
    rebuilt_info = os.path.join(release, package + ".buildinfo.txt")
    if not os.path.isfile(rebuilt_info):
        made = sorted(f for f in os.listdir(release) if f.endswith(".buildinfo.txt"))
        raise Different(f"Package: the commit builds {made}, the buildinfo records {package!r}")
    rebuilt_pairs = release_records.read(rebuilt_info)
    try:
        compare_pairs(given, rebuilt_pairs, not signed or signature is not None)
    except Different as e:
        # Where the executable differs, when the shipped one is at hand.
        if have_zip and str(e).startswith(OUTPUT_KEYS):
            with open(os.path.join(build, "glitchpost.exe"), "rb") as f:
                rebuilt_exe = f.read()
            if signature is not None:
                rebuilt_exe = shipped_exe(os.path.join(release, package + ".zip"))
            where = release_records.exe_difference(shipped_exe(zip_path), rebuilt_exe)
            if where:
                raise Different(f"{e}; glitchpost.exe first differs {where}")
        raise

    # The buildinfo, and with it SHA256SUMS, then differ in those lines alone.
    fetched_elsewhere = [p for p in given if p[0] in release_records.PROVENANCE] != [
        p for p in rebuilt_pairs if p[0] in release_records.PROVENANCE
    ]
    compared = []
    for name in (package + ".buildinfo.txt", package + ".zip", "glitchpost.exe.debug", "SHA256SUMS"):
        published = os.path.join(downloads, name) if not name.endswith(".txt") else build_info
        if not os.path.isfile(published):
            continue
        if signed and signature is None and name != "glitchpost.exe.debug":
            continue  # an unsigned rebuild of a signed release: another zip, other sums
        if fetched_elsewhere and name in (package + ".buildinfo.txt", "SHA256SUMS"):
            continue
        with open(published, "rb") as a, open(os.path.join(release, name), "rb") as b:
            if a.read() != b.read():
                if name.endswith(".zip"):
                    compare_zip(published, os.path.join(release, name))
                raise Different(f"{name}: the rebuild gives other bytes")
        compared.append(name)
    if fetched_elsewhere:
        print(
            "rebuild: the dependencies' sources were fetched from another archive state than the "
            "release's (Archive lines); every other field of the buildinfo is the same",
            flush=True,
        )
    return commit, compared, recorded


def jobs():
    return int(os.environ.get("GLITCHPOST_REBUILD_JOBS") or min(4, os.cpu_count() or 1))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_info", help="the release's .buildinfo.txt")
    parser.add_argument(
        "--repository",
        default=os.path.dirname(SCRIPT_DIR),
        help="git repository holding the commit (default: the one this script is in)",
    )
    parser.add_argument("--deps-prefix", default="", help="the dependency prefix the release names")
    parser.add_argument(
        "--work", default="", help="directory for the clone and the build (default: a new one)"
    )
    args = parser.parse_args(argv)

    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="glitchpost-rebuild-"))
    os.makedirs(work, exist_ok=True)
    try:
        commit, compared, recorded = rebuild(args.build_info, args.repository, args.deps_prefix, work)
    except Different as e:
        print(f"DIFFERENT: {e}")
        return 1
    except (Cannot, release_records.Malformed, OSError) as e:
        print(f"rebuild: cannot rebuild {args.build_info}: {e}", file=sys.stderr)
        return 2
    print(
        f"MATCH: the rebuild of commit {commit} gives {', '.join(compared)} bit for bit "
        f"(glitchpost.exe unsigned SHA-256 {recorded['Unsigned-Exe-SHA256']}; the rebuild is in {work})"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
