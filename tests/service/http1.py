"""Reading HTTP/1.1 requests off a socket: h11 parses, this module reads.

What stays here is what the service needs around a parser: the CONNECT head
taken off the socket up to its blank line and not one byte further (what
follows belongs to the tunnel), the body kept byte for byte (a chunked one
without its framing), and the 100 Continue that lets a waiting client send it.
Answers are not written through h11: the recorder's fault modes send what no
correct server would (see recorder.py).

The service takes h11's judgement of a request rather than a split of lines
of its own. No client of the tests sends what h11 and such a split would judge
differently; a new row that does meets this (a row each in test_service.py):
  - answered with 400 and not recorded: an HTTP/1.1 request without Host or
    with two (a CONNECT too), a method or target with bytes outside printable
    ASCII, a Content-Length that is not digits or repeated with different
    values, a Transfer-Encoding other than plain "chunked" (also "gzip,
    chunked"), a chunk size that is not hex or a chunk longer than it said,
    more than MAX_HEADERS headers, and a head over MAX_HEAD bytes;
  - a client that hangs up inside its head or body gets no answer;
  - a folded header line (obs-fold) is joined to the line before it;
  - a Content-Length repeated with one value is recorded once, and the value
    of Transfer-Encoding in lower case.
Transfer-Encoding beats Content-Length when both are sent (the body is read as
chunked, both headers recorded), as RFC 9112 says a server must; HTTP/1.0 has a
body only with Content-Length, and no 100 Continue. One request is read per
connection and the answer closes it, so anything a client sends behind its
request (keep-alive, pipelining) is never read.
"""

from __future__ import annotations

import socket
from dataclasses import dataclass
from typing import Callable

import h11

# The whole head, request line and headers: ample for any client of the tests.
MAX_HEAD = 64 * 1024
MAX_HEADERS = 200
_RECV_SIZE = 256 * 1024
_CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


class ClientGone(Exception):
    """The client closed before its request was complete."""


class BadRequest(Exception):
    """The client sent what is not an HTTP/1.1 request."""


class ExpectationRefused(Exception):
    """A request that waited for 100 Continue sent `args[0]` bytes of its body
    without it, which were all that read_request was to wait for."""


@dataclass
class Head:
    method: str
    target: str
    protocol: str  # "HTTP/1.1"
    headers: list[tuple[str, str]]


def _head(event: h11.Request) -> Head:
    # raw_items: the names in the case they arrived in; h11's own items are lower case.
    headers = [(name.decode("latin-1"), value.decode("latin-1")) for name, value in event.headers.raw_items()]
    if len(headers) > MAX_HEADERS:
        raise BadRequest(f"more than {MAX_HEADERS} headers")
    return Head(
        method=event.method.decode("ascii"),
        target=event.target.decode("ascii"),
        protocol="HTTP/" + event.http_version.decode("ascii"),
        headers=headers,
    )


def _parser() -> h11.Connection:
    return h11.Connection(h11.SERVER, max_incomplete_event_size=MAX_HEAD)


def read_request(
    sock: socket.socket, on_received: Callable[[int], None] | None = None, refuse_after: int = -1
) -> tuple[Head, bytes]:
    """One whole request from `sock`: its head and its body.

    Sends 100 Continue when the client waits for it; curl holds back bodies
    over 1 MiB for up to a second without it. ClientGone when the client
    closes before the end of the body, BadRequest for what h11 rejects.
    on_received, if given, is told the size of every read. With refuse_after
    0 or more, a client that waits gets no 100 Continue: ExpectationRefused
    once it has sent that many bytes of its body anyway.
    """
    parser = _parser()
    head: Head | None = None
    body = bytearray()
    ended = False
    received = 0
    refusing = False
    while True:
        try:
            event = parser.next_event()
        except h11.RemoteProtocolError as error:
            if ended:
                where = "inside the request head" if head is None else f"after {len(body)} bytes of the body"
                raise ClientGone(f"closed {where}: {error}") from None
            raise BadRequest(str(error)) from None
        if event is h11.NEED_DATA:
            data = sock.recv(_RECV_SIZE)
            ended = not data
            received += len(data)
            if on_received is not None:
                on_received(len(data))
            parser.receive_data(data)  # b"" tells h11 the stream ended
        elif isinstance(event, h11.ConnectionClosed):
            raise ClientGone("closed before a request")
        elif isinstance(event, h11.Request):
            # h11 bounds only a head that is still incomplete: one that
            # arrived whole in a single read would pass at any size.
            if received - len(parser.trailing_data[0]) > MAX_HEAD:
                raise BadRequest(f"request head over {MAX_HEAD} bytes")
            head = _head(event)
            if parser.they_are_waiting_for_100_continue:
                refusing = refuse_after >= 0
                if not refusing:
                    sock.sendall(_CONTINUE)
        elif isinstance(event, h11.Data):
            body += event.data
            if refusing and len(body) >= refuse_after:
                raise ExpectationRefused(len(body))
        elif isinstance(event, h11.EndOfMessage):
            assert head is not None
            return head, bytes(body)


def read_connect_head(sock: socket.socket) -> Head:
    """The proxy's request head, taken off `sock` up to its blank line.

    BadRequest for what h11 rejects; whether it is a CONNECT is the caller's
    to judge.
    """
    parser = _parser()
    parser.receive_data(_take_head(sock))
    try:
        event = parser.next_event()
    except h11.RemoteProtocolError as error:
        raise BadRequest(str(error)) from None
    # A head that ends in its blank line is a whole event: never NEED_DATA.
    assert isinstance(event, h11.Request), event
    return _head(event)


def _take_head(sock: socket.socket) -> bytes:
    # Peeks first, then takes no more than the head: bytes the client sends
    # right behind its CONNECT (a TLS ClientHello) stay on the socket.
    head = b""
    while True:
        peeked = sock.recv(MAX_HEAD, socket.MSG_PEEK)
        if not peeked:
            raise ClientGone("proxy client closed before the end of its request")
        end = (head[-3:] + peeked).find(b"\r\n\r\n")
        take = len(peeked) if end < 0 else end + 4 - len(head[-3:])
        while take:
            chunk = sock.recv(take)
            if not chunk:
                raise ClientGone("proxy client closed before the end of its request")
            head += chunk
            take -= len(chunk)
        if end >= 0:
            return head
        if len(head) > MAX_HEAD:
            raise ClientGone("proxy request head too long")
