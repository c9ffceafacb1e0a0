"""The source packages: the files the archive's signed index lists for a
version, what a download of them gives and what may be built from that, and
the prefix's record of the exact files it was built from."""

import dataclasses
import os
import re

from windows_deps import Stop

# Source packages that may be built from their upstream archive alone when
# Debian does not serve their packaging. An entry is for one Debian source
# version: a later one needs its own review.
UPSTREAM_ONLY = {
    (
        "openssl",
        "3.0.22-1~deb12u2",
    ): """\
OpenSSL 3.0.22 is an upstream security release. Debian's security archive
lists openssl 3.0.22-1~deb12u2 but answers 404 for its .dsc and
.debian.tar.xz. The packaging of the previous revision, 3.0.20-1~deb12u2
(debian.tar.xz SHA-256 7279efe85c359500c95aa88347e3395dd303d7566e2bb818d80d96e0c3bb9629),
carries 23 patches:
- nine security fixes (CVE-2026-7383, -9076, -34180, -34182, -42766, -42770,
  -45445, -45446, -45447) and their tests: all nine are listed as fixed in
  the CHANGES.md of upstream 3.0.21, so 3.0.22 contains them;
- debian-targets, pic, no-symbolic, man-section,
  Configure-allow-to-enable-ktls: Debian's own Configure targets (with
  OPENSSL_TLS_SECURITY_LEVEL=2 and -fzero-call-used-regs), PIC assembly,
  shared-library linking, manual sections and kTLS on Linux; the mingw64
  target built here uses none of them;
- c_rehash-compat and Remove-the-provider-section: the c_rehash script and
  the shipped openssl.cnf, neither of which is built or read (no-autoload-config);
- conf-Serialize-allocation-free-of-ssl_names: thread safety of the "ssl_conf"
  configuration module, which only runs when a configuration file is loaded;
- Fix-tests-for-new-default-security-level: tests only.
So without them the library differs from Debian's only in the default
security level (1 instead of 2), which matters for peers with short keys; the
program trusts only its built-in CA, whose keys its maker chooses.""",
}


@dataclasses.dataclass(frozen=True)
class SourceFile:
    name: str
    sha256: str
    size: int
    uri: str = ""  # where this run fetches it from


def upstream_version(debian_version):
    """1:3.0.22-1~deb12u2 -> 3.0.22; 1.81.0-5+deb12u1 -> 1.81.0."""
    v = debian_version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    return v.split("+ds", 1)[0]


def is_orig(name):
    return re.search(r"\.orig(-[A-Za-z0-9-]+)?\.tar\.[a-z0-9]+$", name) is not None


def is_signature(name):
    return name.endswith(".asc")


def is_packaging(name):
    return name.endswith(".dsc") or re.search(r"\.(debian\.tar\.[a-z0-9]+|diff\.gz)$", name) is not None


def main_archive(files):
    """The archive a component's SBOM entry names: the upstream .orig, or for a
    native package its only tarball."""
    for f in files:
        if re.search(r"\.orig\.tar\.[a-z0-9]+$", f.name):
            return f
    for f in files:
        if re.search(r"\.tar\.[a-z0-9]+$", f.name) and not is_signature(f.name):
            return f
    return None


# --- what was fetched, and what to do about it -------------------------------------

OK, MISMATCH, REJECTED, NOT_FOUND, MISSING = "ok", "mismatch", "rejected", "404", "missing"


@dataclasses.dataclass(frozen=True)
class FileOutcome:
    file: SourceFile
    state: str
    detail: str = ""


def file_outcomes(files, present, rejected, errors):
    """Each listed file's fate. present: {name: SHA-256 of the downloaded file};
    rejected: names apt renamed to NAME.FAILED; errors: {name: apt's reason}
    for the files it did not fetch."""
    outcomes = []
    for f in files:
        if f.name in rejected:
            reason = errors.get(f.name) or "its hash did not match"
            outcomes.append(FileOutcome(f, REJECTED, f"apt rejected it ({reason}) and left {f.name}.FAILED"))
        elif f.name in present:
            if present[f.name] == f.sha256:
                outcomes.append(FileOutcome(f, OK))
            else:
                outcomes.append(
                    FileOutcome(
                        f, MISMATCH, f"SHA-256 {present[f.name]}, the archive's source index lists {f.sha256}"
                    )
                )
        elif errors.get(f.name, "").startswith("404"):
            outcomes.append(FileOutcome(f, NOT_FOUND, errors[f.name]))
        else:
            outcomes.append(FileOutcome(f, MISSING, errors.get(f.name) or "not downloaded"))
    return outcomes


@dataclasses.dataclass(frozen=True)
class Decision:
    kind: str  # "debian", "upstream" or "stop"
    message: str = ""


def decide(package, version, outcomes, upstream_only=None):
    """Debian's source, the upstream archive alone, or a stop. Only a 404 of
    packaging files, for a package and version in upstream_only, gives
    "upstream"; the lists were refreshed by this run before it fetched."""
    upstream_only = UPSTREAM_ONLY if upstream_only is None else upstream_only
    what = f"{package} {version}"
    for o in outcomes:
        # A changed or rejected file is never a reason to look elsewhere.
        if o.state in (MISMATCH, REJECTED):
            return Decision("stop", f"{what}: {o.file.name}: {o.detail}")
    absent = [o for o in outcomes if o.state != OK]
    if not absent:
        return Decision("debian")
    for o in absent:
        if o.state == MISSING:
            return Decision("stop", f"{what}: {o.file.name} could not be fetched: {o.detail}")
    names = " ".join(o.file.name for o in absent)
    if not any(is_packaging(o.file.name) for o in absent):
        # The .dsc lists every other file, the signature too: dpkg-source -x
        # refuses to unpack without any of them.
        return Decision(
            "stop",
            f"{what}: {names} answered 404 ({absent[0].detail}); "
            "the .dsc lists it, and dpkg-source does not unpack without it",
        )
    # From here on only the upstream archive would be used: its signature is
    # not read by a build from it alone.
    for o in absent:
        if not is_packaging(o.file.name) and not is_signature(o.file.name):
            return Decision("stop", f"{what}: {o.file.name} answered 404 ({o.detail})")
    if not any(is_orig(o.file.name) for o in outcomes if o.state == OK):
        return Decision("stop", f"{what}: {names} answered 404 and it has no upstream archive")
    if (package, version) not in upstream_only:
        return Decision(
            "stop",
            f"{what}: Debian does not serve its packaging ({names}: 404), and "
            f"{what} is not in the list of upstream-only builds (UPSTREAM_ONLY "
            "in scripts/windows_deps/sources.py); it is not built without its patches",
        )
    return Decision(
        "upstream",
        f"Debian does not serve the packaging of {what} ({names}: 404); "
        "building its upstream archive (SHA-256 checked against the archive's "
        "source index) without Debian's patches, as UPSTREAM_ONLY allows",
    )


# --- the record of the exact sources ------------------------------------------------


def used_files(origin, files):
    """What a build of that origin reads of a source package's files: all of
    them for Debian's (dpkg-source checks each against the .dsc), the upstream
    archive alone otherwise."""
    return list(files) if origin == "debian" else [main_archive(files)]


# The prefix's record of the exact source files it was built from.
SOURCE_FILES = "source-files.sha256"


def source_files_text(files):
    """source-files.sha256 for files (SourceFile), in sha256sum's format. A
    source file's name carries its package and version, so a name is listed
    once, and two hashes for one name stop."""
    sums = {}
    for f in files:
        if sums.setdefault(f.name, f.sha256) != f.sha256:
            raise Stop(f"{f.name}: two SHA-256 for one source file ({sums[f.name]}, {f.sha256})")
    return "".join(f"{sha}  {name}\n" for name, sha in sorted(sums.items()))


def read_source_files(prefix):
    """{file name: SHA-256} of the exact sources of a prefix."""
    path = os.path.join(prefix, SOURCE_FILES)
    sums = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = re.fullmatch(r"([0-9a-f]{64})  ([^/\s]+)\n?", line)
            if not m:
                raise Stop(f"{path}:{number}: not a line of {SOURCE_FILES}")
            sums[m.group(2)] = m.group(1)
    if not sums:
        raise Stop(f"{path}: no source files")
    return sums


def files_of(package, sums):
    """The names among sums that belong to source package package: Debian
    names every file of a source package <package>_<version>..."""
    return sorted(name for name in sums if name.startswith(package + "_"))
