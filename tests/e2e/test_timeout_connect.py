"""The connection phase is bounded by 30 seconds: a TLS handshake that never completes."""

from feedback_service import Behaviour

from harness import curl_failure_pattern, expect, expect_one_line


def test_handshake_that_never_completes(machine, target, start_service, feedback_host):
    service = start_service(Behaviour(mode="hang_handshake"))
    result = machine.run([], b"connect timeout", proxy=service.proxy_url, timeout=120)
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(
        "OPERATION_TIMEDOUT",
        rb"SSL connection timeout|Connection timed out after \d+ milliseconds"))
    assert 29 <= result.seconds <= 45, f"ended after {result.seconds:.1f} s, expected about 30"
    assert service.connects == [f"{feedback_host}:443"] and service.requests == []
