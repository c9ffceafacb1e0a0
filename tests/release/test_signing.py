"""Authenticode signing of the package: with a code-signing CA and certificate
made for this run, in the key forms a maker may hold."""

import os
import shutil
import stat
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import build_info, sha256

PASSWORD = "correct horse battery staple"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    (d / "ca.cnf").write_text(
        """[req]
distinguished_name = dn
prompt = no
[dn]
CN = glitchpost test code-signing CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
    )
    openssl(
        "req",
        "-x509",
        "-config",
        "ca.cnf",
        "-extensions",
        "ca",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        "ca.key",
        "-out",
        "ca.pem",
        "-days",
        "2",
        cwd=d,
    )
    openssl(
        "req",
        "-new",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        "signer.key",
        "-subj",
        "/CN=glitchpost test signer",
        "-out",
        "signer.csr",
        cwd=d,
    )
    openssl(
        "x509",
        "-req",
        "-in",
        "signer.csr",
        "-CA",
        "ca.pem",
        "-CAkey",
        "ca.key",
        "-CAcreateserial",
        "-extfile",
        "ca.cnf",
        "-extensions",
        "leaf",
        "-days",
        "2",
        "-out",
        "signer.pem",
        cwd=d,
    )
    openssl(
        "pkey",
        "-in",
        "signer.key",
        "-aes256",
        "-passout",
        "pass:" + PASSWORD,
        "-out",
        "signer-encrypted.key",
        cwd=d,
    )
    openssl(
        "pkcs12",
        "-export",
        "-in",
        "signer.pem",
        "-inkey",
        "signer.key",
        "-passout",
        "pass:" + PASSWORD,
        "-out",
        "signer.p12",
        cwd=d,
    )
    return d


@pytest.fixture()
def argv_log(tmp_path, monkeypatch):
    """osslsigncode behind a wrapper that records its command line, as ps would show it."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "argv.log"
    wrapper = bin_dir / "osslsigncode"
    wrapper.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{log}"\nexec /usr/bin/osslsigncode "$@"\n')
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    return log


def make_release(release, out, *signing, env=None):
    return subprocess.run(
        release.make_release_command(f"{release.build_dir}/glitchpost.exe", out) + list(signing),
        capture_output=True,
        text=True,
        env=env,
    )


def verify(exe, ca):
    return subprocess.run(
        ["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(exe)], capture_output=True, text=True
    )


def extracted_exe(release, out, tmp_path):
    with zipfile.ZipFile(out / f"{release.package_name}.zip") as z:
        exe = tmp_path / "glitchpost.exe"
        exe.write_bytes(z.read("glitchpost.exe"))
    return exe


# Which files are given as GLITCHPOST_SIGNING_CERT / _KEY, and whether a password is set.
KEY_FORMS = [
    ("pem", "signer.pem", "signer.key", None),
    ("pem-encrypted", "signer.pem", "signer-encrypted.key", PASSWORD),
    ("pkcs12", "signer.p12", "signer.p12", PASSWORD),
    ("pkcs12-cert-only", "signer.p12", None, PASSWORD),
]


def signing_settings(pki, cert, key, password):
    """The environment (the password, or none at all) and the arguments that
    sign with the certificate and key of one row."""
    env = dict(os.environ)
    env.pop("GLITCHPOST_SIGNING_PASSWORD", None)
    if password is not None:
        env["GLITCHPOST_SIGNING_PASSWORD"] = password
    signing = ["--signing-cert", str(pki / cert)] + (["--signing-key", str(pki / key)] if key else [])
    return env, signing


@pytest.mark.parametrize("form,cert,key,password", KEY_FORMS, ids=[f[0] for f in KEY_FORMS])
def test_01_signed_package_verifies_and_a_changed_byte_does_not(
    release, pki, tmp_path, argv_log, form, cert, key, password
):
    env, signing = signing_settings(pki, cert, key, password)
    out = tmp_path / "out"
    result = make_release(release, out, *signing, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "signed with" in result.stdout

    exe = extracted_exe(release, out, tmp_path)
    checked = verify(exe, pki / "ca.pem")
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "Signature verification: ok" in checked.stdout

    # Somewhere in the code section, far from the signature itself.
    data = bytearray(exe.read_bytes())
    data[0x1000 + len(data) // 4] ^= 0x01
    exe.write_bytes(bytes(data))
    assert verify(exe, pki / "ca.pem").returncode != 0

    assert PASSWORD not in argv_log.read_text()


PASSWORD_CASES = [
    ("pkcs12-wrong", "signer.p12", None, "not it", "does not open"),
    ("pkcs12-missing", "signer.p12", None, None, "is not set"),
    ("pem-wrong", "signer.pem", "signer-encrypted.key", "not it", "does not open"),
    ("pem-missing", "signer.pem", "signer-encrypted.key", None, "is not set"),
]


@pytest.mark.parametrize("form,cert,key,password,says", PASSWORD_CASES, ids=[c[0] for c in PASSWORD_CASES])
def test_02_a_missing_or_wrong_password_fails_naming_the_variable(
    release, pki, tmp_path, form, cert, key, password, says
):
    env, signing = signing_settings(pki, cert, key, password)
    out = tmp_path / "out"
    result = make_release(release, out, *signing, env=env)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert "GLITCHPOST_SIGNING_PASSWORD" in last and says in last, last
    assert not (out / f"{release.package_name}.zip").exists()


def test_03_unsigned_package_says_so_in_one_line(release, tmp_path):
    result = make_release(release, tmp_path / "out")
    assert result.returncode == 0, result.stderr
    notices = [line for line in result.stdout.splitlines() if "NOT signed" in line]
    assert len(notices) == 1


def test_04_package_target_signs_with_the_build_settings(release, pki, tmp_path):
    """The wiring from the CMake settings to the signature, in a tree of its own."""
    build = tmp_path / "build"
    configure = subprocess.run(
        [
            "cmake",
            "-S",
            release.source_dir,
            "-B",
            str(build),
            "-G",
            "Ninja",
            f"-DCMAKE_TOOLCHAIN_FILE={release.source_dir}/cmake/toolchain-mingw-w64-x86_64.cmake",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DGLITCHPOST_WINDOWS_DEPS_PREFIX={release.deps_prefix}",
            f"-DGLITCHPOST_FEEDBACK_URL={release.feedback_url}",
            f"-DGLITCHPOST_FEEDBACK_CA={release.feedback_ca}",
            "-DGLITCHPOST_TESTS=OFF",
            f"-DGLITCHPOST_SIGNING_CERT={pki / 'signer.pem'}",
            f"-DGLITCHPOST_SIGNING_KEY={pki / 'signer-encrypted.key'}",
        ],
        capture_output=True,
        text=True,
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    env = dict(os.environ, GLITCHPOST_SIGNING_PASSWORD=PASSWORD)
    built = subprocess.run(
        ["cmake", "--build", str(build), "--target", "package", "-j", "4"],
        capture_output=True,
        text=True,
        env=env,
    )
    assert built.returncode == 0, built.stdout + built.stderr
    assert PASSWORD not in (build / "CMakeCache.txt").read_text()
    exe = extracted_exe(release, build / "release", tmp_path)
    checked = verify(exe, pki / "ca.pem")
    assert checked.returncode == 0, checked.stdout + checked.stderr


def match(release, shipped, rebuilt, *extra):
    return subprocess.run(
        [
            sys.executable,
            f"{release.source_dir}/scripts/match-signed-exe.py",
            str(shipped),
            str(rebuilt),
            *extra,
        ],
        capture_output=True,
        text=True,
    )


def test_05_a_signed_release_matches_its_rebuild_and_not_a_changed_one(release, pki, tmp_path):
    """What anyone can do with a shipped release: move its signature onto a
    rebuild and find the shipped bytes, or find that they differ."""
    env = dict(os.environ, GLITCHPOST_SIGNING_PASSWORD=PASSWORD)
    out = tmp_path / "out"
    result = make_release(release, out, "--signing-cert", str(pki / "signer.p12"), env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    zip_path = out / f"{release.package_name}.zip"
    info = out / f"{release.package_name}.buildinfo.txt"
    # The rebuild: the unsigned exe of the build tree, which the reproducible
    # test shows any checkout and prefix give.
    rebuilt = tmp_path / "rebuilt.exe"
    shutil.copyfile(f"{release.build_dir}/glitchpost.exe", rebuilt)

    for shipped in (zip_path, extracted_exe(release, out, tmp_path)):
        matched = match(release, shipped, rebuilt, "--build-info", str(info))
        assert matched.returncode == 0, matched.stdout + matched.stderr
        assert "MATCH" in matched.stdout

    facts = build_info(info)
    assert facts["Signed"] == "yes"
    assert facts["Unsigned-Exe-SHA256"] == sha256(rebuilt)
    assert facts["Shipped-Exe-SHA256"] == sha256(extracted_exe(release, out, tmp_path))
    assert facts["Shipped-Exe-SHA256"] != facts["Unsigned-Exe-SHA256"]

    data = bytearray(rebuilt.read_bytes())
    data[0x1000 + len(data) // 4] ^= 0x01
    changed = tmp_path / "changed.exe"
    changed.write_bytes(bytes(data))
    for extra in ((), ("--build-info", str(info))):
        mismatched = match(release, zip_path, changed, *extra)
        assert mismatched.returncode == 1, mismatched.stdout + mismatched.stderr
        assert "DIFFERENT" in mismatched.stdout

    unsigned = match(release, rebuilt, rebuilt)
    assert unsigned.returncode == 1
    assert "carries no signature" in unsigned.stdout


def test_06_the_package_as_configured_is_the_build_plus_its_signature(release, tmp_path):
    """With the maker's settings (GLITCHPOST_SIGNING_CERT and the others) the
    package under test is the one that ships: its exe must be this tree's
    build with a signature, and say so; unsigned, it is the build itself."""
    facts = build_info(release.build_info)
    built = f"{release.build_dir}/glitchpost.exe"
    assert facts["Unsigned-Exe-SHA256"] == sha256(built)
    if not release.signing_cert:
        assert facts["Signed"] == "no"
        assert facts["Shipped-Exe-SHA256"] == facts["Unsigned-Exe-SHA256"]
        return
    assert facts["Signed"] == "yes"
    matched = match(release, release.zip, built, "--build-info", release.build_info)
    assert matched.returncode == 0, matched.stdout + matched.stderr
    if release.signing_timestamp_url:
        exe = extracted_exe(release, Path(release.release_dir), tmp_path)
        shown = subprocess.run(["osslsigncode", "verify", "-in", str(exe)], capture_output=True, text=True)
        assert "Timestamp is not available" not in shown.stdout, shown.stdout
