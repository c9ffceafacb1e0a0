"""The request body, escaped as it goes out: the service receives exactly the
dry run's line, with the head it always had, at every size; a dry run whose
line cannot be written fails at every size; and the body stays whole where
the transfer waits for room to send."""

from __future__ import annotations

from pathlib import Path

import pytest
from feedback_service import REFUSAL_AFTER, Behaviour

from results import expect
from running import stdin_from_file, stdin_settings
from texts import HTTP_CODE, SENT, UNRESERVED, assert_large_form, form, random_bytes, show

KiB, MiB = 1 << 10, 1 << 20
# libcurl asks for 100 Continue before a body of more than this (HTTP/1.1).
EXPECT_THRESHOLD = MiB
# The program hands libcurl an upload buffer of this size.
UPLOAD_BUFFER = 2 * MiB
# A run of 64 MiB takes seconds, several times that under Wine or a sanitizer.
BIG_TIMEOUT = 240

SIZES = {"0 B": 0, "1 B": 1, "64 KiB": 64 * KiB, "16 MiB": 16 * MiB, "64 MiB": 64 * MiB}
# Random bytes are about 2.5 times as long escaped; bytes that need no escaping
# go out as they are. The random ones come through a pipe (read in pieces), the
# others from a file (read at its size).
KINDS = {"random bytes": (None, "pipe"), "bytes that need no escaping": (UNRESERVED, "file")}


def report(inputs_made, kind: str, size: str) -> tuple[bytes, Path, dict]:
    """The report of `kind` and `size`, made once for the module; a file of it
    (also of the piped kind: the full standard output's rows read it from a
    file); and the settings of a run that reads it as `kind` says."""
    alphabet, how = KINDS[kind]
    data, path = inputs_made(
        (kind, size), lambda: random_bytes(SIZES[size], SIZES[size] + 1, alphabet), "file"
    )
    return data, path, stdin_settings(how, data, path)


def head_of(size: int, host: str) -> list[tuple[str, str]]:
    """The head libcurl sends with a body of `size` bytes, header by header, as
    the program has always sent it (from one string): no User-Agent, no
    Transfer-Encoding, Expect only over libcurl's threshold."""
    head = [
        ("Host", host),
        ("Accept", "*/*"),
        ("Content-Length", str(size)),
        ("Content-Type", "application/x-www-form-urlencoded"),
    ]
    return head + [("Expect", "100-continue")] * (size > EXPECT_THRESHOLD)


@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("kind", list(KINDS))
def test_body_received_is_the_dry_run_line(kind, size, inputs_made, machine, target, service, feedback_host):
    data, _, given = report(inputs_made, kind, size)
    dry = machine.run(["-n"], timeout=BIG_TIMEOUT, **given)
    expect(dry, stderr=b"", code=0, scenario="dry run")
    printed = target.dry_run_body(dry, "dry run")
    del dry
    assert_large_form(form(content=target.stdin_as_read(data)), printed, "dry-run form")

    sent = machine.run([], proxy=service.proxy_url, timeout=BIG_TIMEOUT, **given)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0, scenario="send")
    assert len(service.requests) == 1, service.requests
    request = service.requests[0]
    assert request.body == printed, (
        f"the body received ({len(request.body)} bytes) is not the dry run's line "
        f"({len(printed)} bytes):\n  received {show(request.body)}\n  printed  {show(printed)}"
    )
    assert (request.method, request.path, request.protocol) == ("POST", "/", "HTTP/1.1")
    assert request.headers == head_of(len(printed), feedback_host), request.headers


# Standard output that fails at once (closed) or at the first write that
# reaches it (full): at 0 bytes the one line fits the stream's buffer and only
# the flush fails; from 64 KiB on, a write of the escaped content fails first.
# Each row gives the whole setting of its run from the report and its file.
STDOUT_FAULTS = {
    "closed": (lambda data, path: dict(stdin=data, closed="1"), b"Bad file descriptor"),
    "full": (
        lambda data, path: dict(
            stdin=b"", prefix=["sh", "-c", 'exec "$@" >/dev/full', "sh", *stdin_from_file(path)]
        ),
        b"No space left on device",
    ),
}


@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("fault", list(STDOUT_FAULTS))
def test_dry_run_whose_line_cannot_be_written(fault, size, inputs_made, machine, target):
    data, path, _ = report(inputs_made, "random bytes", size)
    settings, reason = STDOUT_FAULTS[fault]
    result = machine.run(["-n"], timeout=BIG_TIMEOUT, **settings(data, path))
    expect(
        result,
        stdout=b"",
        stderr=target.lines(b"Unable to write the request to standard output: " + reason),
        code=1,
    )


def send_bound() -> int:
    """The most a sender's socket here can hold unsent (its buffer autotuned up
    to tcp_wmem's maximum, or set up to twice wmem_max), and the program's
    upload buffer on top: what the program may have handed to libcurl without
    a read after the pause."""
    tcp_wmem = int(open("/proc/sys/net/ipv4/tcp_wmem").read().split()[2])
    wmem_max = int(open("/proc/sys/net/core/wmem_max").read())
    return max(tcp_wmem, 2 * wmem_max) + UPLOAD_BUFFER


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1 to the recorder", "HTTP/2 through nginx"])
def test_body_whole_after_a_pause(http2, inputs_made, machine, target, start_service):
    """The service stops reading for a while once 1 MiB has come: the program's
    sends wait for room, and libcurl asks for the rest of the body only after the
    pause. What arrives is still exactly the dry run's line."""
    _, _, given = report(inputs_made, "bytes that need no escaping", "16 MiB")
    printed = target.dry_run_body(machine.run(["-n"], timeout=BIG_TIMEOUT, **given))
    service = start_service(Behaviour(http2=http2, pause_after=MiB, pause_seconds=1.5))
    sent = machine.run([], proxy=service.proxy_url, timeout=BIG_TIMEOUT, **given)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0)
    assert len(service.requests) == 1 and len(service.pauses) == 1, (service.requests, service.pauses)
    assert service.requests[0].body == printed, "the body received is not the dry run's line"
    # What had not reached the service by the end of the pause cannot all have
    # been in the program's buffers: the body's rest was read after it.
    pause = service.pauses[0]
    unsent = len(printed) - pause.read_before - pause.queued_at_end
    assert unsent > send_bound(), (pause, unsent, send_bound())


def test_417_after_part_of_the_body_is_an_answer_like_any_other(inputs_made, machine, target, start_service):
    """A service that answers 417 Expectation Failed once part of the body has
    come anyway. libcurl 7.88.1 does not send such a request again (without
    Expect) unless it follows redirects, so the body is never asked for from its
    start a second time here: the 417 is reported as any other status. A libcurl
    that sends it again fails this row; that request's body must then be checked
    whole, as the pause rows check theirs."""
    _, _, given = report(inputs_made, "random bytes", "16 MiB")
    service = start_service(Behaviour(mode="refuse_expectation"))
    sent = machine.run([], proxy=service.proxy_url, timeout=BIG_TIMEOUT, **given)
    expect(sent, stdout=b"", stderr=target.lines(HTTP_CODE + b"417"), code=0)
    assert len(service.refusals) == 1 and service.refusals[0] >= REFUSAL_AFTER, service.refusals
    assert service.requests == [] and len(service.connects) == 1, (service.requests, service.connects)


def test_body_from_its_start_again_after_a_refused_stream(inputs_made, machine, target, start_service):
    """An HTTP/2 server refuses the stream (REFUSED_STREAM) once part of the body
    has come: libcurl sends the request again on a fresh connection and first
    seeks the body back to its start. The body of that request is the dry run's
    line; without the seek, libcurl could not send it again at all."""
    _, _, given = report(inputs_made, "random bytes", "16 MiB")
    printed = target.dry_run_body(machine.run(["-n"], timeout=BIG_TIMEOUT, **given))
    service = start_service(Behaviour(mode="refuse_stream"))
    sent = machine.run([], proxy=service.proxy_url, timeout=BIG_TIMEOUT, **given)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0)
    assert len(service.refusals) == 1 and service.refusals[0] >= REFUSAL_AFTER, service.refusals
    assert len(service.connects) == 2 and len(service.requests) == 1, (service.connects, service.requests)
    request = service.requests[0]
    assert request.protocol == "HTTP/2.0"
    assert request.body == printed, (
        f"the body sent again ({len(request.body)} bytes) is not the dry run's line "
        f"({len(printed)} bytes): {show(request.body[:100])}"
    )
