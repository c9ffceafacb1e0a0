"""Servers on 127.0.0.1: ports of the service's own, and child servers.

Listener is a port of the service's own (the proxy, the recorder) that can
switch between accepting and refusing; free_port, wait_for_ports and read_since
serve the child servers (nginx, squid; server_process.py), which are handed
free port numbers, are ready once those ports accept, and explain a failed
start in their logs.
Tracked and force_shutdown let stop() wake every thread blocked on a socket.
"""

from __future__ import annotations

import select
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable

LOOPBACK = "127.0.0.1"
# How long close() waits for the accept thread once it has woken it.
_STOP_GRACE = 5.0


def force_shutdown(sock: socket.socket) -> None:
    """Wakes every thread blocked on `sock`.

    Calls the plain socket's shutdown even on an SSLSocket, whose own
    shutdown() would drop its TLS state under a thread still using it.
    """
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass


class Tracked:
    """A connection's socket, replaced in place once it is wrapped in TLS."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock


class Listener:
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
        sock.bind((LOOPBACK, self.port))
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
        sock.bind((LOOPBACK, 0))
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
                socket.create_connection((LOOPBACK, port), timeout=1).close()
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
