"""What a download of a source package gives and what may be built from it:
the decisions on outcomes as apt leaves them (Debian's own index entries for
openssl, and downloads from the stand-in archive with faults per file), and
the record of the exact files a prefix was built from."""

import dataclasses
import os
import subprocess

import pytest

from conftest import ALLOWED, DEMO, PACKAGING_GONE, SERVED, stand_in_apt
from windows_deps import Stop, build, recipes, sources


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
    assert sources.upstream_version(debian) == upstream


def outcome(files, served=(), wrong=(), rejected=(), errors=None):
    """A download of files: every one arrived, except those in errors (name:
    apt's reason); wrong ones with other bytes."""
    errors = errors or {}
    present = {
        f.name: ("0" * 64 if f.name in wrong else f.sha256)
        for f in files
        if f.name not in errors and f.name not in rejected
    }
    return sources.file_outcomes(files, present, set(rejected), errors)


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
    decision = sources.decide("openssl", version, outcome(openssl_files[version], **download), ALLOWED)
    assert decision.kind == kind, decision.message
    for word in words:
        assert word in decision.message


def test_06_upstream_only_list_names_one_version_with_reasons(openssl_files):
    # The checked-in list is the real one: the same download that the table
    # allows for openssl 3.0.22-1~deb12u2 is refused for any other entry.
    assert ("openssl", PACKAGING_GONE) in sources.UPSTREAM_ONLY
    for key, reason in sources.UPSTREAM_ONLY.items():
        assert key[0] in recipes.packages() and reason.strip(), key
    gone = outcome(openssl_files[PACKAGING_GONE], errors=PACKAGING_404)
    assert sources.decide("openssl", PACKAGING_GONE, gone).kind == "upstream"
    assert sources.decide("openssl", PACKAGING_GONE, gone, {("openssl", "3.0.21-1"): "x"}).kind == "stop"


# --- downloads from the stand-in archive, as apt fetches them: a file it
# could fetch, NAME.FAILED for one whose hash it rejected, its reason for the
# rest.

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
        builder = build.Builder(str(directory), 1, str(directory), str(directory / "prefix"))
        with open(directory / "fetch.log", "w") as builder.log_file:
            return builder.fetch(apt, DEMO, "1.0-1")
    finally:
        archive.faults.clear()


@pytest.mark.parametrize("name,faults,kind,words", DOWNLOADS, ids=[d[0] for d in DOWNLOADS])
def test_16_a_download_as_apt_leaves_it(archive, tmp_path, monkeypatch, name, faults, kind, words):
    monkeypatch.setattr(sources, "UPSTREAM_ONLY", {("demo", "1.0-1"): "reviewed"})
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


# --- the record of the exact sources


def test_20_the_exact_sources_a_build_reads(openssl_files, tmp_path):
    served, gone = openssl_files[SERVED], openssl_files[PACKAGING_GONE]
    # All of Debian's source package (dpkg-source checks each file), or the
    # upstream archive alone.
    assert sources.used_files("debian", served) == served
    assert [f.name for f in sources.used_files("upstream", gone)] == ["openssl_3.0.22.orig.tar.gz"]
    text = sources.source_files_text(served + served[:1])
    (tmp_path / sources.SOURCE_FILES).write_text(text)
    recorded = sources.read_source_files(str(tmp_path))
    assert recorded == {f.name: f.sha256 for f in served}
    assert sources.files_of("openssl", recorded) == sorted(recorded)
    assert sources.files_of("openssl-extra", recorded) == []
    with pytest.raises(Stop, match="two SHA-256 for one source file"):
        sources.source_files_text([served[0], dataclasses.replace(served[0], sha256="0" * 64)])
    (tmp_path / sources.SOURCE_FILES).write_text(text.replace("  ", " ", 1))
    with pytest.raises(Stop, match=":1: not a line"):
        sources.read_source_files(str(tmp_path))
