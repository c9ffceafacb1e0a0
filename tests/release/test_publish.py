"""What a maker publishes and what the people who download it can check: the
sums for each set of published files, the build-info file's facts, and the
manifest's version."""

import hashlib
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import build_info, configure_command, sha256


def end_user_command(release):
    """The check README.txt (in the zip) tells an end user to run."""
    text = Path(release.source_dir, "resources", "README.txt").read_text()
    (command,) = re.findall(r"^ +(sha256sum .*)$", text, re.MULTILINE)
    return command


# Who downloads which files, and the command that checks them.
SETS = [
    ("end user", ["zip"], None),
    ("rebuilder", ["zip", "buildinfo"], None),
    ("maker's records", ["zip", "buildinfo", "debug"], "sha256sum -c SHA256SUMS"),
]


@pytest.mark.parametrize("who,files,command", SETS, ids=[s[0] for s in SETS])
def test_01_sha256sums_checks_each_published_set(release, tmp_path, who, files, command):
    command = command or end_user_command(release)
    paths = {"zip": release.zip, "buildinfo": release.build_info, "debug": release.debug}
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    for name in files + ["sums"]:
        shutil.copy(paths.get(name, release.sums), downloads)
    checked = subprocess.run(command, shell=True, cwd=downloads, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    for name in files:
        assert f"{Path(paths[name]).name}: OK" in checked.stdout

    zip_copy = downloads / Path(release.zip).name
    data = bytearray(zip_copy.read_bytes())
    data[len(data) // 2] ^= 0x01
    zip_copy.write_bytes(bytes(data))
    spoiled = subprocess.run(command, shell=True, cwd=downloads, capture_output=True, text=True)
    assert spoiled.returncode != 0
    assert f"{zip_copy.name}: FAILED" in spoiled.stdout


def test_02_build_info_states_what_the_release_was_built_from(release):
    facts = build_info(release.build_info)
    head = subprocess.run(
        ["git", "-C", release.source_dir, "log", "-1", "--format=%H %ct"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    assert facts["Package"] == release.package_name
    assert facts["Version"] == release.project_version
    assert re.fullmatch(re.escape(head[0]) + r"( with uncommitted changes)?", facts["Commit"])
    assert facts["SOURCE_DATE_EPOCH"] == head[1]
    assert facts["Unsigned-Exe-SHA256"] == sha256(f"{release.build_dir}/glitchpost.exe")
    assert facts["Shipped-Exe-SHA256"] == hashlib.sha256(release.member("glitchpost.exe")).hexdigest()
    assert facts["Compiler"].startswith("x86_64-w64-mingw32-g++")

    installed = subprocess.run(
        [
            "dpkg-query",
            "-W",
            "-f",
            "${Package} ${Version}\n",
            "g++-mingw-w64-x86-64-posix",
            "binutils-mingw-w64-x86-64",
            "mingw-w64-x86-64-dev",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    assert set(installed) <= set(facts["Toolchain-Package"])

    with open(release.sources) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    dependencies = facts["Dependency"]
    assert len(dependencies) == len(rows)
    # Each names every file it was built from with its SHA-256: for a build
    # from Debian's source its packaging too, which carries Debian's patches.
    with open(Path(release.deps_prefix, "source-files.sha256")) as f:
        built_from = [line.split() for line in f]
    for row, line in zip(rows, dependencies):
        name, version, package, origin = row[0], row[2], row[1], row[5]
        assert line.startswith(f"{name} {version} ("), line
        files = [f"{n} sha256 {sha}" for sha, n in built_from if n.startswith(package + "_")]
        assert files and all(f in line for f in files), (line, files)
        if origin == "debian":
            assert re.search(r"\.dsc sha256 [0-9a-f]{64}", line) and ".debian.tar." in line, line
    assert facts["Dependency-Prefix"] == Path(release.deps_prefix).name


def test_03_manifest_version_follows_the_project_version(release, tmp_path):
    """A tree configured with another project version writes that version
    into the manifest; everything else in it stays the checked-in text."""
    bump = tmp_path / "bump.cmake"
    bump.write_text(
        "\n".join(
            f"set({name} {value})"
            for name, value in (
                ("PROJECT_VERSION", "2.3.4.5"),
                ("PROJECT_VERSION_MAJOR", 2),
                ("PROJECT_VERSION_MINOR", 3),
                ("PROJECT_VERSION_PATCH", 4),
                ("PROJECT_VERSION_TWEAK", 5),
            )
        )
        + "\n"
    )
    build = tmp_path / "build"
    configured = subprocess.run(
        configure_command(
            release, release.source_dir, build, release.deps_prefix, f"-DCMAKE_PROJECT_INCLUDE={bump}"
        ),
        capture_output=True,
        text=True,
    )
    assert configured.returncode == 0, configured.stdout + configured.stderr
    manifest = (build / "generated" / "glitchpost.exe.manifest").read_text()
    template = Path(release.source_dir, "resources", "glitchpost.manifest").read_text()
    identity = re.search(r"<assemblyIdentity [^>]*>", manifest).group(0)
    assert 'version="2.3.4.5"' in identity
    assert manifest == re.sub(r'(<assemblyIdentity [^>]*version=")[0-9.]+"', r'\g<1>2.3.4.5"', template)
