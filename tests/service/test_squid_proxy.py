"""The squid in front of the feedback service, driven by a client of socket, ssl
and http.client."""

from __future__ import annotations

import base64
import http.client
import ssl
import socket
from pathlib import Path

import pytest

from .certs import make_ca, make_test_certs
from .feedback_service import FeedbackService
from .server_process import alive, children
from .squid_proxy import Access, SquidProxy, find_squid

pytestmark = pytest.mark.skipif(find_squid() is None, reason="squid is not installed")

HOST = "feedback.test"
USERS = {"glitch": "s3cret", "with space": "p@ss:w/rd% 1"}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    ca = make_ca(tmp_path_factory.mktemp("build-ca"), "test build CA")
    return make_test_certs(tmp_path_factory.mktemp("certs"), ca.cert, ca.key, HOST)


def start_pair(workdir: Path, certs) -> tuple[FeedbackService, SquidProxy]:
    service = FeedbackService(workdir / "service", certs)
    service.start()
    squid = SquidProxy(workdir / "squid", int(service.proxy_url.rsplit(":", 1)[1]), USERS, hosts=(HOST,))
    try:
        squid.start()
    except BaseException:
        service.stop()
        raise
    return service, squid


@pytest.fixture(scope="module")
def pair(tmp_path_factory, certs):
    # Shared by the module: squid takes about two seconds to shut down.
    service, squid = start_pair(tmp_path_factory.mktemp("pair"), certs)
    yield service, squid
    squid.stop()
    service.stop()


def connect(port: int, credentials: tuple[str, str] | None) -> tuple[socket.socket, bytes]:
    """Sends CONNECT to squid; returns the socket and the answer's head."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    lines = [f"CONNECT {HOST}:443 HTTP/1.1", f"Host: {HOST}:443"]
    if credentials is not None:
        token = base64.b64encode(":".join(credentials).encode()).decode()
        lines.append(f"Proxy-Authorization: Basic {token}")
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, f"squid closed after {head!r}"
        head += chunk
    return sock, head


def post_through(sock: socket.socket, cafile: Path, body: bytes) -> int:
    tls = ssl.create_default_context(cafile=str(cafile)).wrap_socket(sock, server_hostname=HOST)
    conn = http.client.HTTPConnection(HOST, timeout=10)
    conn.sock = tls
    try:
        conn.request("POST", "/", body=body)
        response = conn.getresponse()
        response.read()
        return response.status
    finally:
        conn.close()


@pytest.mark.parametrize(
    "port, credentials, status, user",
    [
        pytest.param("open", None, 200, "-", id="open port, no credentials"),
        pytest.param("auth", ("glitch", "s3cret"), 200, "glitch", id="credentials"),
        pytest.param(
            "auth",
            ("with space", "p@ss:w/rd% 1"),
            200,
            "with space",
            id="credentials with spaces, colon and percent",
        ),
        pytest.param("auth", ("Glitch", "s3cret"), 407, None, id="user name in other case"),
        pytest.param("auth", ("glitch", "S3cret"), 407, None, id="wrong password"),
        pytest.param("auth", None, 407, None, id="no credentials"),
    ],
)
def test_connect(port, credentials, status, user, pair, certs):
    service, squid = pair
    seen = (len(squid.accesses()), len(service.connects), len(service.requests))
    sock, head = connect(squid.open_port if port == "open" else squid.auth_port, credentials)
    with sock:
        assert head.startswith(f"HTTP/1.1 {status} ".encode()), head
        if status == 407:
            assert b'\r\nProxy-Authenticate: Basic realm="glitchpost test proxy"\r\n' in head
        else:
            assert post_through(sock, certs.ca_cert, b"a=1") == 200
    [access] = squid.wait_for_accesses(seen[0] + 1)[seen[0] :]
    assert access == Access(
        "CONNECT",
        f"{HOST}:443",
        access.user,
        status,
        "TCP_TUNNEL" if status == 200 else "TCP_DENIED",
        "FIRSTUP_PARENT/127.0.0.1" if status == 200 else "HIER_NONE/-",
    )
    if user is not None:
        assert access.user == user
    # A tunnel goes on to the service's proxy, asking for the same target.
    assert service.connects[seen[1] :] == ([f"{HOST}:443"] if status == 200 else [])
    assert [r.body for r in service.requests[seen[2] :]] == ([b"a=1"] if status == 200 else [])


def test_stop_ends_squid_and_its_helpers(tmp_path, certs):
    service, squid = start_pair(tmp_path, certs)
    try:
        sock, head = connect(squid.auth_port, ("glitch", "s3cret"))  # starts a helper
        sock.close()
        process = squid.process
        helpers = children(process.pid)
        assert helpers, "squid started no authentication helper"
    finally:
        squid.stop()
        service.stop()
    assert process.returncode is not None and not squid.running()
    assert [pid for pid in helpers if alive(pid)] == [], "stop() left a helper running"


def test_users_must_fit_an_htpasswd_line(tmp_path):
    for users in ({"a:b": "x"}, {"a": "x\ny"}):
        with pytest.raises(ValueError):
            SquidProxy(tmp_path, 1, users)
