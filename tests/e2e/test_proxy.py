"""Through a real proxy, as users behind a corporate one reach the service:
Debian's squid, with Basic authentication on one of its ports, given to the
program in https_proxy; and no_proxy, which takes the proxy out of the way.

squid passes every tunnel on to the feedback service's own CONNECT proxy
(see tests/service/squid_proxy.py), so a report still ends at the recorder."""

from __future__ import annotations

import dataclasses
import re
import urllib.parse

import pytest
from feedback_service import Behaviour, FeedbackService
from squid_proxy import SquidProxy, find_squid

from results import expect, expect_one_line
from running import network_isolation
from texts import CURL_FAILED, CURL_RESULT, SENT, assert_form, curl_failure_pattern, form

pytestmark = pytest.mark.skipif(find_squid() is None, reason="squid is not installed (Debian package squid)")

TEXT = b"report through a proxy\n"
USERS = {"glitch": "s3cret", "CORP\\jdoe": "p@ss:w/rd% 1"}


@dataclasses.dataclass
class Route:
    """The module's squid and the service behind it, with what each had seen
    before the test began, so that a test looks at its own traffic only."""

    squid: SquidProxy
    service: FeedbackService
    requests_before: int
    connects_before: int
    accesses_before: int

    def requests(self):
        return self.service.requests[self.requests_before :]

    def connects(self):
        return self.service.connects[self.connects_before :]

    def accesses(self, expected: int):
        """squid's log lines of this test, once there are `expected` of them."""
        return self.squid.wait_for_accesses(self.accesses_before + expected)[self.accesses_before :]


@pytest.fixture(scope="module")
def squid_and_service(tmp_path_factory, certs, feedback_host):
    # One squid for the module: it takes about two seconds to shut down.
    with FeedbackService(tmp_path_factory.mktemp("service"), certs) as service:
        parent_port = urllib.parse.urlsplit(service.proxy_url).port
        with SquidProxy(
            tmp_path_factory.mktemp("squid"), parent_port, USERS, hosts=(feedback_host,)
        ) as squid:
            yield squid, service


@pytest.fixture
def route(squid_and_service):
    squid, service = squid_and_service
    service.behaviour = Behaviour()
    return Route(squid, service, len(service.requests), len(service.connects), len(squid.accesses()))


# --- Through squid --------------------------------------------------------------


@pytest.mark.parametrize(
    "credentials, http2",
    [
        pytest.param(None, False, id="plain CONNECT"),
        pytest.param(None, True, id="plain CONNECT, HTTP/2 inside the tunnel"),
        pytest.param(("glitch", "s3cret"), False, id="Basic credentials"),
        pytest.param(("CORP\\jdoe", "p@ss:w/rd% 1"), False, id="Basic credentials escaped in the URL"),
    ],
)
def test_sent_through_the_proxy(credentials, http2, route, machine, target, feedback_host):
    route.service.behaviour = Behaviour(http2=http2)
    proxy = route.squid.open_url if credentials is None else route.squid.url(*credentials)
    result = machine.run(["backend"], TEXT, proxy=proxy)
    expect(result, stdout=target.lines(SENT), stderr=b"", code=0)

    [access] = route.accesses(1)
    assert (access.method, access.url, access.status, access.result) == (
        "CONNECT",
        f"{feedback_host}:443",
        200,
        "TCP_TUNNEL",
    ), access
    assert access.hierarchy.startswith("FIRSTUP_PARENT/"), access
    assert access.user == (credentials[0] if credentials else "-"), access
    assert route.connects() == [f"{feedback_host}:443"]
    [request] = route.requests()
    assert_form(form(content_type_id="3", content=TEXT), request.body)
    assert request.protocol == ("HTTP/2.0" if http2 else "HTTP/1.1")


REJECTED = CURL_FAILED + CURL_RESULT["RECV_ERROR"] + b": CONNECT tunnel failed, response 407"


@pytest.mark.parametrize(
    "credentials",
    [
        pytest.param(("glitch", "wrong"), id="wrong password"),
        pytest.param(("nobody", "s3cret"), id="unknown user"),
        pytest.param(("glitch", ""), id="empty password"),
        pytest.param(None, id="no credentials"),
    ],
)
def test_credentials_rejected(credentials, route, machine, target, feedback_host):
    proxy = route.squid.unauthenticated_url if credentials is None else route.squid.url(*credentials)
    result = machine.run([], TEXT, proxy=proxy)
    expect(result, stdout=b"", stderr=target.lines(REJECTED), code=1)

    [access] = route.accesses(1)
    assert (access.method, access.url, access.status, access.result) == (
        "CONNECT",
        f"{feedback_host}:443",
        407,
        "TCP_DENIED",
    ), access
    assert route.connects() == [] and route.requests() == []
    assert not machine.lock_path.exists()


# --- no_proxy ---------------------------------------------------------------------
#
# In a network namespace of its own, where neither squid nor a name server can
# be reached, the failure tells which way the program went: straight to the
# feedback host (its name cannot be looked up) or to the proxy (refused).


@pytest.mark.parametrize(
    "variable, value, bypassed",
    [
        pytest.param("no_proxy", "{host}", True, id="the host"),
        pytest.param("NO_PROXY", "{host}", True, id="the host, upper-case variable"),
        pytest.param("no_proxy", "example.org, .{domain}", True, id="its domain, in a list"),
        pytest.param("no_proxy", "example.org,back.{domain}", False, id="other hosts only"),
    ],
)
def test_no_proxy(variable, value, bypassed, route, machine, target, feedback_host):
    prefix = network_isolation()
    if prefix is None:
        pytest.skip(
            "cannot make a network namespace (unshare --net), so a run that "
            f"bypasses the proxy could look up {feedback_host} on the real network"
        )
    domain = feedback_host.partition(".")[2]
    covering = value.format(host=feedback_host, domain=domain)
    result = machine.run([], TEXT, proxy=route.squid.open_url, env={variable: covering}, prefix=prefix)
    expect(result, stdout=b"", code=1)
    if bypassed:
        expected = curl_failure_pattern(
            "COULDNT_RESOLVE_HOST", rb"Could not resolve host: " + re.escape(feedback_host.encode())
        )
    else:
        port = str(route.squid.open_port).encode()
        expected = curl_failure_pattern(
            "COULDNT_CONNECT", rb"Failed to connect to 127\.0\.0\.1 port " + port + rb" .+"
        )
    expect_one_line(result, target, expected)
