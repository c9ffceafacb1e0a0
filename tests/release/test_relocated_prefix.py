"""A copy of the dependency prefix at another path builds the same bytes from
its own files only: its pkg-config files name their own place, so nothing of
the build needs the place the prefix was built in (a CI cache restored
elsewhere works the same way)."""

import os
import shutil

from conftest import build_package


def build(release, deps_prefix, build_dir):
    files = build_package(release, release.source_dir, deps_prefix, build_dir)
    return {"exe": files["exe"], "zip": files["zip"]}


def test_01_a_copy_builds_the_same_bytes_with_the_original_gone(release, tmp_path):
    # The prefix keeps its name (it carries its manifest's hash) under any
    # other parent directory. The row's own first copy stands for the original:
    # it is built from, then moved away before the second copy is built from.
    name = os.path.basename(os.path.normpath(release.deps_prefix))
    original = tmp_path / "cache" / name
    shutil.copytree(release.deps_prefix, original, symlinks=True)
    try:
        first = build(release, original, tmp_path / "one")
        moved = tmp_path / "another" / "restored-cache" / name
        shutil.copytree(original, moved, symlinks=True)
        hidden = tmp_path / "cache-moved-away"
        (tmp_path / "cache").rename(hidden)
        second = build(release, moved, tmp_path / "two")
        assert second == first
        ninja = (tmp_path / "two" / "build.ninja").read_text()
        for place in (str(original), os.path.realpath(release.deps_prefix)):
            assert place not in ninja, place
        assert str(moved) in ninja
    finally:
        # About 200 MB each that nothing else reads.
        for d in ("cache", "cache-moved-away", "another"):
            shutil.rmtree(tmp_path / d, ignore_errors=True)
