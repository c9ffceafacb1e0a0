"""The recorder: reads one HTTP/1.1 request, records it, answers as told.

It serves the in-process TLS end of a tunnel (connect_proxy.py) and, on a
plain loopback port of its own, the requests nginx forwards (nginx_front.py).
The request is recorded once its body is complete and before any answer, so
it is there by the time the client has its answer. The answer is written by
hand, not through h11: the fault modes cut it where no correct server would.
"""

from __future__ import annotations

import http
import socket
import ssl

if __package__:
    from .behaviour import REFUSAL_AFTER, Behaviour, Request, header
    from .http1 import BadRequest, ExpectationRefused, read_request
    from .nginx_front import PEER_PORT_HEADER, PROTOCOL_HEADER
else:  # imported by its own name, as the end-to-end tests do
    from behaviour import REFUSAL_AFTER, Behaviour, Request, header
    from http1 import BadRequest, ExpectationRefused, read_request
    from nginx_front import PEER_PORT_HEADER, PROTOCOL_HEADER

# close_mid_body needs a body to cut in half even when the behaviour has none.
_FILLER_BODY = b"this response body is cut off half way through. " * 4
_BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
_EXPECTATION_FAILED = b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def serve(
    service, sock: socket.socket, behaviour: Behaviour, connect_target: str | None, on_received=None
) -> None:
    """Serves one request on `sock` for `service` (a FeedbackService).

    connect_target None: the request comes from nginx, which says in two
    headers of its own what the client spoke and from which port; the port
    leads back to the CONNECT target of the tunnel. on_received: see
    http1.read_request.
    """
    refuse_after = REFUSAL_AFTER if behaviour.mode == "refuse_expectation" else -1
    try:
        head, body = read_request(sock, on_received, refuse_after)
    except BadRequest as error:
        service._log(f"bad request: {error}")
        sock.sendall(_BAD_REQUEST)
        return
    except ExpectationRefused as refused:
        service._note_refusal("417", refused.args[0])
        sock.sendall(_EXPECTATION_FAILED)
        _drain(sock)
        _close_gracefully(sock)
        return
    protocol = head.protocol
    headers = head.headers
    if connect_target is None:
        protocol = header(headers, PROTOCOL_HEADER) or protocol
        peer = header(headers, PEER_PORT_HEADER) or ""
        connect_target = service._tunnel_target(int(peer) if peer.isdigit() else -1)
        markers = (PROTOCOL_HEADER.lower(), PEER_PORT_HEADER.lower())
        headers = [(k, v) for k, v in headers if k.lower() not in markers]
    service._record(
        Request(
            method=head.method,
            path=head.target,
            protocol=protocol,
            headers=headers,
            body=body,
            connect_target=connect_target,
        )
    )
    _answer(service, sock, behaviour)


def _answer(service, sock: socket.socket, behaviour: Behaviour) -> None:
    mode = behaviour.mode
    if mode == "hang_after_request":
        service._stopping.wait()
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


def _drain(sock: socket.socket) -> None:
    """Reads what the client still sends until it closes: a socket closed with
    unread bytes in it resets the connection, and the client might never read
    the answer."""
    try:
        sock.settimeout(10)
        while sock.recv(256 * 1024):
            pass
    except (OSError, ValueError):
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
