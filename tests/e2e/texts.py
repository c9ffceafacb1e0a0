"""The program's own texts, getopt_long's wording per build, and the form:
its keys, its encoding, and the checks that compare a body with what was meant.
Nothing here runs the program."""

from __future__ import annotations

import binascii
import dataclasses
import random
import re
import urllib.parse
from typing import Mapping

# --- The program's own texts -------------------------------------------------

DRY_RUN_PREFIX = b"Will send request: "
SENT = b"Error report was sent successfully"
HTTP_CODE = b"Error occured while sending feedback. HTTP code returned: "
THROTTLED = b"Error reporting is temporarily disabled due to client-side throttling. " b"Try again later."
UNKNOWN_OPTION = b"Unknown option"
CURL_FAILED = b"Curl failed: "

CONFIG_SUBKEY = ("SOFTWARE", "Vantrell", "KTX Config", "Config")
CURRENT_VERSION_SUBKEY = ("SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion")
LOCK_NAME = "glitchpost.lock"

# The machine most tests run on: the OS version of the example form.
STANDARD_OS = (10, 0, 19041)
STANDARD_OS_TEXT = "Windows 10.0.19041"

# libcurl's texts for the result codes the tests provoke (curl_easy_strerror).
CURL_RESULT = {
    "COULDNT_RESOLVE_HOST": b"Couldn't resolve host name",
    "COULDNT_CONNECT": b"Couldn't connect to server",
    "OPERATION_TIMEDOUT": b"Timeout was reached",
    "PEER_FAILED_VERIFICATION": b"SSL peer certificate or SSH remote key was not OK",
    "RECV_ERROR": b"Failure when receiving data from the peer",
    "GOT_NOTHING": b"Server returned nothing (no headers, no data)",
    "PARTIAL_FILE": b"Transferred a partial file",
    "HTTP2_STREAM": b"Stream error in the HTTP/2 framing layer",
}

# --- getopt_long's diagnostics, per build ----------------------------------
#
# The native build uses glibc's getopt_long, the Windows build mingw-w64's BSD
# one. Placeholders: {argv0}; {letter} for a short option; for a long option
# {typed} is everything after the two dashes, {typed_name} the same without
# "=value", {name} the full name the prefix resolved to.
GETOPT_WORDING = {
    "native": {
        "unknown_letter": "{argv0}: invalid option -- '{letter}'",
        "unknown_long": "{argv0}: unrecognized option '--{typed}'",
        "letter_needs_argument": "{argv0}: option requires an argument -- '{letter}'",
        "long_needs_argument": "{argv0}: option '--{name}' requires an argument",
        "long_takes_no_argument": "{argv0}: option '--{name}' doesn't allow an argument",
    },
    "windows": {
        "unknown_letter": "{argv0}: unknown option -- {letter}",
        "unknown_long": "{argv0}: unknown option -- {typed}",
        "letter_needs_argument": "{argv0}: option requires an argument -- {letter}",
        "long_needs_argument": "{argv0}: option requires an argument -- {typed_name}",
        "long_takes_no_argument": "{argv0}: option doesn't take an argument -- {typed_name}",
    },
}


@dataclasses.dataclass(frozen=True)
class Rejection:
    """One option that getopt_long rejects."""

    kind: str
    letter: str = ""
    typed: str = ""
    name: str = ""

    @staticmethod
    def unknown_letter(letter: str) -> "Rejection":
        return Rejection("unknown_letter", letter=letter)

    @staticmethod
    def unknown_long(typed: str) -> "Rejection":
        return Rejection("unknown_long", typed=typed)

    @staticmethod
    def letter_needs_argument(letter: str) -> "Rejection":
        return Rejection("letter_needs_argument", letter=letter)

    @staticmethod
    def long_needs_argument(typed: str, name: str) -> "Rejection":
        return Rejection("long_needs_argument", typed=typed, name=name)

    @staticmethod
    def long_takes_no_argument(typed: str, name: str) -> "Rejection":
        return Rejection("long_takes_no_argument", typed=typed, name=name)

    def __str__(self) -> str:
        return f"{self.kind}({self.letter or self.typed})"


# --- The form ---------------------------------------------------------------

FORM_KEYS = (
    "protocol_version",
    "product_id",
    "product_version",
    "product_build",
    "product_revision",
    "microupdate_version",
    "product_branch",
    "platform_id",
    "os_version",
    "platform_arch_id",
    "content_type_id",
    "level_id",
    "group_id",
    "content",
)
OPTIONAL_KEYS = frozenset({"product_branch", "level_id", "group_id"})

# What a machine with nothing to discover sends, on an x86_64 host.
NOTHING_DISCOVERED = {
    "protocol_version": b"1",
    "product_id": b"1",
    "product_version": b"unknown",
    "product_build": b"unknown",
    "product_revision": b"",
    "microupdate_version": b"",
    "product_branch": b"",
    "platform_id": b"2",
    "os_version": STANDARD_OS_TEXT.encode(),
    "platform_arch_id": b"2",
    "content_type_id": b"1",
    "level_id": b"",
    "group_id": b"",
    "content": b"",
}

Pairs = list[tuple[bytes, bytes]]


def _bytes(value: str | bytes) -> bytes:
    return value.encode("utf-8") if isinstance(value, str) else value


def form(base: Mapping[str, str | bytes] | None = None, **fields: str | bytes) -> Pairs:
    """The pairs the program should send: `base` (default: nothing discovered) with `fields`."""
    values = {k: _bytes(v) for k, v in (base or NOTHING_DISCOVERED).items()}
    for key, value in fields.items():
        if key not in values:
            raise KeyError(f"no form key {key!r}")
        values[key] = _bytes(value)
    return [(k.encode(), values[k]) for k in FORM_KEYS if not (k in OPTIONAL_KEYS and values[k] == b"")]


# The bytes the form never escapes (RFC 3986's unreserved set).
UNRESERVED = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"


def random_bytes(size: int, seed: int, alphabet: bytes | None = None) -> bytes:
    """`size` pseudo-random bytes, the same for the same seed; each one of
    `alphabet` when given (mapped in C, not byte by byte)."""
    data = random.Random(seed).randbytes(size)
    if alphabet is None:
        return data
    return data.translate(bytes(alphabet[i % len(alphabet)] for i in range(256)))


def escape(value: bytes) -> bytes:
    """Percent-encoding as the form uses it: RFC 3986 unreserved bytes stay, the rest %XX."""
    return urllib.parse.quote_from_bytes(value, safe="").encode("ascii")


def encode_form(pairs: Pairs) -> bytes:
    return b"&".join(key + b"=" + escape(value) for key, value in pairs)


def decode_form(body: bytes) -> Pairs:
    pairs = []
    for piece in body.split(b"&"):
        key, sep, value = piece.partition(b"=")
        if not sep:
            raise AssertionError(f"form piece without '=': {piece!r} in body {body!r}")
        pairs.append((key, urllib.parse.unquote_to_bytes(value)))
    return pairs


def show(value: bytes, limit: int = 600) -> str:
    """repr of `value`, shortened in the middle when long."""
    if len(value) <= limit:
        return repr(value)
    half = limit // 2
    return f"{value[:half]!r} ...[{len(value) - 2 * half} bytes]... {value[-half:]!r}"


def form_mismatch(expected: Pairs, body: bytes) -> str | None:
    """None when `body` is exactly the encoding of `expected`, else a field-by-field account."""
    want = encode_form(expected)
    if body == want:
        return None
    lines = ["form differs (field by field, decoded):"]
    try:
        got = decode_form(body)
    except AssertionError as error:
        got = []
        lines.append(f"  undecodable: {error}")
    width = max([len(k) for k, _ in expected + got] + [3])
    for i in range(max(len(expected), len(got))):
        ek, ev = expected[i] if i < len(expected) else (b"-", b"")
        gk, gv = got[i] if i < len(got) else (b"-", b"")
        mark = "  " if (ek, ev) == (gk, gv) else "!!"
        name = ek.decode(errors="replace")
        lines.append(f"  {mark} #{i + 1:<2} expected {name:<{width}} = {show(ev)}")
        if mark != "  ":
            lines.append(f"         actual   {gk.decode(errors='replace'):<{width}} = {show(gv)}")
    if got and got == expected:
        lines.append("  (decoded fields agree: the escaping differs)")
    lines.append(f"  expected body: {show(want)}")
    lines.append(f"  actual body:   {show(body)}")
    return "\n".join(lines)


def assert_form(expected: Pairs, body: bytes, what: str = "body") -> None:
    problem = form_mismatch(expected, body)
    if problem:
        raise AssertionError(f"{what}: {problem}")


def curl_failure_pattern(result_name: str, detail: bytes) -> bytes:
    """The transport's failure line: "Curl failed: " + result text + ": " + detail (a regex)."""
    return re.escape(CURL_FAILED + CURL_RESULT[result_name] + b": ") + b"(?:" + detail + b")"


# --- Values of many MiB -------------------------------------------------------
#
# quote_from_bytes and unquote_to_bytes take about a second per MiB here, so the
# tables of large inputs check the escaping with bytes methods that run in C.


def first_difference(a: bytes, b: bytes) -> int | None:
    """The offset of the first byte where `a` and `b` differ (None when equal)."""
    if a == b:
        return None
    block = 1 << 20
    at = 0
    while a[at : at + block] == b[at : at + block]:
        at += block
    while at < min(len(a), len(b)) and a[at] == b[at]:
        at += 1
    return at


def escaping_problem(escaped: bytes, raw: bytes) -> str | None:
    """None when `escaped` is exactly `escape(raw)`; otherwise what is wrong with it."""
    stray = escaped.translate(None, UNRESERVED + b"%")
    if stray:
        return f"{len(stray)} bytes that are neither unreserved nor an escape: {show(stray[:60])}"
    escapes = escaped.count(b"%")
    # No "=", white space or line end is left in `escaped`, so quoted-printable
    # decoding of "=XX" is exactly percent-decoding of "%XX".
    decoded = binascii.a2b_qp(escaped.replace(b"%", b"="))
    if len(decoded) != len(escaped) - 2 * escapes:
        return "a % that is not followed by two hexadecimal digits"
    if decoded != raw:
        at = first_difference(decoded, raw)
        return (
            f"decodes to {len(decoded)} bytes, expected {len(raw)}; first difference at "
            f"byte {at}: decoded {show(decoded[at:at + 32])}, expected {show(raw[at:at + 32])}"
        )
    literal = len(escaped) - 3 * escapes
    unreserved = len(raw) - len(raw.translate(None, UNRESERVED))
    if literal != unreserved:
        return f"{unreserved - literal} unreserved bytes were escaped"
    # Every a-f left in `escaped` beyond the literal ones belongs to an escape.
    lower = b"abcdef"
    in_escaped = len(escaped) - len(escaped.translate(None, lower))
    if in_escaped != len(raw) - len(raw.translate(None, lower)):
        return "escapes with lower-case hexadecimal digits"
    return None


def large_form_mismatch(expected: Pairs, body: bytes) -> str | None:
    """form_mismatch for bodies of many MiB: None when `body` encodes `expected` exactly."""
    pieces = body.split(b"&")
    keys = [piece.partition(b"=")[0] for piece in pieces]
    want_keys = [key for key, _ in expected]
    if keys != want_keys or any(b"=" not in piece for piece in pieces):
        return f"keys {keys!r}, expected {want_keys!r}"
    for piece, (key, value) in zip(pieces, expected):
        problem = escaping_problem(piece[len(key) + 1 :], value)
        if problem:
            return f"{key.decode()}: {problem}"
    return None


def assert_large_form(expected: Pairs, body: bytes, what: str = "body") -> None:
    problem = large_form_mismatch(expected, body)
    if problem:
        raise AssertionError(f"{what} ({len(body)} bytes): {problem}")
