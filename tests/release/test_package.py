"""The zip, what lies beside it, and its bill of materials."""

import hashlib
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse
import zipfile

import pytest

from conftest import sha256

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import sources_table  # noqa: E402
from windows_deps import archive, sources as deps_sources  # noqa: E402


@pytest.fixture(scope="module")
def infos(release):
    with zipfile.ZipFile(release.zip) as z:
        assert z.testzip() is None
        return z.infolist()


@pytest.fixture(scope="module")
def sbom(release):
    return json.loads(release.member("glitchpost.spdx.json"))


@pytest.fixture(scope="module")
def sources(release):
    return {row["name"]: row for row in sources_table.read(release.sources)}


@pytest.fixture(scope="module")
def apt_index(release):
    """The source indices the dependency build read, through its own private
    apt configuration in the cache beside the prefix (the machine's apt may
    list no sources at all)."""
    setting, _ = archive.read_archive_record(release.deps_prefix)
    cache_root = os.path.dirname(os.path.normpath(release.deps_prefix))
    paragraphs = archive.archive_paragraphs("" if setting == "default" else setting, archive.os_codename())
    return archive.Apt(os.path.join(cache_root, "apt"), paragraphs)


def test_01_contents_in_fixed_order(infos, release):
    names = [i.filename for i in infos]
    assert names[:5] == ["glitchpost.exe", "README.txt", "LICENSE", "NOTICE", "glitchpost.spdx.json"]
    licences = names[5:]
    assert licences == sorted(licences) and all(n.startswith("licenses/") for n in licences)
    for required in (
        "licenses/openssl/LICENSE.txt",
        "licenses/curl/COPYING",
        "licenses/nghttp2/COPYING",
        "licenses/boost/LICENSE_1_0.txt",
        "licenses/gcc-runtime/GCC-RUNTIME-LIBRARY-EXCEPTION-3.1",
        "licenses/mingw-w64-runtime/copyright",
        "licenses/winpthreads/copyright",
        "licenses/README",
    ):
        assert required in names
    assert not [n for n in names if n.endswith(".debug")], "symbols belong beside the zip"


def test_02_entries_have_fixed_times_and_modes(infos, release):
    epoch = int(
        subprocess.run(
            ["git", "-C", release.source_dir, "log", "-1", "--format=%ct"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    )
    expected = time.gmtime(epoch)[:6]
    for info in infos:
        # zip times have two-second steps.
        assert info.date_time == expected[:5] + (expected[5] // 2 * 2,), info.filename
        assert info.external_attr >> 16 == 0o100644, info.filename
        assert info.create_system == 3


def test_03_shipped_exe_is_the_built_one(release):
    # A signed one is the built one with a signature (test_signing.py).
    if not release.signing_cert:
        with open(f"{release.build_dir}/glitchpost.exe", "rb") as f:
            assert release.member("glitchpost.exe") == f.read()
    for member, source in (
        ("LICENSE", "LICENSE"),
        ("NOTICE", "NOTICE"),
    ):
        with open(f"{release.source_dir}/{source}", "rb") as f:
            assert release.member(member) == f.read(), member


def test_03b_readme_names_the_signer_the_buildinfo_records(release):
    """The end user's README.txt is the checked-in one with the maker's
    signer filled in: the one the buildinfo records, from the certificate
    that signed (or none, unsigned)."""
    from conftest import build_info

    facts = build_info(release.build_info)
    with open(f"{release.source_dir}/resources/README.txt", encoding="utf-8", newline="") as f:
        template = f.read()
    subject = facts["Signer-Subject"] or "none: this build is not signed"
    thumbprint = facts["Signer-SHA256"] or "none"
    expected = template.replace("@SIGNER_SUBJECT@", subject).replace("@SIGNER_SHA256@", thumbprint)
    assert release.member("README.txt").decode() == expected
    assert "@SIGNER" not in expected
    if release.signing_cert:
        assert re.fullmatch(r"[0-9A-F]{64}", facts["Signer-SHA256"])
    else:
        assert facts["Signer-Subject"] == facts["Signer-SHA256"] == ""


def test_04_sha256sums_beside_the_zip(release):
    with open(release.sums) as f:
        lines = f.read().splitlines()
    listed = dict(reversed(line.split("  ", 1)) for line in lines)
    assert sorted(listed) == sorted(
        [release.package_name + ".zip", "glitchpost.exe.debug", release.package_name + ".buildinfo.txt"]
    )
    assert listed[release.package_name + ".zip"] == sha256(release.zip)
    assert listed["glitchpost.exe.debug"] == sha256(release.debug)
    assert listed[release.package_name + ".buildinfo.txt"] == sha256(release.build_info)


def test_05_sbom_document_shape(sbom, release):
    assert sbom["spdxVersion"] == "SPDX-2.3"
    assert sbom["dataLicense"] == "CC0-1.0"
    assert sbom["SPDXID"] == "SPDXRef-DOCUMENT"
    assert sbom["name"] == release.package_name
    assert re.fullmatch(r"https://\S+", sbom["documentNamespace"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", sbom["creationInfo"]["created"])
    assert sbom["creationInfo"]["creators"] and all(
        re.match(r"(Tool|Organization|Person): \S", c) for c in sbom["creationInfo"]["creators"]
    )
    # The tool with its version, as SPDX spells it ("Tool: name-version").
    assert f"Tool: glitchpost-write-sbom-{release.project_version}" in sbom["creationInfo"]["creators"]
    ids = [sbom["SPDXID"]] + [p["SPDXID"] for p in sbom["packages"]] + [f["SPDXID"] for f in sbom["files"]]
    assert len(ids) == len(set(ids))
    assert all(re.fullmatch(r"SPDXRef-[A-Za-z0-9.-]+", i) for i in ids)
    for element in sbom["packages"] + sbom["files"]:
        for key in ("licenseConcluded", "copyrightText"):
            assert element[key], (element["SPDXID"], key)
    for package in sbom["packages"]:
        for key in ("name", "versionInfo", "downloadLocation", "licenseDeclared"):
            assert package[key], (package["SPDXID"], key)
        assert re.fullmatch(r"(Organization|Person): \S.*", package["supplier"]), package["SPDXID"]
    for relation in sbom["relationships"]:
        assert relation["spdxElementId"] in ids and relation["relatedSpdxElement"] in ids
    assert sbom["documentDescribes"] == ["SPDXRef-Package-glitchpost"]


def test_05b_files_analyzed_matches_what_a_package_contains(sbom):
    """A package that CONTAINS files lists them (filesAnalyzed, hasFiles) with
    their verification code; one that does not, says its files were not analysed."""
    files = {f["SPDXID"]: f for f in sbom["files"]}
    for package in sbom["packages"]:
        contained = {
            r["relatedSpdxElement"]
            for r in sbom["relationships"]
            if r["spdxElementId"] == package["SPDXID"] and r["relationshipType"] == "CONTAINS"
        }
        if not package["filesAnalyzed"]:
            assert not contained and "hasFiles" not in package, package["SPDXID"]
            continue
        assert set(package["hasFiles"]) == contained and contained, package["SPDXID"]
        sha1s = sorted(
            c["checksumValue"] for f in contained for c in files[f]["checksums"] if c["algorithm"] == "SHA1"
        )
        assert (
            package["packageVerificationCode"]["packageVerificationCodeValue"]
            == hashlib.sha1("".join(sha1s).encode()).hexdigest()
        )
        assert package["licenseInfoFromFiles"]
    (main,) = [p for p in sbom["packages"] if p["SPDXID"] == "SPDXRef-Package-glitchpost"]
    assert main["filesAnalyzed"] is True


# The component, its SPDX licence (as Debian's copyright file gives what is
# linked, where the build has that file), and what its version must look like:
# Debian's version for a build from Debian's source, as its purl.
COMPONENTS = [
    ("OpenSSL", "Apache-2.0", r"3\.0\.\d+(-\S+)?"),
    ("curl", "curl AND ISC AND BSD-3-Clause", r"7\.88\.1(-\S+)?"),
    ("nghttp2", "MIT", r"1\.\d+\.\d+(-\S+)?"),
    ("Boost", "BSL-1.0", r"1\.81\.0(\S+)?"),
    ("GCC runtime", "GPL-3.0-or-later WITH GCC-exception-3.1", r"\d+\.\d+\.\d+-\S+"),
    (
        "mingw-w64 runtime",
        "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-mingw-w64-Lucent"
        " AND LicenseRef-mingw-w64-David-Gay AND LicenseRef-mingw-w64-Permissive-Sun"
        " AND LicenseRef-mingw-w64-Keith-Marshall AND LicenseRef-mingw-w64-BSD-2-clause-NetBSD AND ISC"
        " AND BSD-3-Clause",
        r"\d+\.\d+\.\d+-\S+",
    ),
    (
        "winpthreads",
        "MIT AND LicenseRef-mingw-w64-BSD-3-clause-Lockless AND LicenseRef-mingw-w64-public-domain"
        " AND BSD-3-Clause",
        r"\d+\.\d+\.\d+-\S+",
    ),
]


@pytest.mark.parametrize("name,licence,version", COMPONENTS)
def test_06_sbom_names_each_static_component(sbom, sources, name, licence, version):
    (package,) = [p for p in sbom["packages"] if p["name"] == name]
    row = sources[name]
    assert package["licenseDeclared"] == row["licence"]
    assert package["licenseDeclared"] == licence or row["origin"] == "upstream", package["licenseDeclared"]
    assert re.fullmatch(version, package["versionInfo"]), package["versionInfo"]
    assert package["versionInfo"] == row["version"]
    (checksum,) = package["checksums"]
    assert checksum["algorithm"] == "SHA256" and checksum["checksumValue"] == row["sha256"]
    assert re.fullmatch(r"[0-9a-f]{64}", row["sha256"])
    # The source package's page on snapshot.debian.org, where that version
    # stays whichever archive lists it today; the archive is the file named.
    version = urllib.parse.quote(row["debian_version"], safe="")
    assert (
        package["downloadLocation"]
        == f"https://snapshot.debian.org/package/{row['source_package']}/{version}/"
    )
    assert package["packageFileName"] == row["archive"]
    if row["origin"] == "upstream":
        assert "no Debian patches applied" in package["sourceInfo"]
    else:
        assert "Debian patches applied" in package["sourceInfo"]
        assert "no Debian patches" not in package["sourceInfo"]
    assert {
        "spdxElementId": "SPDXRef-File-glitchpost.exe",
        "relationshipType": "STATIC_LINK",
        "relatedSpdxElement": package["SPDXID"],
    } in sbom["relationships"]


def test_07_sbom_checksums_the_shipped_exe(sbom, release):
    exe = release.member("glitchpost.exe")
    (entry,) = sbom["files"]
    assert entry["fileName"] == "./glitchpost.exe"
    sums = {c["algorithm"]: c["checksumValue"] for c in entry["checksums"]}
    assert sums == {"SHA1": hashlib.sha1(exe).hexdigest(), "SHA256": hashlib.sha256(exe).hexdigest()}
    (main,) = [p for p in sbom["packages"] if p["SPDXID"] == "SPDXRef-Package-glitchpost"]
    assert main["versionInfo"] == release.project_version


def test_07b_sbom_names_the_licence_and_how_it_was_built(sbom, release):
    from conftest import build_info

    (main,) = [p for p in sbom["packages"] if p["SPDXID"] == "SPDXRef-Package-glitchpost"]
    assert main["licenseDeclared"] == main["licenseConcluded"] == "Apache-2.0"
    assert main["copyrightText"].startswith("Copyright ")
    info = build_info(release.build_info)
    assert main["sourceInfo"] == "built from commit %s with SOURCE_DATE_EPOCH %s" % (
        info["Commit"],
        info["SOURCE_DATE_EPOCH"],
    )
    assert "Unsigned-Exe-SHA256: " + info["Unsigned-Exe-SHA256"] in main["comment"].splitlines()


def refs(package, kind):
    return [r["referenceLocator"] for r in package.get("externalRefs", []) if r["referenceType"] == kind]


@pytest.mark.parametrize("name", [c[0] for c in COMPONENTS])
def test_08_sbom_identifies_what_was_built(sbom, sources, apt_index, name):
    """Debian's purl only for a build from Debian's source (scanners take it to
    mean Debian's fixes are in); an upstream build is the upstream release, and
    only for a package the checked-in list allows."""
    (package,) = [p for p in sbom["packages"] if p["name"] == name]
    row = sources[name]
    if row["origin"] == "upstream":
        assert (row["source_package"], row["debian_version"]) in deps_sources.UPSTREAM_ONLY
        version = deps_sources.upstream_version(row["debian_version"])
        assert package["versionInfo"] == version
        assert refs(package, "purl") == [f"pkg:generic/{row['source_package']}@{version}"]
        (cpe,) = refs(package, "cpe23Type")
        assert re.fullmatch(rf"cpe:2\.3:a:[a-z0-9_]+:[a-z0-9_]+:{re.escape(version)}(:\*){{7}}", cpe)
    else:
        assert row["origin"] == "debian"
        assert package["versionInfo"] == row["debian_version"]
        assert refs(package, "purl") == [
            f"pkg:deb/debian/{row['source_package']}@{row['debian_version']}?arch=source&distro=debian-12"
        ]
        assert refs(package, "cpe23Type") == []
        # The purl's version exists: apt's signed index lists it, with that archive.
        listed = {
            f.name: f.sha256 for f in apt_index.source_files(row["source_package"], row["debian_version"])
        }
        assert listed.get(row["archive"]) == row["sha256"], (row["source_package"], row["debian_version"])
    assert package["supplier"] == "Organization: " + row["supplier"]


def test_09_openssl_as_built_today(sbom, sources):
    row = sources["OpenSSL"]
    if row["origin"] != "upstream" or row["version"] != "3.0.22":
        pytest.skip(f"OpenSSL is built from {row['origin']} {row['debian_version']}")
    (package,) = [p for p in sbom["packages"] if p["name"] == "OpenSSL"]
    assert refs(package, "purl") == ["pkg:generic/openssl@3.0.22"]
    assert refs(package, "cpe23Type") == ["cpe:2.3:a:openssl:openssl:3.0.22:*:*:*:*:*:*:*"]
    assert "pkg:deb/" not in json.dumps(package)


def test_10_gcc_runtime_comes_from_gcc_source(sbom, sources):
    """libgcc and libstdc++ come from GCC's source package (gcc-mingw-w64 is only
    packaging around it): the one its compiler package was built using."""
    built_using = subprocess.run(
        ["dpkg-query", "-W", "-f=${Built-Using}", "g++-mingw-w64-x86-64-posix"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    package, version = re.fullmatch(r"(gcc-\d+) \(= (\S+)\)", built_using.strip()).groups()
    # The compiler says only "12-posix"; its package's version begins with GCC's.
    compiler = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version}", "g++-mingw-w64-x86-64-posix"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert compiler.startswith(version + "+")
    row = sources["GCC runtime"]
    assert (row["source_package"], row["debian_version"]) == (package, version)
    assert row["version"] == version
    assert row["archive"].startswith(package + "_") and ".orig.tar." in row["archive"]
    (entry,) = [p for p in sbom["packages"] if p["name"] == "GCC runtime"]
    assert entry["versionInfo"] == version
    assert refs(entry, "purl") == [f"pkg:deb/debian/{package}@{version}?arch=source&distro=debian-12"]


def test_10b_sbom_supplier_and_dependencies(sbom, release, tmp_path):
    (main,) = [p for p in sbom["packages"] if p["SPDXID"] == "SPDXRef-Package-glitchpost"]
    assert main["supplier"] == "Organization: " + release.company_name
    assert "Organization: " + release.company_name in sbom["creationInfo"]["creators"]
    # Another maker's name reaches the bill of materials as it is given.
    maker = 'Vantrell Systems "Labs" Ltd.'
    made = subprocess.run(
        release.make_release_command(f"{release.build_dir}/glitchpost.exe", tmp_path)
        + ["--company-name", maker],
        capture_output=True,
        text=True,
    )
    assert made.returncode == 0, made.stderr
    with zipfile.ZipFile(tmp_path / (release.package_name + ".zip")) as z:
        other = json.loads(z.read("glitchpost.spdx.json"))
    (other_main,) = [p for p in other["packages"] if p["SPDXID"] == "SPDXRef-Package-glitchpost"]
    assert other_main["supplier"] == "Organization: " + maker
    ids = {p["name"]: p["SPDXID"] for p in sbom["packages"]}
    depends = {
        (r["spdxElementId"], r["relatedSpdxElement"])
        for r in sbom["relationships"]
        if r["relationshipType"] == "DEPENDS_ON"
    }
    components = {n for n in ids if n != "glitchpost"}
    assert depends == {(main["SPDXID"], ids[n]) for n in components} | {
        (ids["curl"], ids["OpenSSL"]),
        (ids["curl"], ids["nghttp2"]),
    }


def test_10c_sbom_gives_the_text_of_each_licence_ref(sbom, release):
    """Every LicenseRef- a package names is defined once, with the text of the
    copyright file in the zip that it names."""
    extracted = sbom.get("hasExtractedLicensingInfos", [])
    defined = [e["licenseId"] for e in extracted]
    assert len(defined) == len(set(defined))
    used = {
        r for p in sbom["packages"] for r in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", p["licenseDeclared"])
    }
    assert used and set(defined) == used
    for e in extracted:
        assert re.fullmatch(r"LicenseRef-[A-Za-z0-9.-]+", e["licenseId"])
        assert e["name"] and e["extractedText"].strip()
        (member,) = re.findall(r"\((licenses/\S+)\)", e["comment"])
        copyright = release.member(member).decode()
        assert f"License: {e['name']}" in copyright, e["licenseId"]
        # The copyright file holds the text folded, one space in; a "." line is an empty one.
        for line in e["extractedText"].splitlines():
            assert (" " + line if line else " .") in copyright.splitlines(), (e["licenseId"], line)


def spdx_list(package, name="index.json"):
    with open(f"/usr/share/nodejs/{package}/{name}") as f:
        return set(json.load(f))


def expression_problem(expression, licences, exceptions):
    """What makes expression no SPDX licence expression of current identifiers
    and LicenseRef-s, or None."""
    tokens = re.findall(r"\(|\)|[^\s()]+", expression)
    depth, state, previous = 0, "operand", None
    for t in tokens:
        if state == "operand":
            if t == "(":
                depth += 1
            elif t in licences or re.fullmatch(r"LicenseRef-[A-Za-z0-9.-]+", t):
                state = "operator"
            else:
                return f"{t!r} is no current SPDX licence identifier"
        elif state == "exception":
            if t not in exceptions or previous not in licences:
                return f"{previous} WITH {t}: no SPDX exception to an SPDX licence"
            state = "operator"
        elif t == ")":
            depth -= 1
            if depth < 0:
                return "unbalanced )"
        elif t == "WITH":
            state = "exception"
        elif t in ("AND", "OR"):
            state = "operand"
        else:
            return f"{t!r} where AND, OR, WITH or ) belongs"
        if state != "exception":
            previous = t
    if state != "operator" or depth:
        return "incomplete"
    return None


def test_10d_sbom_licences_are_spdx_expressions(sbom):
    """SPDX identifiers only where SPDX's list (Debian's node-spdx-license-ids)
    has them, not deprecated; everything else a LicenseRef-."""
    licences = spdx_list("spdx-license-ids") - spdx_list("spdx-license-ids", "deprecated.json")
    exceptions = spdx_list("spdx-exceptions")
    for bad in ("MIT AND", "(MIT", "BSD-2-Clause-NetBSD", "Expat", "MIT WITH MIT", "MIT ISC"):
        assert expression_problem(bad, licences, exceptions), bad
    for element in sbom["packages"] + sbom["files"]:
        for key in ("licenseDeclared", "licenseConcluded"):
            value = element.get(key, "NOASSERTION")
            if value not in ("NOASSERTION", "NONE"):
                assert expression_problem(value, licences, exceptions) is None, (element["SPDXID"], value)


def test_11_winpthreads_has_its_own_licence(release):
    text = release.member("licenses/winpthreads/copyright").decode()
    assert "Files: mingw-w64-libraries/winpthreads/*" in text
    assert "License: expat" in text and "Permission is hereby granted" in text
    assert "tests_pthread" not in text and "mingw-w64-crt" not in text


def test_12_licence_readme_says_what_the_sbom_says(sbom, sources, infos, release):
    readme = release.member("licenses/README").decode()
    names = {i.filename for i in infos}
    components = [p for p in sbom["packages"] if p["SPDXID"] != "SPDXRef-Package-glitchpost"]
    assert len(components) == len(sources)
    for package in components:
        row = sources[package["name"]]
        line = (
            f"{row['licence_dir'] + '/':<20}{package['name']} {package['versionInfo']}: "
            f"{package['licenseDeclared']}"
        )
        assert re.search(rf"^  {re.escape(line)}$", readme, re.M), line
        assert any(n.startswith(f"licenses/{row['licence_dir']}/") and n != "licenses/README" for n in names)
    # No other version of a component appears in it.
    for package in components:
        for v in re.findall(rf"^  \S+/\s+{re.escape(package['name'])} (\S+):", readme, re.M):
            assert v == package["versionInfo"], package["name"]
