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

from conftest import PASSWORD, build_info, configure_command, fingerprint, make_pki, sha256, sign_exe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import release_records  # noqa: E402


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


def test_07_the_end_user_checks_the_signed_sums_as_readme_says(release, pki, tmp_path):
    """The README's openssl commands on the published files: the signature
    of SHA256SUMS holds and names the signer; one changed byte fails it."""
    env, signing = signing_settings(pki, "signer.pem", "signer.key", None)
    out = tmp_path / "out"
    result = make_release(release, out, *signing, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    readme = (out / f"{release.package_name}.zip").resolve()
    with zipfile.ZipFile(readme) as z:
        text = z.read("README.txt").decode().replace("\r\n", "\n")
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
    build with a signature that verifies and names the recorded signer;
    unsigned, it is the build itself."""
    facts = build_info(release.build_info)
    built = f"{release.build_dir}/glitchpost.exe"
    assert facts["Unsigned-Exe-SHA256"] == sha256(built)
    if not release.signing_cert:
        assert facts["Signed"] == "no"
        assert facts["Shipped-Exe-SHA256"] == facts["Unsigned-Exe-SHA256"]
        return
    assert facts["Signed"] == "yes"
    exe = extracted_exe(release, Path(release.release_dir), tmp_path)
    # A maker's own CA is in no system store: the tree names it.
    checked = release_records.verify_authenticode(exe, release.signing_ca or None)
    assert checked.verified, checked.output + (
        "" if release.signing_ca else "\n(GLITCHPOST_SIGNING_CA names the CA of a maker's own certificate)"
    )
    assert release_records.exe_signer(exe) == (facts["Signer-Subject"], facts["Signer-SHA256"])
    # The signature moved onto the build gives the shipped bytes.
    signature = tmp_path / "shipped.p7"
    assert release_records.extract_signature(exe, signature)[0]
    attached = tmp_path / "attached.exe"
    subprocess.run(
        ["osslsigncode", "attach-signature", "-sigin", str(signature), "-in", built, "-out", str(attached)],
        capture_output=True,
    )
    assert attached.read_bytes() == exe.read_bytes()
    if release.signing_timestamp_url:
        assert "Timestamp is not available" not in checked.output, checked.output


def signature_of(release, pki, signer, tmp_path):
    """The build signed with signer's key, and its signature extracted: what
    a rebuild attaches."""
    signed = sign_exe(release, pki, signer, tmp_path / f"{signer}.exe")
    signature = tmp_path / f"{signer}.p7"
    assert release_records.extract_signature(signed, signature)[0]
    return signed, signature


# Whose signature is attached, whose thumbprint is stated, and what the package says.
ATTACHED = [
    ("the stated signer's", "signer", "signer", None),
    ("another signer's", "other", "signer", "is not the one GLITCHPOST_SIGNER_SHA256 names"),
    ("none stated", "other", None, None),
]


@pytest.mark.parametrize("case,key,stated,says", ATTACHED, ids=[c[0] for c in ATTACHED])
def test_09_an_attached_signature_must_be_the_stated_signers(release, pki, tmp_path, case, key, stated, says):
    signed, signature = signature_of(release, pki, key, tmp_path)
    out = tmp_path / "out"
    statement = ["--signer-sha256", fingerprint(pki / f"{stated}.pem")] if stated else []
    result = make_release(release, out, "--attach-signature", str(signature), *statement)
    if says:
        assert result.returncode != 0
        assert says in result.stderr.strip().splitlines()[-1], result.stderr
        assert not (out / f"{release.package_name}.zip").exists()
        return
    assert result.returncode == 0, result.stdout + result.stderr
    facts = build_info(out / f"{release.package_name}.buildinfo.txt")
    assert facts["Signer-SHA256"] == fingerprint(pki / f"{key}.pem")
    assert facts["Signed"] == "yes"
    assert extracted_exe(release, out, tmp_path).read_bytes() == signed.read_bytes()
