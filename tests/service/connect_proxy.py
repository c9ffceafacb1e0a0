"""The CONNECT proxy: every tunnel ends inside the service.

Whatever host the client asks for, the tunnel ends at the in-process TLS
server (then the recorder), or with http2 at nginx; the proxy modes deny,
close or refuse instead. Nothing ever leaves 127.0.0.1.
"""

from __future__ import annotations

import fcntl
import socket
import struct
import termios
from typing import Callable

if __package__:
    from . import http2_refuser, recorder
    from .behaviour import Behaviour, Pause
    from .http1 import BadRequest, read_connect_head
    from .loopback import LOOPBACK, Tracked
else:  # imported by its own name, as the end-to-end tests do
    import http2_refuser
    import recorder
    from behaviour import Behaviour, Pause
    from http1 import BadRequest, read_connect_head
    from loopback import LOOPBACK, Tracked

_ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"
_FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
_NOT_CONNECT = (
    b"HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n" b"Content-Length: 0\r\nConnection: close\r\n\r\n"
)
_BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
# The receive buffer of a tunnel that pauses (the kernel doubles it): small, so
# that a pause soon leaves the client no room to send into.
_PAUSING_RECEIVE_BUFFER = 64 * 1024


def _pauser(service, tracked: Tracked, behaviour: Behaviour) -> Callable[[int], None] | None:
    """What counts the bytes read from a tunnel's client and pauses once, as
    `behaviour` says; None when it says no pause."""
    if behaviour.pause_after < 0:
        return None
    tracked.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _PAUSING_RECEIVE_BUFFER)
    read = 0
    due = True

    def received(count: int) -> None:
        nonlocal read, due
        read += count
        if due and read >= behaviour.pause_after:
            due = False
            service._stopping.wait(behaviour.pause_seconds)
            # The socket as it is now, wrapped in TLS or not.
            fd = tracked.sock.fileno()
            queued = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
            service._note_pause(Pause(read_before=read, queued_at_end=queued))

    return received


def serve(service, tracked: Tracked) -> None:
    """Serves one proxy client of `service` (a FeedbackService) on `tracked`."""
    sock = tracked.sock
    try:
        head = read_connect_head(sock)
    except BadRequest as error:
        service._log(f"proxy: bad request: {error}")
        sock.sendall(_BAD_REQUEST)
        return
    if head.method != "CONNECT":
        service._log(f"proxy: not a CONNECT request: {head.method} {head.target}")
        sock.sendall(_NOT_CONNECT)
        return
    target = head.target
    service._note_connect(target)
    behaviour = service.behaviour
    service._log(
        f"proxy: CONNECT {target} ({behaviour.proxy}, {behaviour.mode}, "
        f"cert {behaviour.cert}{', http2' if behaviour.http2 else ''})"
    )
    if behaviour.proxy in ("close", "refuse"):
        # "refuse" here only when the behaviour changed in place while this
        # client was already being accepted.
        return
    if behaviour.proxy == "deny":
        sock.sendall(_FORBIDDEN)
        return
    if behaviour.mode == "hang_handshake":
        sock.sendall(_ESTABLISHED)
        service._stopping.wait()
        return
    if behaviour.mode == "refuse_stream":
        sock.sendall(_ESTABLISHED)
        http2_refuser.serve(service, tracked, target, behaviour)
        return
    pause = _pauser(service, tracked, behaviour)
    if behaviour.http2:
        ports = service._ensure_nginx()
        sock.sendall(_ESTABLISHED)
        _relay(service, tracked, target, ports[behaviour.cert], pause)
        return
    sock.sendall(_ESTABLISHED)
    tls = service._handshake(tracked, service._contexts[behaviour.cert], target)
    if tls is None:
        return
    recorder.serve(service, tls, behaviour, connect_target=target, on_received=pause)


def _relay(service, client: Tracked, target: str, port: int, on_received=None) -> None:
    upstream = service._track(socket.create_connection((LOOPBACK, port), timeout=10))
    try:
        # A tunnel may idle for as long as its client likes (hang modes
        # included); stop() ends it.
        client.sock.settimeout(None)
        upstream.sock.settimeout(None)
        # nginx names this port as the client's; the recorder maps it back
        # to the CONNECT target.
        service._open_tunnel(upstream.sock.getsockname()[1], target)
        back = service._spawn("relay", _pump, upstream.sock, client.sock)
        _pump(client.sock, upstream.sock, on_received)
        back.join()
    finally:
        service._release(upstream)


def _pump(source: socket.socket, sink: socket.socket, on_received=None) -> None:
    try:
        while True:
            data = source.recv(256 * 1024)
            if not data:
                break
            sink.sendall(data)
            if on_received is not None:
                on_received(len(data))
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
