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

Where each part lives:
  behaviour.py      Behaviour (what to do) and Request (what was received)
  connect_proxy.py  the CONNECT proxy and the tunnels to TLS or nginx
  recorder.py       one request read, recorded and answered, fault modes included
  http1.py          reading HTTP/1.1 off a socket with h11
  nginx_front.py    the nginx child for HTTP/2, and the one writer of nginx's configuration
  server_process.py how a child server (nginx, squid) starts and stops
  loopback.py       ports of the service's own, and the waits for child servers
  certs.py          the test certificates
  this file         FeedbackService: life cycle, threads, sockets, the records;
                    and, run as a script, the demo service (see main() or --help)
"""

from __future__ import annotations

import argparse
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
from pathlib import Path
from typing import Callable

# The end-to-end tests import these modules by their own names, the service's
# self-tests as one package; scripts/demo.sh runs this file.
if __package__:
    from . import connect_proxy, recorder
    from .behaviour import CERT_CHOICES, MODES, PROXY_MODES, REFUSAL_AFTER, Behaviour, Pause, Request
    from .certs import TestCerts, make_test_certs
    from .http1 import ClientGone
    from .loopback import LOOPBACK, Listener, Tracked, force_shutdown, free_port, read_since, wait_for_ports
    from .nginx_front import Nginx, recorder_sites
else:  # imported by its own name, or run as a script
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import connect_proxy
    import recorder
    from behaviour import CERT_CHOICES, MODES, PROXY_MODES, REFUSAL_AFTER, Behaviour, Pause, Request
    from certs import TestCerts, make_test_certs
    from http1 import ClientGone
    from loopback import LOOPBACK, Listener, Tracked, force_shutdown, free_port, read_since, wait_for_ports
    from nginx_front import Nginx, recorder_sites

__all__ = [
    "CERT_CHOICES",
    "MODES",
    "PROXY_MODES",
    "REFUSAL_AFTER",
    "Behaviour",
    "Pause",
    "FeedbackService",
    "Request",
    "free_port",
    "read_since",
    "show_bytes",
    "wait_for_ports",
]

# A slow client gets this long between two reads before its connection is dropped.
_IO_TIMEOUT = 120.0
# How long stop() waits for connection threads once it has woken them.
_STOP_GRACE = 5.0


def _server_context(pair, alpn: str) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pair.cert, pair.key)
    context.set_alpn_protocols([alpn])
    return context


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
        self.pauses: list[Pause] = []  # Behaviour.pause_after
        # The body's bytes read before each refusal: a 417 ("refuse_expectation")
        # or a refused HTTP/2 stream ("refuse_stream", which refuses only while
        # this is empty).
        self.refusals: list[int] = []
        self._cond = threading.Condition()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._started = False
        self._stopped = False
        self._threads: set[threading.Thread] = set()
        self._sockets: set[Tracked] = set()
        self._tunnel_targets: dict[int, str] = {}
        self._contexts: dict[str, ssl.SSLContext] = {}
        self._h2_context: ssl.SSLContext | None = None
        self._proxy: Listener | None = None
        self._recorder: Listener | None = None
        self._nginx: Nginx | None = None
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
                self._contexts[choice] = _server_context(getattr(self.certs, choice), "http/1.1")
            # The HTTP/2 refuser's, which always shows the usual certificate.
            self._h2_context = _server_context(self.certs.server, "h2")
            self._recorder = Listener("recorder", self._accept(self._serve_recorder), lambda: True, self._log)
            self._recorder.start()
            self._proxy = Listener(
                "proxy", self._accept(self._serve_proxy), lambda: self._behaviour.proxy != "refuse", self._log
            )
            self._proxy.start()
            self.proxy_url = f"http://{LOOPBACK}:{self._proxy.port}"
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
                force_shutdown(tracked.sock)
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

    # -- for connect_proxy.py and recorder.py ------------------------------------

    def _serve_proxy(self, tracked: Tracked) -> None:
        connect_proxy.serve(self, tracked)

    def _serve_recorder(self, tracked: Tracked) -> None:
        recorder.serve(self, tracked.sock, self._behaviour, connect_target=None)

    def _note_connect(self, target: str) -> None:
        with self._cond:
            self.connects.append(target)

    def _note_pause(self, pause: Pause) -> None:
        with self._cond:
            self.pauses.append(pause)
        self._log(f"paused: {pause}")

    def _note_refusal(self, answer: str, body_bytes: int) -> None:
        with self._cond:
            self.refusals.append(body_bytes)
        self._log(f"{answer} after {body_bytes} bytes of the body")

    def _open_tunnel(self, port: int, target: str) -> None:
        """Notes that nginx's connection from loopback port `port` serves a
        tunnel to `target`."""
        with self._lock:
            self._tunnel_targets[port] = target

    def _tunnel_target(self, port: int) -> str:
        with self._lock:
            return self._tunnel_targets.get(port, "")

    def _ensure_nginx(self) -> dict[str, int]:
        with self._nginx_lock:
            if self._stopping.is_set():
                raise ClientGone("service is stopping")
            if self._nginx is None or not self._nginx.running():
                if self._nginx is not None:
                    self._log("nginx had ended; starting it again")
                certs, recorder_port = self.certs, self._recorder.port
                self._nginx = Nginx(
                    self.workdir / "nginx",
                    lambda ports: recorder_sites(certs, ports, recorder_port),
                    self._log,
                )
                self._nginx.start()
            return dict(self._nginx.ports)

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

    def _track(self, sock: socket.socket) -> Tracked:
        sock.settimeout(_IO_TIMEOUT)
        tracked = Tracked(sock)
        with self._lock:
            self._sockets.add(tracked)
            if self._stopping.is_set():
                force_shutdown(sock)
        return tracked

    def _retrack(self, tracked: Tracked, sock: socket.socket) -> None:
        with self._lock:
            tracked.sock = sock
            if self._stopping.is_set():
                force_shutdown(sock)

    def _handshake(
        self, tracked: Tracked, context: ssl.SSLContext, target: str, prefix: str = ""
    ) -> ssl.SSLSocket | None:
        """Wraps `tracked` in TLS as the server of the tunnel to `target`; None,
        logged, when the handshake fails."""
        tls = context.wrap_socket(tracked.sock, server_side=True, do_handshake_on_connect=False)
        self._retrack(tracked, tls)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as error:
            # What a client that rejects the certificate looks like from here.
            self._log(f"{prefix}TLS handshake with {target} failed: {error}")
            return None
        return tls

    def _release(self, tracked: Tracked) -> None:
        with self._lock:
            self._sockets.discard(tracked)
        tracked.sock.close()

    def _accept(self, serve: Callable[[Tracked], None]) -> Callable[[socket.socket], None]:
        def on_accept(conn: socket.socket) -> None:
            tracked = self._track(conn)
            self._log(f"accepted {conn.getpeername()[1]}")

            def serve_then_close() -> None:
                try:
                    serve(tracked)
                except (OSError, ClientGone) as error:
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
