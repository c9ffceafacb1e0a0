"""The same commit and dependency cache give the same bytes: two unsigned
builds in two different build directories, with different time zones and
umasks, packaged, compared."""

import concurrent.futures
import os
import subprocess

from conftest import sha256


def build(release, build_dir, tz, umask):
    env = dict(os.environ, TZ=tz)
    env.pop("SOURCE_DATE_EPOCH", None)
    for name in ("GLITCHPOST_SIGNING_PASSWORD",):
        env.pop(name, None)

    def set_umask():
        os.umask(umask)

    steps = [
        ["cmake", "-S", release.source_dir, "-B", str(build_dir), "-G", "Ninja",
         f"-DCMAKE_TOOLCHAIN_FILE={release.source_dir}/cmake/toolchain-mingw-w64-x86_64.cmake",
         "-DCMAKE_BUILD_TYPE=Release", f"-DGLITCHPOST_WINDOWS_DEPS_PREFIX={release.deps_prefix}",
         f"-DGLITCHPOST_FEEDBACK_URL={release.feedback_url}",
         f"-DGLITCHPOST_FEEDBACK_CA={release.feedback_ca}", "-DGLITCHPOST_TESTS=OFF"],
        ["cmake", "--build", str(build_dir), "--target", "package", "-j", "4"],
    ]
    for step in steps:
        result = subprocess.run(step, capture_output=True, text=True, env=env, preexec_fn=set_umask)
        assert result.returncode == 0, result.stdout + result.stderr
    release_dir = build_dir / "release"
    return {
        "exe": sha256(build_dir / "glitchpost.exe"),
        "zip": sha256(release_dir / f"{release.package_name}.zip"),
        "debug": sha256(release_dir / "glitchpost.exe.debug"),
        "SHA256SUMS": sha256(release_dir / "SHA256SUMS"),
    }


def test_01_two_builds_give_identical_exe_and_zip(release, tmp_path):
    dirs = [(tmp_path / "one", "UTC", 0o022),
            (tmp_path / "a-much-longer-directory-name" / "two", "Pacific/Kiritimati", 0o077)]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        first, second = pool.map(lambda args: build(release, *args), dirs)
    print(f"glitchpost.exe {first['exe']}\n{release.package_name}.zip {first['zip']}")
    assert first == second
