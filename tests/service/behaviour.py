"""What the feedback service is told to do, and what it records.

A `Behaviour` is read afresh for every connection; a `Request` is one request
as the recorder received it.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from urllib.parse import unquote_to_bytes

MODES = ("respond", "hang_handshake", "hang_after_request", "close_mid_headers", "close_mid_body")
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
