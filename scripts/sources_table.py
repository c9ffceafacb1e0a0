"""The dependency prefix's sources.tsv: one component a line, what was built
and where its source came from. The one definition of its columns, for the
builder that writes it and for every script that reads it."""

# name, source package, version built, Debian source version, SPDX licence,
# origin ("debian": Debian's source package with its patches; "upstream": the
# upstream archive alone), archive, its SHA-256, the snapshot.debian.org page
# of its source package version, purl, CPE (empty for a Debian build),
# supplier, originator, directory under licenses/, how it was built.
COLUMNS = (
    "name",
    "source_package",
    "version",
    "debian_version",
    "licence",
    "origin",
    "archive",
    "sha256",
    "uri",
    "purl",
    "cpe",
    "supplier",
    "originator",
    "licence_dir",
    "built_by",
)


class Malformed(Exception):
    """A sources.tsv that this revision of the scripts cannot read."""


def format_rows(rows):
    """The file's text for rows (mappings or objects with the columns as
    attributes); a tab or newline inside a field is refused."""
    lines = ["# " + "\t".join(COLUMNS)]
    for row in rows:
        values = [row[c] if isinstance(row, dict) else getattr(row, c) for c in COLUMNS]
        for v in values:
            if "\t" in v or "\n" in v:
                raise ValueError(f"{values[0]}: a field holds a tab or a newline: {v!r}")
        lines.append("\t".join(values))
    return "\n".join(lines) + "\n"


def read(path):
    """The rows of the file at path, each a dict keyed by COLUMNS."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != len(COLUMNS):
                raise Malformed(
                    f"{path}:{number}: expected {len(COLUMNS)} fields, got {len(fields)} "
                    "(a prefix of an older dependency build: run scripts/build-windows-deps.sh)"
                )
            rows.append(dict(zip(COLUMNS, fields)))
    if not rows:
        raise Malformed(f"{path}: no components")
    return rows
