"""The archive through the builder's private apt configuration: the source
files and candidates the stand-in archive's indices give, the archive
settings, the record of the archive's state, and all of it as an account
that is not root."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import ROOT, PACKAGING_GONE, SERVED, archive_file, stand_in_apt
from windows_deps import Stop, sources
from windows_deps import archive as deps_archive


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
    assert sources.main_archive(files.values()).name == "openssl_3.0.22.orig.tar.gz"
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
    other = deps_archive.Apt(str(tmp_path / "apt"), deps_archive.archive_paragraphs("", "bookworm"))
    assert not other.have_lists()
    apt = stand_in_apt(archive, tmp_path)
    (state,) = apt.archive_state()
    assert state["Suite"] == "stable" and state["Component"] == "main"
    assert state["Date"] == "Sat, 19 Dec 2026 17:52:33 UTC"
    assert state["Sources-SHA256"] == archive.sources_sha256
    (tmp_path / "prefix").mkdir()
    (tmp_path / "prefix/archive.txt").write_text(deps_archive.archive_record("/srv/mirror.sources", [state]))
    setting, paragraphs = deps_archive.read_archive_record(str(tmp_path / "prefix"))
    assert setting == "/srv/mirror.sources" and dict(paragraphs[0]) == state
    # The private configuration reads nothing of the machine's apt.
    conf = (tmp_path / "apt/apt.conf").read_text()
    assert "/etc/apt" not in conf and 'Dir::Etc::sourcelist "/dev/null"' in conf
    # Debian's own archive, or a snapshot of it.
    default = deps_archive.archive_paragraphs("", "bookworm")
    assert [p["URIs"] for p in default] == [
        "http://deb.debian.org/debian",
        "http://deb.debian.org/debian-security",
    ]
    assert [p["Suites"] for p in default] == ["bookworm bookworm-updates", "bookworm-security"]
    snapshot = deps_archive.archive_paragraphs("20261220T000000Z", "bookworm")
    assert snapshot[1]["URIs"] == "https://snapshot.debian.org/archive/debian-security/20261220T000000Z"
    assert all(p["Types"] == "deb deb-src" and p["Check-Valid-Until"] == "no" for p in snapshot)
    for bad in (str(tmp_path / "none.sources"), "2026-12-20"):
        with pytest.raises(Stop, match="GLITCHPOST_DEPS_ARCHIVE"):
            deps_archive.archive_paragraphs(bad, "bookworm")


NOT_ROOT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from windows_deps import archive, build
apt = archive.Apt(sys.argv[2] + "/apt", archive.archive_paragraphs(sys.argv[3], "unused"))
apt.update()
versions = apt.candidate_source_versions(["libdemo1"])
import os
os.makedirs(sys.argv[2] + "/dl")
from windows_deps.recipes import Recipe
recipe = Recipe("demo", "libdemo1", r"1\.", "demo", "MIT", "demo", "", "demo", (), None)
builder = build.Builder(sys.argv[2], 1, sys.argv[2], sys.argv[2] + "/prefix")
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
        # nobody can reach neither pytest's directories nor root's home, nor
        # always the checkout (a clone in a private directory): a directory of
        # its own in /tmp, with a copy of the scripts, made and removed here.
        work = pathlib.Path(tempfile.mkdtemp(prefix="glitchpost-deps-test."))
        os.chown(work, 65534, 65534)
        shutil.copytree(ROOT / "scripts", work / "scripts")
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        command += ["/usr/bin/python3", "-c", NOT_ROOT, str(work / "scripts")]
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
