"""The whole exchange is bounded by 60 seconds: an answer that never comes."""

from feedback_service import Behaviour

from harness import assert_form, curl_failure_pattern, expect, expect_one_line, form

TEXT = b"total timeout"


def test_answer_that_never_comes(machine, target, start_service):
    service = start_service(Behaviour(mode="hang_after_request"))
    result = machine.run([], TEXT, proxy=service.proxy_url, timeout=150)
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(
        "OPERATION_TIMEDOUT", rb"Operation timed out after \d+ milliseconds with 0 bytes received"))
    assert 59 <= result.seconds <= 75, f"ended after {result.seconds:.1f} s, expected about 60"
    assert len(service.requests) == 1, "the request itself must have arrived"
    assert_form(form(content=TEXT), service.requests[0].body)
    assert not machine.lock_path.exists()
