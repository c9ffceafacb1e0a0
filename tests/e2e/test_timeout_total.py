"""The whole exchange is bounded by 60 seconds: an answer that never comes,
once per protocol (HTTP/2 multiplexes the exchange on one connection)."""

import pytest
from feedback_service import Behaviour

from harness import assert_form, curl_failure_pattern, expect, expect_one_line, form

TEXT = b"total timeout"


@pytest.mark.parametrize("http2, protocol", [(False, "HTTP/1.1"), (True, "HTTP/2.0")],
                         ids=["HTTP/1.1", "HTTP/2"])
def test_answer_that_never_comes(http2, protocol, machine, target, start_service):
    service = start_service(Behaviour(mode="hang_after_request", http2=http2))
    result = machine.run([], TEXT, proxy=service.proxy_url, timeout=150)
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(
        "OPERATION_TIMEDOUT", rb"Operation timed out after \d+ milliseconds with 0 bytes received"))
    assert 59 <= result.seconds <= 75, f"ended after {result.seconds:.1f} s, expected about 60"
    assert len(service.requests) == 1, "the request itself must have arrived"
    assert service.requests[0].protocol == protocol
    assert_form(form(content=TEXT), service.requests[0].body)
    assert not machine.lock_path.exists()
