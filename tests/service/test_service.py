"""The local feedback service, driven by Python's own HTTP/TLS client and by curl."""

from __future__ import annotations

import concurrent.futures
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from .certs import make_ca, make_test_certs
from .feedback_service import REFUSAL_AFTER, Behaviour, FeedbackService, Request

HOST = "feedback.test"
SERVICE_SCRIPT = Path(__file__).with_name("feedback_service.py")
MiB = 1024 * 1024

needs_curl = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
needs_nginx = pytest.mark.skipif(
    shutil.which("nginx") is None and not os.access("/usr/sbin/nginx", os.X_OK),
    reason="nginx is not installed",
)


# -- fixtures --------------------------------------------------------------------


@pytest.fixture(scope="module")
def build_ca(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("build-ca"), "test build CA")


@pytest.fixture(scope="module")
def certs(tmp_path_factory, build_ca):
    return make_test_certs(tmp_path_factory.mktemp("certs"), build_ca.cert, build_ca.key, HOST)


def wait_until(condition, timeout: float = 5.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.01)


def service_threads() -> list[str]:
    return [t.name for t in threading.enumerate() if t.name.startswith("feedback-service")]


def assert_stopped_cleanly(nginx_pid: int | None) -> None:
    assert service_threads() == []
    if nginx_pid is not None:
        assert not Path(f"/proc/{nginx_pid}").exists(), "nginx outlived stop()"


def open_fds() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


@pytest.fixture
def svc(tmp_path, certs):
    fds = open_fds()
    service = FeedbackService(tmp_path / "service", certs)
    service.start()
    yield service
    nginx_pid = service.nginx_pid
    service.stop()
    assert_stopped_cleanly(nginx_pid)
    assert open_fds() <= fds, "stop() left files or sockets open"


# -- a client made of socket, ssl and http.client ---------------------------------


class TunnelRefused(Exception):
    pass


def open_tunnel(svc: FeedbackService, target: str, timeout: float) -> socket.socket:
    proxy = urlsplit(svc.proxy_url)
    sock = socket.create_connection((proxy.hostname, proxy.port), timeout=timeout)
    sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            sock.close()
            raise TunnelRefused(f"proxy closed after {head!r}")
        head += chunk
    status_line = head.split(b"\r\n", 1)[0].decode()
    if status_line.split(" ")[1] != "200":
        sock.close()
        raise TunnelRefused(status_line)
    return sock


def tls_connection(
    svc: FeedbackService,
    cafile: Path,
    *,
    server_hostname: str = HOST,
    target: str = f"{HOST}:443",
    timeout: float = 5.0,
) -> http.client.HTTPConnection:
    context = ssl.create_default_context(cafile=str(cafile))
    context.set_alpn_protocols(["h2", "http/1.1"])  # as libcurl offers them
    sock = open_tunnel(svc, target, timeout)
    tls = context.wrap_socket(sock, server_hostname=server_hostname)
    assert tls.selected_alpn_protocol() == "http/1.1"
    conn = http.client.HTTPConnection(server_hostname, timeout=timeout)
    conn.sock = tls
    return conn


def post(svc: FeedbackService, cafile: Path, body, *, timeout: float = 5.0, **kwargs):
    """One POST through the proxy; returns (response, its body)."""
    conn = tls_connection(svc, cafile, timeout=timeout, **kwargs)
    try:
        conn.request(
            "POST",
            "/",
            body=body,
            headers={"Content-Type": "application/x-www-form-urlencoded"},
            encode_chunked=not isinstance(body, bytes),
        )
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


# -- curl --------------------------------------------------------------------------


def curl_env() -> dict[str, str]:
    dropped = ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_HOME")
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k not in dropped}


def curl(
    svc: FeedbackService,
    cafile: Path,
    tmp_path: Path,
    body: bytes,
    *args: str,
    url: str = f"https://{HOST}/",
    max_time: float = 10,
) -> tuple[subprocess.CompletedProcess, bytes]:
    """Runs curl through the proxy; returns the process and the response body it wrote."""
    data = tmp_path / f"curl-{time.monotonic_ns()}.body"
    data.write_bytes(body)
    out = data.with_suffix(".out")
    result = subprocess.run(
        [
            "curl",
            "-q",
            "-sS",
            "--proxy",
            svc.proxy_url,
            "--cacert",
            str(cafile),
            "--max-time",
            str(max_time),
            "-o",
            str(out),
            "-w",
            "%{http_code} %{http_version}",
            "--data-binary",
            f"@{data}",
            *args,
            url,
        ],
        capture_output=True,
        text=True,
        env=curl_env(),
        stdin=subprocess.DEVNULL,
    )
    return result, out.read_bytes() if out.exists() else b""


# -- certificates ------------------------------------------------------------------


def openssl(*args) -> subprocess.CompletedProcess:
    return subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize(
    "choice, host, verifies, complaint",
    [
        ("server", HOST, True, None),
        ("other_host", "other.test", True, None),
        ("expired", HOST, False, "certificate has expired"),
        ("rogue_server", HOST, False, "unable to get local issuer certificate"),
    ],
)
def test_server_certificates(certs, choice, host, verifies, complaint):
    pair = getattr(certs, choice)
    verify = openssl("verify", "-no-CApath", "-no-CAstore", "-CAfile", certs.ca_cert, pair.cert)
    assert (verify.returncode == 0) == verifies, verify.stdout + verify.stderr
    if complaint:
        assert complaint in verify.stdout + verify.stderr
    ext = openssl(
        "x509",
        "-in",
        pair.cert,
        "-noout",
        "-subject",
        "-ext",
        "subjectAltName,extendedKeyUsage,basicConstraints",
    )
    assert ext.returncode == 0, ext.stderr
    assert f"DNS:{host}" in ext.stdout
    assert "TLS Web Server Authentication" in ext.stdout
    assert "CA:FALSE" in ext.stdout
    # The key is the certificate's own: the TLS server could not load it otherwise.
    ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(pair.cert, pair.key)


def test_expired_certificate_lies_in_the_past(certs):
    assert openssl("x509", "-in", certs.expired.cert, "-noout", "-checkend", "0").returncode == 1
    # Start and end both in the past: not merely "not yet valid".
    dates = openssl("x509", "-in", certs.expired.cert, "-noout", "-startdate").stdout
    start = ssl.cert_time_to_seconds(dates.strip().split("=", 1)[1])
    assert start < time.time() - 86400


def test_rogue_ca_is_a_separate_self_signed_ca(certs):
    text = openssl(
        "x509", "-in", certs.rogue_ca, "-noout", "-subject", "-issuer", "-ext", "basicConstraints"
    ).stdout
    subject = re.search(r"^subject=(.*)$", text, re.M).group(1)
    issuer = re.search(r"^issuer=(.*)$", text, re.M).group(1)
    assert subject == issuer
    assert "CA:TRUE" in text
    assert (
        openssl(
            "verify", "-no-CApath", "-no-CAstore", "-CAfile", certs.rogue_ca, certs.rogue_server.cert
        ).returncode
        == 0
    )
    assert certs.rogue_ca.read_bytes() != certs.ca_cert.read_bytes()


def test_each_call_makes_new_keys(tmp_path, build_ca):
    first = make_test_certs(tmp_path / "a", build_ca.cert, build_ca.key, HOST)
    second = make_test_certs(tmp_path / "b", build_ca.cert, build_ca.key, HOST)
    for choice in ("server", "other_host", "expired", "rogue_server"):
        assert getattr(first, choice).key.read_bytes() != getattr(second, choice).key.read_bytes()
    assert first.rogue_ca.read_bytes() != second.rogue_ca.read_bytes()


# -- requests as recorded ----------------------------------------------------------


def test_records_the_exact_request_and_answers_as_told(svc, certs):
    body = b"content=" + bytes(range(256)) + b"&x=%00"
    svc.behaviour = Behaviour(status=200, body=b"thanks\n", headers=[("X-Extra", "yes")])
    response, answer = post(svc, certs.ca_cert, body)
    assert (response.status, response.reason, answer) == (200, "OK", b"thanks\n")
    assert response.getheader("Content-Length") == "7"
    assert response.getheader("Connection") == "close"
    assert response.getheader("X-Extra") == "yes"
    [request] = svc.wait_for_requests(1)
    assert (request.method, request.path, request.protocol) == ("POST", "/", "HTTP/1.1")
    assert request.connect_target == f"{HOST}:443"
    assert request.body == body
    assert request.header("content-type") == "application/x-www-form-urlencoded"
    assert request.header("Content-Length") == str(len(body))
    assert svc.connects == [f"{HOST}:443"]


@pytest.mark.parametrize(
    "status, reason, headers",
    [
        (201, "Created", []),
        (204, "No Content", []),
        (301, "Moved Permanently", [("Location", "https://elsewhere.test/")]),
        (429, "Too Many Requests", [("Retry-After", "1800")]),
        (500, "Internal Server Error", []),
        (599, "Unknown", []),
    ],
)
def test_status_line_and_extra_headers(svc, certs, status, reason, headers):
    svc.behaviour = Behaviour(status=status, headers=headers)
    response, _ = post(svc, certs.ca_cert, b"a=1")
    assert (response.status, response.reason) == (status, reason)
    for name, value in headers:
        assert response.getheader(name) == value


def test_behaviour_changed_in_place_applies_to_the_next_client(svc, certs):
    svc.behaviour.status = 503
    svc.behaviour.body = b"later"
    response, answer = post(svc, certs.ca_cert, b"a=1")
    assert (response.status, answer) == (503, b"later")


@pytest.mark.parametrize(
    "body, form",
    [
        (b"", []),
        (b"protocol_version=1&product_id=1", [(b"protocol_version", b"1"), (b"product_id", b"1")]),
        (
            b"os_version=Windows%2010.0.19041&product_branch=&content=Disk%20full%3A%20100%25%20used%0A",
            [
                (b"os_version", b"Windows 10.0.19041"),
                (b"product_branch", b""),
                (b"content", b"Disk full: 100% used\n"),
            ],
        ),
        # Byte by byte, no character set; "+" is a plus, not a space.
        (
            b"content=caf%C3%A9%20%26%20co%3D1%2B1%20~ok%2F&raw=1+1&nul=%00%ff",
            [(b"content", "café & co=1+1 ~ok/".encode()), (b"raw", b"1+1"), (b"nul", b"\x00\xff")],
        ),
        (b"novalue&k=v=w", [(b"novalue", b""), (b"k", b"v=w")]),
    ],
)
def test_form_decoding(body, form):
    request = Request(
        method="POST", path="/", protocol="HTTP/1.1", headers=[], body=body, connect_target=f"{HOST}:443"
    )
    assert request.form() == form


@pytest.mark.parametrize("target", ["192.0.2.1:443", f"{HOST}:8443", "example.com:443"])
def test_every_connect_target_ends_here(svc, certs, target):
    # 192.0.2.1 is a documentation address: a tunnel that really went there would hang.
    response, _ = post(svc, certs.ca_cert, b"a=1", target=target, timeout=3)
    assert response.status == 200
    [request] = svc.wait_for_requests(1)
    assert request.connect_target == target
    assert svc.connects == [target]


def test_large_chunked_body_arrives_intact(svc, certs):
    data = os.urandom(20 * MiB)
    chunks = (data[i : i + 1_000_003] for i in range(0, len(data), 1_000_003))
    response, _ = post(svc, certs.ca_cert, chunks, timeout=20)
    assert response.status == 200
    [request] = svc.wait_for_requests(1)
    assert request.header("Transfer-Encoding") == "chunked"
    assert len(request.body) == len(data) and request.body == data


def test_expect_100_continue_is_answered_before_the_body(svc, certs):
    conn = tls_connection(svc, certs.ca_cert)
    tls = conn.sock
    body = b"x" * (2 * MiB)
    tls.sendall(
        f"POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: {len(body)}\r\n"
        "Expect: 100-continue\r\n\r\n".encode()
    )
    interim = b""
    while not interim.endswith(b"\r\n\r\n"):
        interim += tls.recv(1)
    assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
    assert svc.requests == []
    tls.sendall(body)
    response = http.client.HTTPResponse(tls)
    response.begin()
    assert response.status == 200
    conn.close()
    assert svc.wait_for_requests(1)[0].body == body


def test_parallel_clients(svc, certs):
    bodies = [f"content=client%20{i}&pad={'y' * (i * 1000)}".encode() for i in range(16)]
    with concurrent.futures.ThreadPoolExecutor(len(bodies)) as pool:
        statuses = list(pool.map(lambda b: post(svc, certs.ca_cert, b)[0].status, bodies))
    assert statuses == [200] * len(bodies)
    requests = svc.wait_for_requests(len(bodies))
    assert sorted(r.body for r in requests) == sorted(bodies)


# -- requests on the wire, as h11 reads them ----------------------------------------


def exchange(port: int, data: bytes, *, end: bool = True) -> bytes:
    """Sends `data` to a loopback port, half-closes when `end`, returns all it answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(data)
        if end:
            sock.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        return answer


def recorder_port(svc: FeedbackService) -> int:
    # The plain port nginx forwards to: the parser's cases need no TLS.
    return svc._recorder.port


HEAD = b"POST /p HTTP/1.1\r\nHost: h\r\n"


@pytest.mark.parametrize(
    "wire, protocol, headers, body",
    [
        pytest.param(
            HEAD + b"x-lower: 1\r\nX-UPPER: 2\r\nMixed-Case:  padded \t\r\nContent-Length: 3\r\n\r\nabc",
            "HTTP/1.1",
            [
                ("Host", "h"),
                ("x-lower", "1"),
                ("X-UPPER", "2"),
                ("Mixed-Case", "padded"),
                ("Content-Length", "3"),
            ],
            b"abc",
            id="names in their case and order",
        ),
        pytest.param(
            HEAD
            + b"Transfer-Encoding: Chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\n\r\n\r\n0\r\nTrailer-X: 1\r\n\r\n",
            "HTTP/1.1",
            [("Host", "h"), ("Transfer-Encoding", "chunked")],
            b"abc\r\n",
            id="chunked: extension and trailer dropped, value in lower case",
        ),
        pytest.param(
            HEAD + b"X-Fold: a\r\n b\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
            "HTTP/1.1",
            [("Host", "h"), ("X-Fold", "a b"), ("Content-Length", "2")],
            b"ok",
            id="folded line joined, one length given twice recorded once",
        ),
        # Both framings: h11 reads the chunks, as RFC 9112 6.3 says; the
        # Content-Length that disagrees is kept in the record for a row to see.
        pytest.param(
            HEAD + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "HTTP/1.1",
            [("Host", "h"), ("Content-Length", "3"), ("Transfer-Encoding", "chunked")],
            b"hello",
            id="chunked beats Content-Length",
        ),
        pytest.param(
            b"POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok",
            "HTTP/1.0",
            [("Content-Length", "2"), ("Expect", "100-continue")],
            b"ok",
            id="HTTP/1.0, no Host, no 100 Continue",
        ),
    ],
)
def test_requests_as_they_arrived(svc, wire, protocol, headers, body):
    svc.behaviour = Behaviour(status=200, body=b"ok")
    answer = exchange(recorder_port(svc), wire)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    [request] = svc.wait_for_requests(1)
    assert (request.method, request.protocol, request.headers, request.body) == (
        "POST",
        protocol,
        headers,
        body,
    )


@pytest.mark.parametrize(
    "wire, answer",
    [
        pytest.param(b"POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", b"400", id="HTTP/1.1 without Host"),
        pytest.param(HEAD + b"Host: i\r\nContent-Length: 0\r\n\r\n", b"400", id="two Host"),
        pytest.param(b"POST /p\r\nHost: h\r\n\r\n", b"400", id="request line without version"),
        pytest.param(b"POST /\xe9 HTTP/1.1\r\nHost: h\r\n\r\n", b"400", id="target beyond ASCII"),
        pytest.param(HEAD + b"Bad : x\r\nContent-Length: 0\r\n\r\n", b"400", id="space before colon"),
        pytest.param(HEAD + b"Content-Length: 3x\r\n\r\nabc", b"400", id="Content-Length not digits"),
        pytest.param(HEAD + b"Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", b"400", id="two lengths"),
        pytest.param(HEAD + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", b"400", id="gzip, chunked"),
        pytest.param(HEAD + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", b"400", id="chunk size not hex"),
        pytest.param(
            HEAD + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", b"400", id="chunk overrun"
        ),
        pytest.param(HEAD + b"X: " + b"y" * (64 * 1024) + b"\r\n\r\n", b"400", id="head over 64 KiB"),
        pytest.param(HEAD + b"X: y\r\n" * 200 + b"\r\n", b"400", id="201 headers"),
        # A client that hangs up before the end of its request gets no answer.
        pytest.param(HEAD + b"Content-Length: 10\r\n\r\nabc", b"", id="closed inside the body"),
        pytest.param(HEAD + b"Transfer-Encoding: chunked\r\n\r\n5\r\nab", b"", id="closed inside a chunk"),
        pytest.param(HEAD + b"Content-Le", b"", id="closed inside the head"),
        pytest.param(b"", b"", id="closed before a request"),
    ],
)
def test_requests_not_recorded(svc, wire, answer):
    got = exchange(recorder_port(svc), wire)
    assert got[len(b"HTTP/1.1 ") :][:3] == answer if answer else got == b"", got
    assert svc.requests == []


@pytest.mark.parametrize(
    "wire, status",
    [
        pytest.param(b"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", b"405", id="not CONNECT"),
        pytest.param(b"CONNECT h:443 HTTP/1.1\r\n\r\n", b"400", id="HTTP/1.1 without Host"),
        pytest.param(b"CONNECT h:443\r\n\r\n", b"400", id="no version"),
    ],
)
def test_proxy_requests_refused(svc, wire, status):
    port = urlsplit(svc.proxy_url).port
    answer = exchange(port, wire, end=False)
    assert answer.split(b" ")[1] == status, answer
    assert svc.connects == []


def test_tunnel_bytes_sent_with_the_connect_stay_in_the_tunnel(svc, certs):
    # A client may send its ClientHello right behind the CONNECT, in one write:
    # the proxy takes the head off the socket and not one byte more.
    context = ssl.create_default_context(cafile=str(certs.ca_cert))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=HOST)
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    connect = f"CONNECT {HOST}:443 HTTP/1.1\r\nHost: {HOST}:443\r\n\r\n".encode()
    proxy = urlsplit(svc.proxy_url)
    with socket.create_connection((proxy.hostname, proxy.port), timeout=5) as sock:
        sock.sendall(connect + outgoing.read())
        received = b""
        while b"\r\n\r\n" not in received:
            received += sock.recv(65536)
        head, _, rest = received.partition(b"\r\n\r\n")
        assert head == b"HTTP/1.1 200 Connection established"
        incoming.write(rest)
        request = f"POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 3\r\n\r\na=1".encode()
        answer = b""
        while True:
            try:
                if request:
                    tls.do_handshake()
                    tls.write(request)
                    request = b""
                answer += tls.read(65536)
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                break
            sock.sendall(outgoing.read())
            data = sock.recv(65536)
            if not data:
                break
            incoming.write(data)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    assert svc.wait_for_requests(1)[0].body == b"a=1"


def test_wait_for_requests_gives_up(svc):
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        svc.wait_for_requests(1, timeout=0.2)
    assert time.monotonic() - started < 2


# -- certificates as the client sees them -----------------------------------------


@pytest.mark.parametrize(
    "cert, complaint",
    [
        ("other_host", "Hostname mismatch"),
        ("expired", "certificate has expired"),
        ("rogue_server", "unable to get local issuer certificate"),
    ],
)
def test_python_client_rejects_wrong_certificates(svc, certs, cert, complaint):
    svc.behaviour = Behaviour(cert=cert)
    with pytest.raises(ssl.SSLCertVerificationError, match=complaint):
        post(svc, certs.ca_cert, b"a=1")
    assert svc.requests == []
    assert svc.connects == [f"{HOST}:443"]


@pytest.mark.parametrize(
    "cert, trust, server_hostname",
    [
        ("other_host", "ca_cert", "other.test"),
        ("rogue_server", "rogue_ca", HOST),
    ],
)
def test_rejected_certificates_are_sound_otherwise(svc, certs, cert, trust, server_hostname):
    # The rejections above are for the one stated reason and no other.
    svc.behaviour = Behaviour(cert=cert)
    response, _ = post(svc, getattr(certs, trust), b"a=1", server_hostname=server_hostname)
    assert response.status == 200


# -- failure modes, Python client --------------------------------------------------


def test_hang_handshake_never_speaks_tls(svc, certs):
    svc.behaviour = Behaviour(mode="hang_handshake")
    with pytest.raises(TimeoutError):
        tls_connection(svc, certs.ca_cert, timeout=0.5)
    assert svc.requests == []


def test_hang_after_request_records_but_never_answers(svc, certs):
    svc.behaviour = Behaviour(mode="hang_after_request")
    with pytest.raises(TimeoutError):
        post(svc, certs.ca_cert, b"a=1", timeout=0.5)
    assert svc.wait_for_requests(1)[0].body == b"a=1"


@pytest.mark.parametrize(
    "mode, error",
    [
        ("close_mid_headers", http.client.BadStatusLine),
        ("close_mid_body", http.client.IncompleteRead),
    ],
)
def test_close_modes_cut_the_answer(svc, certs, mode, error):
    svc.behaviour = Behaviour(mode=mode, status=200, body=b"0123456789")
    with pytest.raises(error) as caught:
        post(svc, certs.ca_cert, b"a=1")
    if mode == "close_mid_body":
        assert caught.value.partial == b"01234"
    assert svc.wait_for_requests(1)[0].body == b"a=1"


@pytest.mark.parametrize(
    "proxy, error",
    [
        ("deny", "403 Forbidden"),
        ("close", "proxy closed"),
    ],
)
def test_proxy_modes(svc, certs, proxy, error):
    svc.behaviour = Behaviour(proxy=proxy)
    with pytest.raises(TunnelRefused, match=error):
        post(svc, certs.ca_cert, b"a=1")
    assert svc.connects == [f"{HOST}:443"]
    assert svc.requests == []


def test_refuse_closes_the_port_and_tunnel_reopens_it(svc, certs):
    svc.behaviour = Behaviour(proxy="refuse")
    for _ in range(2):
        with pytest.raises(ConnectionRefusedError):
            post(svc, certs.ca_cert, b"a=1")
    assert svc.connects == []
    svc.behaviour = Behaviour()
    response, _ = post(svc, certs.ca_cert, b"a=2")
    assert response.status == 200
    assert [r.body for r in svc.requests] == [b"a=2"]


def test_start_refusing(tmp_path, certs):
    with FeedbackService(tmp_path / "svc", certs, Behaviour(proxy="refuse")) as service:
        with pytest.raises(ConnectionRefusedError):
            post(service, certs.ca_cert, b"a=1")
        service.behaviour = Behaviour()
        assert post(service, certs.ca_cert, b"a=1")[0].status == 200
    assert_stopped_cleanly(None)


@pytest.mark.parametrize("http2", [False, pytest.param(True, marks=needs_nginx)])
def test_stop_ends_hanging_clients_quickly(tmp_path, certs, http2):
    service = FeedbackService(tmp_path / "svc", certs, Behaviour(http2=http2))
    service.start()
    outcomes: list[object] = []

    def client(mode: str) -> None:
        try:
            if mode == "hang_handshake":
                tls_connection(service, certs.ca_cert, timeout=30)
            else:
                # Raw, so that the same client works against nginx (it offers h2).
                sock = open_tunnel(service, f"{HOST}:443", 30)
                context = ssl.create_default_context(cafile=str(certs.ca_cert))
                tls = context.wrap_socket(sock, server_hostname=HOST)
                tls.sendall(f"POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 3\r\n\r\na=1".encode())
                outcomes.append(tls.recv(1))
        except BaseException as error:  # recorded: the point is that it ends
            outcomes.append(error)

    threads = []
    try:
        for mode in ["hang_handshake"] * 3 + ["hang_after_request"] * 3:
            service.behaviour = Behaviour(mode=mode, http2=http2)
            seen = len(service.requests), len(service.connects)
            thread = threading.Thread(target=client, args=(mode,))
            thread.start()
            threads.append(thread)
            # Each client must meet its own behaviour before the next one is set.
            if mode == "hang_after_request":
                service.wait_for_requests(seen[0] + 1)
            else:
                wait_until(lambda: len(service.connects) > seen[1])
        time.sleep(0.2)
        assert all(t.is_alive() for t in threads), "a hang mode did not hang"
        nginx_pid = service.nginx_pid
        assert (nginx_pid is not None) == http2
        started = time.monotonic()
        service.stop()
        assert time.monotonic() - started < 2
    finally:
        service.stop()
        for thread in threads:
            thread.join(5)
    assert not any(t.is_alive() for t in threads)
    # Each client was cut off (an error, or the end of the stream) without an answer.
    assert len(outcomes) == 6
    assert all(isinstance(o, OSError) or o == b"" for o in outcomes), outcomes
    assert_stopped_cleanly(nginx_pid)


# -- curl ----------------------------------------------------------------------------


@needs_curl
@pytest.mark.parametrize(
    "http2, flag, protocol, version",
    [
        (False, None, "HTTP/1.1", "1.1"),
        # The in-process TLS server offers http/1.1 only, whatever the client asks for.
        (False, "--http2", "HTTP/1.1", "1.1"),
        pytest.param(True, "--http2", "HTTP/2.0", "2", marks=needs_nginx),
        pytest.param(True, "--http1.1", "HTTP/1.1", "1.1", marks=needs_nginx),
    ],
)
def test_curl_posts_a_large_body(svc, certs, tmp_path, http2, flag, protocol, version):
    svc.behaviour = Behaviour(http2=http2, status=201, body=b"stored\n")
    data = os.urandom(20 * MiB)
    result, answer = curl(svc, certs.ca_cert, tmp_path, data, *([flag] if flag else []))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"201 {version}"
    assert answer == b"stored\n"
    [request] = svc.wait_for_requests(1)
    assert request.protocol == protocol
    assert request.connect_target == f"{HOST}:443"
    assert request.path == "/"
    assert request.header("content-type") == "application/x-www-form-urlencoded"
    # Headers as they arrived; nginx answers Expect itself and does not pass it on.
    assert request.header("expect") == (None if http2 else "100-continue")
    assert len(request.body) == len(data) and request.body == data


@needs_curl
@pytest.mark.parametrize("http2", [False, pytest.param(True, marks=needs_nginx)])
@pytest.mark.parametrize(
    "cert, complaint",
    [
        ("other_host", "no alternative certificate subject name matches"),
        ("expired", "certificate has expired"),
        ("rogue_server", "unable to get local issuer certificate"),
    ],
)
def test_curl_rejects_wrong_certificates(svc, certs, tmp_path, http2, cert, complaint):
    svc.behaviour = Behaviour(cert=cert, http2=http2)
    result, _ = curl(svc, certs.ca_cert, tmp_path, b"a=1", "--http2")
    assert result.returncode == 60, result.stderr
    assert complaint in result.stderr
    assert svc.requests == []


# curl's exit codes: 18 partial file, 28 time-out, 52 empty reply, 92 HTTP/2 stream error.
@needs_curl
@pytest.mark.parametrize("http2", [False, pytest.param(True, marks=needs_nginx)])
@pytest.mark.parametrize(
    "mode, code_h1, code_h2, recorded",
    [
        ("hang_handshake", 28, 28, False),
        ("hang_after_request", 28, 28, True),
        ("close_mid_headers", 52, 92, True),
        ("close_mid_body", 18, 92, True),
    ],
)
def test_curl_meets_failure_modes(svc, certs, tmp_path, http2, mode, code_h1, code_h2, recorded):
    svc.behaviour = Behaviour(mode=mode, http2=http2, body=b"0123456789")
    result, _ = curl(svc, certs.ca_cert, tmp_path, b"a=1", "--http2", max_time=0.5)
    assert result.returncode == (code_h2 if http2 else code_h1), result.stderr
    if recorded:
        assert svc.wait_for_requests(1)[0].body == b"a=1"
    else:
        assert svc.requests == []


@needs_curl
@pytest.mark.parametrize("http2", [False, pytest.param(True, marks=needs_nginx)])
def test_curl_waits_out_a_pause(svc, certs, tmp_path, http2):
    """The tunnel stops reading for a while: curl's sends wait, and the body
    still arrives whole. At the pause's end the tunnel's socket is full to
    about its small buffer, more than the client could have sent into it
    without waiting."""
    svc.behaviour = Behaviour(http2=http2, pause_after=MiB, pause_seconds=1.0)
    data = os.urandom(16 * MiB)
    started = time.monotonic()
    result, _ = curl(svc, certs.ca_cert, tmp_path, data, "--http2")
    assert result.returncode == 0, result.stderr
    assert time.monotonic() - started >= 1.0
    [request] = svc.wait_for_requests(1)
    assert request.body == data
    [pause] = svc.pauses
    assert pause.read_before >= MiB and 32 * 1024 <= pause.queued_at_end <= 1 * MiB, pause


@needs_curl
def test_curl_meets_a_refused_expectation(svc, certs, tmp_path):
    """curl 7.88.1 takes a 417 for its answer: it does not send the request again."""
    svc.behaviour = Behaviour(mode="refuse_expectation")
    result, _ = curl(svc, certs.ca_cert, tmp_path, os.urandom(4 * MiB))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "417 1.1"
    assert len(svc.refusals) == 1 and svc.refusals[0] >= REFUSAL_AFTER
    assert svc.requests == []


@needs_curl
def test_curl_sends_a_refused_stream_again(svc, certs, tmp_path):
    """The first stream is refused part way through its body; curl sends the
    request again on a fresh connection, and only that one is recorded."""
    svc.behaviour = Behaviour(mode="refuse_stream", status=201)
    data = os.urandom(4 * MiB)
    result, _ = curl(svc, certs.ca_cert, tmp_path, data, "--http2")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "201 2"
    assert len(svc.refusals) == 1 and svc.refusals[0] >= REFUSAL_AFTER
    assert svc.connects == [f"{HOST}:443"] * 2
    [request] = svc.wait_for_requests(1)
    assert request.protocol == "HTTP/2.0" and request.body == data


@needs_curl
@pytest.mark.parametrize(
    "proxy, code, complaint",
    [
        ("deny", 56, "CONNECT tunnel failed, response 403"),
        ("close", 56, "Proxy CONNECT aborted"),
        ("refuse", 7, "Failed to connect to 127.0.0.1"),
    ],
)
def test_curl_meets_proxy_modes(svc, certs, tmp_path, proxy, code, complaint):
    svc.behaviour = Behaviour(proxy=proxy)
    result, _ = curl(svc, certs.ca_cert, tmp_path, b"a=1")
    assert result.returncode == code, result.stderr
    assert complaint in result.stderr
    assert svc.connects == ([] if proxy == "refuse" else [f"{HOST}:443"])


@needs_curl
@needs_nginx
def test_nginx_starts_when_first_needed(svc, certs, tmp_path):
    assert svc.nginx_pid is None
    result, _ = curl(svc, certs.ca_cert, tmp_path, b"a=1", "--http2")
    assert result.stdout == "200 1.1"
    assert svc.nginx_pid is None
    svc.behaviour.http2 = True  # in place: picked up by the next CONNECT
    result, _ = curl(svc, certs.ca_cert, tmp_path, b"a=2", "--http2")
    assert result.stdout == "200 2", result.stderr
    assert svc.nginx_pid is not None
    assert [r.protocol for r in svc.requests] == ["HTTP/1.1", "HTTP/2.0"]


@needs_curl
@needs_nginx
def test_parallel_http2_clients_keep_their_connect_targets(svc, certs, tmp_path):
    # nginx forwards every request on a connection of its own; each must still be
    # matched to the CONNECT of the client that sent it.
    svc.behaviour = Behaviour(http2=True)

    def run(i: int):
        return curl(
            svc,
            certs.ca_cert,
            tmp_path,
            f"client={i}".encode(),
            "--http2",
            url=f"https://{HOST}:{10000 + i}/",
        )[0]

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(run, range(16)))
    assert [r.stdout for r in results] == ["200 2"] * 16, [r.stderr for r in results]
    requests = svc.wait_for_requests(16)
    assert sorted((r.body, r.connect_target) for r in requests) == sorted(
        (f"client={i}".encode(), f"{HOST}:{10000 + i}") for i in range(16)
    )
    assert all(r.protocol == "HTTP/2.0" for r in requests)


# -- command line --------------------------------------------------------------------


@needs_curl
@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_command_line_demo(tmp_path, build_ca, stop_signal):
    workdir = tmp_path / "demo"
    process = subprocess.Popen(
        [
            sys.executable,
            str(SERVICE_SCRIPT),
            "--ca-cert",
            str(build_ca.cert),
            "--ca-key",
            str(build_ca.key),
            "--host",
            HOST,
            "--workdir",
            str(workdir),
            "--status",
            "202",
            "--body",
            "noted",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    try:
        first = process.stdout.readline()
        assert re.fullmatch(r"proxy=http://127\.0\.0\.1:\d+\n", first), first + process.stderr.read()
        proxy_url = first.strip().split("=", 1)[1]
        body = b"protocol_version=1&os_version=&content=caf%C3%A9%0A%09%5C%00"
        result = subprocess.run(
            [
                "curl",
                "-q",
                "-sS",
                "--proxy",
                proxy_url,
                "--cacert",
                str(workdir / "certs" / "ca.pem"),
                "--max-time",
                "10",
                "-w",
                " %{http_code}",
                "--data-binary",
                "@-",
                f"https://{HOST}/",
            ],
            input=body,
            capture_output=True,
            env=curl_env(),
        )
        assert result.stdout == b"noted 202", result.stderr
        lines = [process.stdout.readline() for _ in range(4)]
        assert lines[0].startswith("--- request 1: POST / HTTP/1.1 via feedback.test:443, ")
        assert lines[1:] == [
            "protocol_version: 1\n",
            "os_version: \n",
            "content: caf\\xc3\\xa9\\n\\t\\\\\\x00\n",
        ]
        assert (workdir / "request-1.body").read_bytes() == body
        process.send_signal(stop_signal)
        assert process.wait(10) == 0
        assert process.stdout.read() == ""
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        process.stderr.close()
