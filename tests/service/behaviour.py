"""What the feedback service is told to do, and what it records.

A `Behaviour` is read afresh for every connection; a `Request` is one request
as the recorder received it.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from urllib.parse import unquote_to_bytes

MODES = (
    "respond",
    "hang_handshake",
    "hang_after_request",
    "close_mid_headers",
    "close_mid_body",
    "refuse_expectation",
    "refuse_stream",
)
CERT_CHOICES = ("server", "other_host", "expired", "rogue_server")
PROXY_MODES = ("tunnel", "deny", "close", "refuse")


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
      "refuse_expectation" a request that waits for 100 Continue (HTTP/1.1, curl over 1 MiB)
                           gets none: once REFUSAL_AFTER bytes of its body have come anyway
                           (curl sends it after a second), it is answered 417 Expectation
                           Failed and its connection closed, unrecorded. A request without
                           Expect is answered as "respond".
      "refuse_stream"      the tunnel ends at an HTTP/2 server of the service's own, never
                           at nginx (http2 is not needed), which refuses the first stream
                           it sees (RST_STREAM REFUSED_STREAM) once REFUSAL_AFTER bytes of
                           its body have come; every later request is recorded and
                           answered as "respond" (see http2_refuser.py).
    With http2, nginx stands between client and recorder: the two close modes reach
    the client as a reset HTTP/2 stream, and hang_after_request as a request that
    nginx waits on until stop().

    cert: the certificate the TLS server presents ("server", "other_host", "expired",
    "rogue_server"; see certs.TestCerts).
    http2: terminate TLS in nginx, which offers h2 and http/1.1 through ALPN; without
    it, the in-process TLS server offers http/1.1 only.
    proxy: "tunnel"; "deny" (answer CONNECT with 403); "close" (close after reading
    CONNECT); "refuse" (the proxy port refuses connections, keeping its number).

    pause_after, pause_seconds: the service stops reading from a tunnel's client
    for pause_seconds once pause_after bytes have come through it (the CONNECT
    not counted; what the client sends through TLS, also to nginx), and such a
    tunnel's socket takes in only a little at a time, so that the client's own
    buffers fill and its sends wait. -1: no pause. What was read before the pause
    and what stood queued at its end are noted in FeedbackService.pauses.
    """

    mode: str = "respond"
    status: int = 200
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)
    cert: str = "server"
    http2: bool = False
    proxy: str = "tunnel"
    pause_after: int = -1
    pause_seconds: float = 0.0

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


# How much of a body refuse_expectation and refuse_stream wait for before they refuse it.
REFUSAL_AFTER = 256 * 1024


@dataclass
class Pause:
    """One pause of a tunnel: the bytes read from its client before it, and the
    bytes that stood unread in its socket when it ended."""

    read_before: int
    queued_at_end: int


@dataclass
class Request:
    """One request as the service received it.

    protocol is the one the client spoke: "HTTP/1.1", or "HTTP/2.0" through nginx.
    headers are (name, value) pairs in their order as they arrived, names in the
    case the sender wrote them; through nginx, as nginx forwards them: names as the
    client sent them (lower case in HTTP/2), Host taken from the request,
    Content-Length computed by nginx, and hop-by-hop headers such as Expect and
    Connection left out. body holds the exact bytes, also of a chunked upload.
    connect_target is the target of the proxy's CONNECT line.

    Values are as h11 hands them over, which is as they arrived except for two
    framing headers it normalises (see http1.py): Transfer-Encoding in lower
    case, and a Content-Length repeated with one value recorded once.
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
        return header(self.headers, name)


def header(headers: list[tuple[str, str]], name: str) -> str | None:
    """The first value of header `name` (any case) in `headers`, or None."""
    name = name.lower()
    for key, value in headers:
        if key.lower() == name:
            return value
    return None
