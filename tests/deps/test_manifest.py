"""The prefix's manifest and the name that anchors it: every change refused,
naming the file, by the check, by `verify`, by the Windows configure and by
the builder before it prints a cached prefix; and a prefix that builds the
same from any place."""

import os
import shutil
import subprocess
import sys

import pytest

import sources_table
from conftest import ROOT
from windows_deps import Stop, build, manifest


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
        manifest.PROVENANCE: b"Archive: default\n\nURI: http://deb.debian.org/debian/\n",
    }.items():
        (p / rel).parent.mkdir(parents=True, exist_ok=True)
        (p / rel).write_bytes(data)
    manifest.write_manifest(str(p))
    (p / manifest.COMPLETE).touch()
    # Named as the builder names it: after its manifest's hash.
    anchored = tmp_path / manifest.anchored_name("r0-demo", str(p))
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
    (
        "fetch record replaced by a link",
        lambda p: ((p / manifest.PROVENANCE).unlink(), (p / manifest.PROVENANCE).symlink_to("/dev/null")),
        "archive.txt: not listed",
    ),
    ("manifest gone", lambda p: (p / manifest.MANIFEST).unlink(), manifest.MANIFEST),
    (
        "manifest line edited",
        lambda p: (p / manifest.MANIFEST).write_text("abc  lib/libcurl.a\n"),
        ":1: not a line",
    ),
]


@pytest.mark.parametrize("name,tamper,problem", TAMPERING, ids=[t[0] for t in TAMPERING])
def test_12_a_changed_prefix_is_refused_naming_the_file(prefix, name, tamper, problem):
    assert manifest.check_prefix(str(prefix)) is None
    tamper(prefix)
    found = manifest.check_prefix(str(prefix))
    assert found and problem in found, found


def test_12b_where_the_sources_were_fetched_from_is_not_part_of_the_prefix(prefix):
    """The same sources fetched later, from a snapshot or a mirror: another
    archive.txt, the same prefix under the same name."""
    (prefix / manifest.PROVENANCE).write_text(
        "Archive: 20270103T000000Z\n\nURI: https://snapshot.debian.org/archive/debian/20270103T000000Z/\n"
    )
    assert manifest.prefix_problem(str(prefix)) is None
    # A manifest of a build that listed it is one of an older recipe.
    with open(prefix / manifest.MANIFEST, "a") as f:
        f.write(f"{'0' * 64}  {manifest.PROVENANCE}\n")
    assert "lists archive.txt, as a build before this one's did" in manifest.check_prefix(str(prefix))


def run_verify(prefix):
    return subprocess.run(
        [sys.executable, str(ROOT / "scripts/windows_deps"), "verify", str(prefix)],
        capture_output=True,
        text=True,
    )


def test_13_verify_command(prefix):
    assert run_verify(prefix).returncode == 0
    append_byte(prefix)
    done = run_verify(prefix)
    assert done.returncode == 1
    assert "lib/libcurl.a" in done.stderr and "differs" in done.stderr


# verify as a machine without apt's library, python3-debian or
# python3-license-expression runs it: each import of them fails.
WITHOUT_LIBRARIES = """
import runpy, sys
for name in ("apt", "apt_pkg", "debian", "license_expression"):
    sys.modules[name] = None
sys.argv = [sys.argv[1], "verify", sys.argv[2]]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_13b_verify_needs_no_library_but_python_s(prefix):
    def run():
        return subprocess.run(
            [sys.executable, "-c", WITHOUT_LIBRARIES, str(ROOT / "scripts/windows_deps"), str(prefix)],
            capture_output=True,
            text=True,
        )

    done = run()
    assert done.returncode == 0, done.stderr
    append_byte(prefix)
    done = run()
    assert done.returncode == 1 and "lib/libcurl.a" in done.stderr, done.stderr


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
    manifest.write_manifest(str(prefix))
    rewritten = configure("rewritten")
    assert rewritten.returncode != 0
    assert "the manifest was written again" in " ".join(rewritten.stderr.split())  # CMake wraps it


def test_15_builder_refuses_a_changed_cached_prefix(prefix, capsys):
    """A complete prefix found in the cache is checked before it is printed."""
    cache, key = str(prefix.parent), prefix.name
    build.finish(cache, key)
    assert capsys.readouterr().out == f"{prefix}\n"
    assert os.readlink(prefix.parent / "current") == key
    flip_byte(prefix)
    with pytest.raises(Stop, match="lib/libcurl.a: SHA-256"):
        build.finish(cache, key)
    assert capsys.readouterr().out == ""


# The manifest written again over a changed prefix: consistent in itself, but
# no longer the manifest the directory name was given when it was built.


def rewrite_manifest(p):
    flip_byte(p)
    manifest.write_manifest(str(p))


def other_version_rewritten(p):
    (p / "sources.tsv").write_text(sources_text("3.0.99"))
    manifest.write_manifest(str(p))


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
    assert manifest.check_prefix(str(p)) is None  # the manifest alone vouches for it
    assert problem in manifest.prefix_problem(str(p))
    done = run_verify(p)
    assert done.returncode == 1 and problem in done.stderr
    with pytest.raises(Stop, match=problem):
        build.finish(str(p.parent), p.name)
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
    build.make_relocatable(str(built))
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
    with pytest.raises(Stop, match="lib/libcurl.a"):
        build.make_relocatable(str(copy))
