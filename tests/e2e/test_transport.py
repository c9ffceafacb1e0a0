"""The one HTTPS exchange: what is sent, how each answer is reported, and
how each failure of the transfer is reported."""

import os
import subprocess
from pathlib import Path

import pytest
from feedback_service import Behaviour

from results import expect, expect_one_line
from running import network_isolation
from texts import HTTP_CODE, SENT, Rejection, assert_form, curl_failure_pattern, form

TEXT = b"transport report\n"


def populate(machine):
    """Every optional field filled, values that need escaping included."""
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.set_config_value("SendFeedbackGroupId", "grp 1/2")
    machine.write_product_file("version", b"17.8.11 Debian 12.0 1708221102.18\n")
    machine.write_product_file("etc/vantrell-release", b"17.8.11.2\n")
    machine.write_product_file(".revision", b"a1b2c3\n")
    machine.write_product_file(".branch", b"release/17.8\n")


POPULATED = dict(
    product_version="17.8.11",
    product_build="1708221102.18",
    product_revision="a1b2c3",
    microupdate_version="vantrell-17.8.11-2",
    product_branch="release/17.8",
    group_id="grp 1/2",
    content_type_id="3",
    level_id="2",
    content=TEXT,
)
ARGS = ["backend", "warning"]


# --- Answers -----------------------------------------------------------------

MOVED = [("Location", "https://feedback.test/moved")]


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize(
    "status, body, headers",
    [
        pytest.param(200, b"", [], id="200"),
        pytest.param(200, b'{"status": "ok"}\n', [], id="200 with a body"),
        pytest.param(200, b"\x00\xff\r\nbinary\x1b[0m", [], id="200 with a binary body"),
        # Byte for byte on both targets: no LF becomes CR LF, no CR LF becomes CR CR LF.
        pytest.param(200, b"one\ntwo\n", [], id="200, LF line ends"),
        pytest.param(200, b"one\r\ntwo\r\n", [], id="200, CR LF line ends"),
        pytest.param(200, b"lone\rcarriage\rreturns\r", [], id="200, lone CRs"),
        pytest.param(200, b"\x00nul\x00\n\x00", [], id="200, NUL bytes"),
        pytest.param(500, b"\r\n\n\r\x1a\x00end", [], id="500, mixed line ends"),
        pytest.param(201, b"created", [], id="201"),
        pytest.param(204, b"", [], id="204"),
        pytest.param(301, b"moved", MOVED, id="301 not followed"),
        pytest.param(302, b"", MOVED, id="302 not followed"),
        pytest.param(307, b"", MOVED, id="307 not followed"),
        pytest.param(400, b"bad request\n", [], id="400"),
        pytest.param(404, b"", [], id="404"),
        pytest.param(500, b"internal error\n", [], id="500"),
        pytest.param(503, b"", [("Retry-After", "120")], id="503"),
    ],
)
def test_answer(status, body, headers, http2, machine, target, start_service, feedback_host):
    service = start_service(Behaviour(status=status, body=body, headers=headers, http2=http2))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    # The body exactly as received, ahead of the outcome line (whose line end
    # is the platform's).
    if status == 200:
        expect(result, stdout=body + target.lines(SENT), stderr=b"", code=0)
    else:
        expect(result, stdout=body, stderr=target.lines(HTTP_CODE + str(status).encode()), code=0)
    assert len(service.requests) == 1, f"exactly one request, got {len(service.requests)}"
    assert service.connects == [f"{feedback_host}:443"]
    assert not machine.lock_path.exists()


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
def test_request(http2, machine, target, start_service, feedback_host):
    populate(machine)
    dry = machine.run(["-n", *ARGS], TEXT)
    printed = target.dry_run_body(dry)
    assert_form(form(**POPULATED), printed, "dry-run form")

    service = start_service(Behaviour(http2=http2))
    result = machine.run(ARGS, TEXT, proxy=service.proxy_url)
    expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
    assert len(service.requests) == 1
    request = service.requests[0]
    assert request.body == printed, "the body sent differs from the dry-run form"
    assert_form(form(**POPULATED), request.body, "body received")
    assert (request.method, request.path) == ("POST", "/")
    assert request.protocol == ("HTTP/2.0" if http2 else "HTTP/1.1")
    assert request.connect_target == f"{feedback_host}:443"
    assert service.connects == [f"{feedback_host}:443"]
    assert request.header("Content-Type") == "application/x-www-form-urlencoded"
    assert request.header("User-Agent") is None, f"no User-Agent expected: {request.headers}"
    if not http2:  # nginx rewrites the framing of what it forwards
        assert request.header("Host") == feedback_host
        assert request.header("Content-Length") == str(len(printed))
        assert request.header("Transfer-Encoding") is None


@pytest.mark.parametrize(
    "status, body, args",
    [
        pytest.param(500, b"internal error\n", [], id="body, then status line"),
        pytest.param(429, b"slow down\n", [], id="body, then the 429 line"),
        pytest.param(200, b"thanks\n", ["-x"], id="getopt lines, body, success line"),
    ],
)
def test_console_order(status, body, args, machine, target, start_service):
    """Both streams into one pipe: lines appear in the order they were written,
    also where libcurl wrote the body to standard output."""
    service = start_service(Behaviour(status=status, body=body))
    result = machine.run(args, TEXT, proxy=service.proxy_url, merged=True)
    rejected = [target.rejection_lines(Rejection.unknown_letter(a[1])) for a in args if a.startswith("-")]
    outcome = SENT if status == 200 else HTTP_CODE + str(status).encode()
    expected = target.lines(*[line for pair in rejected for line in pair]) + body + target.lines(outcome)
    expect(result, stdout=expected, code=0)


@pytest.mark.parametrize("variable", ["https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"])
def test_proxy_variables(variable, machine, target, service, feedback_host):
    # The program sets no proxy of its own: libcurl's variables decide.
    result = machine.run([], TEXT, proxy=None, env={variable: service.proxy_url})
    expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
    assert service.connects == [f"{feedback_host}:443"] and len(service.requests) == 1


def test_no_tls_secrets_written(machine, target, service, tmp_path):
    """libcurl appends the session's TLS secrets to the file that SSLKEYLOGFILE
    names; the program keeps the variable from it, so no such file appears."""
    keylog = tmp_path / "keys" / "tls-secrets.log"
    keylog.parent.mkdir()
    result = machine.run(
        [], TEXT, proxy=service.proxy_url, env={"SSLKEYLOGFILE": machine.product_root_text(keylog)}
    )
    expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
    assert len(service.requests) == 1
    assert list(keylog.parent.iterdir()) == [], "a key log file was written"


OPENSSL_CONFIG = """openssl_conf = glitchpost_test
[glitchpost_test]
providers = providers
engines = engines
[providers]
marker = marker_provider
default = default_provider
[marker_provider]
module = {module}
activate = 1
[default_provider]
activate = 1
[engines]
marker = marker_engine
[marker_engine]
dynamic_path = {module}
init = 1
"""


def openssl_environment(machine, module, directory):
    """A configuration that loads the marker library as a provider and as an
    engine, and the variables that name where OpenSSL looks for them."""
    config = directory / "openssl.cnf"
    config.write_text(OPENSSL_CONFIG.format(module=machine.product_root_text(module)))
    return {
        "OPENSSL_CONF": machine.product_root_text(config),
        "OPENSSL_MODULES": machine.product_root_text(module.parent),
        "OPENSSL_ENGINES": machine.product_root_text(module.parent),
        "GLITCHPOST_TEST_MARKER": machine.product_root_text(directory / "mark"),
    }


def test_openssl_configuration_from_the_environment_loads_nothing(
    machine, target, service, tmp_path, pytestconfig
):
    module = Path(pytestconfig.getoption("marker_module"))
    env = openssl_environment(machine, module, tmp_path)
    if target.name == "native":
        # The mark works: OpenSSL's own tool, which reads the configuration,
        # loads the library and leaves it.
        subprocess.run(
            ["openssl", "list", "-providers"], env={**os.environ, **env}, capture_output=True, timeout=30
        )
        assert (tmp_path / "mark").exists(), "the marker library left no mark in openssl"
        (tmp_path / "mark").unlink()
    result = machine.run([], TEXT, proxy=service.proxy_url, env=env)
    expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
    assert len(service.requests) == 1
    assert not (tmp_path / "mark").exists(), "the program loaded a library the environment named"


# --- Transfers that fail -----------------------------------------------------


@pytest.mark.parametrize(
    "behaviour, stdout, result_name, detail, requests",
    [
        pytest.param(
            Behaviour(mode="close_mid_body", body=b"0123456789"),
            b"01234",
            "PARTIAL_FILE",
            rb"transfer closed with 5 bytes remaining to read",
            1,
            id="closed mid-body",
        ),
        pytest.param(
            Behaviour(mode="close_mid_headers", body=b"0123456789"),
            b"",
            "GOT_NOTHING",
            rb"Empty reply from server",
            1,
            id="closed mid-headers",
        ),
        pytest.param(
            Behaviour(mode="close_mid_body", body=b"0123456789", http2=True),
            b"01234",
            "HTTP2_STREAM",
            rb"HTTP/2 stream \d+ was not closed cleanly: .+",
            1,
            id="closed mid-body over HTTP/2",
        ),
        # nginx turns the recorder's cut inside the status line into a reset stream.
        pytest.param(
            Behaviour(mode="close_mid_headers", body=b"0123456789", http2=True),
            b"",
            "HTTP2_STREAM",
            rb"HTTP/2 stream \d+ was not closed cleanly: .+",
            1,
            id="closed mid-headers over HTTP/2",
        ),
        pytest.param(
            Behaviour(proxy="deny"),
            b"",
            "RECV_ERROR",
            rb"CONNECT tunnel failed, response 403",
            0,
            id="proxy denies",
        ),
        pytest.param(
            Behaviour(proxy="close"), b"", "RECV_ERROR", rb"Proxy CONNECT aborted", 0, id="proxy closes"
        ),
        pytest.param(
            Behaviour(proxy="refuse"),
            b"",
            "COULDNT_CONNECT",
            rb"Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: .+",
            0,
            id="proxy refuses the connection",
        ),
    ],
)
def test_transfer_fails(behaviour, stdout, result_name, detail, requests, machine, target, start_service):
    service = start_service(behaviour)
    result = machine.run([], TEXT, proxy=service.proxy_url)
    expect(result, stdout=stdout, code=1)
    expect_one_line(result, target, curl_failure_pattern(result_name, detail))
    assert len(service.requests) == requests
    assert not machine.lock_path.exists()


def test_name_that_does_not_resolve(machine, target, feedback_host):
    prefix = network_isolation()
    if prefix is None:
        pytest.skip(
            "cannot make a network namespace (unshare --net), so the look-up of "
            f"{feedback_host} could reach the real network"
        )
    result = machine.run([], TEXT, proxy=None, prefix=prefix)
    expect(result, stdout=b"", code=1)
    expect_one_line(
        result,
        target,
        curl_failure_pattern("COULDNT_RESOLVE_HOST", rb"Could not resolve host: " + feedback_host.encode()),
    )
