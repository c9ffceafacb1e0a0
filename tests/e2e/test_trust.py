"""Only the compiled-in CA is trusted: foreign certificates are refused wherever
else their authority may sit."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest
from feedback_service import Behaviour

from harness import SENT, curl_failure_pattern, expect, expect_one_line

TEXT = b"trust"
NOT_OK = "PEER_FAILED_VERIFICATION"
UNKNOWN_ISSUER = rb"SSL certificate problem: unable to get local issuer certificate"


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize("cert, detail", [
    pytest.param("server", None, id="the service's own certificate"),
    pytest.param("other_host", rb"SSL: no alternative certificate subject name matches target "
                               rb"host name '%s'", id="certificate for another host"),
    pytest.param("expired", rb"SSL certificate problem: certificate has expired", id="expired"),
    pytest.param("rogue_server", UNKNOWN_ISSUER, id="issued by another CA"),
])
def test_certificate(cert, detail, http2, machine, target, start_service, feedback_host):
    service = start_service(Behaviour(cert=cert, http2=http2))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    if detail is None:
        expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
        assert len(service.requests) == 1
        return
    if b"%s" in detail:
        detail = detail % feedback_host.encode()
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(NOT_OK, detail))
    assert service.connects == [f"{feedback_host}:443"]
    assert service.requests == [], "nothing may be sent over a connection that is not trusted"


@pytest.fixture
def rogue_store(tmp_path, certs):
    """A CA file and a hashed CA directory that hold the rogue CA."""
    directory = tmp_path / "rogue-certs"
    directory.mkdir()
    pem = directory / "rogue.pem"
    shutil.copyfile(certs.rogue_ca, pem)
    made = subprocess.run(["openssl", "rehash", str(directory)], capture_output=True)
    if made.returncode != 0:
        made = subprocess.run(["c_rehash", str(directory)], capture_output=True)
    assert made.returncode == 0, f"hashing {directory} failed: {made.stderr!r}"
    assert any(p.name.endswith(".0") for p in directory.iterdir()), list(directory.iterdir())
    return pem, directory


@pytest.mark.parametrize("variables", [
    ["SSL_CERT_FILE"], ["SSL_CERT_DIR"], ["CURL_CA_BUNDLE"],
    ["SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"],
], ids="+".join)
def test_rogue_ca_named_by_the_environment(variables, rogue_store, machine, target,
                                           start_service):
    pem, directory = rogue_store
    env = {name: str(directory if name == "SSL_CERT_DIR" else pem) for name in variables}
    service = start_service(Behaviour(cert="rogue_server"))
    result = machine.run([], TEXT, proxy=service.proxy_url, env=env)
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(NOT_OK, UNKNOWN_ISSUER))
    assert service.requests == []


SYSTEM_CERTS = Path("/etc/ssl/certs")
SYSTEM_BUNDLE = SYSTEM_CERTS / "ca-certificates.crt"


def test_rogue_ca_in_the_default_ca_store(rogue_store, machine, target, start_service,
                                          feedback_host):
    """The rogue CA in the bundle and the directory that libcurl loads by default.

    The program runs in a mount namespace of its own, where a directory holding
    that bundle and the hashed rogue CA is mounted over /etc/ssl/certs; the real
    files are never changed.
    """
    if os.geteuid() != 0:
        pytest.skip("mounting over /etc/ssl/certs in a mount namespace needs root")
    if shutil.which("unshare") is None:
        pytest.skip("unshare (util-linux) is not installed")
    pem, directory = rogue_store
    bundle = pem.read_bytes()
    if SYSTEM_BUNDLE.is_file():
        bundle = SYSTEM_BUNDLE.read_bytes() + b"\n" + bundle
    (directory / "ca-certificates.crt").write_bytes(bundle)
    mount = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             f"mount --bind {shlex.quote(str(directory))} {SYSTEM_CERTS} && exec \"$@\"", "sh"]
    probe = subprocess.run([*mount, "test", "-f", str(SYSTEM_CERTS / "rogue.pem")],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount over {SYSTEM_CERTS}: {probe.stderr.decode(errors='replace')}")

    service = start_service(Behaviour(cert="rogue_server"))
    curl = shutil.which("curl")
    if curl:
        # Control: a plain libcurl client with its default store trusts the rogue
        # service here, so the refusal below is the program's own doing.
        control = subprocess.run([*mount, curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                  "--proxy", service.proxy_url, "-d", "x=1",
                                  f"https://{feedback_host}/"], capture_output=True,
                                 env={k: v for k, v in os.environ.items()
                                      if k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE",
                                                   "SSL_CERT_DIR")})
        assert control.stdout == b"200", (
            f"curl did not trust the rogue CA of the mounted store: {control.stderr!r}")
        assert len(service.requests) == 1
    before = len(service.requests)

    result = machine.run([], TEXT, proxy=service.proxy_url, prefix=mount)
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(NOT_OK, UNKNOWN_ISSUER))
    assert len(service.requests) == before
    assert (SYSTEM_CERTS / "rogue.pem").exists() is False, "the real /etc/ssl/certs was changed"
