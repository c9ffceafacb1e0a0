"""The builder asks the archive before it takes a prefix from the cache: a
prefix whose exact sources the archive still lists is taken, also after the
archive's indices moved on; one the archive superseded, or whose version it
now lists with other files, is built anew; an archive that cannot be reached
stops the run, unless GLITCHPOST_DEPS_OFFLINE=1 says to take the prefix the
cached lists name. The build itself is not run here: a prefix of the stand-in
archive's demo package stands in the cache."""

import dataclasses
import os
import shutil
import subprocess
import sys

import pytest

from conftest import DEMO, ROOT, archive_file, binary_stanza, publish, serving, sources_stanza
from windows_deps import Stop, build, manifest, recipes, sources
from windows_deps import archive as deps_archive

TOOLCHAIN = ("12.2.0-14+deb12u1+25.2+b1", "10.0.0-3")
LATER = "Sun, 03 Jan 2027 09:00:00 UTC"


def demo_sources(demo_source, **versions):
    """The Sources index: demo 1.0-1 with its files, and further versions."""
    stanzas = [sources_stanza("demo", demo_source, "pool/main/d/demo")]
    stanzas += [sources_stanza("demo", files, "pool/main/d/demo", v) for v, files in versions.items()]
    return "\n".join(stanzas)


def cached_prefix(cache, apt):
    """A complete prefix of demo 1.0-1 in the cache, as the builder leaves one."""
    key = recipes.cache_key({"demo": "1.0-1"}, *TOOLCHAIN)
    p = cache / (key + ".build")
    (p / "lib").mkdir(parents=True)
    (p / "lib/libdemo.a").write_bytes(b"!<arch>\n")
    row = {c: "" for c in build.sources_table.COLUMNS}
    row.update(name="demo", source_package="demo", version="1.0-1", debian_version="1.0-1", origin="debian")
    (p / "sources.tsv").write_text(build.sources_table.format_rows([row]))
    (p / sources.SOURCE_FILES).write_text(sources.source_files_text(apt.source_files("demo", "1.0-1")))
    (p / manifest.PROVENANCE).write_text(deps_archive.archive_record("", apt.archive_state()))
    manifest.write_manifest(str(p))
    (p / manifest.COMPLETE).touch()
    name = manifest.anchored_name(key, str(p))
    p.rename(cache / name)
    return name


@dataclasses.dataclass
class World:
    server: object
    cache: object
    apt: object
    name: str
    builds: list
    demo_source: dict

    def config(self, offline=False):
        return build.Settings(str(self.cache), 1, "", {}, offline)

    def find(self, offline=False):
        return build.find_or_build(self.config(offline), self.apt, TOOLCHAIN)


@pytest.fixture
def world(demo_source, tmp_path, monkeypatch):
    monkeypatch.setattr(recipes, "RECIPES", (DEMO,))
    builds = []
    monkeypatch.setattr(
        build, "build_prefix", lambda config, apt, versions, key: builds.append((versions, key)) or "built"
    )
    with serving({f"pool/main/d/demo/{n}": d for n, d in demo_source.items()}) as server:
        publish(server, demo_sources(demo_source), binary_stanza("libdemo1", "demo (1.0-1)", "1.0-1+b1"))
        cache = tmp_path / "cache"
        cache.mkdir()
        paragraphs = deps_archive.archive_paragraphs(archive_file(server, tmp_path), "unused")
        apt = deps_archive.Apt(str(cache / "apt"), paragraphs)
        apt.update()
        yield World(server, cache, apt, cached_prefix(cache, apt), builds, demo_source)


def test_01_a_prefix_is_taken_after_the_archive_s_indices_moved_on(world):
    """Another upload to the suite: new indices, the same demo 1.0-1."""
    built_with = world.server.sources_sha256
    other = {"other_2.0-1.dsc": b"other\n"}
    publish(
        world.server,
        demo_sources(world.demo_source) + "\n" + sources_stanza("other", other, "pool/main/o/other", "2.0-1"),
        binary_stanza("libdemo1", "demo (1.0-1)", "1.0-1+b1"),
        LATER,
    )
    assert world.find() == world.name and world.builds == []
    (state,) = world.apt.archive_state()
    assert state["Sources-SHA256"] == world.server.sources_sha256 != built_with
    assert state["Date"] == LATER
    # The prefix still is the one its name says: where its sources were
    # fetched from and what the indices said then are not part of it.
    assert manifest.prefix_problem(str(world.cache / world.name)) is None


def test_02_a_superseded_prefix_is_not_taken(world):
    newer = {
        "demo_1.0-2.dsc": b"demo 1.0-2\n",
        "demo_1.0.orig.tar.gz": world.demo_source["demo_1.0.orig.tar.gz"],
    }
    publish(
        world.server,
        demo_sources(world.demo_source, **{"1.0-2": newer}),
        binary_stanza("libdemo1", "demo (1.0-2)", "1.0-2"),
        LATER,
    )
    assert world.find() == "built"
    (versions, key) = world.builds[0]
    assert versions == {"demo": "1.0-2"} and key == recipes.cache_key(versions, *TOOLCHAIN)


def test_03_a_version_listed_with_other_files_is_built_anew(world, capsys):
    changed = dict(world.demo_source)
    changed["demo_1.0-1.dsc"] += b"\n"
    publish(world.server, demo_sources(changed), binary_stanza("libdemo1", "demo (1.0-1)", "1.0-1+b1"), LATER)
    assert world.find() == "built"
    assert world.builds[0][1] == world.name.rsplit(manifest.ANCHOR, 1)[0]
    assert (
        f"not reusing {world.name}: demo_1.0-1.dsc: the prefix was built from SHA-256"
        in capsys.readouterr().err
    )


@pytest.mark.parametrize("offline", [False, True], ids=["asking", "offline"])
def test_04_an_unreachable_archive_stops_the_run_unless_it_builds_offline(world, capsys, offline):
    world.server.shutdown()
    world.server.server_close()
    if not offline:
        with pytest.raises(deps_archive.Unreachable, match="set GLITCHPOST_DEPS_OFFLINE=1"):
            world.find()
    else:
        assert world.find(offline=True) == world.name
        assert "GLITCHPOST_DEPS_OFFLINE=1: the archive was not asked" in capsys.readouterr().err
    assert world.builds == []


def test_05_offline_without_a_prefix_of_the_cached_lists_stops(world):
    shutil.rmtree(world.cache / world.name)
    with pytest.raises(Stop, match="no complete prefix"):
        world.find(offline=True)
    assert world.builds == []


@pytest.mark.parametrize(
    "environ,problem",
    [
        ({"GLITCHPOST_DEPS_OFFLINE": "yes"}, "neither 1 nor 0"),
        ({"GLITCHPOST_DEPS_JOBS": "-j4"}, "number of jobs"),
    ],
)
def test_06_settings_that_are_not_understood_stop(environ, problem):
    with pytest.raises(Stop, match=problem):
        build.settings(environ)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one processor: a pinning changes nothing")
def test_07_jobs_default_to_the_processors_this_run_may_use():
    cpu = sorted(os.sched_getaffinity(0))[0]
    code = (
        f"import sys; sys.path.insert(0, {str(ROOT / 'scripts')!r}); "
        "from windows_deps import build; print(build.settings({}).jobs)"
    )
    pinned = subprocess.run(
        ["taskset", "-c", str(cpu), sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert pinned.stdout.strip() == "1"
