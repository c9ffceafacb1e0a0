"""Facts about the components, for sources.tsv, share/licenses and the bill of
materials: what each is, its purl and CPE, and the SPDX licence of what a
program links of it, from Debian's machine-readable copyright files."""

import dataclasses
import functools
import os
import re
import urllib.parse

import debian.copyright
import license_expression

import sources_table
from windows_deps import Stop
from windows_deps.sources import upstream_version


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


def source_location(source_package, debian_version):
    """Where Debian's source package of that version stays, whatever archive
    lists it today: the page of snapshot.debian.org that lists its files. A
    version lies in debian and debian-security at once, or moves between them
    with a point release, so a place in either archive would change with
    where and when the sources were fetched."""
    quote = functools.partial(urllib.parse.quote, safe="")
    return f"https://snapshot.debian.org/package/{quote(source_package)}/{quote(debian_version)}/"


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

# Debian's short licence names (copyright-format 1.0) whose text is the one
# SPDX's identifier names, as these packages' copyright files use them; every
# other name becomes a LicenseRef- with the text the copyright file gives.
# Not "MIT": Debian uses it for several texts. Nor a package's own name that
# SPDX's list also knows (BSD-2-clause-NetBSD, which the list takes for
# BSD-2-Clause): its text is the package's. Debian's "+" is SPDX's
# "-or-later", its "Expat" SPDX's "MIT".
SPDX_NAMED = frozenset(
    n.lower()
    for n in (
        "Apache-2.0",
        "BSD-2-clause",
        "BSD-3-clause",
        "BSL-1.0",
        "curl",
        "Expat",
        "GPL-2+",
        "GPL-3+",
        "ISC",
        "LGPL-2+",
        "LGPL-2.1+",
        "Zlib",
        "ZPL-2.1",
    )
)


@functools.lru_cache(maxsize=None)
def spdx_licensing():
    return license_expression.get_spdx_licensing()


def licence_ref(source_package, name):
    """The SPDX LicenseRef- of a licence Debian's copyright file of
    source_package names, where SPDX has no identifier for it. The package is
    part of it: two packages may give one name different texts."""
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", f"{source_package}-{name}")


def spdx_licence(source_package, name):
    """SPDX's identifier for one of Debian's licence names, else its LicenseRef-."""
    if name.lower() not in SPDX_NAMED:
        return licence_ref(source_package, name)
    # SPDX's list still reads its older "GPL-2.0+" spelling.
    spelled = "MIT" if name.lower() == "expat" else re.sub(r"^(L?GPL-\d+)\+$", r"\1.0+", name)
    return str(spdx_licensing().parse(spelled, validate=True))


# Debian writes an exception as "NAME with WORD exception" (DEP-5): a licence
# of the package's own, kept as one name.
DEBIAN_EXCEPTION = re.compile(r"[^\s()]+\s+with\s+[^\s()]+(\s+exception\b)?", re.I)


def synopsis_expression(source_package, synopsis):
    """The SPDX expression of a Files paragraph's "License:" first line
    (Debian's names joined by "and" / "or"), as a license_expression one."""
    held = {}

    def hold(m):
        held[f"held-{len(held)}"] = m.group(0)
        return f"held-{len(held) - 1}"

    generic = license_expression.Licensing()
    try:
        parsed = generic.parse(DEBIAN_EXCEPTION.sub(hold, synopsis.strip()))
    except license_expression.ExpressionError as e:
        raise Stop(f'"License: {synopsis}": not a licence expression: {e}')
    return parsed.subs(
        {
            s: license_expression.LicenseSymbol(spdx_licence(source_package, held.get(s.key, s.key)))
            for s in generic.license_symbols(parsed)
        }
    )


def combined(parts):
    """parts joined by AND, each licence once, in the order first named."""
    terms = []
    for part in parts:
        for term in part.args if isinstance(part, license_expression.AND) else (part,):
            if term not in terms:
                terms.append(term)
    return license_expression.combine_expressions(terms, relation="AND", unique=False)


def parse_dep5(text, what):
    """A machine-readable (DEP-5) copyright file, or Stop."""
    try:
        parsed = debian.copyright.Copyright(text.splitlines(keepends=True), strict=False)
    except (debian.copyright.Error, ValueError) as e:
        raise Stop(f"{what}: not a machine-readable copyright file: {e}")
    if not parsed.header.format:
        raise Stop(f"{what}: not a machine-readable copyright file (no Format: field)")
    return parsed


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
    if not counted:
        raise Stop(f"{what}: no Files paragraph covers {' '.join(linked)}")
    expression = combined(
        synopsis_expression(source_package, paragraphs[i].license.synopsis) for i in sorted(counted)
    )
    refs = sorted({s.key for s in expression.symbols if s.key.startswith("LicenseRef-")})
    missing = [r for r in refs if r not in texts]
    if missing:
        raise Stop(f"{what}: no licence text for {' '.join(missing)}")
    return str(expression), {r: texts[r][1] for r in refs}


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
        raise Stop(f"the mingw-w64 compiler: expected one gcc-N in its Built-Using, found {built_using!r}")
    return found[0]
