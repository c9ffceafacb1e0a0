"""A release rebuilt from its buildinfo alone: by scripts/rebuild_from_buildinfo.py,
in a clone of its own at another path, with every setting taken from the
buildinfo; the same bytes, or the first real difference."""

import hashlib
import os
import shutil
import subprocess
import sys

import pytest

from conftest import PASSWORD, build_info, make_pki
from test_reproducible import checkout, git


@pytest.fixture(scope="module")
def published(release, tmp_path_factory):
    """A signed release as the maker publishes it, made from a clean clone of
    this tree's state (its uncommitted changes in a commit of their own)."""
    base = tmp_path_factory.mktemp("maker")
    (base / "pki").mkdir()
    pki = make_pki(base / "pki")
    commit = git("stash", "create", cwd=release.source_dir) or git(
        "rev-parse", "HEAD", cwd=release.source_dir
    )
    source = checkout(release, commit, base / "maker-checkout" / "glitchpost")
    out = base / "downloads"
    env = dict(os.environ, GLITCHPOST_SIGNING_PASSWORD=PASSWORD)
    env.pop("SOURCE_DATE_EPOCH", None)
    made = subprocess.run(
        release.make_release_command(f"{release.build_dir}/glitchpost.exe", out, source_dir=source)
        + ["--signing-cert", str(pki / "signer.p12")],
        capture_output=True,
        text=True,
        env=env,
    )
    assert made.returncode == 0, made.stdout + made.stderr
    assert build_info(out / f"{release.package_name}.buildinfo.txt")["Commit"] == commit
    return out


def rebuild(release, downloads, work, deps_prefix=None):
    return subprocess.run(
        [
            sys.executable,
            f"{release.source_dir}/scripts/rebuild_from_buildinfo.py",
            str(downloads / f"{release.package_name}.buildinfo.txt"),
            "--repository",
            release.source_dir,
            "--deps-prefix",
            str(deps_prefix or release.deps_prefix),
            "--work",
            str(work),
        ],
        capture_output=True,
        text=True,
        env={k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"},
    )


def test_01_a_signed_release_is_rebuilt_bit_for_bit_from_its_buildinfo(release, published, tmp_path):
    work = tmp_path / "a" / "quite" / "different" / "place"
    result = rebuild(release, published, work)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1].startswith("MATCH: ")
    # Checked here too, apart from the script's own verdict.
    rebuilt = work / "build" / "release"
    for name in (
        f"{release.package_name}.zip",
        f"{release.package_name}.buildinfo.txt",
        "SHA256SUMS",
        "glitchpost.exe.debug",
    ):
        assert (rebuilt / name).read_bytes() == (published / name).read_bytes(), name
    assert (
        git("rev-parse", "HEAD", cwd=work / "src")
        == build_info(rebuilt / f"{release.package_name}.buildinfo.txt")["Commit"]
    )


# One setting of the buildinfo changed, and what the rebuild then says.
CHANGES = [
    ("Company-Name", "glitchpost GmbH", "Unsigned-Exe-SHA256: the rebuild gives", ", .rsrc;"),
    (
        "Feedback-URL",
        "https://feedback.elsewhere.example",
        "Unsigned-Exe-SHA256: the rebuild gives",
        "glitchpost.exe first differs",
    ),
    # An input the rebuild cannot give is named before what it changes.
    ("Python-Zlib", "1.2.11", "Python-Zlib: the rebuild gives '", "records '1.2.11'"),
    # Found before anything is built: the CA text no longer has its hash.
    ("Feedback-CA-SHA256", "0" * 64, "the buildinfo is not consistent", "Feedback-CA-SHA256 says 0000"),
]


@pytest.mark.parametrize("key,value,says,detail", CHANGES, ids=[c[0] for c in CHANGES])
def test_02_a_buildinfo_with_one_setting_changed_does_not_match(
    release, published, tmp_path, key, value, says, detail
):
    downloads = tmp_path / "downloads"
    shutil.copytree(published, downloads)
    info = downloads / f"{release.package_name}.buildinfo.txt"
    lines = info.read_text().split("\n")
    (index,) = [i for i, line in enumerate(lines) if line.startswith(key + ": ")]
    lines[index] = f"{key}: {value}"
    info.write_text("\n".join(lines))
    result = rebuild(release, downloads, tmp_path / "work")
    assert result.returncode == 1, result.stdout + result.stderr
    verdict = result.stdout.splitlines()[-1]
    assert verdict.startswith("DIFFERENT: ") and says in verdict and detail in verdict, verdict


def moved_on(record):
    """archive.txt as a fetch of the same sources after another upload to
    every suite records it: each index's Date and SHA-256 are new."""
    out = []
    for line in record.splitlines():
        if line.startswith("Date: "):
            line = "Date: Sun, 03 Jan 2027 09:00:00 UTC"
        elif line.startswith("Sources-SHA256: "):
            line = "Sources-SHA256: " + hashlib.sha256(line.encode()).hexdigest()
        out.append(line)
    return "\n".join(out) + "\n"


def test_03_a_rebuild_matches_after_the_archive_s_indices_moved_on(release, published, tmp_path):
    """The rebuilder's prefix holds the same files, fetched after the archive
    listed another upload: only its record of that fetch differs."""
    name = os.path.basename(os.path.normpath(release.deps_prefix))
    later = tmp_path / "rebuilder-cache" / name
    # Linked, not copied (about 200 MB); archive.txt a file of the row's own.
    shutil.copytree(release.deps_prefix, later, symlinks=True, copy_function=os.link)
    record = later / "archive.txt"
    text = record.read_text()
    record.unlink()
    record.write_text(moved_on(text))
    assert moved_on(text) != text
    result = rebuild(release, published, tmp_path / "work", deps_prefix=later)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1].startswith("MATCH: "), result.stdout
    rebuilt = tmp_path / "work" / "build" / "release"
    zip_name = f"{release.package_name}.zip"
    assert (rebuilt / zip_name).read_bytes() == (published / zip_name).read_bytes()
    # The rebuild's buildinfo records its own fetch, and nothing else differs.
    given = build_info(published / f"{release.package_name}.buildinfo.txt")
    again = build_info(rebuilt / f"{release.package_name}.buildinfo.txt")
    assert {k for k in given if given[k] != again.get(k)} == {"Archive-Index"}
