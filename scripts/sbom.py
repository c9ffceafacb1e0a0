#!/usr/bin/python3
"""Writes the software bill of materials of the Windows package (SPDX 2.3 JSON).

It describes glitchpost.exe and every component linked into it statically, from
the facts the dependency build recorded (<prefix>/sources.tsv): version built,
where its source came from, the SHA-256 of that source archive and its licence,
with the text of every licence SPDX has no identifier for taken from the
copyright files under <prefix>/share/licenses. The output depends only on its
inputs, so that two builds give the same file.

scripts/make-release.py imports it (build_document, write); run as a script it
writes one file.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import sys
import uuid

import sources_table
from windows_deps import Stop, licences

# What each component's code calls into, beyond what every program links (the
# compiler's and the C runtime's libraries).
DEPENDS_ON = {"curl": ("OpenSSL", "nghttp2")}


def read_sources(path):
    try:
        return sources_table.read(path)
    except sources_table.Malformed as e:
        raise SystemExit(str(e))


def spdx_id(text):
    return "SPDXRef-Package-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def file_digests(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            sha1.update(chunk)
            sha256.update(chunk)
    return sha1.hexdigest(), sha256.hexdigest()


def verification_code(sha1s):
    """SPDX 2.3 section 7.9: the SHA-1 of the sorted SHA-1s of the package's files."""
    return hashlib.sha1("".join(sorted(sha1s)).encode("ascii")).hexdigest()


def component_version(c):
    """The version that both versionInfo and the purl name: Debian's for a build
    from Debian's source (its patches are part of what was built), the
    upstream release's for a build from the upstream archive alone."""
    version = c["debian_version"] if c["origin"] == "debian" else c["version"]
    if "@" + version + "?" not in c["purl"] + "?":
        raise SystemExit(f"{c['name']}: purl {c['purl']} does not name version {version}")
    return version


def component_package(c):
    if c["origin"] == "debian":
        source_info = (
            f"built from Debian's source package {c['source_package']} "
            f"{c['debian_version']}, Debian patches applied ({c['built_by']}); the "
            f"archive is its upstream part {c['archive']}"
        )
    elif c["origin"] == "upstream":
        source_info = (
            f"built from the upstream archive {c['archive']} alone, as listed in "
            f"Debian's source package {c['source_package']} {c['debian_version']} "
            f"(SHA-256 checked against apt's signed source index); no Debian patches "
            f"applied"
        )
    else:
        raise SystemExit(f"{c['name']}: unknown origin {c['origin']!r}")
    refs = [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl", "referenceLocator": c["purl"]}]
    if c["cpe"]:
        refs.append(
            {"referenceCategory": "SECURITY", "referenceType": "cpe23Type", "referenceLocator": c["cpe"]}
        )
    package = {
        "SPDXID": spdx_id(c["name"]),
        "name": c["name"],
        "versionInfo": component_version(c),
        "supplier": "Organization: " + c["supplier"],
        "originator": "Organization: " + c["originator"],
        "downloadLocation": c["uri"] or "NOASSERTION",
        "filesAnalyzed": False,
        "sourceInfo": source_info,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": c["licence"],
        "copyrightText": "NOASSERTION",
        "externalRefs": refs,
    }
    if c["archive"]:
        package["packageFileName"] = c["archive"]
    if c["sha256"]:
        package["checksums"] = [{"algorithm": "SHA256", "checksumValue": c["sha256"]}]
    return package


def read_build_info(path):
    """The "Key: value" lines of the release's build-info file, in order."""
    facts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or ": " not in line:
                continue
            key, value = line.rstrip("\n").split(": ", 1)
            facts.append((key, value))
    return facts


def copyright_of(notice):
    with open(notice, encoding="utf-8") as f:
        lines = [line.strip() for line in f if line.startswith("Copyright")]
    return lines[0] if lines else "NOASSERTION"


def licence_refs(expression):
    return re.findall(r"LicenseRef-[A-Za-z0-9.-]+", expression)


def extracted_licences(components, licences_dir):
    """hasExtractedLicensingInfos: the text of every LicenseRef- the components
    name, from the machine-readable copyright files in their directories under
    licences_dir (the ones the zip carries)."""
    found = {}
    for c in components:
        wanted = licence_refs(c["licence"])
        if not wanted:
            continue
        d = os.path.join(licences_dir, c["licence_dir"])
        texts = {}
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if not text.startswith("Format:"):
                continue
            try:
                parsed = licences.parse_dep5(text, path)
            except Stop as e:
                raise SystemExit(str(e))
            for ref, (licence, licence_text) in licences.dep5_licence_texts(
                parsed, c["source_package"]
            ).items():
                texts.setdefault(ref, (licence, licence_text, f"licenses/{c['licence_dir']}/{name}"))
        for ref in wanted:
            if ref not in texts:
                raise SystemExit(f"{c['name']}: no text for {ref} in the copyright files of {d}")
            licence, text, where = texts[ref]
            found.setdefault(
                ref,
                {
                    "licenseId": ref,
                    "name": licence,
                    "extractedText": text,
                    "comment": f'"License: {licence}" in the copyright file of Debian\'s '
                    f"{c['source_package']} ({where})",
                },
            )
    return [found[ref] for ref in sorted(found)]


def build_document(
    components,
    version,
    exe,
    package_name,
    created_epoch,
    build_info=(),
    copyright_text="NOASSERTION",
    supplier="",
    licences_dir=None,
):
    """The SPDX document as a dict. supplier: the maker (GLITCHPOST_COMPANY_NAME),
    empty for NOASSERTION; licences_dir: the prefix's share/licenses, needed
    when a component's licence names a LicenseRef-."""
    sha1, sha256 = file_digests(exe)
    created = datetime.datetime.fromtimestamp(created_epoch, datetime.timezone.utc)
    main_id = spdx_id("glitchpost")
    file_id = "SPDXRef-File-glitchpost.exe"
    maker = "Organization: " + supplier if supplier else "NOASSERTION"
    packages = [
        {
            "SPDXID": main_id,
            "name": "glitchpost",
            "versionInfo": version,
            "supplier": maker,
            "downloadLocation": "NOASSERTION",
            # It CONTAINS the exe, so its files are listed, with their verification code.
            "filesAnalyzed": True,
            "hasFiles": [file_id],
            "packageVerificationCode": {"packageVerificationCodeValue": verification_code([sha1])},
            "licenseInfoFromFiles": ["NOASSERTION"],
            "primaryPackagePurpose": "APPLICATION",
            "licenseConcluded": "Apache-2.0",
            "licenseDeclared": "Apache-2.0",
            "copyrightText": copyright_text,
        }
    ]
    facts = dict(build_info)
    if facts:
        # What a rebuild needs to give the same unsigned executable, as the
        # build-info file beside the zip says it.
        packages[0]["sourceInfo"] = "built from commit %s with SOURCE_DATE_EPOCH %s" % (
            facts.get("Commit", "NOASSERTION"),
            facts.get("SOURCE_DATE_EPOCH", "NOASSERTION"),
        )
        packages[0]["comment"] = "\n".join("%s: %s" % fact for fact in build_info)
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": main_id},
        {"spdxElementId": main_id, "relationshipType": "CONTAINS", "relatedSpdxElement": file_id},
    ]
    names = {c["name"] for c in components}
    for c in components:
        packages.append(component_package(c))
        relationships.append(
            {
                "spdxElementId": file_id,
                "relationshipType": "STATIC_LINK",
                "relatedSpdxElement": spdx_id(c["name"]),
            }
        )
        relationships.append(
            {
                "spdxElementId": main_id,
                "relationshipType": "DEPENDS_ON",
                "relatedSpdxElement": spdx_id(c["name"]),
            }
        )
    for name, needs in DEPENDS_ON.items():
        for needed in needs:
            if name in names and needed not in names:
                raise SystemExit(f"{name} depends on {needed}, which the prefix does not list")
            if name in names:
                relationships.append(
                    {
                        "spdxElementId": spdx_id(name),
                        "relationshipType": "DEPENDS_ON",
                        "relatedSpdxElement": spdx_id(needed),
                    }
                )
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": package_name,
        # Unique per executable, and the same for the same executable.
        "documentNamespace": "https://spdx.org/spdxdocs/%s-%s"
        % (package_name, uuid.uuid5(uuid.NAMESPACE_URL, "glitchpost.exe:" + sha256)),
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Tool: glitchpost-write-sbom-" + version] + ([maker] if supplier else []),
        },
        "documentDescribes": [main_id],
        "packages": packages,
        "files": [
            {
                "SPDXID": file_id,
                "fileName": "./glitchpost.exe",
                "fileTypes": ["BINARY", "APPLICATION"],
                "checksums": [
                    {"algorithm": "SHA1", "checksumValue": sha1},
                    {"algorithm": "SHA256", "checksumValue": sha256},
                ],
                "licenseConcluded": "NOASSERTION",
                "copyrightText": "NOASSERTION",
            }
        ],
        "relationships": relationships,
    }
    extracted = extracted_licences(components, licences_dir) if licences_dir else []
    if not licences_dir and any(licence_refs(c["licence"]) for c in components):
        raise SystemExit("a component's licence names a LicenseRef-: its licence directory is needed")
    if extracted:
        document["hasExtractedLicensingInfos"] = extracted
    return document


def write(path, document):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        json.dump(document, f, indent=2, sort_keys=False)
        f.write("\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", required=True, help="sources.tsv of the dependency prefix")
    parser.add_argument("--licenses", help="the prefix's share/licenses (default: beside --sources)")
    parser.add_argument("--version", required=True, help="glitchpost's version")
    parser.add_argument("--exe", required=True, help="the glitchpost.exe that is shipped")
    parser.add_argument("--name", required=True, help="the package's name")
    parser.add_argument("--supplier", default="", help="the maker (GLITCHPOST_COMPANY_NAME)")
    parser.add_argument("--created", required=True, type=int, help="creation time (seconds since 1970)")
    parser.add_argument("--build-info", help="the release's build-info file")
    parser.add_argument("--notice", help="glitchpost's NOTICE, for its copyright line")
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    licences = args.licenses or os.path.join(os.path.dirname(os.path.abspath(args.sources)), "share/licenses")
    write(
        args.out,
        build_document(
            read_sources(args.sources),
            args.version,
            args.exe,
            args.name,
            args.created,
            read_build_info(args.build_info) if args.build_info else (),
            copyright_of(args.notice) if args.notice else "NOASSERTION",
            args.supplier,
            licences,
        ),
    )


if __name__ == "__main__":
    main(sys.argv[1:])
