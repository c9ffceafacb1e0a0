"""The zip, what lies beside it, and its bill of materials."""

import hashlib
import json
import re
import subprocess
import time
import zipfile

import pytest

from conftest import sha256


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
    with open(release.sources) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    return {row[0]: row for row in rows}


def test_01_contents_in_fixed_order(infos, release):
    names = [i.filename for i in infos]
    assert names[:5] == ["glitchpost.exe", "README.txt", "LICENSE", "NOTICE",
                         "glitchpost.spdx.json"]
    licences = names[5:]
    assert licences == sorted(licences) and all(n.startswith("licenses/") for n in licences)
    for required in ("licenses/openssl/LICENSE.txt", "licenses/curl/COPYING",
                     "licenses/nghttp2/COPYING", "licenses/boost/LICENSE_1_0.txt",
                     "licenses/gcc-runtime/GCC-RUNTIME-LIBRARY-EXCEPTION-3.1",
                     "licenses/mingw-w64-runtime/copyright"):
        assert required in names
    assert not [n for n in names if n.endswith(".debug")], "symbols belong beside the zip"


def test_02_entries_have_fixed_times_and_modes(infos, release):
    epoch = int(subprocess.run(["git", "-C", release.source_dir, "log", "-1", "--format=%ct"],
                               capture_output=True, text=True, check=True).stdout)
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
    for member, source in (("README.txt", "resources/README.txt"), ("LICENSE", "LICENSE"),
                           ("NOTICE", "NOTICE")):
        with open(f"{release.source_dir}/{source}", "rb") as f:
            assert release.member(member) == f.read(), member


def test_04_sha256sums_beside_the_zip(release):
    with open(release.sums) as f:
        lines = f.read().splitlines()
    listed = dict(reversed(line.split("  ", 1)) for line in lines)
    assert sorted(listed) == sorted([release.package_name + ".zip", "glitchpost.exe.debug",
                                     release.package_name + ".buildinfo.txt"])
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
        re.match(r"(Tool|Organization|Person): \S", c) for c in sbom["creationInfo"]["creators"])
    ids = [sbom["SPDXID"]] + [p["SPDXID"] for p in sbom["packages"]] + [f["SPDXID"] for f in sbom["files"]]
    assert len(ids) == len(set(ids))
    assert all(re.fullmatch(r"SPDXRef-[A-Za-z0-9.-]+", i) for i in ids)
    for element in sbom["packages"] + sbom["files"]:
        for key in ("licenseConcluded", "copyrightText"):
            assert element[key], (element["SPDXID"], key)
    for package in sbom["packages"]:
        for key in ("name", "versionInfo", "downloadLocation", "licenseDeclared"):
            assert package[key], (package["SPDXID"], key)
        assert package["filesAnalyzed"] is False
    for relation in sbom["relationships"]:
        assert relation["spdxElementId"] in ids and relation["relatedSpdxElement"] in ids
    assert sbom["documentDescribes"] == ["SPDXRef-Package-glitchpost"]


# The component, its SPDX licence, and what its version must look like.
COMPONENTS = [
    ("OpenSSL", "Apache-2.0", r"3\.0\.\d+(-\S+)?"),
    ("curl", "curl", r"7\.88\.1(-\S+)?"),
    ("nghttp2", "MIT", r"1\.\d+\.\d+(-\S+)?"),
    ("Boost", "BSL-1.0", r"1\.81\.0(\S+)?"),
    ("GCC runtime", "GPL-3.0-or-later WITH GCC-exception-3.1", r"\d+\.\d+\.\d+"),
    ("mingw-w64 runtime", "ZPL-2.1 AND MIT AND BSD-3-Clause", r"\d+\.\d+\.\d+"),
]


@pytest.mark.parametrize("name,licence,version", COMPONENTS)
def test_06_sbom_names_each_static_component(sbom, sources, name, licence, version):
    (package,) = [p for p in sbom["packages"] if p["name"] == name]
    assert package["licenseDeclared"] == licence
    assert re.fullmatch(version, package["versionInfo"]), package["versionInfo"]
    row = sources[name]
    assert package["versionInfo"] == row[2]
    (checksum,) = package["checksums"]
    assert checksum["algorithm"] == "SHA256" and checksum["checksumValue"] == row[7]
    assert re.fullmatch(r"[0-9a-f]{64}", row[7])
    assert package["downloadLocation"].startswith("http") and package["downloadLocation"].endswith(row[6].replace("+", "%2b"))
    if row[5] == "upstream":
        assert "no Debian patches applied" in package["sourceInfo"]
    else:
        assert "Debian patches applied" in package["sourceInfo"]
    assert {"spdxElementId": "SPDXRef-File-glitchpost.exe", "relationshipType": "STATIC_LINK",
            "relatedSpdxElement": package["SPDXID"]} in sbom["relationships"]


def test_07_sbom_checksums_the_shipped_exe(sbom, release):

    exe = release.member("glitchpost.exe")
    (entry,) = sbom["files"]
    assert entry["fileName"] == "./glitchpost.exe"
    sums = {c["algorithm"]: c["checksumValue"] for c in entry["checksums"]}
    assert sums == {"SHA1": hashlib.sha1(exe).hexdigest(), "SHA256": hashlib.sha256(exe).hexdigest()}
    (main,) = [p for p in sbom["packages"] if p["SPDXID"] == "SPDXRef-Package-glitchpost"]
    assert main["versionInfo"] == release.project_version
