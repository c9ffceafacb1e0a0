"""Where a run's one request may go: the variables that route it or change its
trust, and a proxy for runs that are not meant to send at all."""

from __future__ import annotations

import socket

# Variables that would route, or change the trust of, the program's one
# request; a machine's environment starts without them.
SCRUBBED_ENV = (
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
    "POSIXLY_CORRECT",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
)

_refusing_socket: socket.socket | None = None


def refusing_proxy_url() -> str:
    """A loopback proxy address that refuses every connection.

    Runs that are not meant to send get it as their proxy, so that a run that
    sends by mistake fails at once on loopback instead of looking up
    feedback.test on the real network.
    """
    global _refusing_socket
    if _refusing_socket is None:
        # Bound but never listening: connections get a reset, and no other
        # process can take the port while this one holds it.
        _refusing_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        _refusing_socket.bind(("127.0.0.1", 0))
    return f"http://127.0.0.1:{_refusing_socket.getsockname()[1]}"
