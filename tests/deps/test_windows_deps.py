"""The dependency build's decisions, on the archive's records as a stand-in
archive on 127.0.0.1 serves them (Debian's own source index entries for
openssl, and a small source package made here), through the builder's private
apt configuration; and the prefix's manifest check."""

import gzip
import hashlib
import http.server
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import sources_table  # noqa: E402
import windows_deps as wd  # noqa: E402

RECORDED = pathlib.Path(__file__).parent / "recorded"

SERVED = "3.0.20-1~deb12u2"  # Debian serves all of its files
PACKAGING_GONE = "3.0.22-1~deb12u2"  # Debian answers 404 for its packaging
ALLOWED = {("openssl", PACKAGING_GONE): "reviewed"}


# --- the stand-in archive: a [trusted=yes] repository with one suite, its
# files served by a thread on 127.0.0.1, with faults chosen per file.


def make_demo_source(work):
    """A real source package demo 1.0-1 (3.0 quilt, with an upstream
    signature beside its .orig): its files, as dpkg-source -b made them."""
    up = work / "demo-1.0"
    (up / "debian/source").mkdir(parents=True)
    (up / "README").write_text("demo\n")
    with tarfile.open(work / "demo_1.0.orig.tar.gz", "w:gz") as t:
        t.add(up / "README", "demo-1.0/README")
    (work / "demo_1.0.orig.tar.gz.asc").write_text("-----BEGIN PGP SIGNATURE-----\nstand-in\n")
    (up / "debian/source/format").write_text("3.0 (quilt)\n")
    (up / "debian/changelog").write_text(
        "demo (1.0-1) stable; urgency=medium\n\n  * Stand-in.\n\n"
        " -- Demo <demo@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000\n"
    )
    (up / "debian/control").write_text(
        "Source: demo\nMaintainer: Demo <demo@example.invalid>\n\n"
        "Package: libdemo1\nArchitecture: any\nDescription: stand-in\n stand-in\n"
    )
    (up / "debian/rules").write_text("#!/usr/bin/make -f\n%:\n\tdh $@\n")
    subprocess.run(
        ["dpkg-source", "-b", "demo-1.0"],
        cwd=work,
        check=True,
        capture_output=True,
        env=dict(os.environ, LC_ALL="C"),
    )
    return {n: (work / n).read_bytes() for n in sorted(os.listdir(work)) if n.startswith("demo_")}


def sources_stanza(name, files, directory):
    sums = "".join(f" {hashlib.sha256(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())
    return f"Package: {name}\nVersion: 1.0-1\nDirectory: {directory}\nChecksums-Sha256:\n{sums}"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        server = self.server
        name = self.path.rsplit("/", 1)[-1]
        data = server.files.get(self.path.lstrip("/"))
        fault = server.faults.get(name)
        if fault == "close":
            self.close_connection = True
            return
        if data is None or fault == "404":
            self.send_error(404)
            return
        if fault == "corrupt":
            data = bytes([data[0] ^ 1]) + data[1:]
        elif fault == "truncated":
            data = data[: len(data) // 2]
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    work = tmp_path_factory.mktemp("demo-source")
    demo = make_demo_source(work)
    files = {f"pool/main/d/demo/{n}": d for n, d in demo.items()}
    # Debian's own index entries for openssl (without their files: no test
    # fetches them), and the binary packages whose candidates name the sources.
    openssl = (
        (RECORDED / "showsrc-openssl.txt")
        .read_text()
        .replace("Package: openssl\n", "Package: openssl\nDirectory: pool/main/o/openssl\n")
    )
    sources = openssl.rstrip("\n") + "\n\n" + sources_stanza("demo", demo, "pool/main/d/demo")
    packages = (
        "Package: libdemo1\nSource: demo (1.0-1)\nVersion: 1.0-1+b1\nArchitecture: amd64\n"
        "Filename: pool/main/d/demo/libdemo1_1.0-1+b1_amd64.deb\nSize: 1\n"
        f"SHA256: {'0' * 64}\nDescription: stand-in\n\n"
        "Package: libssl3\nSource: openssl\nVersion: 3.0.20-1~deb12u2\nArchitecture: amd64\n"
        "Filename: pool/main/o/openssl/libssl3_3.0.20-1~deb12u2_amd64.deb\nSize: 1\n"
        f"SHA256: {'0' * 64}\nDescription: stand-in\n\n"
        "Package: libssl3\nSource: openssl\nVersion: 3.0.22-1~deb12u2\nArchitecture: amd64\n"
        "Filename: pool/main/o/openssl/libssl3_3.0.22-1~deb12u2_amd64.deb\nSize: 1\n"
        f"SHA256: {'0' * 64}\nDescription: stand-in\n"
    )
    indices = {
        "main/source/Sources.gz": gzip.compress(sources.encode(), mtime=0),
        "main/binary-amd64/Packages.gz": gzip.compress(packages.encode(), mtime=0),
    }
    release = "Suite: stable\nCodename: stable\nDate: Sat, 19 Dec 2026 17:52:33 UTC\n"
    release += "Architectures: amd64\nComponents: main\nSHA256:\n"
    for n, d in sorted(indices.items()):
        release += f" {hashlib.sha256(d).hexdigest()} {len(d)} {n}\n"
    # apt takes an index only when the Release file lists it uncompressed too.
    plain = sources.encode()
    release += f" {hashlib.sha256(plain).hexdigest()} {len(plain)} main/source/Sources\n"
    release += (
        f" {hashlib.sha256(packages.encode()).hexdigest()} {len(packages)} main/binary-amd64/Packages\n"
    )
    files.update({f"dists/stable/{n}": d for n, d in indices.items()})
    files["dists/stable/Release"] = release.encode()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.files, server.faults = files, {}
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.sources_sha256 = hashlib.sha256(plain).hexdigest()
    server.demo = demo
    yield server
    server.shutdown()
    server.server_close()


def archive_file(archive, directory):
    path = directory / "archive.sources"
    path.write_text(
        f"Types: deb-src\nURIs: http://127.0.0.1:{archive.server_address[1]}/\n"
        "Suites: stable\nComponents: main\nTrusted: yes\n"
    )
    return str(path)


def stand_in_apt(archive, directory):
    apt = wd.Apt(str(directory / "apt"), wd.archive_paragraphs(archive_file(archive, directory), "unused"))
    apt.update()
    return apt


@pytest.fixture(scope="module")
def openssl_files(archive, tmp_path_factory):
    apt = stand_in_apt(archive, tmp_path_factory.mktemp("openssl"))
    return {v: apt.source_files("openssl", v) for v in (SERVED, PACKAGING_GONE)}


def test_01_source_files_of_one_version(archive, tmp_path):
    apt = stand_in_apt(archive, tmp_path)
    files = {f.name: f for f in apt.source_files("openssl", PACKAGING_GONE)}
    assert sorted(files) == [
        "openssl_3.0.22-1~deb12u2.debian.tar.xz",
        "openssl_3.0.22-1~deb12u2.dsc",
        "openssl_3.0.22.orig.tar.gz",
        "openssl_3.0.22.orig.tar.gz.asc",
    ]
    orig = files["openssl_3.0.22.orig.tar.gz"]
    assert orig.sha256 == "67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81"
    assert orig.uri == f"http://127.0.0.1:{archive.server_address[1]}/pool/updates/main/o/openssl/{orig.name}"
    assert wd.main_archive(files.values()).name == "openssl_3.0.22.orig.tar.gz"
    assert apt.source_files("openssl", "3.0.99-1") == []
    assert apt.source_files("curl", SERVED) == []


def test_02_candidate_and_source_version(archive, tmp_path):
    # The highest version is the candidate; a binNMU's source version is the
    # one in its Source field; a package the archive lacks has none.
    apt = stand_in_apt(archive, tmp_path)
    # libcurl4: known to the machine's own apt, not to the private one.
    assert apt.candidate_source_versions(["libssl3", "libdemo1", "libfoo", "libcurl4"]) == {
        "libssl3": "3.0.22-1~deb12u2",
        "libdemo1": "1.0-1",
    }


def test_02b_archive_setting_and_record(archive, tmp_path):
    apt = stand_in_apt(archive, tmp_path)
    assert apt.have_lists()
    # Another archive named for the same cache: its lists are not there yet,
    # whatever the directory holds of the one before.
    other = wd.Apt(str(tmp_path / "apt"), wd.archive_paragraphs("", "bookworm"))
    assert not other.have_lists()
    apt = stand_in_apt(archive, tmp_path)
    (state,) = apt.archive_state()
    assert state["Suite"] == "stable" and state["Component"] == "main"
    assert state["Date"] == "Sat, 19 Dec 2026 17:52:33 UTC"
    assert state["Sources-SHA256"] == archive.sources_sha256
    (tmp_path / "prefix").mkdir()
    (tmp_path / "prefix/archive.txt").write_text(wd.archive_record("/srv/mirror.sources", [state]))
    setting, paragraphs = wd.read_archive_record(str(tmp_path / "prefix"))
    assert setting == "/srv/mirror.sources" and dict(paragraphs[0]) == state
    # The private configuration reads nothing of the machine's apt.
    conf = (tmp_path / "apt/apt.conf").read_text()
    assert "/etc/apt" not in conf and 'Dir::Etc::sourcelist "/dev/null"' in conf
    # Debian's own archive, or a snapshot of it.
    default = wd.archive_paragraphs("", "bookworm")
    assert [p["URIs"] for p in default] == [
        "http://deb.debian.org/debian",
        "http://deb.debian.org/debian-security",
    ]
    assert [p["Suites"] for p in default] == ["bookworm bookworm-updates", "bookworm-security"]
    snapshot = wd.archive_paragraphs("20261220T000000Z", "bookworm")
    assert snapshot[1]["URIs"] == "https://snapshot.debian.org/archive/debian-security/20261220T000000Z"
    assert all(p["Types"] == "deb deb-src" and p["Check-Valid-Until"] == "no" for p in snapshot)
    for bad in (str(tmp_path / "none.sources"), "2026-12-20"):
        with pytest.raises(wd.Stop, match="GLITCHPOST_DEPS_ARCHIVE"):
            wd.archive_paragraphs(bad, "bookworm")


@pytest.mark.parametrize(
    "debian,upstream",
    [
        ("3.0.22-1~deb12u2", "3.0.22"),
        ("1:3.0.22-1~deb12u2", "3.0.22"),
        ("1.81.0-5+deb12u1", "1.81.0"),
        ("7.88.1-10+deb12u15", "7.88.1"),
        ("1.2.3+dfsg-1", "1.2.3+dfsg"),
        ("1.2.3+ds1-2", "1.2.3"),
        ("25.2", "25.2"),
    ],
)
def test_03_upstream_version(debian, upstream):
    assert wd.upstream_version(debian) == upstream


def outcome(files, served=(), wrong=(), rejected=(), errors=None):
    """A download of files: every one arrived, except those in errors (name:
    apt's reason); wrong ones with other bytes."""
    errors = errors or {}
    present = {
        f.name: ("0" * 64 if f.name in wrong else f.sha256)
        for f in files
        if f.name not in errors and f.name not in rejected
    }
    return wd.file_outcomes(files, present, set(rejected), errors)


NOT_FOUND = "404  Not Found [IP: 203.0.113.80 80]"
DSC = "openssl_3.0.22-1~deb12u2.dsc"
DEBIAN_TAR = "openssl_3.0.22-1~deb12u2.debian.tar.xz"
ORIG = "openssl_3.0.22.orig.tar.gz"
PACKAGING_404 = {DSC: NOT_FOUND, DEBIAN_TAR: NOT_FOUND}

# name, version, download, expected kind, words of the message
SCENARIOS = [
    ("everything served", SERVED, {}, "debian", []),
    (
        # The .dsc lists the signature: dpkg-source does not unpack without it.
        "signature missing",
        SERVED,
        {"errors": {"openssl_3.0.20.orig.tar.gz.asc": NOT_FOUND}},
        "stop",
        ["openssl 3.0.20-1~deb12u2", "openssl_3.0.20.orig.tar.gz.asc", "404", "dpkg-source"],
    ),
    (
        "signature not fetched",
        SERVED,
        {"errors": {"openssl_3.0.20.orig.tar.gz.asc": "Could not connect"}},
        "stop",
        ["openssl_3.0.20.orig.tar.gz.asc", "Could not connect"],
    ),
    (
        "packaging 404, listed",
        PACKAGING_GONE,
        {"errors": PACKAGING_404},
        "upstream",
        ["openssl 3.0.22-1~deb12u2", DSC, DEBIAN_TAR, "without Debian's patches"],
    ),
    (
        # A build from the upstream archive alone does not read its signature.
        "packaging 404, listed, signature 404 too",
        PACKAGING_GONE,
        {"errors": dict(PACKAGING_404, **{ORIG + ".asc": NOT_FOUND})},
        "upstream",
        [],
    ),
    (
        "packaging 404, not listed",
        SERVED,
        {
            "errors": {
                "openssl_3.0.20-1~deb12u2.dsc": NOT_FOUND,
                "openssl_3.0.20-1~deb12u2.debian.tar.xz": NOT_FOUND,
            }
        },
        "stop",
        ["openssl 3.0.20-1~deb12u2", "openssl_3.0.20-1~deb12u2.dsc", "UPSTREAM_ONLY"],
    ),
    (
        "only the .dsc 404, not listed",
        SERVED,
        {"errors": {"openssl_3.0.20-1~deb12u2.dsc": NOT_FOUND}},
        "stop",
        ["openssl_3.0.20-1~deb12u2.dsc", "not in the list"],
    ),
    (
        "packaging fails otherwise",
        PACKAGING_GONE,
        {"errors": {DSC: "Could not connect to deb.debian.org:80", DEBIAN_TAR: NOT_FOUND}},
        "stop",
        ["openssl 3.0.22-1~deb12u2", DSC, "Could not connect"],
    ),
    (
        "a file simply absent",
        PACKAGING_GONE,
        {"errors": {DSC: ""}},
        "stop",
        [DSC, "not downloaded"],
    ),
    (
        "upstream archive 404",
        PACKAGING_GONE,
        {"errors": dict(PACKAGING_404, **{ORIG: NOT_FOUND})},
        "stop",
        ["openssl 3.0.22-1~deb12u2", ORIG],
    ),
    (
        "upstream archive 404 alone",
        SERVED,
        {"errors": {"openssl_3.0.20.orig.tar.gz": NOT_FOUND}},
        "stop",
        ["openssl_3.0.20.orig.tar.gz", "404"],
    ),
    (
        "packaging changed in transit",
        SERVED,
        {"wrong": ["openssl_3.0.20-1~deb12u2.debian.tar.xz"]},
        "stop",
        ["openssl 3.0.20-1~deb12u2", "openssl_3.0.20-1~deb12u2.debian.tar.xz", "SHA-256 0000"],
    ),
    (
        "changed .dsc",
        SERVED,
        {"wrong": ["openssl_3.0.20-1~deb12u2.dsc"]},
        "stop",
        ["openssl_3.0.20-1~deb12u2.dsc"],
    ),
    (
        "packaging rejected by apt, listed package",
        PACKAGING_GONE,
        {"rejected": [DSC], "errors": {DEBIAN_TAR: NOT_FOUND}},
        "stop",
        ["openssl 3.0.22-1~deb12u2", DSC, ".FAILED"],
    ),
    (
        "packaging rejected by apt, the other 404",
        PACKAGING_GONE,
        {"rejected": [DEBIAN_TAR], "errors": {DSC: NOT_FOUND}},
        "stop",
        [DEBIAN_TAR],
    ),
    (
        "upstream archive changed, listed package",
        PACKAGING_GONE,
        {"errors": PACKAGING_404, "wrong": [ORIG]},
        "stop",
        [ORIG, "SHA-256"],
    ),
    (
        "signature rejected by apt",
        SERVED,
        {"rejected": ["openssl_3.0.20.orig.tar.gz.asc"]},
        "stop",
        ["openssl_3.0.20.orig.tar.gz.asc"],
    ),
]


@pytest.mark.parametrize("name,version,download,kind,words", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_05_what_a_download_gives(openssl_files, name, version, download, kind, words):
    decision = wd.decide("openssl", version, outcome(openssl_files[version], **download), ALLOWED)
    assert decision.kind == kind, decision.message
    for word in words:
        assert word in decision.message


def test_06_upstream_only_list_names_one_version_with_reasons(openssl_files):
    # The checked-in list is the real one: the same download that the table
    # allows for openssl 3.0.22-1~deb12u2 is refused for any other entry.
    assert ("openssl", PACKAGING_GONE) in wd.UPSTREAM_ONLY
    for key, reason in wd.UPSTREAM_ONLY.items():
        assert key[0] in wd.PACKAGES and reason.strip(), key
    gone = outcome(openssl_files[PACKAGING_GONE], errors=PACKAGING_404)
    assert wd.decide("openssl", PACKAGING_GONE, gone).kind == "upstream"
    assert wd.decide("openssl", PACKAGING_GONE, gone, {("openssl", "3.0.21-1"): "x"}).kind == "stop"


def test_07_purl_and_cpe_follow_the_origin(tmp_path):
    assert wd.component_ids("openssl", "3.0.22-1~deb12u2", "upstream", "openssl:openssl") == (
        "pkg:generic/openssl@3.0.22",
        "cpe:2.3:a:openssl:openssl:3.0.22:*:*:*:*:*:*:*",
    )
    assert wd.component_ids("curl", "7.88.1-10+deb12u15", "debian", "haxx:curl", distro="debian-12") == (
        "pkg:deb/debian/curl@7.88.1-10+deb12u15?arch=source&distro=debian-12",
        "",
    )
    # The distro qualifier is the builder's release, whose apt lists name the sources.
    release = tmp_path / "os-release"
    release.write_text('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_ID="12"\n')
    assert wd.debian_distro(release) == "debian-12"
    release.write_text("ID=ubuntu\nVERSION_ID=24.04\n")
    with pytest.raises(wd.Stop):
        wd.debian_distro(release)


# Debian's copyright file, the component's linked directories, and the SPDX
# expression: a name SPDX knows (expat, BSD-3-clause) by its identifier,
# others as LicenseRef- of the source package; DEP-5's last match wins.
LINKED_LICENCES = [
    (
        "copyright-mingw-w64.txt",
        "mingw-w64 runtime",
        "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-mingw-w64-Lucent"
        " AND LicenseRef-mingw-w64-David-Gay AND LicenseRef-mingw-w64-Permissive-Sun"
        " AND LicenseRef-mingw-w64-Keith-Marshall AND LicenseRef-mingw-w64-BSD-2-clause-NetBSD AND ISC"
        " AND BSD-3-Clause",
    ),
    # "*" (ZPL-2.1) is overridden whole by "mingw-w64-libraries/winpthreads/*".
    (
        "copyright-mingw-w64.txt",
        "winpthreads",
        "MIT AND LicenseRef-mingw-w64-BSD-3-clause-Lockless AND LicenseRef-mingw-w64-public-domain"
        " AND BSD-3-Clause",
    ),
    # Only lib/ and include/: not the build scripts' GPL, nor the tests' BSD-4-Clause-UC.
    ("copyright-curl.txt", "curl", "curl AND ISC AND BSD-3-Clause"),
]


@pytest.mark.parametrize("recording,name,expression", LINKED_LICENCES, ids=[c[1] for c in LINKED_LICENCES])
def test_07b_licence_of_what_is_linked_from_debian_copyright(recording, name, expression):
    package = {"curl": "curl"}.get(name, "mingw-w64")
    got, texts = wd.linked_licence((RECORDED / recording).read_text(), package, *wd.LINKED_PATHS[name])
    assert got == expression
    # Every LicenseRef- comes with its text from the same file.
    assert sorted(texts) == sorted(set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", expression)))
    if name == "mingw-w64 runtime":
        assert texts["LicenseRef-mingw-w64-public-domain"].startswith("This file has no copyright")
        assert "the name of Lucent or any of its entities" in texts["LicenseRef-mingw-w64-Lucent"]


def test_07c_copyright_file_faults_stop():
    header = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\n"
    no_text = header + "Files: *\nCopyright: 2020 someone\nLicense: Odd-Licence\n"
    with pytest.raises(wd.Stop, match="no licence text for LicenseRef-x-Odd-Licence"):
        wd.linked_licence(no_text, "x", ("lib/",))
    with pytest.raises(wd.Stop, match="not a machine-readable copyright file"):
        wd.linked_licence("This package was debianized by someone.\n\nLicense: GPL\n", "x", ("lib/",))
    elsewhere = header + "Files: doc/*\nCopyright: 2020 someone\nLicense: Expat\n"
    with pytest.raises(wd.Stop, match="no Files paragraph covers lib/"):
        wd.linked_licence(elsewhere, "x", ("lib/",))
    # "and"/"or" as SPDX spells them; an "or" choice kept together.
    choice = header + "Files: *\nCopyright: 2020 someone\nLicense: Expat or GPL-2+\n"
    assert wd.linked_licence(choice, "x", ("lib/",))[0] == "(MIT OR GPL-2.0-or-later)"


def test_08_gcc_runtime_source_is_gcc_not_its_packaging():
    assert wd.gcc_source("gcc-12 (= 12.2.0-14+deb12u1)") == ("gcc-12", "12.2.0-14+deb12u1")
    for bad in ("", "gcc-12 (= 1), gcc-13 (= 2)", "gcc-mingw-w64 (= 25.2)"):
        with pytest.raises(wd.Stop):
            wd.gcc_source(bad)


def test_09_winpthreads_licence_from_the_copyright_file():
    text = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: mingw-w64-crt/*
Copyright: 2009 mingw-w64 project
License: ZPL-2.1

Files: mingw-w64-libraries/winpthreads/*
Copyright: 2011-2016 mingw-w64 project
License: expat

Files: mingw-w64-libraries/winpthreads/tests_pthread/*
Copyright: 1998 John E. Bossom
License: LGPL-2+

License: expat
 Permission is hereby granted, free of charge

License: ZPL-2.1
 Zope Public License
"""
    out = wd.dep5_extract(
        text, "mingw-w64-libraries/winpthreads/", exclude=("mingw-w64-libraries/winpthreads/tests_pthread/",)
    )
    assert "Copyright: 2011-2016 mingw-w64 project" in out and "Permission is hereby granted" in out
    assert "ZPL" not in out and "LGPL" not in out


@pytest.mark.parametrize(
    "header,problem",
    [
        (
            "#define USE_OPENSSL 1\n#define USE_NGHTTP2 1\n#define CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG 1\n"
            "#define CURL_DISABLE_LDAP 1\n",
            None,
        ),
        (
            "#define USE_OPENSSL 1\n#define CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG 1\n"
            "#define CURL_DISABLE_LDAP 1\n",
            "USE_NGHTTP2 is not set",
        ),
        (
            "#define USE_OPENSSL 1\n#define USE_NGHTTP2 1\n#define CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG 1\n"
            '#define CURL_DISABLE_LDAP 1\n#define CURL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"\n',
            "CURL_CA_BUNDLE must not be set",
        ),
    ],
)
def test_11_curl_configuration(header, problem):
    found = wd.curl_config_problem(header)
    assert (found is None) if problem is None else (problem in found)


# --- the prefix's manifest


def sources_text(version):
    row = dict.fromkeys(sources_table.COLUMNS, "")
    row.update(name="OpenSSL", source_package="openssl", version=version, origin="debian")
    return sources_table.format_rows([row])


@pytest.fixture
def prefix(tmp_path):
    p = tmp_path / "prefix"
    for rel, data in {
        "lib/libcurl.a": b"!<arch>\nobjects",
        "include/curl/curl.h": b"/* curl */\n",
        "sources.tsv": sources_text("3.0.22").encode(),
        "empty": b"",
    }.items():
        (p / rel).parent.mkdir(parents=True, exist_ok=True)
        (p / rel).write_bytes(data)
    wd.write_manifest(str(p))
    (p / wd.COMPLETE).touch()
    # Named as the builder names it: after its manifest's hash.
    anchored = tmp_path / wd.anchored_name("r0-demo", str(p))
    p.rename(anchored)
    return anchored


def append_byte(p):
    with open(p / "lib/libcurl.a", "ab") as f:
        f.write(b"\0")


def flip_byte(p):
    data = bytearray((p / "lib/libcurl.a").read_bytes())
    data[3] ^= 1
    (p / "lib/libcurl.a").write_bytes(bytes(data))


TAMPERING = [
    ("byte appended", append_byte, "lib/libcurl.a: SHA-256"),
    ("byte changed", flip_byte, "lib/libcurl.a: SHA-256"),
    (
        "version changed",
        lambda p: (p / "sources.tsv").write_text(sources_text("3.0.99")),
        "sources.tsv: SHA-256",
    ),
    (
        "header planted",
        lambda p: (p / "include/curl/extra.h").write_text(""),
        "include/curl/extra.h: not listed",
    ),
    ("file removed", lambda p: (p / "include/curl/curl.h").unlink(), "include/curl/curl.h: listed"),
    (
        "file replaced by a link",
        lambda p: ((p / "empty").unlink(), (p / "empty").symlink_to("/dev/null")),
        "empty: is a symbolic link",
    ),
    (
        "directory linked in",
        lambda p: (p / "include/openssl").symlink_to(p / "include/curl"),
        "include/openssl: not listed",
    ),
    ("manifest gone", lambda p: (p / wd.MANIFEST).unlink(), wd.MANIFEST),
    (
        "manifest line edited",
        lambda p: (p / wd.MANIFEST).write_text("abc  lib/libcurl.a\n"),
        ":1: not a line",
    ),
]


@pytest.mark.parametrize("name,tamper,problem", TAMPERING, ids=[t[0] for t in TAMPERING])
def test_12_a_changed_prefix_is_refused_naming_the_file(prefix, name, tamper, problem):
    assert wd.check_prefix(str(prefix)) is None
    tamper(prefix)
    found = wd.check_prefix(str(prefix))
    assert found and problem in found, found


def run_verify(prefix):
    return subprocess.run(
        [sys.executable, str(ROOT / "scripts/windows_deps.py"), "verify", str(prefix)],
        capture_output=True,
        text=True,
    )


def test_13_verify_command(prefix):
    assert run_verify(prefix).returncode == 0
    append_byte(prefix)
    done = run_verify(prefix)
    assert done.returncode == 1
    assert "lib/libcurl.a" in done.stderr and "differs" in done.stderr


def test_14_windows_configure_refuses_a_changed_prefix(prefix, tmp_path):
    """The toolchain file checks the prefix before anything is searched in it."""
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.25)\nproject(probe NONE)\n")

    def configure(name):
        return subprocess.run(
            [
                "cmake",
                "-S",
                str(project),
                "-B",
                str(tmp_path / name),
                f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/toolchain-mingw-w64-x86_64.cmake",
                f"-DGLITCHPOST_WINDOWS_DEPS_PREFIX={prefix}",
            ],
            capture_output=True,
            text=True,
            env=dict(os.environ, GLITCHPOST_DEPS_CACHE=str(tmp_path)),
        )

    good = configure("good")
    assert good.returncode == 0, good.stderr
    append_byte(prefix)
    bad = configure("bad")
    assert bad.returncode != 0
    assert "lib/libcurl.a" in bad.stderr
    # The manifest written again over the change: the name still tells.
    wd.write_manifest(str(prefix))
    rewritten = configure("rewritten")
    assert rewritten.returncode != 0
    assert "the manifest was written again" in " ".join(rewritten.stderr.split())  # CMake wraps it


def test_15_builder_refuses_a_changed_cached_prefix(prefix, capsys):
    """A complete prefix found in the cache is checked before it is printed."""
    cache, key = str(prefix.parent), prefix.name
    wd.finish(cache, key)
    assert capsys.readouterr().out == f"{prefix}\n"
    assert os.readlink(prefix.parent / "current") == key
    flip_byte(prefix)
    with pytest.raises(wd.Stop, match="lib/libcurl.a: SHA-256"):
        wd.finish(cache, key)
    assert capsys.readouterr().out == ""


# The manifest written again over a changed prefix: consistent in itself, but
# no longer the manifest the directory name was given when it was built.


def rewrite_manifest(p):
    flip_byte(p)
    wd.write_manifest(str(p))


def other_version_rewritten(p):
    (p / "sources.tsv").write_text(sources_text("3.0.99"))
    wd.write_manifest(str(p))


def renamed_away(p):
    return p.rename(p.parent / "deps")


@pytest.mark.parametrize(
    "tamper,problem",
    [
        (rewrite_manifest, "the manifest was written again"),
        (other_version_rewritten, "the manifest was written again"),
        (renamed_away, "its name does not end with -m"),
    ],
    ids=["library changed", "sources.tsv changed", "name without its hash"],
)
def test_15b_a_regenerated_manifest_is_refused(prefix, tmp_path, capsys, tamper, problem):
    p = tamper(prefix) or prefix
    assert wd.check_prefix(str(p)) is None  # the manifest alone vouches for it
    assert problem in wd.prefix_problem(str(p))
    done = run_verify(p)
    assert done.returncode == 1 and problem in done.stderr
    with pytest.raises(wd.Stop, match=problem):
        wd.finish(str(p.parent), p.name)
    assert capsys.readouterr().out == ""


def test_15c_pkg_config_files_name_their_own_place(tmp_path):
    built = tmp_path / "cache" / "r0-demo.build"
    (built / "lib/pkgconfig").mkdir(parents=True)
    (built / "lib/pkgconfig/libcurl.pc").write_text(
        f"prefix={built}\nexec_prefix=${{prefix}}\nlibdir=${{exec_prefix}}/lib\n"
        f"includedir=${{prefix}}/include\n\nName: libcurl\nDescription: curl\nVersion: 7.88.1\n"
        f"Libs: -L${{libdir}} -lcurl\nLibs.private: -L{built}/lib -lnghttp2\nCflags: -I${{includedir}}\n"
    )
    (built / "include").mkdir()
    wd.make_relocatable(str(built))
    text = (built / "lib/pkgconfig/libcurl.pc").read_text()
    assert text.startswith("prefix=${pcfiledir}/../..\n") and str(built) not in text
    assert "Libs.private: -L${prefix}/lib -lnghttp2" in text
    # pkg-config answers with the place of a copy, the original gone.
    copy = tmp_path / "elsewhere" / built.name
    shutil.copytree(built, copy)
    shutil.rmtree(built)
    flags = subprocess.run(
        ["pkg-config", "--cflags", "--libs", "--static", "libcurl"],
        capture_output=True,
        text=True,
        env=dict(os.environ, PKG_CONFIG_LIBDIR=str(copy / "lib/pkgconfig"), PKG_CONFIG_PATH=""),
        check=True,
    ).stdout
    assert str(copy) in flags and str(tmp_path / "cache") not in flags
    # A file that still names the place stops the build, naming it.
    (copy / "lib/libcurl.a").write_bytes(b"!<arch>\n" + str(copy).encode())
    with pytest.raises(wd.Stop, match="lib/libcurl.a"):
        wd.make_relocatable(str(copy))


# --- downloads from the stand-in archive, as apt fetches them: a file it
# could fetch, NAME.FAILED for one whose hash it rejected, its reason for the
# rest.

DEMO = wd.Recipe("demo", "libdemo1", r"1\.", "demo", "MIT", "demo", "", "demo", (), "build_demo")
DEMO_DSC, DEMO_ORIG, DEMO_DEBIAN = "demo_1.0-1.dsc", "demo_1.0.orig.tar.gz", "demo_1.0-1.debian.tar.xz"

DOWNLOADS = [
    ("all served", {}, "debian", []),
    (
        "signature 404",
        {DEMO_ORIG + ".asc": "404"},
        "stop",
        ["demo 1.0-1", DEMO_ORIG + ".asc", "404", "dpkg-source"],
    ),
    ("packaging 404", {DEMO_DSC: "404", DEMO_DEBIAN: "404"}, "upstream", []),
    (
        "packaging corrupt",
        {DEMO_DEBIAN: "corrupt"},
        "stop",
        ["demo 1.0-1", DEMO_DEBIAN, "Hash Sum mismatch", ".FAILED"],
    ),
    ("upstream archive truncated", {DEMO_ORIG: "truncated"}, "stop", ["demo 1.0-1", DEMO_ORIG]),
    ("upstream archive 404", {DEMO_ORIG: "404"}, "stop", ["demo 1.0-1", DEMO_ORIG, "404"]),
    ("connection lost", {DEMO_DSC: "close"}, "stop", ["demo 1.0-1", DEMO_DSC, "could not be fetched"]),
]


def fetch_demo(archive, directory, faults):
    archive.faults.clear()
    archive.faults.update(faults)
    try:
        apt = stand_in_apt(archive, directory)
        (directory / "dl").mkdir()
        builder = wd.Builder(str(directory), 1, str(directory), str(directory / "prefix"))
        with open(directory / "fetch.log", "w") as builder.log_file:
            return builder.fetch(apt, DEMO, "1.0-1")
    finally:
        archive.faults.clear()


@pytest.mark.parametrize("name,faults,kind,words", DOWNLOADS, ids=[d[0] for d in DOWNLOADS])
def test_16_a_download_as_apt_leaves_it(archive, tmp_path, monkeypatch, name, faults, kind, words):
    monkeypatch.setattr(wd, "UPSTREAM_ONLY", {("demo", "1.0-1"): "reviewed"})
    decision, fetched = fetch_demo(archive, tmp_path, faults)
    assert decision.kind == kind, decision.message
    for word in words:
        assert word in decision.message
    if kind != "stop":
        for f in fetched.files:
            if f.name not in faults:
                assert (tmp_path / "dl/demo" / f.name).read_bytes() == archive.demo[f.name]


def test_17_dpkg_source_needs_the_signature_the_dsc_lists(archive, tmp_path):
    """The contract the decisions keep: with every file, dpkg-source unpacks
    (Debian's patches applied); without the .asc it does not."""
    decision, fetched = fetch_demo(archive, tmp_path, {})
    assert decision.kind == "debian", decision.message
    dsc = os.path.join(fetched.directory, DEMO_DSC)

    def unpack(target):
        return subprocess.run(["dpkg-source", "-x", dsc, str(target)], capture_output=True, text=True)

    assert unpack(tmp_path / "whole").returncode == 0
    os.remove(os.path.join(fetched.directory, DEMO_ORIG + ".asc"))
    done = unpack(tmp_path / "without-signature")
    assert done.returncode != 0 and DEMO_ORIG + ".asc" in done.stderr


NOT_ROOT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import windows_deps as wd
apt = wd.Apt(sys.argv[2] + "/apt", wd.archive_paragraphs(sys.argv[3], "unused"))
apt.update()
versions = apt.candidate_source_versions(["libdemo1"])
import os
os.makedirs(sys.argv[2] + "/dl")
recipe = wd.Recipe("demo", "libdemo1", r"1\.", "demo", "MIT", "demo", "", "demo", (), "build_demo")
builder = wd.Builder(sys.argv[2], 1, sys.argv[2], sys.argv[2] + "/prefix")
with open(sys.argv[2] + "/fetch.log", "w") as builder.log_file:
    decision, fetched = builder.fetch(apt, recipe, versions["libdemo1"])
print(json.dumps({"uid": os.geteuid(), "version": versions["libdemo1"], "kind": decision.kind,
                  "state": apt.archive_state()}))
"""


def test_18_a_user_who_is_not_root_reads_the_archive(archive, tmp_path):
    """Lists, candidates, download and the archive's state through the private
    configuration, as an account without any right on the machine's apt."""
    command = ["/usr/bin/python3", "-c", NOT_ROOT, str(ROOT / "scripts")]
    if os.geteuid() == 0:
        # nobody can reach neither pytest's directories nor root's home: a
        # directory of its own in /tmp, made and removed here.
        work = pathlib.Path(tempfile.mkdtemp(prefix="glitchpost-deps-test."))
        os.chown(work, 65534, 65534)
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
    else:
        work = tmp_path
    try:
        sources = work / "archive.sources"
        sources.write_text(pathlib.Path(archive_file(archive, tmp_path)).read_text())
        os.chmod(sources, 0o644)
        done = subprocess.run(
            command + [str(work / "state"), str(sources)],
            capture_output=True,
            text=True,
            env=dict(os.environ, HOME=str(work)),
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        result = json.loads(done.stdout.splitlines()[-1])
        assert result["uid"] != 0 and result["version"] == "1.0-1" and result["kind"] == "debian"
        assert result["state"][0]["Sources-SHA256"] == archive.sources_sha256
    finally:
        if work != tmp_path:
            shutil.rmtree(work)
