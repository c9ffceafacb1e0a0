"""The same commit and dependencies give the same bytes from anywhere: two
unsigned builds from two checkouts at different paths, against two copies of
the dependency prefix at different paths, in build directories of different
names, with different time zones and umasks, packaged and compared. And the
release's date: SOURCE_DATE_EPOCH, else the commit's; a release whose commit
cannot be named is never made."""

import concurrent.futures
import os
import shutil
import subprocess
import time
import zipfile

import pytest

from conftest import build_info, build_package


def git(*args, cwd):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


@pytest.fixture(scope="module")
def commit(release):
    """The checkout's state as a commit: HEAD, or one holding its uncommitted
    changes too (git stash create), so that what is tested is what is here."""
    return git("stash", "create", cwd=release.source_dir) or git("rev-parse", "HEAD", cwd=release.source_dir)


def checkout(release, commit, path):
    # --shared: the objects, the stash commit's included, stay where they are.
    subprocess.run(
        ["git", "clone", "--quiet", "--shared", "--no-checkout", release.source_dir, str(path)],
        check=True,
        capture_output=True,
    )
    git("checkout", "--quiet", "--detach", commit, cwd=path)
    return path


def test_01_two_checkouts_two_prefixes_give_identical_files(release, commit, tmp_path):
    one = checkout(release, commit, tmp_path / "one" / "glitchpost")
    two = checkout(release, commit, tmp_path / "somewhere-else-entirely" / "src" / "gp")
    # A copy at another path, as another user's cache holds it (under the
    # same key); the original prefix is never written.
    prefix_copy = (
        tmp_path / "another-cache" / "windows-deps" / os.path.basename(os.path.normpath(release.deps_prefix))
    )
    shutil.copytree(release.deps_prefix, prefix_copy, symlinks=True)
    builds = [
        (one, release.deps_prefix, one / "build", "UTC", 0o022),
        (two, prefix_copy, tmp_path / "a-much-longer-directory-name" / "two", "Pacific/Kiritimati", 0o077),
    ]
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first, second = pool.map(lambda args: build_package(release, *args), builds)
    finally:
        shutil.rmtree(prefix_copy.parent.parent)  # 200 MB that nothing else reads
    print(f"glitchpost.exe {first['exe']}\n{release.package_name}.zip {first['zip']}")
    assert first == second


def make_release(release, source_dir, out, epoch=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    return subprocess.run(
        release.make_release_command(f"{release.build_dir}/glitchpost.exe", out, source_dir=source_dir),
        capture_output=True,
        text=True,
        env=env,
    )


def entry_times(zip_path):
    with zipfile.ZipFile(zip_path) as z:
        return {info.date_time for info in z.infolist()}


def zip_time(epoch):
    t = time.gmtime(epoch)[:6]
    return t[:5] + (t[5] // 2 * 2,)


@pytest.fixture
def tarball(release, commit, tmp_path):
    """The sources without git history, as an unpacked archive gives them."""
    path = checkout(release, commit, tmp_path / "tarball")
    shutil.rmtree(path / ".git")
    return path


def test_02_a_checkout_without_history_is_never_packaged(release, tarball, tmp_path):
    """A release must name its commit to be rebuilt from its record: an
    unpacked archive is refused, also with a date given."""
    for epoch in (None, "1700000000"):
        out = tmp_path / f"out-{epoch}"
        result = make_release(release, tarball, out, epoch=epoch)
        assert result.returncode != 0
        message = result.stderr.strip().splitlines()[-1]
        assert message.startswith("cannot name the commit of the release"), message
        assert f"git cannot read the checkout {tarball}: fatal: not a git repository" in message
        assert "SOURCE_DATE_EPOCH does not stand in for the commit" in message
        assert not (out / f"{release.package_name}.zip").exists()
        assert not (out / f"{release.package_name}.buildinfo.txt").exists()


def test_03_another_owners_checkout_is_refused_with_gits_reason(release, commit, tmp_path):
    """What the docs once advised (SOURCE_DATE_EPOCH for a checkout git
    refuses) shipped "Commit: unknown"; the package stops instead."""
    if os.geteuid() != 0:
        pytest.skip("handing a checkout to another owner needs root")
    path = checkout(release, commit, tmp_path / "foreign")
    os.chown(path, 65534, 65534)
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    for epoch in (None, "1700000000"):
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch:
            env["SOURCE_DATE_EPOCH"] = epoch
        out = tmp_path / f"out-{epoch}"
        result = subprocess.run(
            release.make_release_command(f"{release.build_dir}/glitchpost.exe", out, source_dir=path),
            capture_output=True,
            text=True,
            env=env,
        )
        assert result.returncode != 0
        message = result.stderr.strip().splitlines()[-1]
        assert message.startswith("cannot name the commit of the release"), message
        assert "dubious ownership" in message and "safe.directory" in message
        assert not (out / f"{release.package_name}.zip").exists()


def test_04_the_commit_time_dates_the_entries_unless_source_date_epoch_says_otherwise(
    release, commit, tmp_path
):
    path = checkout(release, commit, tmp_path / "checkout")
    commit_time = int(git("log", "-1", "--format=%ct", cwd=path))
    for epoch, expected in ((None, commit_time), ("1600000001", 1600000001)):
        out = tmp_path / f"out-{expected}"
        result = make_release(release, path, out, epoch=epoch)
        assert result.returncode == 0, result.stdout + result.stderr
        assert entry_times(out / f"{release.package_name}.zip") == {zip_time(expected)}
        facts = build_info(out / f"{release.package_name}.buildinfo.txt")
        assert facts["SOURCE_DATE_EPOCH"] == str(expected)
        assert facts["Commit"] == commit
