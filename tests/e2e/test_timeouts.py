"""The two bounds of the exchange: 30 seconds for the connection (a TLS
handshake that never completes) and 60 seconds for the whole exchange (an
answer that never comes, once per protocol: HTTP/2 multiplexes the exchange
on one connection). A run never ends before its bound; the upper tolerance
is generous, for loaded machines. CTest runs each row as a test of its own,
so that the waits run side by side."""

from __future__ import annotations

import re

import pytest
from feedback_service import Behaviour

from results import expect, expect_one_line
from texts import assert_form, curl_failure_pattern, form

TEXT = b"timeout"
# How much later than its bound a run may end on a loaded machine.
TOLERANCE_SECONDS = 20
# libcurl has two checks of the connection bound during a handshake, and
# which of them notices first depends on the millisecond its timer wakes in,
# on either target (both said "SSL connection timeout" on an idle machine):
# its multi loop, which counts the milliseconds, or its TLS connect step.
CONNECT_DETAIL = rb"SSL connection timeout|Connection timed out after (\d+) milliseconds"
TOTAL_DETAIL = rb"Operation timed out after (\d+) milliseconds with 0 bytes received"


@pytest.mark.parametrize(
    "behaviour, bound, protocol",
    [
        # Each row waits out its bound; CTest runs them side by side by marker.
        pytest.param(Behaviour(mode="hang_handshake"), 30, None, id="connect", marks=pytest.mark.connect),
        pytest.param(
            Behaviour(mode="hang_after_request"), 60, "HTTP/1.1", id="total-HTTP/1.1", marks=pytest.mark.http1
        ),
        pytest.param(
            Behaviour(mode="hang_after_request", http2=True),
            60,
            "HTTP/2.0",
            id="total-HTTP/2",
            marks=pytest.mark.http2,
        ),
    ],
)
def test_bound(behaviour, bound, protocol, machine, target, start_service, feedback_host):
    service = start_service(behaviour)
    result = machine.run([], TEXT, proxy=service.proxy_url, timeout=bound + 90)
    expect(result, stdout=b"", code=1)
    detail = TOTAL_DETAIL if protocol else CONNECT_DETAIL
    line = expect_one_line(result, target, curl_failure_pattern("OPERATION_TIMEDOUT", detail))
    assert (
        bound <= result.seconds <= bound + TOLERANCE_SECONDS
    ), f"ended after {result.seconds:.1f} s, expected {bound} s to {bound + TOLERANCE_SECONDS} s"
    # libcurl's own count, where its message has one: never below the bound.
    if counted := re.search(rb"after (\d+) milliseconds", line):
        milliseconds = int(counted.group(1))
        assert bound * 1000 <= milliseconds <= (bound + TOLERANCE_SECONDS) * 1000, line
    if protocol is None:
        assert service.connects == [f"{feedback_host}:443"] and service.requests == []
    else:
        assert len(service.requests) == 1, "the request itself must have arrived"
        assert service.requests[0].protocol == protocol
        assert_form(form(content=TEXT), service.requests[0].body)
    assert not machine.lock_path.exists()
