#!/usr/bin/python3
"""Cross-builds the static libraries that the Windows build links, from Debian's
own source packages: OpenSSL, nghttp2, libcurl and Boost.Filesystem, for
x86_64-w64-mingw32 with mingw-w64's posix-threads compilers.

  windows_deps.py build            build (or find) the prefix; its path is the
                                   last line of standard output
  windows_deps.py verify PREFIX    check PREFIX's manifest against the hash its
                                   directory name carries, and every file of
                                   PREFIX against the manifest; exit 1 naming
                                   the first difference

The sources come from one Debian archive, read through a private apt
configuration under the cache (its own sources, lists and downloads; the
machine's /etc/apt is neither read nor changed, and no root is needed):
Debian's own archive for this system's release by default, or the one
GLITCHPOST_DEPS_ARCHIVE names. Each library is built at the source version
behind the archive's candidate of its binary package, every fetched file
checked by apt against the SHA-256 of the archive's signed source index, with
Debian's patches applied. A building run refreshes the lists first. Only a
package named in UPSTREAM_ONLY below, at the version named there, may be built
from its upstream archive alone, and only after the archive answered 404 for
its packaging files. A file that does not match the index, a file apt rejected
(NAME.FAILED), or any other missing file stops the build naming package,
version and file. That includes the upstream signature (.asc): the .dsc lists
it, so dpkg-source cannot unpack without it.

The result goes into a cache outside the clone, one directory per set of
source versions, compiler and mingw-w64 runtime versions and recipe revision,
whose name ends with "-m" and the SHA-256 of the prefix's files.sha256: the
name is the anchor the manifest is checked against, so a manifest rewritten
after a change no longer matches it. <cache>/current points at the newest good
one. A run that finds its directory complete checks it and only prints it.
The prefix holds no path of the place it was built in (its pkg-config files
name ${pcfiledir}), so a copy under any other parent directory builds the same.
Progress goes to standard error.

Files of a prefix:
  files.sha256   "SHA256  relative/path" for every other file of the prefix
                 (except .complete); anything more, less or different is refused
  sources.tsv    one component a line, tab-separated, "#" starts a comment:
                 name, source package, version built, Debian source version,
                 SPDX licence, origin ("debian": Debian's source package with
                 its patches; "upstream": the upstream archive alone), archive,
                 its SHA-256, its URI, purl, CPE (empty for a Debian build),
                 supplier, originator, directory under share/licenses, and how
                 it was built (free text)
  archive.txt    the archive the sources came from (deb822): GLITCHPOST_DEPS_ARCHIVE
                 as given, then one paragraph per source index read: URI,
                 suite, component, the Date of its Release file and the SHA-256
                 the Release file lists for the index
  share/licenses/README   the same facts, for people
  BUILD-INFO     recipe, compiler and curl's configuration summary

  GLITCHPOST_DEPS_CACHE     cache directory
                            (default: ${XDG_CACHE_HOME:-$HOME/.cache}/glitchpost/windows-deps)
  GLITCHPOST_DEPS_ARCHIVE   the archive to take the sources from, instead of
                            deb.debian.org: a snapshot time of
                            snapshot.debian.org (e.g. 20261220T000000Z, for
                            its debian and debian-security archives), or the
                            path of a deb822 .sources file (a local mirror)
  GLITCHPOST_DEPS_VERSIONS  source versions to build instead of the archive's
                            candidates, e.g. "openssl=3.0.20-1~deb12u2"
  GLITCHPOST_DEPS_JOBS      parallel jobs (default: all processors)

Needs the packages of `scripts/install-deps.sh --windows` (python3-apt and
python3-debian among them) and network access to the archive for a build;
root never.
"""

import concurrent.futures
import contextlib
import dataclasses
import fcntl
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

import apt_pkg
from apt.progress.base import AcquireProgress
import debian.deb822

import debian.copyright

import sources_table

# Bump whenever the way any library is configured or built, or what the prefix
# records, changes: the cache key includes it, so the next run rebuilds instead
# of reusing a stale prefix.
RECIPE_REVISION = 8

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

TRIPLET = "x86_64-w64-mingw32"
CROSS_CC = TRIPLET + "-gcc-posix"
CROSS_CXX = TRIPLET + "-g++-posix"
CROSS_AR = TRIPLET + "-ar"
CROSS_RANLIB = TRIPLET + "-ranlib"
CROSS_WINDRES = TRIPLET + "-windres"
# OpenSSL bakes the directories it reads openssl.cnf, engines and providers from
# into the library. Left at their defaults they would be build-machine paths,
# which on Windows resolve against the current drive (C:\root\.cache\...), a
# place any local user may create. Point them where only administrators write.
OPENSSL_WINDOWS_DIR = "C:/Windows/System32/glitchpost-openssl"
DEB_SRC_FILE = "/etc/apt/sources.list.d/glitchpost-deb-src.sources"
DEB_SRC_LIST_FILE = "/etc/apt/sources.list.d/glitchpost-deb-src.list"
MANIFEST = "files.sha256"
COMPLETE = ".complete"


# The toolchain's runtime, linked statically into every program.
GCC_BINARY = "g++-mingw-w64-x86-64-posix"
GCC_RUNTIME_BINARY = "gcc-mingw-w64-x86-64-posix"
GCC_COPYRIGHT = "/usr/share/doc/gcc-mingw-w64-base/copyright"
MINGW_BINARY = "mingw-w64-x86-64-dev"
MINGW_COPYRIGHT = "/usr/share/doc/mingw-w64-x86-64-dev/copyright"


class Stop(Exception):
    """The build cannot go on; the text says why."""


def log(text):
    print("build-windows-deps: " + text, file=sys.stderr, flush=True)


# --- what the archive lists -----------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class SourceFile:
    name: str
    sha256: str
    size: int
    uri: str = ""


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
            "in scripts/windows_deps.py); it is not built without its patches",
        )
    return Decision(
        "upstream",
        f"Debian does not serve the packaging of {what} ({names}: 404); "
        "building its upstream archive (SHA-256 checked against the archive's "
        "source index) without Debian's patches, as UPSTREAM_ONLY allows",
    )


# --- the prefix's manifest ---------------------------------------------------------


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def prefix_files(prefix):
    """Relative paths of everything in prefix but the manifest and the marker;
    links are returned too, to be refused."""
    found = []
    for root, dirs, files in os.walk(prefix):
        for d in list(dirs):
            if os.path.islink(os.path.join(root, d)):
                found.append(os.path.relpath(os.path.join(root, d), prefix))
                dirs.remove(d)
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), prefix)
            if rel not in (MANIFEST, COMPLETE):
                found.append(rel)
    return sorted(p.replace(os.sep, "/") for p in found)


def hash_all(prefix, rels):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(16, os.cpu_count() or 1)) as pool:
        return dict(zip(rels, pool.map(lambda r: sha256_file(os.path.join(prefix, r)), rels)))


def write_manifest(prefix):
    rels = prefix_files(prefix)
    sums = hash_all(prefix, rels)
    tmp = os.path.join(prefix, MANIFEST + ".tmp")
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        for rel in rels:
            f.write(f"{sums[rel]}  {rel}\n")
    os.rename(tmp, os.path.join(prefix, MANIFEST))


def check_prefix(prefix):
    """None when prefix holds exactly what its manifest lists, else the first
    difference, naming the file."""
    manifest = os.path.join(prefix, MANIFEST)
    try:
        with open(manifest, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return f"{manifest}: {e.strerror} (a prefix without a manifest is not used: rebuild it)"
    listed = {}
    for number, line in enumerate(lines, 1):
        sha, sep, rel = line.partition("  ")
        if not sep or not re.fullmatch(r"[0-9a-f]{64}", sha) or not rel:
            return f"{manifest}:{number}: not a line of a manifest"
        listed[rel] = sha
    found = prefix_files(prefix)
    for rel in found:
        if rel not in listed:
            return f"{os.path.join(prefix, rel)}: not listed in {MANIFEST}"
        if os.path.islink(os.path.join(prefix, rel)):
            return f"{os.path.join(prefix, rel)}: is a symbolic link"
    for rel in listed:
        if rel not in found:
            return f"{os.path.join(prefix, rel)}: listed in {MANIFEST} but missing"
    sums = hash_all(prefix, found)
    for rel in found:
        if sums[rel] != listed[rel]:
            return f"{os.path.join(prefix, rel)}: SHA-256 {sums[rel]}, {MANIFEST} lists {listed[rel]}"
    return None


# The SHA-256 of the manifest, kept outside the prefix: in the name of its
# directory (and so in every record that names the prefix). Whoever changes a
# file and writes a new manifest over it also has to rename the directory,
# and the release's records then name another prefix than the one built.
ANCHOR = "-m"


def manifest_sha256(prefix):
    return sha256_file(os.path.join(prefix, MANIFEST))


def anchored_name(key, prefix):
    """The directory name of a prefix of key whose manifest is written."""
    return key + ANCHOR + manifest_sha256(prefix)


def check_anchor(prefix):
    """None when the name of prefix carries the SHA-256 of its manifest, else
    why not."""
    name = os.path.basename(os.path.normpath(prefix))
    m = re.search(re.escape(ANCHOR) + r"([0-9a-f]{64})$", name)
    if not m:
        return (
            f"{prefix}: its name does not end with {ANCHOR}<SHA-256 of its {MANIFEST}> "
            "(a prefix keeps the name it was built with wherever it is copied)"
        )
    try:
        found = manifest_sha256(prefix)
    except OSError as e:
        return f"{os.path.join(prefix, MANIFEST)}: {e.strerror} (a prefix without a manifest is not used)"
    if found != m.group(1):
        return (
            f"{os.path.join(prefix, MANIFEST)}: SHA-256 {found}, the directory name says {m.group(1)} "
            "(the manifest was written again after the build)"
        )
    return None


def prefix_problem(prefix):
    """None when prefix is the one its name says and holds what it listed."""
    return check_anchor(prefix) or check_prefix(prefix)


# --- facts about components, for sources.tsv and licenses/README -------------------


@dataclasses.dataclass
class Component:
    name: str
    source_package: str
    version: str
    debian_version: str
    licence: str
    origin: str
    archive: str
    sha256: str
    uri: str
    purl: str
    cpe: str
    supplier: str
    originator: str
    licence_dir: str
    built_by: str


def debian_distro(os_release="/etc/os-release"):
    """The purl "distro" qualifier of the Debian release whose archive the
    sources come from: the builder's own, whose apt lists name them."""
    fields = {}
    with open(os_release, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip("\"'")
    if fields.get("ID") != "debian" or not fields.get("VERSION_ID"):
        raise Stop(f"{os_release}: not a Debian release with a VERSION_ID")
    return f"debian-{fields['VERSION_ID']}"


def component_ids(source_package, debian_version, origin, cpe_product, distro=None):
    """purl and CPE: a Debian purl names Debian's fixes, so only a build from
    Debian's source carries one, with the release it was built for; an
    upstream build is the upstream release, which no distribution qualifies."""
    if origin == "debian":
        distro = distro or debian_distro()
        return f"pkg:deb/debian/{source_package}@{debian_version}?arch=source&distro={distro}", ""
    version = upstream_version(debian_version)
    cpe = f"cpe:2.3:a:{cpe_product}:{version}:*:*:*:*:*:*:*" if cpe_product else ""
    return f"pkg:generic/{source_package}@{version}", cpe


# What of each component's source ends up in a program that links it, as
# directories of its source tree (and parts of them that never do: tests,
# profiling code only -pg links): the licence declared is that of these
# files as Debian's machine-readable copyright file gives them.
LINKED_PATHS = {
    "OpenSSL": (("crypto/", "ssl/", "providers/", "include/"), ()),
    "nghttp2": (("lib/",), ()),
    "curl": (("lib/", "include/"), ()),
    "Boost": (("boost/", "libs/filesystem/src/"), ()),
    "mingw-w64 runtime": (("mingw-w64-crt/",), ("mingw-w64-crt/profile/", "mingw-w64-crt/testcases/")),
    "winpthreads": (
        ("mingw-w64-libraries/winpthreads/",),
        ("mingw-w64-libraries/winpthreads/tests_pthread/",),
    ),
}

# Debian's short licence names (copyright-format 1.0) whose text SPDX's
# identifier names; every other name becomes a LicenseRef- with the text the
# copyright file gives. "MIT" is not here: Debian uses it for several texts.
SPDX_OF_DEBIAN = {
    "apache-2.0": "Apache-2.0",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsl-1.0": "BSL-1.0",
    "curl": "curl",
    "expat": "MIT",
    "gpl-2+": "GPL-2.0-or-later",
    "gpl-3+": "GPL-3.0-or-later",
    "isc": "ISC",
    "lgpl-2+": "LGPL-2.0-or-later",
    "lgpl-2.1+": "LGPL-2.1-or-later",
    "zlib": "Zlib",
    "zpl-2.1": "ZPL-2.1",
}


def licence_ref(source_package, name):
    """The SPDX LicenseRef- of a licence Debian's copyright file of
    source_package names, where SPDX has no identifier for it. The package is
    part of it: two packages may give one name different texts."""
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", f"{source_package}-{name}")


def spdx_licence(source_package, name):
    return SPDX_OF_DEBIAN.get(name.lower()) or licence_ref(source_package, name)


def parse_dep5(text, what):
    """A machine-readable (DEP-5) copyright file, or Stop."""
    try:
        parsed = debian.copyright.Copyright(text.splitlines(keepends=True), strict=False)
    except (debian.copyright.Error, ValueError) as e:
        raise Stop(f"{what}: not a machine-readable copyright file: {e}")
    if not parsed.header.format:
        raise Stop(f"{what}: not a machine-readable copyright file (no Format: field)")
    return parsed


def synopsis_expression(source_package, synopsis):
    """SPDX expression of a Files paragraph's "License:" first line: names
    joined by "and" / "or" (a name "with ... exception" is one name)."""
    words = re.split(r"\s+(and|or)\s+", synopsis.strip())
    terms = [spdx_licence(source_package, w) for w in words[::2]]
    ops = [w.upper() for w in words[1::2]]
    expression = terms[0] + "".join(f" {op} {t}" for op, t in zip(ops, terms[1:]))
    return f"({expression})" if "OR" in ops else expression


def linked_licence(text, source_package, linked, excluded=(), what="copyright"):
    """The SPDX expression of what Debian's copyright file (text) gives the
    files under the linked directories, and the texts of its LicenseRef-s.

    DEP-5's last matching paragraph wins. A Files paragraph counts for a
    linked directory when it is the last to cover that directory whole
    ("*", "dir/*"), or comes after that one with a pattern naming files
    under the directory and outside the excluded ones. Without the source
    tree at hand, a later paragraph whose files all lie elsewhere cannot be
    told from one that overrides some: this may name a licence too many,
    never one too few."""
    parsed = parse_dep5(text, what)
    texts = dep5_licence_texts(parsed, source_package)
    paragraphs = [p for p in parsed.all_files_paragraphs() if p.license]
    counted = set()
    for d in linked:
        covers = [i for i, p in enumerate(paragraphs) if p.matches(d + "\0")]
        first = covers[-1] if covers else 0
        counted.update(covers[-1:])
        for i in range(first, len(paragraphs)):
            if any(f.startswith(d) and not f.startswith(excluded) for f in paragraphs[i].files):
                counted.add(i)
    parts = []
    for i in sorted(counted):
        part = synopsis_expression(source_package, paragraphs[i].license.synopsis)
        if part not in parts:
            parts.append(part)
    if not parts:
        raise Stop(f"{what}: no Files paragraph covers {' '.join(linked)}")
    expression = " AND ".join(parts)
    refs = sorted(set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", expression)))
    missing = [r for r in refs if r not in texts]
    if missing:
        raise Stop(f"{what}: no licence text for {' '.join(missing)}")
    return expression, {r: texts[r][1] for r in refs}


def dep5_licence_texts(parsed, source_package):
    """LicenseRef- to (name, text), for every licence of a parsed copyright
    file that SPDX has no identifier for and whose text the file holds: in a
    stand-alone License paragraph, or in the Files paragraph that names it."""
    texts = {}
    paragraphs = list(parsed.all_license_paragraphs()) + list(parsed.all_files_paragraphs())
    for paragraph in paragraphs:
        licence = paragraph.license
        if not licence or not licence.text.strip() or re.search(r"\s(and|or)\s", licence.synopsis):
            continue
        ref = spdx_licence(source_package, licence.synopsis)
        if ref.startswith("LicenseRef-"):
            texts.setdefault(ref, (licence.synopsis, licence.text.strip() + "\n"))
    return texts


def component_licence(name, source_package, copyright_path, upstream_licence=None):
    """SPDX licence of a component: from Debian's copyright file (its source
    package's, or the toolchain's installed one), else for a build from the
    upstream archive alone, which has none, the upstream's own."""
    if not os.path.isfile(copyright_path):
        if upstream_licence is None:
            raise Stop(f"{copyright_path}: no such file")
        return upstream_licence
    linked, excluded = LINKED_PATHS[name]
    with open(copyright_path, encoding="utf-8") as f:
        text = f.read()
    return linked_licence(text, source_package, linked, excluded, copyright_path)[0]


def sources_tsv(components):
    return sources_table.format_rows(components)


def licenses_readme(components):
    rows = []
    for c in components:
        how = (
            "Debian's source package " if c.origin == "debian" else "upstream archive of "
        ) + f"{c.source_package} {c.debian_version}"
        if c.origin != "debian":
            how += ", no Debian patches applied"
        rows.append(f"  {c.licence_dir + '/':<20}{c.name} {c.version}: {c.licence}\n" f"  {'':<20}({how})")
    return (
        "Licences of everything a program linked statically against this prefix carries\n"
        "(the same facts as its bill of materials):\n\n" + "\n".join(rows) + "\n\n"
        "debian-copyright files are the Debian packages' copyright notes (they also cover\n"
        "Debian's patches); a library built from its upstream archive alone has none.\n"
    )


def dep5_extract(text, files_prefix, exclude=(), what="copyright"):
    """A machine-readable copyright file of its own for the part of text's
    under files_prefix: the header, the Files paragraphs naming files there
    (outside exclude), and the stand-alone licence paragraphs they name."""
    parsed = parse_dep5(text, what)
    chosen = [
        p
        for p in parsed.all_files_paragraphs()
        if any(f.startswith(files_prefix) and not f.startswith(exclude) for f in p.files)
    ]
    names = {n for p in chosen if p.license for n in re.split(r"\s+(?:and|or)\s+", p.license.synopsis)}
    licences = [p for p in parsed.all_license_paragraphs() if p.license.synopsis in names]
    return "\n".join(p.dump() for p in [parsed.header, *chosen, *licences])


def gcc_source(built_using):
    """The GCC source package behind Debian's mingw-w64 compilers and its
    version, from the Built-Using field of the compiler's binary package:
    gcc-mingw-w64 is only packaging around Debian's gcc-N source."""
    found = re.findall(r"\b(gcc-\d+) \(= ([^)\s]+)\)", built_using)
    if len(found) != 1:
        raise Stop(f"{GCC_BINARY}: expected one gcc-N in its Built-Using, found {built_using!r}")
    return found[0]


# --- the recipes -------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Recipe:
    package: str  # Debian source package
    binary: str  # whose apt candidate names the version
    series: str  # the configure options below are written for it
    name: str  # in the bill of materials
    licence: str  # SPDX
    originator: str
    cpe_product: str  # vendor:product for an upstream build
    licence_dir: str
    licence_files: tuple
    build: str  # Builder method


RECIPES = (
    Recipe(
        "openssl",
        "libssl3",
        r"3\.0\.",
        "OpenSSL",
        "Apache-2.0",
        "OpenSSL Software Foundation",
        "openssl:openssl",
        "openssl",
        ("LICENSE.txt",),
        "build_openssl",
    ),
    Recipe(
        "nghttp2",
        "libnghttp2-14",
        r"1\.",
        "nghttp2",
        "MIT",
        "nghttp2 project",
        "nghttp2:nghttp2",
        "nghttp2",
        ("COPYING",),
        "build_nghttp2",
    ),
    Recipe(
        "curl",
        "libcurl4",
        r"7\.88\.",
        "curl",
        "curl",
        "curl project",
        "haxx:curl",
        "curl",
        ("COPYING",),
        "build_curl",
    ),
    Recipe(
        "boost1.81",
        "libboost1.81-dev",
        r"1\.81\.",
        "Boost",
        "BSL-1.0",
        "Boost",
        "boost:boost",
        "boost",
        ("LICENSE_1_0.txt",),
        "build_boost",
    ),
)
PACKAGES = tuple(r.package for r in RECIPES)


def parse_requested(text):
    requested = {}
    for word in (text or "").split():
        if "=" not in word:
            raise Stop(f'GLITCHPOST_DEPS_VERSIONS: "{word}" is not PKG=VERSION')
        pkg, version = word.split("=", 1)
        if pkg not in PACKAGES:
            raise Stop(f'GLITCHPOST_DEPS_VERSIONS: unknown source package "{pkg}" ({", ".join(PACKAGES)})')
        requested[pkg] = version
    return requested


def cache_key(versions, gcc_version, mingw_version):
    key = f"r{RECIPE_REVISION}" + "".join(f"-{p}-{versions[p]}" for p in PACKAGES)
    key += f"-gcc-{gcc_version}-mingw-w64-{mingw_version}"
    return re.sub(r"[^A-Za-z0-9._+-]", "_", key)


# --- the machine: the archive, tools -------------------------------------------------


def capture(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kw).stdout


def dpkg_field(package, field):
    return capture(["dpkg-query", "-W", "-f=${" + field + "}", package])


DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SNAPSHOT_TIME = re.compile(r"\d{8}T\d{6}Z")


def os_codename(os_release="/etc/os-release"):
    with open(os_release, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME" and value.strip("\"'"):
                return value.strip("\"'")
    raise Stop(f"{os_release} names no VERSION_CODENAME: set GLITCHPOST_DEPS_ARCHIVE")


def archive_paragraphs(setting, codename):
    """The archive's entries as deb822 paragraphs, each of both types: binary
    indices give the candidates, source indices the files."""
    if not setting or SNAPSHOT_TIME.fullmatch(setting):
        if setting:
            base = f"https://snapshot.debian.org/archive/{{}}/{setting}"
        else:
            base = "http://deb.debian.org/{}"
        entries = [
            (base.format("debian"), f"{codename} {codename}-updates"),
            (base.format("debian-security"), f"{codename}-security"),
        ]
        paragraphs = []
        for uri, suites in entries:
            p = debian.deb822.Deb822()
            p["URIs"], p["Suites"], p["Components"], p["Signed-By"] = uri, suites, "main", DEBIAN_KEYRING
            if setting:
                # A snapshot's Release files are past their Valid-Until by design.
                p["Check-Valid-Until"] = "no"
            paragraphs.append(p)
    else:
        try:
            with open(setting, encoding="utf-8") as f:
                paragraphs = list(debian.deb822.Deb822.iter_paragraphs(f))
        except OSError as e:
            raise Stop(
                f"GLITCHPOST_DEPS_ARCHIVE: {setting}: {e.strerror} "
                "(a snapshot time such as 20261220T000000Z, or a deb822 .sources file)"
            ) from None
        for p in paragraphs:
            if not p.get("URIs") or not p.get("Suites") or not p.get("Components"):
                raise Stop(f"GLITCHPOST_DEPS_ARCHIVE: {setting}: an entry without URIs, Suites or Components")
        if not paragraphs:
            raise Stop(f"GLITCHPOST_DEPS_ARCHIVE: {setting}: no entries")
    for p in paragraphs:
        p["Types"] = "deb deb-src"
    return paragraphs


def apt_conf(state):
    """apt's whole configuration for the private state directory: nothing of
    the machine's /etc/apt is read (APT_CONFIG is read first and moves every
    other configuration file away)."""
    values = {
        "Dir::Etc::main": "/dev/null",
        "Dir::Etc::parts": f"{state}/apt.conf.d",
        "Dir::Etc::sourcelist": "/dev/null",
        "Dir::Etc::sourceparts": f"{state}/sources.list.d",
        "Dir::Etc::preferences": "/dev/null",
        "Dir::Etc::preferencesparts": f"{state}/preferences.d",
        "Dir::State": state,
        "Dir::State::lists": f"{state}/lists",
        "Dir::State::status": f"{state}/status",
        "Dir::Cache": state,
        "Dir::Cache::archives": f"{state}/archives",
        "Dir::Cache::pkgcache": "",
        "Dir::Cache::srcpkgcache": "",
        "Dir::Log": f"{state}/log",
        "APT::Architecture": "amd64",
        "Acquire::Languages": "none",
        "APT::Update::Error-Mode": "any",
    }
    text = "".join(f'{k} "{v}";\n' for k, v in values.items())
    return text + 'APT::Architectures { "amd64"; };\n'


class Apt:
    """The archive through apt's library, with its own configuration, sources,
    lists and cache under state: no root, and the machine's apt untouched."""

    def __init__(self, state, paragraphs):
        self.state = state
        self.paragraphs = paragraphs
        for d in (
            "apt.conf.d",
            "sources.list.d",
            "preferences.d",
            "lists/partial",
            "archives/partial",
            "log",
        ):
            os.makedirs(os.path.join(state, d), exist_ok=True)
        sources = "\n".join(str(p) for p in paragraphs)
        write_file(os.path.join(state, "sources.list.d", "archive.sources"), sources)
        write_file(os.path.join(state, "apt.conf"), apt_conf(state))
        if not os.path.exists(os.path.join(state, "status")):
            write_file(os.path.join(state, "status"), "")
        os.environ["APT_CONFIG"] = os.path.join(state, "apt.conf")
        self._records = {}
        self._load()

    def _load(self):
        # apt_pkg's configuration is one per process: start it afresh from ours.
        apt_pkg.config.clear("")
        apt_pkg.init_config()
        apt_pkg.init_system()
        self._records.clear()

    def have_lists(self):
        """Whether every suite of the archive as named now has its lists (the
        directory may hold those of another archive named before)."""
        return all(self.release_file(uri, suite) for uri, suite, _ in self.suites())

    def suites(self):
        for p in self.paragraphs:
            for uri in p["URIs"].split():
                for suite in p["Suites"].split():
                    yield uri.rstrip("/") + "/", suite, p["Components"].split()

    def release_file(self, uri, suite):
        for name in ("InRelease", "Release"):
            path = os.path.join(self.state, "lists", apt_pkg.uri_to_filename(f"{uri}dists/{suite}/{name}"))
            if os.path.isfile(path):
                return path
        return None

    def update(self):
        log("refreshing the archive's lists ...")
        p = subprocess.run(
            ["apt-get", "update", "-q"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        if p.returncode != 0:
            print(p.stdout.rstrip(), file=sys.stderr)
            raise Stop("apt-get update of the archive's lists failed")
        self._load()

    def candidate_source_versions(self, binaries):
        """{binary: the source version behind the archive's candidate of it}."""
        cache = apt_pkg.Cache(None)
        depcache = apt_pkg.DepCache(cache)
        records = apt_pkg.PackageRecords(cache)
        found = {}
        for b in binaries:
            if b not in cache:
                continue
            version = depcache.get_candidate_ver(cache[b])
            if version is None:
                continue
            records.lookup(version.file_list[0])
            # The source version is given only where it differs from the binary's.
            found[b] = records.source_ver or version.ver_str
        return found

    def source_records(self, package):
        """{version: [SourceFile]} of package in the source indices."""
        if package not in self._records:
            found = {}
            records = apt_pkg.SourceRecords()
            while records.lookup(package):
                if records.package != package or records.version in found:
                    continue
                files = []
                for f in records.files:
                    sha256 = f.hashes.find("SHA256")
                    if sha256 is None:
                        raise Stop(
                            f"{package} {records.version}: {f.path} has no SHA-256 in the source index"
                        )
                    files.append(
                        SourceFile(
                            os.path.basename(f.path),
                            str(sha256).split(":", 1)[1],
                            f.size,
                            records.index.archive_uri(f.path),
                        )
                    )
                found[records.version] = files
            self._records[package] = found
        return self._records[package]

    def source_files(self, package, version):
        return self.source_records(package).get(version, [])

    def download(self, files, directory):
        """Fetches files into directory, each checked by apt against the SHA-256
        of the source index: {name: apt's reason} for those it did not fetch;
        a file whose hash did not match is left as NAME.FAILED."""
        acquire = apt_pkg.Acquire(AcquireProgress())
        items = [
            (
                f,
                apt_pkg.AcquireFile(
                    acquire,
                    f.uri,
                    hash=f"SHA256:{f.sha256}",
                    size=f.size,
                    destfile=os.path.join(directory, f.name),
                ),
            )
            for f in files
        ]
        acquire.run()
        errors = {}
        for f, item in items:
            if item.status != item.STAT_DONE:
                # The first line is apt's reason ("404  Not Found ...",
                # "Hash Sum mismatch"); the rest lists hashes.
                errors[f.name] = ((item.error_text or "").strip().splitlines() or [""])[0].strip()
        return errors

    def archive_state(self):
        """Per source index read: where, the Date of its Release file and the
        SHA-256 that the Release file lists for the index."""
        out = []
        for uri, suite, components in self.suites():
            release_file = self.release_file(uri, suite)
            if not release_file:
                raise Stop(f"no Release file of {uri} {suite} in {self.state}/lists")
            with open(release_file, encoding="utf-8") as f:
                release = debian.deb822.Release(f)
            listed = {e["name"]: e["sha256"] for e in release.get("SHA256", [])}
            for component in components:
                index = f"{component}/source/Sources"
                if index not in listed:
                    raise Stop(f"the Release file of {uri} {suite} lists no {index}")
                out.append(
                    {
                        "URI": uri,
                        "Suite": suite,
                        "Component": component,
                        "Date": release.get("Date", ""),
                        "Sources-SHA256": listed[index],
                    }
                )
        return out


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def archive_record(setting, state):
    """archive.txt: which archive, and the state of its source indices."""
    head = debian.deb822.Deb822()
    head["Archive"] = setting or "default"
    return "\n".join(str(p) for p in [head] + [debian.deb822.Deb822(s) for s in state])


def read_archive_record(prefix):
    """(archive setting, [source index paragraphs]) from a prefix's archive.txt."""
    with open(os.path.join(prefix, "archive.txt"), encoding="utf-8") as f:
        paragraphs = list(debian.deb822.Deb822.iter_paragraphs(f))
    if not paragraphs or "Archive" not in paragraphs[0]:
        raise Stop(f"{prefix}/archive.txt: no Archive field")
    return paragraphs[0]["Archive"], paragraphs[1:]


def resolve_versions(apt, requested):
    versions = {}
    candidates = apt.candidate_source_versions(r.binary for r in RECIPES)
    for r in RECIPES:
        cand = candidates.get(r.binary)
        if not cand:
            raise Stop(f"the archive has no candidate for {r.binary} (source package {r.package})")
        v = requested.get(r.package, cand)
        if not apt.source_files(r.package, v):
            raise Stop(f"the archive's source index does not list {r.package} {v}")
        if v != cand:
            log(
                f"NOTICE: building {r.package} {v} as GLITCHPOST_DEPS_VERSIONS asks, "
                f"not the archive's candidate {cand}"
            )
        if not re.match(r.series, upstream_version(v)):
            raise Stop(f"expected {r.name} {r.series.replace(chr(92), '')}x, the archive offers {v}")
        versions[r.package] = v
    return versions


def check_tools():
    missing = [
        t
        for t in (
            "apt-get",
            "dpkg",
            "dpkg-query",
            "dpkg-source",
            "dpkg-architecture",
            "dpkg-parsechangelog",
            "make",
            "cmake",
            "perl",
            "pkg-config",
            "tar",
            "xz",
            CROSS_CC,
            CROSS_CXX,
            CROSS_AR,
            CROSS_RANLIB,
            CROSS_WINDRES,
        )
        if not shutil.which(t)
    ]
    if missing:
        raise Stop(
            f"missing tools: {' '.join(missing)} (install them with: sudo scripts/install-deps.sh --windows)"
        )


def clean_environment():
    # Host build settings must not leak into a cross build.
    for v in (
        "CC",
        "CXX",
        "CPP",
        "AR",
        "RANLIB",
        "RC",
        "CFLAGS",
        "CXXFLAGS",
        "CPPFLAGS",
        "LDFLAGS",
        "LIBS",
        "PKG_CONFIG_PATH",
        "PKG_CONFIG_LIBDIR",
        "PKG_CONFIG_SYSROOT_DIR",
        "CMAKE_TOOLCHAIN_FILE",
        "CMAKE_PREFIX_PATH",
        "CMAKE_GENERATOR",
        "SOURCE_DATE_EPOCH",
    ):
        os.environ.pop(v, None)
    os.environ["LC_ALL"] = "C"


# --- the build ---------------------------------------------------------------------


class StepFailed(Exception):
    pass


@dataclasses.dataclass
class Fetched:
    recipe: Recipe
    version: str
    origin: str
    files: list
    directory: str


class Builder:
    def __init__(self, cache_root, jobs, scratch, prefix):
        self.cache_root, self.jobs, self.scratch, self.prefix = cache_root, jobs, scratch, prefix
        self.log_file = None
        # The scratch directory's name is random: it must not reach the libraries
        # (through __FILE__ or debug information), or two builds would differ.
        # OpenSSL compiles with relative paths and keeps its compiler flags in the
        # library (OpenSSL_version), so it gets no such flag.
        self.prefix_map = f"-ffile-prefix-map={scratch}=/glitchpost-windows-deps"
        self.fetched = {}

    def src(self, package):
        return os.path.join(self.scratch, "src", package)

    def run(self, cmd, cwd=None, env=None):
        full_env = dict(os.environ, **(env or {}))
        self.log_file.write("$ " + " ".join(cmd) + "\n")
        self.log_file.flush()
        subprocess.run(cmd, cwd=cwd, env=full_env, stdout=self.log_file, stderr=subprocess.STDOUT, check=True)

    def step(self, title, fn, *args):
        path = os.path.join(self.scratch, "logs", title.replace(" ", "-") + ".log")
        started = time.monotonic()
        log(f"{title} ...")
        with open(path, "w", encoding="utf-8", errors="replace") as self.log_file:
            try:
                result = fn(*args)
            except (subprocess.CalledProcessError, StepFailed, OSError) as e:
                self.log_file.write(f"\n{e}\n")
                self.log_file.close()
                self.show_failure(title, path)
                raise Stop(f"FAILED during: {title} ({e})") from None
        log(f"{title} done ({time.monotonic() - started:.0f} s)")
        return result

    def show_failure(self, title, path):
        kept = os.path.join(self.cache_root, "last-failure.log")
        try:
            shutil.copyfile(path, kept)
        except OSError:
            kept = path
        with open(path, encoding="utf-8", errors="replace") as f:
            tail = f.read().splitlines()[-40:]
        print(f'\n----- last lines of the log of "{title}" -----', file=sys.stderr)
        print("\n".join(tail), file=sys.stderr)
        print(f"-----\nbuild-windows-deps: full log kept in {kept}", file=sys.stderr, flush=True)

    # --- sources

    def fetch(self, apt, recipe, version):
        """Downloads one source package and decides what it gives."""
        files = apt.source_files(recipe.package, version)
        directory = os.path.join(self.scratch, "dl", recipe.package)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        errors = apt.download(files, directory)
        present = {
            f.name: sha256_file(os.path.join(directory, f.name))
            for f in files
            if os.path.isfile(os.path.join(directory, f.name))
        }
        rejected = {f.name for f in files if os.path.exists(os.path.join(directory, f.name + ".FAILED"))}
        outcomes = file_outcomes(files, present, rejected, errors)
        for o in outcomes:
            self.log_file.write(f"{o.file.name}: {o.state} {o.detail}\n")
        decision = decide(recipe.package, version, outcomes)
        return decision, Fetched(recipe, version, decision.kind, files, directory)

    def fetch_all(self, apt, versions):
        fetched = {}
        for r in RECIPES:
            decision, f = self.fetch(apt, r, versions[r.package])
            if decision.kind == "stop":
                raise StepFailed(decision.message)
            if decision.kind == "upstream":
                log("WARNING: " + decision.message)
            fetched[r.package] = f
        return fetched

    def unpack(self):
        for pkg, f in self.fetched.items():
            if f.origin == "debian":
                (dsc,) = [x.name for x in f.files if x.name.endswith(".dsc")]
                # Applies Debian's patches too: they carry the security fixes of the suite.
                self.run(["dpkg-source", "-x", os.path.join(f.directory, dsc), self.src(pkg)])
            else:
                os.makedirs(self.src(pkg))
                self.run(
                    [
                        "tar",
                        "-xf",
                        os.path.join(f.directory, main_archive(f.files).name),
                        "-C",
                        self.src(pkg),
                        "--strip-components=1",
                        "--no-same-owner",
                    ]
                )

    def source_epoch(self, pkg):
        """The time of the source's last change, for tools that stamp their output."""
        f = self.fetched[pkg]
        if f.origin == "debian":
            return capture(
                ["dpkg-parsechangelog", "-l", os.path.join(self.src(pkg), "debian/changelog"), "-STimestamp"]
            ).strip()
        with tarfile.open(os.path.join(f.directory, main_archive(f.files).name)) as t:
            return str(max(m.mtime for m in t.getmembers()))

    # --- the libraries

    def build_openssl(self):
        p = self.prefix
        dirs = [
            f"OPENSSLDIR={OPENSSL_WINDOWS_DIR}/ssl",
            f"ENGINESDIR={OPENSSL_WINDOWS_DIR}/engines-3",
            f"MODULESDIR={OPENSSL_WINDOWS_DIR}/ossl-modules",
        ]
        cwd = self.src("openssl")
        # The library carries a "built on" date: that of its source, not of today.
        env = {"SOURCE_DATE_EPOCH": self.source_epoch("openssl")}
        # no-autoload-config: a program configures TLS in code; it must not pick up
        # an openssl.cnf from the machine.
        # OPENSSL_SYS_WIN_CORE: the only code it changes is OpenSSL's last word before
        # an internal abort, which otherwise opens a modal message box (and imports
        # user32 for it) that would hold an unattended console run until someone
        # clicks; TLS is untouched.
        self.run(
            [
                "./Configure",
                "mingw64",
                f"--cross-compile-prefix={TRIPLET}-",
                "CC=gcc-posix",
                "CXX=g++-posix",
                "no-shared",
                "no-tests",
                "no-autoload-config",
                "-DOPENSSL_SYS_WIN_CORE",
                f"--prefix={p}",
                "--libdir=lib",
            ],
            cwd=cwd,
            env=env,
        )
        self.run(["make", f"-j{self.jobs}", "build_libs"] + dirs, cwd=cwd, env=env)
        self.run(["make", "install_dev"] + dirs, cwd=cwd, env=env)
        with contextlib.suppress(OSError):  # only if empty
            os.rmdir(os.path.join(p, "bin"))

    def build_nghttp2(self):
        p, cwd = self.prefix, self.src("nghttp2")
        # HAVE_CLOCK_GETTIME=0: with both clock_gettime (from winpthreads) and
        # GetTickCount64 present, nghttp2 1.52 references a helper it does not
        # compile; GetTickCount64 is the native monotonic clock anyway.
        self.run(
            [
                "cmake",
                "-S",
                ".",
                "-B",
                "_build",
                "-G",
                "Unix Makefiles",
                "-DCMAKE_SYSTEM_NAME=Windows",
                "-DCMAKE_SYSTEM_PROCESSOR=x86_64",
                f"-DCMAKE_C_COMPILER={CROSS_CC}",
                f"-DCMAKE_CXX_COMPILER={CROSS_CXX}",
                f"-DCMAKE_RC_COMPILER={CROSS_WINDRES}",
                f"-DCMAKE_FIND_ROOT_PATH=/usr/{TRIPLET}",
                "-DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER",
                "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
                "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
                "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY",
                "-DCMAKE_BUILD_TYPE=Release",
                f"-DCMAKE_C_FLAGS={self.prefix_map}",
                f"-DCMAKE_INSTALL_PREFIX={p}",
                "-DCMAKE_INSTALL_LIBDIR=lib",
                "-DENABLE_LIB_ONLY=ON",
                "-DENABLE_STATIC_LIB=ON",
                "-DENABLE_SHARED_LIB=OFF",
                "-DENABLE_DOC=OFF",
                "-DENABLE_FAILMALLOC=OFF",
                "-DENABLE_HTTP3=OFF",
                "-DHAVE_CLOCK_GETTIME=0",
            ],
            cwd=cwd,
        )
        self.run(["cmake", "--build", "_build", f"-j{self.jobs}"], cwd=cwd)
        self.run(["cmake", "--install", "_build"], cwd=cwd)
        shutil.rmtree(os.path.join(p, "share/doc/nghttp2"), ignore_errors=True)
        shutil.rmtree(os.path.join(p, "share/nghttp2"), ignore_errors=True)
        with contextlib.suppress(OSError):  # only if empty
            os.rmdir(os.path.join(p, "share/doc"))

    def build_curl(self):
        p, cwd = self.prefix, self.src("curl")
        build_type = capture(["dpkg-architecture", "-qDEB_BUILD_GNU_TYPE"]).strip()
        # Static libcrypto needs the Windows libraries in LIBS or curl's OpenSSL probe
        # fails; NGHTTP2_STATICLIB stops nghttp2.h from declaring DLL imports.
        # --disable-pthreads keeps the threaded resolver on native Windows threads.
        self.run(
            [
                "./configure",
                f"--host={TRIPLET}",
                f"--build={build_type}",
                f"--prefix={p}",
                f"CC={CROSS_CC}",
                f"AR={CROSS_AR}",
                f"RANLIB={CROSS_RANLIB}",
                f"RC={CROSS_WINDRES}",
                f"CFLAGS=-O2 {self.prefix_map}",
                "CPPFLAGS=-DNGHTTP2_STATICLIB",
                "LIBS=-lcrypt32 -lws2_32 -lbcrypt",
                "--disable-shared",
                "--enable-static",
                f"--with-openssl={p}",
                f"--with-nghttp2={p}",
                "--without-ca-bundle",
                "--without-ca-path",
                "--without-ca-fallback",
                "--disable-openssl-auto-load-config",
                "--disable-pthreads",
                "--without-zlib",
                "--without-brotli",
                "--without-zstd",
                "--without-libpsl",
                "--without-libgsasl",
                "--without-libidn2",
                "--without-winidn",
                "--without-librtmp",
                "--without-libssh2",
                "--without-libssh",
                "--without-wolfssh",
                "--without-ngtcp2",
                "--without-nghttp3",
                "--without-quiche",
                "--without-msh3",
                "--without-hyper",
                "--without-gssapi",
                "--disable-ldap",
                "--disable-ldaps",
                "--disable-sspi",
                "--disable-ares",
                "--disable-ech",
                "--disable-websockets",
                "--disable-manual",
                "--disable-debug",
                "--disable-curldebug",
                "--enable-optimize",
                "--disable-dependency-tracking",
            ],
            cwd=cwd,
        )
        with open(os.path.join(cwd, "lib/curl_config.h"), encoding="utf-8") as f:
            problem = curl_config_problem(f.read())
        if problem:
            raise StepFailed("curl configure: " + problem)
        self.run(["make", "-C", "lib", f"-j{self.jobs}"], cwd=cwd)
        self.run(["make", "-C", "lib", "install"], cwd=cwd)
        self.run(["make", "-C", "include", "install"], cwd=cwd)
        self.run(["make", "install-pkgconfigDATA"], cwd=cwd)
        os.remove(os.path.join(p, "lib/libcurl.la"))

    def build_boost(self):
        src, obj, p = self.src("boost1.81"), os.path.join(self.scratch, "obj/boost"), self.prefix
        # The headers are those of the same verified, patched source, never the
        # build machine's installed ones: the library and its headers are one
        # version. Debian's source keeps each library's headers in its own
        # libs/<name>/include, as Boost's repositories do; they are merged here.
        os.makedirs(os.path.join(obj, "filesystem"))
        for d in sorted(glob.glob(f"{src}/libs/*/include") + glob.glob(f"{src}/libs/numeric/*/include")):
            if os.path.isdir(os.path.join(d, "boost")):
                shutil.copytree(
                    os.path.join(d, "boost"), os.path.join(p, "include/boost"), dirs_exist_ok=True
                )
        flags = ["-std=c++17", "-O2", "-DNDEBUG", self.prefix_map, "-isystem", os.path.join(p, "include")]
        cwd = os.path.join(src, "libs/filesystem/src")
        # The definitions Boost's own build gives for mingw-w64 in C++17: unique_path
        # draws from BCryptGenRandom, and the atomic references are Boost.Atomic's
        # (header-only for the pointers used). Windows 7 is the oldest system the
        # manifest names.
        defines = [
            "-I.",
            "-DBOOST_FILESYSTEM_STATIC_LINK=1",
            "-DBOOST_FILESYSTEM_SOURCE",
            "-DBOOST_FILESYSTEM_HAS_BCRYPT",
            "-DBOOST_FILESYSTEM_NO_CXX20_ATOMIC_REF",
            "-DBOOST_FILESYSTEM_HAS_INIT_PRIORITY",
            "-DBOOST_USE_WINDOWS_H",
            "-DWIN32_LEAN_AND_MEAN",
            "-DNOMINMAX",
            "-D_WIN32_WINNT=0x0601",
        ]
        sources = sorted(n for n in os.listdir(cwd) if n.endswith(".cpp"))
        objects = [os.path.join(obj, "filesystem", n + ".o") for n in sources]

        def compile_one(pair):
            p = subprocess.run(
                [CROSS_CXX] + flags + defines + ["-c", pair[0], "-o", pair[1]],
                cwd=cwd,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
            return pair[0], p.returncode, p.stdout

        with concurrent.futures.ThreadPoolExecutor(max_workers=self.jobs) as pool:
            results = list(pool.map(compile_one, zip(sources, objects)))
        for name, rc, out in results:
            self.log_file.write(out)
            if rc:
                raise StepFailed(f"{CROSS_CXX} {name}: exit status {rc}")
        self.run([CROSS_AR, "rcs", os.path.join(p, "lib/libboost_filesystem.a")] + objects)
        # Boost.System is header-only, but CMake's FindBoost wants a library for
        # COMPONENTS system: an empty archive, as Boost's own build installs.
        self.run([CROSS_AR, "rcs", os.path.join(p, "lib/libboost_system.a")])

    # --- what the prefix says about itself

    def components(self, apt):
        out = []
        for r in RECIPES:
            f = self.fetched[r.package]
            archive = main_archive(f.files)
            purl, cpe = component_ids(r.package, f.version, f.origin, r.cpe_product)
            built = f.version if f.origin == "debian" else upstream_version(f.version)
            how = (
                "Debian's source package, Debian patches applied"
                if f.origin == "debian"
                else "upstream archive alone, no Debian patches applied"
            )
            out.append(
                Component(
                    r.name,
                    r.package,
                    built,
                    f.version,
                    component_licence(
                        r.name, r.package, os.path.join(self.src(r.package), "debian/copyright"), r.licence
                    ),
                    f.origin,
                    archive.name,
                    archive.sha256,
                    archive.uri,
                    purl,
                    cpe,
                    "Debian",
                    r.originator,
                    r.licence_dir,
                    how,
                )
            )
        out += self.toolchain_components(apt)
        return out

    def toolchain_components(self, apt):
        # libgcc and libstdc++: Debian's gcc-mingw-w64 packaging builds them from
        # the GCC source of gcc-N-source (Debian's GCC with its patches); that
        # source package, not the packaging, is what they come from.
        binary_version = dpkg_field(GCC_BINARY, "Version")
        packaging_version = dpkg_field(GCC_BINARY, "source:Version")
        gcc_package, gcc_version = gcc_source(dpkg_field(GCC_BINARY, "Built-Using"))
        # The compiler itself says only "12-posix"; its package's version starts
        # with the GCC version it was built from.
        if not binary_version.startswith(gcc_version + "+"):
            raise Stop(f"{GCC_BINARY} {binary_version} says it was built using {gcc_package} {gcc_version}")
        mingw_version = dpkg_field(MINGW_BINARY, "Version")
        out = []
        for name, package, version, licence, originator, licence_dir, how in (
            (
                "GCC runtime",
                gcc_package,
                gcc_version,
                "GPL-3.0-or-later WITH GCC-exception-3.1",
                "Free Software Foundation",
                "gcc-runtime",
                f"libgcc and libstdc++ of {GCC_BINARY} {binary_version}, built by Debian's gcc-mingw-w64 "
                f"{packaging_version} from {gcc_package}-source {gcc_version}",
            ),
            (
                "mingw-w64 runtime",
                "mingw-w64",
                mingw_version,
                component_licence("mingw-w64 runtime", "mingw-w64", MINGW_COPYRIGHT),
                "mingw-w64 project",
                "mingw-w64-runtime",
                f"the CRT of {MINGW_BINARY} {mingw_version}",
            ),
            (
                "winpthreads",
                "mingw-w64",
                mingw_version,
                component_licence("winpthreads", "mingw-w64", MINGW_COPYRIGHT),
                "mingw-w64 project",
                "winpthreads",
                f"libwinpthread of {MINGW_BINARY} {mingw_version}",
            ),
        ):
            files = apt.source_files(package, version)
            archive = main_archive(files)
            if not archive:
                raise Stop(f"the archive's source index lists no archive of {package} {version}")
            uri = archive.uri
            purl, _ = component_ids(package, version, "debian", "")
            out.append(
                Component(
                    name,
                    package,
                    version,
                    version,
                    licence,
                    "debian",
                    archive.name,
                    archive.sha256,
                    uri,
                    purl,
                    "",
                    "Debian",
                    originator,
                    licence_dir,
                    how,
                )
            )
        return out

    def install_licences(self, components):
        d = os.path.join(self.prefix, "share/licenses")
        for r in RECIPES:
            dest = os.path.join(d, r.licence_dir)
            os.makedirs(dest)
            for name in r.licence_files:
                shutil.copyfile(os.path.join(self.src(r.package), name), os.path.join(dest, name))
            # A build from the upstream archive alone has no Debian copyright note.
            copyright = os.path.join(self.src(r.package), "debian/copyright")
            if os.path.isfile(copyright):
                shutil.copyfile(copyright, os.path.join(dest, "debian-copyright"))
        # libgcc, libstdc++ (GPL-3 with the GCC Runtime Library Exception 3.1).
        with open(GCC_COPYRIGHT, encoding="utf-8") as f:
            gcc_copyright = f.read()
        m = re.search(
            r"^GCC RUNTIME LIBRARY EXCEPTION\n.*?requirements of the license of GCC\.\n",
            gcc_copyright,
            re.M | re.S,
        )
        if not m:
            raise StepFailed(f"{GCC_COPYRIGHT} lacks the GCC Runtime Library Exception")
        os.makedirs(os.path.join(d, "gcc-runtime"))
        shutil.copyfile(GCC_COPYRIGHT, os.path.join(d, "gcc-runtime/copyright"))
        shutil.copyfile("/usr/share/common-licenses/GPL-3", os.path.join(d, "gcc-runtime/GPL-3"))
        with open(
            os.path.join(d, "gcc-runtime/GCC-RUNTIME-LIBRARY-EXCEPTION-3.1"), "w", encoding="utf-8"
        ) as f:
            f.write(m.group(0))
        os.makedirs(os.path.join(d, "mingw-w64-runtime"))
        shutil.copyfile(MINGW_COPYRIGHT, os.path.join(d, "mingw-w64-runtime/copyright"))
        with open(MINGW_COPYRIGHT, encoding="utf-8") as f:
            winpthreads = dep5_extract(
                f.read(),
                "mingw-w64-libraries/winpthreads/",
                exclude=("mingw-w64-libraries/winpthreads/tests_pthread/",),
            )
        if "License: expat" not in winpthreads:
            raise StepFailed(f"{MINGW_COPYRIGHT} names no licence for winpthreads")
        os.makedirs(os.path.join(d, "winpthreads"))
        with open(os.path.join(d, "winpthreads/copyright"), "w", encoding="utf-8") as f:
            f.write(winpthreads)
        with open(os.path.join(d, "README"), "w", encoding="utf-8") as f:
            f.write(licenses_readme(components))
        missing = [c.licence_dir for c in components if not os.path.isdir(os.path.join(d, c.licence_dir))]
        if missing:
            raise StepFailed(f"no licence directory for {' '.join(missing)}")

    def write_build_info(self):
        # No time and nothing of the machine: the same inputs give the same
        # prefix, manifest and directory name on any builder.
        lines = [f"recipe revision: {RECIPE_REVISION}"]
        for pkg, f in self.fetched.items():
            if f.origin == "debian":
                lines.append(f"source: {pkg} {f.version} (Debian source package, Debian patches applied)")
            else:
                lines.append(
                    f"source: {pkg} {f.version}: upstream archive {main_archive(f.files).name} only, "
                    "no Debian patches applied"
                )
        cc = capture([CROSS_CC, "-dumpversion"]).strip()
        lines.append(f"compiler: {CROSS_CC} {cc} ({dpkg_field(GCC_RUNTIME_BINARY, 'Version')})")
        lines.append(f"mingw-w64: {dpkg_field(MINGW_BINARY, 'Version')}")
        lines.append(f"openssl dirs: {OPENSSL_WINDOWS_DIR}/{{ssl,engines-3,ossl-modules}}")
        with open(os.path.join(self.scratch, "logs/build-curl.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(
                    r"  (SSL|HTTP2|resolver|ca cert bundle|ca cert path|ca fallback|Protocols|Features)"
                    r": *(.*)",
                    line,
                )
                if m:
                    lines.append(f"curl {m.group(1)}: {m.group(2)}")
        with open(os.path.join(self.prefix, "BUILD-INFO"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


CURL_REQUIRED = ("USE_OPENSSL", "USE_NGHTTP2", "CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG", "CURL_DISABLE_LDAP")
CURL_FORBIDDEN = (
    "CURL_CA_BUNDLE",
    "CURL_CA_PATH",
    "CURL_CA_FALLBACK",
    "HAVE_LIBZ",
    "HAVE_BROTLI",
    "HAVE_ZSTD",
    "USE_LIBPSL",
    "HAVE_LIBIDN2",
    "USE_WIN32_IDN",
    "USE_LIBRTMP",
    "USE_LIBSSH2",
    "USE_LIBSSH",
    "USE_WOLFSSH",
    "USE_NGTCP2",
    "USE_NGHTTP3",
    "USE_QUICHE",
    "USE_MSH3",
    "HAVE_GSSAPI",
    "USE_WINDOWS_SSPI",
    "USE_ARES",
    "USE_THREADS_POSIX",
)


def curl_config_problem(header):
    """Why curl's configure result cannot be used: it quietly dropped what the
    program relies on, or picked up something that must stay out."""
    for m in CURL_REQUIRED:
        if not re.search(rf"^#define {m} 1\b", header, re.M):
            return f"{m} is not set"
    for m in CURL_FORBIDDEN:
        found = re.search(rf"^#define {m}\b.*$", header, re.M)
        if found:
            return f"{m} must not be set: {found.group(0)}"
    return None


REQUIRED_FILES = (
    "lib/libssl.a",
    "lib/libcrypto.a",
    "lib/libnghttp2.a",
    "lib/libcurl.a",
    "lib/libboost_filesystem.a",
    "lib/libboost_system.a",
    "include/openssl/ssl.h",
    "include/nghttp2/nghttp2.h",
    "include/curl/curl.h",
    "include/boost/version.hpp",
    "include/boost/filesystem/operations.hpp",
    "sources.tsv",
    "archive.txt",
    "BUILD-INFO",
    "share/licenses/README",
)


def point_current(cache_root, key):
    """Points <cache>/current at key in one rename, so readers never see it missing."""
    current = os.path.join(cache_root, "current")
    if os.path.islink(current) and os.readlink(current) == key:
        return
    tmp = os.path.join(cache_root, f".current.{os.getpid()}")
    if os.path.lexists(tmp):
        os.remove(tmp)
    os.symlink(key, tmp)
    os.rename(tmp, current)


def finish(cache_root, name):
    prefix = os.path.join(cache_root, name)
    problem = prefix_problem(prefix)
    if problem:
        raise Stop(
            f"the cached prefix differs from what was built: {problem}; " f"remove {prefix} to build it again"
        )
    point_current(cache_root, name)
    # Said on every run, not only the one that built it.
    for row in sources_table.read(os.path.join(prefix, "sources.tsv")):
        if row["origin"] == "upstream":
            log(
                f"NOTICE: {row['source_package']} {row['debian_version']} is built from its upstream "
                "archive, "
                "no Debian patches applied"
            )
    print(prefix, flush=True)


def complete_prefix(cache_root, key):
    """The name of the complete prefix of key in the cache, or None; of two
    (a rebuild), the one current names, else the newer."""
    pattern = re.compile(re.escape(key + ANCHOR) + "[0-9a-f]{64}")
    found = [
        n
        for n in os.listdir(cache_root)
        if pattern.fullmatch(n) and os.path.isfile(os.path.join(cache_root, n, COMPLETE))
    ]
    if not found:
        return None
    current = os.path.join(cache_root, "current")
    if os.path.islink(current) and os.readlink(current) in found:
        return os.readlink(current)
    return max(found, key=lambda n: os.stat(os.path.join(cache_root, n, COMPLETE)).st_mtime)


def make_relocatable(prefix):
    """Makes the pkg-config files name their own place (${pcfiledir}) instead
    of where the prefix was built, and refuses a prefix any file of which still
    names it: a copy elsewhere must build from its own files only."""
    places = sorted({prefix, os.path.realpath(prefix)}, key=len, reverse=True)
    for pc in sorted(glob.glob(os.path.join(prefix, "lib/pkgconfig/*.pc"))):
        with open(pc, encoding="utf-8") as f:
            lines = f.read().splitlines(keepends=True)
        out = []
        for line in lines:
            if line.startswith("prefix="):
                line = "prefix=${pcfiledir}/../..\n"
            for place in places:
                line = line.replace(place, "${prefix}")
            out.append(line)
        write_file(pc, "".join(out))
    named = []
    for rel in prefix_files(prefix):
        with open(os.path.join(prefix, rel), "rb") as f:
            data = f.read()
        if any(place.encode() in data for place in places):
            named.append(rel)
    if named:
        raise Stop(f"these files of the prefix name the place it was built in ({prefix}): {' '.join(named)}")


def build(argv):
    if argv:
        raise Stop("build takes no arguments (settings come from the environment)")
    check_tools()
    clean_environment()
    cache_root = os.environ.get("GLITCHPOST_DEPS_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "glitchpost/windows-deps"
    )
    jobs = int(os.environ.get("GLITCHPOST_DEPS_JOBS") or os.cpu_count())
    os.makedirs(cache_root, exist_ok=True)
    requested = parse_requested(os.environ.get("GLITCHPOST_DEPS_VERSIONS"))
    setting = os.environ.get("GLITCHPOST_DEPS_ARCHIVE", "")
    paragraphs = archive_paragraphs(setting, os_codename())
    gcc_version = dpkg_field(GCC_RUNTIME_BINARY, "Version")
    mingw_version = dpkg_field(MINGW_BINARY, "Version")
    apt = Apt(os.path.join(cache_root, "apt"), paragraphs)

    if apt.have_lists():
        key = cache_key(resolve_versions(apt, requested), gcc_version, mingw_version)
        name = complete_prefix(cache_root, key)
        if name:
            return finish(cache_root, name)

    # One build at a time per cache; a second caller waits and then finds it done.
    lock = open(os.path.join(cache_root, ".lock"), "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log(f"another build holds {cache_root}/.lock; waiting")
        fcntl.flock(lock, fcntl.LOCK_EX)

    # Fresh lists before downloading: the archive drops superseded versions.
    apt.update()
    versions = resolve_versions(apt, requested)
    key = cache_key(versions, gcc_version, mingw_version)
    name = complete_prefix(cache_root, key)
    if name:
        return finish(cache_root, name)

    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="glitchpost-windows-deps.")
    # Built under a name of its own; renamed to carry its manifest's hash once
    # that is written.
    prefix = os.path.join(cache_root, key + ".build")
    try:
        for d in ("logs", "dl", "src"):
            os.makedirs(os.path.join(scratch, d))
        builder = Builder(cache_root, jobs, scratch, prefix)
        builder.fetched = builder.step("fetch sources", builder.fetch_all, apt, versions)
        log(f"building {key} with {jobs} jobs")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(os.path.join(prefix, "include"))
        os.makedirs(os.path.join(prefix, "lib"))
        builder.step("unpack sources", builder.unpack)
        for r in RECIPES:
            builder.step("build " + r.licence_dir, getattr(builder, r.build))
        components = builder.components(apt)
        builder.step("install licences", builder.install_licences, components)
        builder.write_build_info()
        write_file(os.path.join(prefix, "sources.tsv"), sources_tsv(components))
        write_file(os.path.join(prefix, "archive.txt"), archive_record(setting, apt.archive_state()))
        for rel in REQUIRED_FILES:
            if not os.path.exists(os.path.join(prefix, rel)):
                raise Stop(f"the build left no {prefix}/{rel}")
        make_relocatable(prefix)
        write_manifest(prefix)
        open(os.path.join(prefix, COMPLETE), "w").close()
        name = anchored_name(key, prefix)
        if os.path.lexists(os.path.join(cache_root, name)):
            raise Stop(f"{os.path.join(cache_root, name)} is in the way")
        os.rename(prefix, os.path.join(cache_root, name))
        log(f"built in {time.monotonic() - started:.0f} s")
        return finish(cache_root, name)
    finally:
        # An unfinished prefix is never used (it has no .complete), but it is big.
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)


def verify(argv):
    if len(argv) != 1:
        raise Stop("usage: windows_deps.py verify PREFIX")
    problem = prefix_problem(argv[0])
    if problem:
        raise Stop(f"the dependency prefix differs from what was built: {problem}")


def main(argv):
    def terminated(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminated)
    commands = {"build": build, "verify": verify}
    if not argv or argv[0] not in commands:
        print(__doc__.split("\n\n", 2)[1], file=sys.stderr)
        return 2
    try:
        commands[argv[0]](argv[1:])
    except Stop as e:
        log(f"error: {e}")
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
