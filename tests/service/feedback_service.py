"""A local feedback service for end-to-end tests and demos.

The client under test reaches it through an HTTP CONNECT proxy on loopback
(https_proxy=<proxy_url>). Whatever host the client asks the proxy for, the
tunnel ends here: at a TLS server inside this process that records the exact
request, or, for HTTP/2, at an nginx child process that terminates TLS with
ALPN h2 and forwards to the same recorder. Nothing ever leaves 127.0.0.1.

Which peer serves which rows of tests/e2e:
  - this process (its own CONNECT proxy and TLS recorder): every row that
    checks what was sent, since it records each request byte for byte, and the
    fault modes that need a programmable peer: stalls, connections closed mid-
    answer, a proxy that denies, closes or refuses, wrong certificates;
  - nginx (Behaviour.http2): the HTTP/2 rows, with the recorder behind it;
  - Debian's squid (squid_proxy.py), in front of this proxy: the rows of
    test_proxy.py, where a real proxy tunnels, asks for Basic credentials and
    answers 407, as a corporate proxy does.

How the service answers is set by a `Behaviour`, read afresh for every
connection, so a test may replace it (or change its fields) between runs of
the client. Assigning a new one to `FeedbackService.behaviour` takes effect at
once, also for `proxy="refuse"` and for starting nginx; a field changed in
place is picked up by the next connection (for "refuse": within 50 ms).

Run as a script it is the demo service; see main() or --help.
"""

from __future__ import annotations

import argparse
import http
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable
from urllib.parse import unquote_to_bytes

if __package__:
    from .certs import TestCerts, make_test_certs
else:  # run as a script
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from certs import TestCerts, make_test_certs

MODES = ("respond", "hang_handshake", "hang_after_request", "close_mid_headers", "close_mid_body")
CERT_CHOICES = ("server", "other_host", "expired", "rogue_server")
PROXY_MODES = ("tunnel", "deny", "close", "refuse")

# nginx tells the recorder what only it knows through these request headers;
# they are removed again before the request is recorded.
_PROTOCOL_HEADER = "X-Feedback-Service-Protocol"
_PEER_PORT_HEADER = "X-Feedback-Service-Peer-Port"

_LOOPBACK = "127.0.0.1"
_MAX_LINE = 64 * 1024
_MAX_HEADERS = 200
# A slow client gets this long between two reads before its connection is dropped.
_IO_TIMEOUT = 120.0
# How long stop() waits for connection threads and nginx once it has woken them.
_STOP_GRACE = 5.0
# close_mid_body needs a body to cut in half even when the behaviour has none.
_FILLER_BODY = b"this response body is cut off half way through. " * 4


@dataclass
class Behaviour:
    """How the service answers the next clients.

    mode:
      "respond"            answer with status, headers and body.
      "hang_handshake"     accept the tunnel, never speak TLS, until stop().
      "hang_after_request" read and record the whole request, never answer, until stop().
      "close_mid_headers"  record the request, send part of the status line, close.
      "close_mid_body"     record the request, send headers with the body's Content-Length
                           and half of the body (a filler when `body` is shorter than 2 bytes),
                           close.
    With http2, nginx stands between client and recorder: the two close modes reach
    the client as a reset HTTP/2 stream, and hang_after_request as a request that
    nginx waits on until stop().

    cert: the certificate the TLS server presents ("server", "other_host", "expired",
    "rogue_server"; see certs.TestCerts).
    http2: terminate TLS in nginx, which offers h2 and http/1.1 through ALPN; without
    it, the in-process TLS server offers http/1.1 only.
    proxy: "tunnel"; "deny" (answer CONNECT with 403); "close" (close after reading
    CONNECT); "refuse" (the proxy port refuses connections, keeping its number).
    """

    mode: str = "respond"
    status: int = 200
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)
    cert: str = "server"
    http2: bool = False
    proxy: str = "tunnel"

    def __post_init__(self) -> None:
        self.validate()

    def validate(self) -> None:
        for name, value, allowed in (
            ("mode", self.mode, MODES),
            ("cert", self.cert, CERT_CHOICES),
            ("proxy", self.proxy, PROXY_MODES),
        ):
            if value not in allowed:
                raise ValueError(f"Behaviour.{name} must be one of {allowed}, not {value!r}")
        if not isinstance(self.body, (bytes, bytearray, memoryview)):
            raise TypeError("Behaviour.body must be bytes")
        self.body = bytes(self.body)
        if not 100 <= int(self.status) <= 999:
            raise ValueError(f"Behaviour.status must have three digits, not {self.status!r}")


@dataclass
class Request:
    """One request as the service received it.

    protocol is the one the client spoke: "HTTP/1.1", or "HTTP/2.0" through nginx.
    headers are (name, value) pairs in their order as they arrived; through nginx,
    as nginx forwards them: names as the client sent them (lower case in HTTP/2),
    Host taken from the request, Content-Length computed by nginx, and hop-by-hop
    headers such as Expect and Connection left out. body holds the exact bytes, also
    of a chunked upload. connect_target is the target of the proxy's CONNECT line.
    """

    method: str
    path: str
    protocol: str
    headers: list[tuple[str, str]]
    body: bytes
    connect_target: str

    def form(self) -> list[tuple[bytes, bytes]]:
        """The body as form pairs in their order; keys raw, values percent-decoded.

        "+" stays "+": the client is expected to escape a space as %20.
        """
        if not self.body:
            return []
        pairs = []
        for part in self.body.split(b"&"):
            key, _, value = part.partition(b"=")
            pairs.append((key, unquote_to_bytes(value)))
        return pairs

    def header(self, name: str) -> str | None:
        """The first value of header `name` (any case), or None."""
        return _header(self.headers, name)


def _header(headers: list[tuple[str, str]], name: str) -> str | None:
    name = name.lower()
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


class _ClientGone(Exception):
    pass


class _BadRequest(Exception):
    pass


def _force_shutdown(sock: socket.socket) -> None:
    """Wakes every thread blocked on `sock`.

    Calls the plain socket's shutdown even on an SSLSocket, whose own
    shutdown() would drop its TLS state under a thread still using it.
    """
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass


class _Tracked:
    """A connection's socket, replaced in place once it is wrapped in TLS."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock


class _Listener:
    """A loopback port that keeps its number while it switches between
    accepting connections and refusing them (bound, but not listening).

    Only the accept thread opens and closes the port: a socket closed while
    another thread sits in select() on it stays open in the kernel until that
    select() returns, and would hold the port against its own rebind.
    """

    def __init__(
        self,
        name: str,
        on_accept: Callable[[socket.socket], None],
        wants_listening: Callable[[], bool],
        log: Callable[[str], None],
    ) -> None:
        self._name = name
        self._on_accept = on_accept
        self._wants_listening = wants_listening
        self._log = log
        self._cond = threading.Condition()
        self._closed = threading.Event()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._sock: socket.socket | None = None
        self._listening = False
        self.port = 0
        self._thread = threading.Thread(
            target=self._loop, name=f"feedback-service-{name}-accept", daemon=True
        )

    def start(self) -> None:
        self._listening = self._wants_listening()
        self._sock = self._new_socket(self._listening)
        self.port = self._sock.getsockname()[1]
        self._thread.start()

    def _new_socket(self, listening: bool) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((_LOOPBACK, self.port))
        if listening:
            sock.listen(512)
            sock.setblocking(False)
        return sock

    def _wake(self) -> None:
        try:
            self._wake_w.send(b"!")
        except OSError:
            pass

    def reconcile(self, timeout: float = 5.0) -> None:
        """Returns once the port accepts or refuses as the current behaviour wants."""
        want = self._wants_listening()
        with self._cond:
            if self._closed.is_set() or self._listening == want:
                return
            self._wake()
            if not self._cond.wait_for(lambda: self._listening == want or self._closed.is_set(), timeout):
                raise RuntimeError(f"{self._name} port {self.port} did not switch in time")

    def _apply(self) -> None:
        want = self._wants_listening()
        if want == self._listening:
            return
        self._sock.close()
        # SO_REUSEADDR lets the rebind pass our own connections in TIME_WAIT.
        self._sock = self._new_socket(want)
        with self._cond:
            self._listening = want
            self._cond.notify_all()
        self._log(f"{self._name} port {self.port} {'accepts' if want else 'refuses'} connections")

    def _loop(self) -> None:
        try:
            while not self._closed.is_set():
                try:
                    self._apply()
                except OSError as error:
                    self._log(f"{self._name}: cannot rebind port {self.port}: {error}")
                    self._closed.wait(0.05)
                    continue
                watched = [self._wake_r] + ([self._sock] if self._listening else [])
                # The timeout also catches a behaviour changed in place.
                ready, _, _ = select.select(watched, [], [], 0.05)
                if self._wake_r in ready:
                    try:
                        self._wake_r.recv(4096)
                    except BlockingIOError:
                        pass
                if self._sock in ready:
                    self._accept_pending()
        finally:
            self._sock.close()
            self._wake_r.close()
            self._wake_w.close()

    def _accept_pending(self) -> None:
        while not self._closed.is_set():
            try:
                conn, _ = self._sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                self._log(f"{self._name}: accept failed: {error}")
                return
            conn.setblocking(True)
            self._on_accept(conn)

    def close(self) -> None:
        self._closed.set()
        self._wake()
        with self._cond:
            self._cond.notify_all()
        if self._thread.is_alive():
            self._thread.join(_STOP_GRACE)
        elif self._sock is not None:
            self._sock.close()


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((_LOOPBACK, 0))
        return sock.getsockname()[1]


def wait_for_ports(process: subprocess.Popen, ports, timeout: float) -> bool:
    """Whether `process` accepts connections on every loopback port of `ports`
    within `timeout` seconds, and is still running then."""
    deadline = time.monotonic() + timeout
    pending = set(ports)
    while pending and time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        for port in list(pending):
            try:
                socket.create_connection((_LOOPBACK, port), timeout=1).close()
                pending.discard(port)
            except OSError:
                pass
        if pending:
            time.sleep(0.02)
    return not pending and process.poll() is None


def read_since(path: Path, offset: int) -> str:
    """What a log file holds from `offset` on, or why it cannot be read."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")
    except OSError as error:
        return f"(no {path.name}: {error})\n"


def _find_nginx() -> str:
    found = shutil.which("nginx")
    if found:
        return found
    if os.access("/usr/sbin/nginx", os.X_OK):
        return "/usr/sbin/nginx"
    raise RuntimeError("nginx is not installed (Debian package nginx-light); the http2 mode needs it")


class _Nginx:
    """An nginx in the foreground, single process, everything it writes in its own directory.

    One TLS port for every certificate choice, all forwarding to the recorder.
    """

    def __init__(
        self, directory: Path, certs: TestCerts, recorder_port: int, log: Callable[[str], None]
    ) -> None:
        self.directory = directory
        self.certs = certs
        self.recorder_port = recorder_port
        self._log = log
        self.process: subprocess.Popen | None = None
        self.ports: dict[str, int] = {}

    def _config(self) -> str:
        d = self.directory
        servers = []
        for choice in CERT_CHOICES:
            pair = getattr(self.certs, choice)
            servers.append(
                f"""
    server {{
        listen {_LOOPBACK}:{self.ports[choice]} ssl http2;
        server_name _;
        ssl_certificate {pair.cert};
        ssl_certificate_key {pair.key};
        location / {{
            proxy_pass http://{_LOOPBACK}:{self.recorder_port};
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header Connection "";
            proxy_set_header {_PROTOCOL_HEADER} $server_protocol;
            proxy_set_header {_PEER_PORT_HEADER} $remote_port;
            # The recorder gets each request once, even when it drops the connection.
            proxy_next_upstream off;
            proxy_buffering off;
            # A hanging recorder must look like a hanging service until stop().
            proxy_read_timeout 1d;
            proxy_send_timeout 1d;
            # nginx's own 502 for a recorder that hung up inside the status
            # line would be an answer; the client is to see a cut connection.
            error_page 502 = @cut;
        }}
        location @cut {{
            return 444;
        }}
    }}"""
            )
        return f"""daemon off;
master_process off;
worker_processes 1;
pid {d / 'nginx.pid'};
error_log {d / 'error.log'} info;
events {{
    worker_connections 1024;
}}
http {{
    access_log {d / 'access.log'};
    client_body_temp_path {d / 'client_body'};
    proxy_temp_path {d / 'proxy'};
    fastcgi_temp_path {d / 'fastcgi'};
    uwsgi_temp_path {d / 'uwsgi'};
    scgi_temp_path {d / 'scgi'};
    client_max_body_size 0;
    client_body_timeout 120s;
{''.join(servers)}
}}
"""

    def start(self) -> None:
        nginx = _find_nginx()
        self.directory.mkdir(parents=True, exist_ok=True)
        last_error = ""
        # The ports are picked free and handed to nginx by number: another
        # process may take one in between, so a failed bind is retried.
        for _ in range(3):
            self.ports = {choice: free_port() for choice in CERT_CHOICES}
            conf = self.directory / "nginx.conf"
            conf.write_text(self._config())
            error_log = self.directory / "error.log"
            offset = error_log.stat().st_size if error_log.exists() else 0
            with open(self.directory / "stderr.log", "ab") as stderr:
                self.process = subprocess.Popen(
                    [nginx, "-p", f"{self.directory}/", "-c", str(conf), "-e", str(error_log)],
                    stdin=subprocess.DEVNULL,
                    stdout=stderr,
                    stderr=stderr,
                    close_fds=True,
                )
            if wait_for_ports(self.process, self.ports.values(), 10.0):
                self._log(f"nginx {self.process.pid} on ports {self.ports}")
                return
            self.stop()
            last_error = read_since(error_log, offset)
            if "Address already in use" not in last_error:
                break
        raise RuntimeError(f"nginx did not start; its log says:\n{last_error}")

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def stop(self) -> None:
        process, self.process = self.process, None
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(_STOP_GRACE)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self._log(f"nginx {process.pid} ended with {process.returncode}")


class FeedbackService:
    """The feedback service behind a CONNECT proxy on 127.0.0.1.

    `requests` and `connects` grow as clients arrive; a request is recorded
    once its body is complete, before any answer is sent, so it is there by
    the time the client has its answer. A request whose body never completes
    is not recorded. `on_request(n, request)`, if given, is called for the
    n-th request (from 1) on its connection's thread.

    Everything the service writes (service.log, nginx/) stays in `workdir`.
    """

    def __init__(
        self,
        workdir: Path,
        certs: TestCerts,
        behaviour: Behaviour | None = None,
        on_request: Callable[[int, Request], None] | None = None,
    ) -> None:
        self.workdir = Path(workdir)
        self.certs = certs
        self._behaviour = behaviour if behaviour is not None else Behaviour()
        self._behaviour.validate()
        self._on_request = on_request
        self.proxy_url = ""
        self.requests: list[Request] = []
        self.connects: list[str] = []
        self._cond = threading.Condition()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._started = False
        self._stopped = False
        self._threads: set[threading.Thread] = set()
        self._sockets: set[_Tracked] = set()
        self._tunnel_targets: dict[int, str] = {}
        self._contexts: dict[str, ssl.SSLContext] = {}
        self._proxy: _Listener | None = None
        self._recorder: _Listener | None = None
        self._nginx: _Nginx | None = None
        self._nginx_lock = threading.Lock()
        self._log_lock = threading.Lock()
        self._log_file = None

    # -- life cycle ------------------------------------------------------------

    def __enter__(self) -> FeedbackService:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        if self._started:
            raise RuntimeError("a FeedbackService starts only once")
        self._started = True
        self.workdir.mkdir(parents=True, exist_ok=True)
        self._log_file = open(self.workdir / "service.log", "a", encoding="utf-8")
        try:
            for choice in CERT_CHOICES:
                pair = getattr(self.certs, choice)
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(pair.cert, pair.key)
                context.set_alpn_protocols(["http/1.1"])
                self._contexts[choice] = context
            self._recorder = _Listener(
                "recorder", self._accept(self._serve_recorder), lambda: True, self._log
            )
            self._recorder.start()
            self._proxy = _Listener(
                "proxy", self._accept(self._serve_proxy), lambda: self._behaviour.proxy != "refuse", self._log
            )
            self._proxy.start()
            self.proxy_url = f"http://{_LOOPBACK}:{self._proxy.port}"
            self._log(f"proxy {self.proxy_url}, recorder port {self._recorder.port}")
            if self._behaviour.http2:
                self._ensure_nginx()
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        if not self._started or self._stopped:
            return
        self._stopped = True
        self._stopping.set()
        for listener in (self._proxy, self._recorder):
            if listener is not None:
                listener.close()
        with self._lock:
            for tracked in self._sockets:
                _force_shutdown(tracked.sock)
        with self._nginx_lock:
            if self._nginx is not None:
                self._nginx.stop()
        deadline = time.monotonic() + _STOP_GRACE
        with self._lock:
            threads = list(self._threads)
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        stuck = [t.name for t in threads if t.is_alive()]
        if stuck:
            self._log(f"threads still running after stop: {stuck}")
        with self._log_lock:
            if self._log_file is not None:
                self._log_file.close()
                self._log_file = None

    @property
    def behaviour(self) -> Behaviour:
        return self._behaviour

    @behaviour.setter
    def behaviour(self, value: Behaviour) -> None:
        value.validate()
        self._behaviour = value
        if self._started and not self._stopped:
            # At once, so that the very next client already meets the new setting.
            self._proxy.reconcile()
            if value.http2:
                self._ensure_nginx()

    @property
    def nginx_pid(self) -> int | None:
        """The nginx child's process id while it runs."""
        nginx = self._nginx
        process = nginx.process if nginx is not None else None
        return process.pid if process is not None and process.poll() is None else None

    def wait_for_requests(self, n: int, timeout: float = 10) -> list[Request]:
        """All requests so far, once there are at least `n`; TimeoutError otherwise."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.requests) >= n, timeout):
                raise TimeoutError(f"waited {timeout} s for {n} request(s), " f"got {len(self.requests)}")
            return list(self.requests)

    # -- bookkeeping -----------------------------------------------------------

    def _log(self, message: str) -> None:
        with self._log_lock:
            if self._log_file is not None:
                stamp = time.strftime("%H:%M:%S")
                self._log_file.write(f"{stamp} [{threading.current_thread().name}] {message}\n")
                self._log_file.flush()

    def _spawn(self, name: str, target: Callable, *args) -> threading.Thread:
        thread = threading.Thread(
            target=self._run, args=(target, args), name=f"feedback-service-{name}", daemon=True
        )
        with self._lock:
            self._threads.add(thread)
        thread.start()
        return thread

    def _run(self, target: Callable, args: tuple) -> None:
        try:
            target(*args)
        except Exception:
            if not self._stopping.is_set():
                self._log(f"unexpected error:\n{traceback.format_exc()}")
        finally:
            with self._lock:
                self._threads.discard(threading.current_thread())

    def _track(self, sock: socket.socket) -> _Tracked:
        sock.settimeout(_IO_TIMEOUT)
        tracked = _Tracked(sock)
        with self._lock:
            self._sockets.add(tracked)
            if self._stopping.is_set():
                _force_shutdown(sock)
        return tracked

    def _retrack(self, tracked: _Tracked, sock: socket.socket) -> None:
        with self._lock:
            tracked.sock = sock
            if self._stopping.is_set():
                _force_shutdown(sock)

    def _release(self, tracked: _Tracked) -> None:
        with self._lock:
            self._sockets.discard(tracked)
        tracked.sock.close()

    def _accept(self, serve: Callable[[_Tracked], None]) -> Callable[[socket.socket], None]:
        def on_accept(conn: socket.socket) -> None:
            tracked = self._track(conn)
            self._log(f"accepted {conn.getpeername()[1]}")

            def serve_then_close() -> None:
                try:
                    serve(tracked)
                except (OSError, _ClientGone) as error:
                    if not self._stopping.is_set():
                        self._log(f"connection ended: {error!r}")
                finally:
                    self._release(tracked)

            self._spawn("conn", serve_then_close)

        return on_accept

    def _record(self, request: Request) -> None:
        with self._cond:
            self.requests.append(request)
            number = len(self.requests)
            self._cond.notify_all()
        self._log(
            f"request {number}: {request.method} {request.path} {request.protocol} "
            f"via {request.connect_target}, {len(request.body)} bytes"
        )
        if self._on_request is not None:
            try:
                self._on_request(number, request)
            except Exception:
                self._log(f"on_request failed:\n{traceback.format_exc()}")

    # -- the proxy -------------------------------------------------------------

    def _serve_proxy(self, tracked: _Tracked) -> None:
        sock = tracked.sock
        head = _read_proxy_head(sock)
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            self._log(f"proxy: not a CONNECT request: {request_line!r}")
            sock.sendall(
                b"HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n"
                b"Content-Length: 0\r\nConnection: close\r\n\r\n"
            )
            return
        target = parts[1]
        with self._cond:
            self.connects.append(target)
        behaviour = self._behaviour
        self._log(
            f"proxy: CONNECT {target} ({behaviour.proxy}, {behaviour.mode}, "
            f"cert {behaviour.cert}{', http2' if behaviour.http2 else ''})"
        )
        if behaviour.proxy in ("close", "refuse"):
            # "refuse" here only when the behaviour changed in place while this
            # client was already being accepted.
            return
        if behaviour.proxy == "deny":
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if behaviour.mode == "hang_handshake":
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._stopping.wait()
            return
        if behaviour.http2:
            ports = self._ensure_nginx()
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._relay(tracked, target, ports[behaviour.cert])
            return
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tls = self._contexts[behaviour.cert].wrap_socket(
            sock, server_side=True, do_handshake_on_connect=False
        )
        self._retrack(tracked, tls)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as error:
            # What a client that rejects the certificate looks like from here.
            self._log(f"TLS handshake with {target} failed: {error}")
            return
        self._serve_http(tls, behaviour, connect_target=target)

    def _ensure_nginx(self) -> dict[str, int]:
        with self._nginx_lock:
            if self._stopping.is_set():
                raise _ClientGone("service is stopping")
            if self._nginx is None or not self._nginx.running():
                if self._nginx is not None:
                    self._log("nginx had ended; starting it again")
                self._nginx = _Nginx(self.workdir / "nginx", self.certs, self._recorder.port, self._log)
                self._nginx.start()
            return dict(self._nginx.ports)

    def _relay(self, client: _Tracked, target: str, port: int) -> None:
        upstream = self._track(socket.create_connection((_LOOPBACK, port), timeout=10))
        try:
            # A tunnel may idle for as long as its client likes (hang modes
            # included); stop() ends it.
            client.sock.settimeout(None)
            upstream.sock.settimeout(None)
            # nginx names this port as the client's; the recorder maps it back
            # to the CONNECT target.
            with self._lock:
                self._tunnel_targets[upstream.sock.getsockname()[1]] = target
            back = self._spawn("relay", _pump, upstream.sock, client.sock)
            _pump(client.sock, upstream.sock)
            back.join()
        finally:
            self._release(upstream)

    # -- HTTP/1.1 --------------------------------------------------------------

    def _serve_recorder(self, tracked: _Tracked) -> None:
        self._serve_http(tracked.sock, self._behaviour, connect_target=None)

    def _serve_http(self, sock: socket.socket, behaviour: Behaviour, connect_target: str | None) -> None:
        reader = sock.makefile("rb")
        try:
            try:
                method, path, version, headers = _read_request_head(reader)
            except _BadRequest as error:
                self._log(f"bad request: {error}")
                sock.sendall(
                    b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n" b"Connection: close\r\n\r\n"
                )
                return
            protocol = version
            if connect_target is None:  # forwarded by nginx
                protocol = _header(headers, _PROTOCOL_HEADER) or version
                peer = _header(headers, _PEER_PORT_HEADER) or ""
                with self._lock:
                    connect_target = self._tunnel_targets.get(int(peer) if peer.isdigit() else -1, "")
                markers = (_PROTOCOL_HEADER.lower(), _PEER_PORT_HEADER.lower())
                headers = [(k, v) for k, v in headers if k.lower() not in markers]
            expect = _header(headers, "Expect")
            if version == "HTTP/1.1" and expect is not None and expect.lower() == "100-continue":
                # curl holds back bodies over 1 MiB for up to a second without this.
                sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = _read_body(reader, headers)
        finally:
            reader.close()
        self._record(
            Request(
                method=method,
                path=path,
                protocol=protocol,
                headers=headers,
                body=body,
                connect_target=connect_target,
            )
        )
        self._answer(sock, behaviour)

    def _answer(self, sock: socket.socket, behaviour: Behaviour) -> None:
        mode = behaviour.mode
        if mode == "hang_after_request":
            self._stopping.wait()
            return
        body = behaviour.body
        if mode == "close_mid_body" and len(body) < 2:
            body = _FILLER_BODY
        try:
            reason = http.HTTPStatus(behaviour.status).phrase
        except ValueError:
            reason = "Unknown"
        status_line = f"HTTP/1.1 {behaviour.status} {reason}\r\n"
        if mode == "close_mid_headers":
            # Inside the status line: curl and http.client both take a close
            # after a complete status line as the end of a valid header block.
            sock.sendall(status_line[: len("HTTP/1.1 ") + 2].encode("latin-1"))
        else:
            head = [status_line, f"Content-Length: {len(body)}\r\n", "Connection: close\r\n"]
            head += [f"{name}: {value}\r\n" for name, value in behaviour.headers]
            head.append("\r\n")
            data = "".join(head).encode("latin-1")
            if mode == "close_mid_body":
                sock.sendall(data + body[: len(body) // 2])
            else:
                sock.sendall(data + body)
        _close_gracefully(sock)


def _pump(source: socket.socket, sink: socket.socket) -> None:
    try:
        while True:
            data = source.recv(256 * 1024)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def _close_gracefully(sock: socket.socket) -> None:
    """Sends close_notify before the close, as a well-behaved server does: the
    client's TLS layer then sees an orderly end, not a truncation."""
    if isinstance(sock, ssl.SSLSocket):
        try:
            sock.settimeout(2)
            sock.unwrap()
        except (OSError, ValueError):
            pass


def _read_proxy_head(sock: socket.socket) -> bytes:
    """The CONNECT request up to its blank line, and not one byte more: what
    follows belongs to the tunnel."""
    head = b""
    while True:
        peeked = sock.recv(_MAX_LINE, socket.MSG_PEEK)
        if not peeked:
            raise _ClientGone("proxy client closed before the end of its request")
        end = (head[-3:] + peeked).find(b"\r\n\r\n")
        take = len(peeked) if end < 0 else end + 4 - len(head[-3:])
        while take:
            chunk = sock.recv(take)
            if not chunk:
                raise _ClientGone("proxy client closed before the end of its request")
            head += chunk
            take -= len(chunk)
        if end >= 0:
            return head
        if len(head) > _MAX_LINE:
            raise _ClientGone("proxy request head too long")


def _read_request_head(reader) -> tuple[str, str, str, list[tuple[str, str]]]:
    line = reader.readline(_MAX_LINE + 1)
    if not line:
        raise _ClientGone("closed before a request")
    if not line.endswith(b"\n"):
        raise _BadRequest("request line too long or cut off")
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise _BadRequest(f"malformed request line {line!r}")
    method, path, version = parts
    headers: list[tuple[str, str]] = []
    while True:
        line = reader.readline(_MAX_LINE + 1)
        if not line:
            raise _ClientGone("closed inside the request headers")
        if line in (b"\r\n", b"\n"):
            return method, path, version, headers
        name, colon, value = line.decode("latin-1").rstrip("\r\n").partition(":")
        if not colon or not name or name != name.strip() or len(headers) >= _MAX_HEADERS:
            raise _BadRequest(f"malformed header line {line!r}")
        headers.append((name, value.strip(" \t")))


def _read_body(reader, headers: list[tuple[str, str]]) -> bytes:
    encoding = _header(headers, "Transfer-Encoding")
    if encoding is not None and encoding.lower().split(",")[-1].strip() == "chunked":
        return _read_chunked(reader)
    length = _header(headers, "Content-Length")
    if length is None:
        return b""
    if not length.strip().isdigit():
        raise _BadRequest(f"bad Content-Length {length!r}")
    expected = int(length)
    body = reader.read(expected)
    if len(body) != expected:
        raise _ClientGone(f"body ended after {len(body)} of {expected} bytes")
    return body


def _read_chunked(reader) -> bytes:
    body = bytearray()
    while True:
        line = reader.readline(_MAX_LINE + 1)
        if not line:
            raise _ClientGone(f"chunked body ended after {len(body)} bytes")
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            raise _BadRequest(f"bad chunk size line {line!r}") from None
        if size == 0:
            while True:  # trailers
                line = reader.readline(_MAX_LINE + 1)
                if not line or line in (b"\r\n", b"\n"):
                    return bytes(body)
        chunk = reader.read(size)
        if len(chunk) != size:
            raise _ClientGone(f"chunked body ended after {len(body) + len(chunk)} bytes")
        body += chunk
        if reader.readline(_MAX_LINE + 1) not in (b"\r\n", b"\n"):
            raise _BadRequest("chunk not followed by a line end")


# -- command line --------------------------------------------------------------


def show_bytes(value: bytes) -> str:
    """`value` as printable ASCII, everything else escaped as in a Python literal."""
    special = {0x5C: "\\\\", 0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t"}
    return "".join(special.get(b) or (chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}") for b in value)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Run the local feedback service behind a CONNECT proxy on 127.0.0.1."
    )
    parser.add_argument("--ca-cert", type=Path, required=True, help="the build's feedback CA certificate")
    parser.add_argument("--ca-key", type=Path, required=True, help="its private key")
    parser.add_argument("--host", default="feedback.test", help="host name of the feedback URL")
    parser.add_argument(
        "--workdir",
        type=Path,
        required=True,
        help="directory for certificates, logs and request-<n>.body files",
    )
    parser.add_argument("--status", type=int, default=200, help="HTTP status of every answer")
    parser.add_argument("--body", default="", help="body of every answer")
    parser.add_argument("--mode", choices=MODES, default="respond")
    parser.add_argument("--cert", choices=CERT_CHOICES, default="server")
    parser.add_argument("--http2", action="store_true", help="terminate TLS in nginx with ALPN h2")
    args = parser.parse_args(argv)

    # A plain flag: Event.set() from a signal handler can deadlock on the lock
    # that the interrupted Event.wait() of the main thread holds.
    stop_requested = False

    def on_signal(signum, frame):
        nonlocal stop_requested
        stop_requested = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    args.workdir.mkdir(parents=True, exist_ok=True)
    workdir = args.workdir.resolve()
    certs = make_test_certs(workdir / "certs", args.ca_cert, args.ca_key, args.host)
    print_lock = threading.Lock()

    def on_request(number: int, request: Request) -> None:
        saved = workdir / f"request-{number}.body"
        saved.write_bytes(request.body)
        lines = [
            f"--- request {number}: {request.method} {request.path} {request.protocol} "
            f"via {request.connect_target}, {len(request.body)} bytes in {saved}"
        ]
        lines += [f"{show_bytes(key)}: {show_bytes(value)}" for key, value in request.form()]
        with print_lock:
            print("\n".join(lines), flush=True)

    behaviour = Behaviour(
        mode=args.mode, status=args.status, body=args.body.encode(), cert=args.cert, http2=args.http2
    )
    with FeedbackService(workdir / "service", certs, behaviour, on_request=on_request) as service:
        print(f"proxy={service.proxy_url}", flush=True)
        while not stop_requested:
            time.sleep(0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
