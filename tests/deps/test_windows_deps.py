"""The dependency build's decisions, on apt's records as this machine printed
them and on made-up download outcomes; and the prefix's manifest check."""

import hashlib
import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import sources_table  # noqa: E402
import windows_deps as wd  # noqa: E402

RECORDED = pathlib.Path(__file__).parent / "recorded"


def recorded(name):
    return (RECORDED / name).read_text()


OPENSSL = wd.parse_stanzas(recorded("showsrc-openssl.txt"))
SERVED = "3.0.20-1~deb12u2"  # Debian serves all of its files
PACKAGING_GONE = "3.0.22-1~deb12u2"  # Debian answers 404 for its packaging
ALLOWED = {("openssl", PACKAGING_GONE): "reviewed"}


def test_01_source_files_of_one_version():
    files = {f.name: f for f in wd.source_files(OPENSSL, "openssl", PACKAGING_GONE)}
    assert sorted(files) == [
        "openssl_3.0.22-1~deb12u2.debian.tar.xz",
        "openssl_3.0.22-1~deb12u2.dsc",
        "openssl_3.0.22.orig.tar.gz",
        "openssl_3.0.22.orig.tar.gz.asc",
    ]
    assert (
        files["openssl_3.0.22.orig.tar.gz"].sha256
        == "67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81"
    )
    assert wd.main_archive(files.values()).name == "openssl_3.0.22.orig.tar.gz"
    assert wd.source_files(OPENSSL, "openssl", "3.0.99-1") == []
    assert wd.source_files(OPENSSL, "curl", SERVED) == []


def test_02_candidate_and_source_version():
    policy = recorded("policy-libssl3.txt") + "libfoo:\n  Installed: (none)\n  Candidate: (none)\n"
    assert wd.policy_candidates(policy) == {"libssl3": "3.0.22-1~deb12u2"}
    show = (
        recorded("show-gcc-mingw-w64-x86-64-posix.txt")
        + "\nPackage: libssl3\nSource: openssl\nVersion: 3.0.22-1~deb12u2\n"
    )
    assert wd.source_versions_of(show) == {
        ("gcc-mingw-w64-x86-64-posix", "12.2.0-14+deb12u1+25.2+b1"): "25.2",
        ("libssl3", "3.0.22-1~deb12u2"): "3.0.22-1~deb12u2",
    }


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


def test_04_apt_fetch_errors_as_printed():
    errors = wd.parse_fetch_errors(recorded("apt-get-source-openssl-404.txt"))
    assert errors == {
        "openssl_3.0.22-1~deb12u2.dsc": "404  Not Found [IP: 203.0.113.80 80]",
        "openssl_3.0.22-1~deb12u2.debian.tar.xz": "404  Not Found [IP: 203.0.113.80 80]",
    }


def outcome(version, served=(), wrong=(), rejected=(), errors=None):
    """A download of openssl at version: every listed file arrived, except those
    in errors (name: apt's reason); wrong ones with other bytes."""
    files = wd.source_files(OPENSSL, "openssl", version)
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

# name, version, download, lists refreshed by this run, may refresh, expected kind, words of the message
SCENARIOS = [
    ("everything served", SERVED, {}, True, True, "debian", []),
    (
        "signature missing",
        SERVED,
        {"errors": {"openssl_3.0.20.orig.tar.gz.asc": NOT_FOUND}},
        True,
        True,
        "debian",
        [],
    ),
    (
        "signature missing, stale lists",
        SERVED,
        {"errors": {"openssl_3.0.20.orig.tar.gz.asc": "Could not connect"}},
        False,
        True,
        "debian",
        [],
    ),
    (
        "packaging 404, listed",
        PACKAGING_GONE,
        {"errors": PACKAGING_404},
        True,
        True,
        "upstream",
        ["openssl 3.0.22-1~deb12u2", DSC, DEBIAN_TAR, "without Debian's patches"],
    ),
    (
        "packaging 404, listed, signature 404 too",
        PACKAGING_GONE,
        {"errors": dict(PACKAGING_404, **{ORIG + ".asc": NOT_FOUND})},
        True,
        True,
        "upstream",
        [],
    ),
    ("packaging 404, stale lists", PACKAGING_GONE, {"errors": PACKAGING_404}, False, True, "refresh", [DSC]),
    (
        "packaging 404, stale lists, not root",
        PACKAGING_GONE,
        {"errors": PACKAGING_404},
        False,
        False,
        "stop",
        ["openssl 3.0.22-1~deb12u2", DSC, "stale"],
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
        True,
        True,
        "stop",
        ["openssl 3.0.20-1~deb12u2", "openssl_3.0.20-1~deb12u2.dsc", "UPSTREAM_ONLY"],
    ),
    (
        "only the .dsc 404, not listed",
        SERVED,
        {"errors": {"openssl_3.0.20-1~deb12u2.dsc": NOT_FOUND}},
        True,
        True,
        "stop",
        ["openssl_3.0.20-1~deb12u2.dsc", "not in the list"],
    ),
    (
        "packaging fails otherwise",
        PACKAGING_GONE,
        {"errors": {DSC: "Could not connect to deb.debian.org:80", DEBIAN_TAR: NOT_FOUND}},
        True,
        True,
        "stop",
        ["openssl 3.0.22-1~deb12u2", DSC, "Could not connect"],
    ),
    (
        "a file simply absent",
        PACKAGING_GONE,
        {"errors": {DSC: ""}},
        False,
        True,
        "stop",
        [DSC, "not downloaded"],
    ),
    (
        "upstream archive 404",
        PACKAGING_GONE,
        {"errors": dict(PACKAGING_404, **{ORIG: NOT_FOUND})},
        True,
        True,
        "stop",
        ["openssl 3.0.22-1~deb12u2", ORIG],
    ),
    (
        "upstream archive 404 alone",
        SERVED,
        {"errors": {"openssl_3.0.20.orig.tar.gz": NOT_FOUND}},
        True,
        True,
        "stop",
        ["openssl_3.0.20.orig.tar.gz", "404"],
    ),
    (
        "packaging changed in transit",
        SERVED,
        {"wrong": ["openssl_3.0.20-1~deb12u2.debian.tar.xz"]},
        True,
        True,
        "stop",
        ["openssl 3.0.20-1~deb12u2", "openssl_3.0.20-1~deb12u2.debian.tar.xz", "SHA-256 0000"],
    ),
    (
        "changed file, stale lists: no refresh either",
        SERVED,
        {"wrong": ["openssl_3.0.20-1~deb12u2.dsc"]},
        False,
        True,
        "stop",
        ["openssl_3.0.20-1~deb12u2.dsc"],
    ),
    (
        "packaging rejected by apt, listed package",
        PACKAGING_GONE,
        {"rejected": [DSC], "errors": {DEBIAN_TAR: NOT_FOUND}},
        True,
        True,
        "stop",
        ["openssl 3.0.22-1~deb12u2", DSC, ".FAILED"],
    ),
    (
        "packaging rejected by apt, stale lists",
        PACKAGING_GONE,
        {"rejected": [DEBIAN_TAR], "errors": {DSC: NOT_FOUND}},
        False,
        True,
        "stop",
        [DEBIAN_TAR],
    ),
    (
        "upstream archive changed, listed package",
        PACKAGING_GONE,
        {"errors": PACKAGING_404, "wrong": [ORIG]},
        True,
        True,
        "stop",
        [ORIG, "SHA-256"],
    ),
    (
        "signature rejected by apt",
        SERVED,
        {"rejected": ["openssl_3.0.20.orig.tar.gz.asc"]},
        True,
        True,
        "stop",
        ["openssl_3.0.20.orig.tar.gz.asc"],
    ),
]


@pytest.mark.parametrize(
    "name,version,download,fresh,can_refresh,kind,words", SCENARIOS, ids=[s[0] for s in SCENARIOS]
)
def test_05_what_a_download_gives(name, version, download, fresh, can_refresh, kind, words):
    decision = wd.decide("openssl", version, outcome(version, **download), fresh, can_refresh, ALLOWED)
    assert decision.kind == kind, decision.message
    for word in words:
        assert word in decision.message


def test_06_upstream_only_list_names_one_version_with_reasons():
    # The checked-in list is the real one: the same download that the table
    # allows for openssl 3.0.22-1~deb12u2 is refused for any other entry.
    assert ("openssl", PACKAGING_GONE) in wd.UPSTREAM_ONLY
    for key, reason in wd.UPSTREAM_ONLY.items():
        assert key[0] in wd.PACKAGES and reason.strip(), key
    gone = outcome(PACKAGING_GONE, errors=PACKAGING_404)
    assert wd.decide("openssl", PACKAGING_GONE, gone, True, True).kind == "upstream"
    assert (
        wd.decide("openssl", PACKAGING_GONE, gone, True, True, {("openssl", "3.0.21-1"): "x"}).kind == "stop"
    )


def test_07_purl_and_cpe_follow_the_origin():
    assert wd.component_ids("openssl", "3.0.22-1~deb12u2", "upstream", "openssl:openssl") == (
        "pkg:generic/openssl@3.0.22",
        "cpe:2.3:a:openssl:openssl:3.0.22:*:*:*:*:*:*:*",
    )
    assert wd.component_ids("curl", "7.88.1-10+deb12u15", "debian", "haxx:curl") == (
        "pkg:deb/debian/curl@7.88.1-10+deb12u15?arch=source",
        "",
    )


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


def test_10_deb_src_entries_mirror_deb_stanzas():
    text = (
        "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n\n"
        "Types: deb-src\nURIs: http://x\nSuites: y\n\n"
        "Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\n"
    )
    assert wd.deb_src_stanzas(text) == (
        "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n\n"
        "Types: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\n"
    )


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
    return p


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


# --- one real download step, with apt-get replaced by a script that serves a
# made-up source package the way apt does: files it could fetch, NAME.FAILED for
# a file whose hash it rejected, "E: Failed to fetch URI  REASON" for the rest.

FAKE_APT_GET = r"""#!/usr/bin/python3
import json, os, sys
plan = json.load(open(os.environ["FAKE_APT_PLAN"]))
if "--print-uris" in sys.argv:
    for name in plan["files"]:
        print(f"'http://deb.example/pool/{name}' {name} 1 SHA256:x")
    sys.exit(0)
failed = False
for name, data in plan["files"].items():
    how = plan["how"].get(name, "served")
    if how in ("served", "changed"):
        open(name, "w").write(data if how == "served" else data + "!")
    elif how == "rejected":
        open(name + ".FAILED", "w").write(data + "!")
        print(f"E: Failed to fetch http://deb.example/pool/{name}  Hash Sum mismatch", file=sys.stderr)
        failed = True
    else:
        print(f"E: Failed to fetch http://deb.example/pool/{name}  {how}", file=sys.stderr)
        failed = True
sys.exit(100 if failed else 0)
"""

PACKAGE_FILES = {
    "demo_1.0-1.dsc": "dsc",
    "demo_1.0.orig.tar.gz": "orig",
    "demo_1.0.orig.tar.gz.asc": "sig",
    "demo_1.0-1.debian.tar.xz": "debian",
}


class FakeApt:
    def __init__(self):
        sums = "".join(
            f" {hashlib.sha256(d.encode()).hexdigest()} {len(d)} {n}\n" for n, d in PACKAGE_FILES.items()
        )
        self.stanzas = wd.parse_stanzas(f"Package: demo\nVersion: 1.0-1\nChecksums-Sha256:\n{sums}")

    def showsrc(self, package):
        return self.stanzas

    def uris(self, package, version, scratch):
        return {}


DOWNLOADS = [
    ("all served", {}, "debian", []),
    ("signature 404", {"demo_1.0.orig.tar.gz.asc": "404  Not Found"}, "debian", []),
    (
        "packaging 404",
        {"demo_1.0-1.dsc": "404  Not Found", "demo_1.0-1.debian.tar.xz": "404  Not Found"},
        "upstream",
        [],
    ),
    (
        "packaging rejected",
        {"demo_1.0-1.debian.tar.xz": "rejected"},
        "stop",
        ["demo 1.0-1", "demo_1.0-1.debian.tar.xz", "Hash Sum mismatch", ".FAILED"],
    ),
    ("packaging changed", {"demo_1.0-1.dsc": "changed"}, "stop", ["demo 1.0-1", "demo_1.0-1.dsc", "SHA-256"]),
    (
        "connection lost",
        {"demo_1.0.orig.tar.gz": "Could not connect to deb.example:80"},
        "stop",
        ["demo_1.0.orig.tar.gz", "Could not connect"],
    ),
]


@pytest.mark.parametrize("name,how,kind,words", DOWNLOADS, ids=[d[0] for d in DOWNLOADS])
def test_16_a_download_as_apt_leaves_it(tmp_path, monkeypatch, name, how, kind, words):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "apt-get").write_text(FAKE_APT_GET)
    (bin_dir / "apt-get").chmod(0o755)
    (tmp_path / "plan.json").write_text(json.dumps({"files": PACKAGE_FILES, "how": how}))
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    monkeypatch.setenv("FAKE_APT_PLAN", str(tmp_path / "plan.json"))
    monkeypatch.setattr(wd, "UPSTREAM_ONLY", {("demo", "1.0-1"): "reviewed"})
    monkeypatch.setattr(wd, "is_root", lambda: True)
    recipe = wd.Recipe("demo", "libdemo1", r"1\.", "demo", "MIT", "demo", "", "demo", (), "build_demo")
    builder = wd.Builder(str(tmp_path), 1, str(tmp_path), str(tmp_path / "prefix"))
    with open(tmp_path / "fetch.log", "w") as builder.log_file:
        decision, fetched = builder.fetch(FakeApt(), recipe, "1.0-1", lists_fresh=True)
    assert decision.kind == kind, decision.message
    for word in words:
        assert word in decision.message
