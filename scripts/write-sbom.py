#!/usr/bin/python3
"""Writes the software bill of materials of the Windows package (SPDX 2.3 JSON).

It describes glitchpost.exe and every component linked into it statically, from
the facts the dependency build recorded (<prefix>/sources.tsv): version built,
where its source came from, the SHA-256 of that source archive and its licence.
The output depends only on its inputs, so that two builds give the same file.
"""

import argparse
import datetime
import hashlib
import json
import re
import sys
import uuid

import sources_table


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
        "versionInfo": c["version"],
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


def build_document(
    components, version, exe, package_name, created_epoch, build_info=(), copyright_text="NOASSERTION"
):
    sha1, sha256 = file_digests(exe)
    created = datetime.datetime.fromtimestamp(created_epoch, datetime.timezone.utc)
    main_id = spdx_id("glitchpost")
    file_id = "SPDXRef-File-glitchpost.exe"
    packages = [
        {
            "SPDXID": main_id,
            "name": "glitchpost",
            "versionInfo": version,
            "supplier": "Organization: glitchpost",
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
    for c in components:
        packages.append(component_package(c))
        relationships.append(
            {
                "spdxElementId": file_id,
                "relationshipType": "STATIC_LINK",
                "relatedSpdxElement": spdx_id(c["name"]),
            }
        )
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": package_name,
        # Unique per executable, and the same for the same executable.
        "documentNamespace": "https://spdx.org/spdxdocs/%s-%s"
        % (package_name, uuid.uuid5(uuid.NAMESPACE_URL, "glitchpost.exe:" + sha256)),
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Tool: glitchpost-write-sbom-" + version, "Organization: glitchpost"],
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


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", required=True, help="sources.tsv of the dependency prefix")
    parser.add_argument("--version", required=True, help="glitchpost's version")
    parser.add_argument("--exe", required=True, help="the glitchpost.exe that is shipped")
    parser.add_argument("--name", required=True, help="the package's name")
    parser.add_argument("--created", required=True, type=int, help="creation time (seconds since 1970)")
    parser.add_argument("--build-info", help="the release's build-info file")
    parser.add_argument("--notice", help="glitchpost's NOTICE, for its copyright line")
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    document = build_document(
        read_sources(args.sources),
        args.version,
        args.exe,
        args.name,
        args.created,
        read_build_info(args.build_info) if args.build_info else (),
        copyright_of(args.notice) if args.notice else "NOASSERTION",
    )
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        json.dump(document, f, indent=2, sort_keys=False)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1:])
