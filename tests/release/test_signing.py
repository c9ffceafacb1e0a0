"""Authenticode signing of the package: with a code-signing CA and certificate
made for this run, in the key forms a maker may hold."""

import os
import re
import shutil
import stat
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import PASSWORD, build_info, configure_command, make_pki, sha256


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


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


def verify_records(directory, ca):
    """SHA256SUMS against its detached signature, the chain to ca checked."""
    return subprocess.run(
        ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "SHA256SUMS.p7s"]
        + ["-content", "SHA256SUMS", "-purpose", "any", "-CAfile", str(ca), "-out", "/dev/null"],
        cwd=directory,
        capture_output=True,
        text=True,
    )


def fingerprint(cert):
    """A certificate's SHA-256 thumbprint as openssl prints it, without the colons."""
    out = subprocess.run(
        ["openssl", "x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return out.strip().split("=", 1)[1].replace(":", "")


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

    # The sums are signed with the same key, and checked as the maker's CA says.
    records = verify_records(out, pki / "ca.pem")
    assert records.returncode == 0, records.stdout + records.stderr
    assert build_info(out / f"{release.package_name}.buildinfo.txt")["Signer-SHA256"] == fingerprint(
        pki / "signer.pem"
    )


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
        configure_command(
            release,
            release.source_dir,
            build,
            release.deps_prefix,
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DGLITCHPOST_SIGNING_CERT={pki / 'signer.pem'}",
            f"-DGLITCHPOST_SIGNING_KEY={pki / 'signer-encrypted.key'}",
        ),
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

    ca = ("--ca-file", str(pki / "ca.pem"))
    for shipped in (zip_path, extracted_exe(release, out, tmp_path)):
        matched = match(release, shipped, rebuilt, "--build-info", str(info), *ca)
        assert matched.returncode == 0, matched.stdout + matched.stderr
        assert matched.stdout.splitlines()[-1].startswith("MATCH")
        assert "signer: CN=glitchpost test signer" in matched.stdout
        assert f"signer's SHA-256 thumbprint: {fingerprint(pki / 'signer.pem')}" in matched.stdout

    facts = build_info(info)
    assert facts["Signed"] == "yes"
    assert facts["Unsigned-Exe-SHA256"] == sha256(rebuilt)
    assert facts["Shipped-Exe-SHA256"] == sha256(extracted_exe(release, out, tmp_path))
    assert facts["Shipped-Exe-SHA256"] != facts["Unsigned-Exe-SHA256"]

    data = bytearray(rebuilt.read_bytes())
    data[0x1000 + len(data) // 4] ^= 0x01
    changed = tmp_path / "changed.exe"
    changed.write_bytes(bytes(data))
    for extra in (("--signer-sha256", facts["Signer-SHA256"]), ("--build-info", str(info))):
        mismatched = match(release, zip_path, changed, *extra, *ca)
        assert mismatched.returncode == 1, mismatched.stdout + mismatched.stderr
        assert "DIFFERENT" in mismatched.stdout and "MATCH" not in mismatched.stdout
    # The first difference is the changed byte, not the PE checksum that follows from it.
    verdict = mismatched.stdout.splitlines()
    (bytes_line,) = [line for line in verdict if "differs from the shipped one" in line]
    assert "in section .text" in bytes_line and "checksum" not in bytes_line, bytes_line

    unsigned = match(release, rebuilt, rebuilt)
    assert unsigned.returncode == 1
    assert "carries no signature" in unsigned.stdout


def test_05b_match_refuses_another_signer_a_wrong_record_and_an_unnamed_signer(release, pki, tmp_path):
    """MATCH only with exit code 0, and only for the maker's signer: an exe
    that is the rebuild signed with another key of the same CA says so."""
    env = dict(os.environ, GLITCHPOST_SIGNING_PASSWORD=PASSWORD)
    out = tmp_path / "out"
    result = make_release(release, out, "--signing-cert", str(pki / "signer.p12"), env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    info = out / f"{release.package_name}.buildinfo.txt"
    rebuilt = f"{release.build_dir}/glitchpost.exe"
    other = tmp_path / "other-signed.exe"
    subprocess.run(
        ["osslsigncode", "sign", "-certs", str(pki / "other.pem"), "-key", str(pki / "other.key")]
        + ["-h", "sha256", "-in", rebuilt, "-out", str(other)],
        check=True,
        capture_output=True,
    )
    wrong_info = tmp_path / "wrong.buildinfo.txt"
    text = info.read_text()
    unsigned_sha256 = build_info(info)["Unsigned-Exe-SHA256"]
    wrong_info.write_text(text.replace(unsigned_sha256, "0" * 64))
    ca = ("--ca-file", str(pki / "ca.pem"))
    cases = [
        (other, ("--build-info", str(info)), "signed with another key"),
        (
            out / f"{release.package_name}.zip",
            ("--build-info", str(wrong_info)),
            "Unsigned-Exe-SHA256 records",
        ),
        (out / f"{release.package_name}.zip", (), "nothing names the maker's signer"),
        (out / f"{release.package_name}.zip", ("--build-info", str(info)), "does not verify"),
    ]
    for number, (shipped, extra, says) in enumerate(cases):
        # The last row checks against the system's CAs, which lack this run's CA.
        result = match(release, shipped, rebuilt, *extra, *(ca if number < 3 else ()))
        assert result.returncode == 1, (says, result.stdout)
        assert "MATCH" not in result.stdout, (says, result.stdout)
        (verdict,) = [line for line in result.stdout.splitlines() if line.startswith("DIFFERENT: ")]
        assert says in verdict, (says, result.stdout)
    shown = match(release, other, rebuilt, "--build-info", str(info), *ca).stdout
    assert "signer: CN=someone else's signer" in shown
    assert f"signer's SHA-256 thumbprint: {fingerprint(pki / 'other.pem')}" in shown


def test_07_the_end_user_checks_the_signed_sums_as_readme_says(release, pki, tmp_path):
    """The README's openssl commands on the published files: the signature
    of SHA256SUMS holds and names the signer; one changed byte fails it."""
    env, signing = signing_settings(pki, "signer.pem", "signer.key", None)
    out = tmp_path / "out"
    result = make_release(release, out, *signing, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    readme = (out / f"{release.package_name}.zip").resolve()
    with zipfile.ZipFile(readme) as z:
        text = z.read("README.txt").decode()
    thumbprint = fingerprint(pki / "signer.pem")
    assert "  Signer:             CN=glitchpost test signer\n" in text
    assert f"  SHA-256 thumbprint: {thumbprint}\n" in text
    commands = re.findall(r"^ +(openssl .*)$", text, re.MULTILINE)
    assert len(commands) == 2, commands
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    for name in ("SHA256SUMS", "SHA256SUMS.p7s"):
        shutil.copy(out / name, downloads)
    checked = subprocess.run(" && ".join(commands), shell=True, cwd=downloads, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "Verification successful" in checked.stderr
    shown = checked.stdout.replace(":", "")
    assert thumbprint in shown and "CN = glitchpost test signer" in checked.stdout
    # The chain too, as a verifier holding the maker's CA checks it.
    assert verify_records(downloads, pki / "ca.pem").returncode == 0

    sums = downloads / "SHA256SUMS"
    data = bytearray(sums.read_bytes())
    data[5] ^= 0x01
    sums.write_bytes(bytes(data))
    spoiled = subprocess.run(commands[0], shell=True, cwd=downloads, capture_output=True, text=True)
    assert spoiled.returncode != 0 and "Verification successful" not in spoiled.stderr
    assert verify_records(downloads, pki / "ca.pem").returncode != 0


SIGNER_SETTINGS = [
    ("the certificate's own", lambda pki: fingerprint(pki / "signer.pem"), None),
    (
        "another certificate's",
        lambda pki: fingerprint(pki / "other.pem"),
        "is not the one GLITCHPOST_SIGNER_SHA256",
    ),
]


@pytest.mark.parametrize("case,thumbprint,says", SIGNER_SETTINGS, ids=[c[0] for c in SIGNER_SETTINGS])
def test_08_the_stated_signer_must_be_the_signing_certificate(release, pki, tmp_path, case, thumbprint, says):
    env, signing = signing_settings(pki, "signer.pem", "signer.key", None)
    out = tmp_path / "out"
    result = make_release(release, out, *signing, "--signer-sha256", thumbprint(pki), env=env)
    if says is None:
        assert result.returncode == 0, result.stdout + result.stderr
        assert build_info(out / f"{release.package_name}.buildinfo.txt")["Signer-SHA256"] == thumbprint(pki)
        return
    assert result.returncode != 0
    assert says in result.stderr.strip().splitlines()[-1]
    assert not (out / f"{release.package_name}.zip").exists()
    assert not (out / "SHA256SUMS").exists()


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
