"""Certificates for the local feedback service, made fresh with the openssl tool.

The build's CA issues the good server certificate and the ones that must fail
for a reason other than the trust anchor (wrong host, expired); a second CA,
made here on every call, issues a certificate that is right in every respect
except that it does not chain to the build's CA.
"""

from __future__ import annotations

import datetime
import re
import secrets
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

OTHER_HOST = "other.test"

# Server certificates start a day early so that a clock a little behind the
# one that issued them still accepts them.
_VALID_FROM = datetime.timedelta(days=-1)
_VALID_UNTIL = datetime.timedelta(days=30)
# Entirely in the past, and long enough ago that no clock skew revives it.
_EXPIRED_FROM = datetime.timedelta(days=-60)
_EXPIRED_UNTIL = datetime.timedelta(days=-30)
_CA_DAYS = 30


@dataclass
class CertPair:
    cert: Path
    key: Path


@dataclass
class TestCerts:
    __test__ = False  # not a pytest test class, despite the name

    ca_cert: Path
    server: CertPair
    other_host: CertPair
    expired: CertPair
    rogue_ca: Path
    rogue_server: CertPair


class CertError(RuntimeError):
    pass


def _openssl(*args: str | Path) -> None:
    command = ["openssl", *map(str, args)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise CertError(
            f"{' '.join(command)} failed ({result.returncode}):\n" f"{result.stdout}{result.stderr}"
        )


def _new_key(path: Path) -> Path:
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    path.chmod(0o600)
    return path


def _asn1_time(delta: datetime.timedelta) -> str:
    when = datetime.datetime.now(datetime.timezone.utc) + delta
    return when.strftime("%Y%m%d%H%M%SZ")


def make_ca(workdir: Path, name: str) -> CertPair:
    """A self-signed CA certificate (CA:TRUE) and its key, `name` as common name."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    stem = re.sub(r"[^a-z0-9.]+", "-", name.lower()).strip("-") or "ca"
    config = workdir / f"{stem}.cnf"
    # An own configuration: the system's openssl.cnf adds defaults that differ
    # between machines.
    config.write_text(
        "[req]\n"
        "distinguished_name = dn\n"
        "x509_extensions = ca_ext\n"
        "[dn]\n"
        "[ca_ext]\n"
        "basicConstraints = critical, CA:TRUE\n"
        "keyUsage = critical, keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\n"
    )
    key = _new_key(workdir / f"{stem}.key")
    cert = workdir / f"{stem}.pem"
    _openssl(
        "req",
        "-x509",
        "-new",
        "-config",
        config,
        "-key",
        key,
        "-subj",
        f"/CN={name}",
        "-days",
        str(_CA_DAYS),
        "-sha256",
        "-set_serial",
        f"0x{secrets.token_hex(16)}",
        "-out",
        cert,
    )
    return CertPair(cert=cert, key=key)


def _issue(
    workdir: Path,
    stem: str,
    host: str,
    ca: CertPair,
    valid_from: datetime.timedelta,
    valid_until: datetime.timedelta,
) -> CertPair:
    """A TLS server certificate for `host` signed by `ca`, with explicit dates.

    `openssl x509 -req` of OpenSSL 3.0 cannot set a start date, so this goes
    through `openssl ca`, which needs a small database of its own.
    """
    db = workdir / f"{stem}-db"
    (db / "new").mkdir(parents=True, exist_ok=True)
    (db / "index.txt").write_text("")
    (db / "serial").write_text(secrets.token_hex(16) + "\n")
    config = workdir / f"{stem}.cnf"
    config.write_text(
        "[ca]\n"
        "default_ca = issuer\n"
        "[issuer]\n"
        f"database = {db / 'index.txt'}\n"
        f"new_certs_dir = {db / 'new'}\n"
        f"serial = {db / 'serial'}\n"
        "default_md = sha256\n"
        "policy = any_name\n"
        "unique_subject = no\n"
        "copy_extensions = none\n"
        "email_in_dn = no\n"
        "[any_name]\n"
        "commonName = supplied\n"
        "[server_ext]\n"
        "basicConstraints = critical, CA:FALSE\n"
        "keyUsage = critical, digitalSignature\n"
        "extendedKeyUsage = serverAuth\n"
        f"subjectAltName = DNS:{host}\n"
        "subjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid, issuer\n"
        "[req]\n"
        "distinguished_name = dn\n"
        "[dn]\n"
    )
    key = _new_key(workdir / f"{stem}.key")
    csr = workdir / f"{stem}.csr"
    _openssl("req", "-new", "-config", config, "-key", key, "-subj", f"/CN={host}", "-out", csr)
    cert = workdir / f"{stem}.pem"
    _openssl(
        "ca",
        "-batch",
        "-config",
        config,
        "-extensions",
        "server_ext",
        "-notext",
        "-cert",
        ca.cert,
        "-keyfile",
        ca.key,
        "-in",
        csr,
        "-out",
        cert,
        "-startdate",
        _asn1_time(valid_from),
        "-enddate",
        _asn1_time(valid_until),
    )
    return CertPair(cert=cert, key=key)


def make_test_certs(workdir: Path, ca_cert: Path, ca_key: Path, host: str) -> TestCerts:
    """Every certificate the feedback service can present, generated into `workdir`."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    # A copy, so that a later rebuild of the CA cannot change what this run trusts.
    own_ca = workdir / "ca.pem"
    shutil.copyfile(ca_cert, own_ca)
    build_ca = CertPair(cert=own_ca, key=Path(ca_key))
    rogue = make_ca(workdir, "rogue feedback CA")
    return TestCerts(
        ca_cert=own_ca,
        server=_issue(workdir, "server", host, build_ca, _VALID_FROM, _VALID_UNTIL),
        other_host=_issue(workdir, "other_host", OTHER_HOST, build_ca, _VALID_FROM, _VALID_UNTIL),
        expired=_issue(workdir, "expired", host, build_ca, _EXPIRED_FROM, _EXPIRED_UNTIL),
        rogue_ca=rogue.cert,
        rogue_server=_issue(workdir, "rogue_server", host, rogue, _VALID_FROM, _VALID_UNTIL),
    )
