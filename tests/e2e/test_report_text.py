"""Standard input reaches the form byte for byte, printed and sent alike."""

import random

import pytest

from harness import SENT, assert_form, decode_form, expect, form, show

TEXTS = [
    pytest.param(b"", id="empty"),
    pytest.param(b"Disk full\n", id="one line"),
    pytest.param(b"last line without its end", id="no final newline"),
    pytest.param(b"first\r\nsecond\r\n", id="CR LF line ends"),
    pytest.param(b"a\rb\r", id="lone carriage returns"),
    pytest.param(b"\x00start\x00mid\x00\x00end\x00", id="NUL bytes"),
    pytest.param(bytes(range(0x80, 0x100)), id="bytes from 0x80 up"),
    pytest.param("café ünï €".encode("utf-8") + b"\xff\xfe\xc3", id="UTF-8 and invalid UTF-8"),
    pytest.param(b"a=1&b=2+3%20;?#/:@!$'()*,[]", id="form syntax characters"),
    pytest.param(bytes(range(256)) * 2, id="every byte value"),
    pytest.param(b"\n\n\n", id="only line ends"),
    pytest.param(random.Random(20240607).randbytes(300_000), id="300 kB of random bytes"),
    # Over libcurl's threshold for "Expect: 100-continue".
    pytest.param(random.Random(7).randbytes(2 * 1024 * 1024 + 3), id="2 MiB of random bytes"),
]


@pytest.mark.parametrize("text", TEXTS)
def test_report_text_printed_and_sent(text, machine, target, service):
    held = target.stdin_as_read(text)
    expected = form(content=held)

    dry = machine.run(["-n"], text)
    expect(dry, stderr=b"", code=0, scenario="dry run")
    printed = target.dry_run_body(dry, "dry run")
    assert_form(expected, printed, "dry-run form")

    sent = machine.run([], text, proxy=service.proxy_url)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0, scenario="send")
    assert len(service.requests) == 1, service.requests
    received = service.requests[0].body
    content = dict(decode_form(received)).get(b"content")
    assert content == held, f"content received {show(content or b'')}, sent {show(held)}"
    assert received == printed, (f"the body sent differs from the dry-run form of the same run:\n"
                                 f"  sent    {show(received)}\n  printed {show(printed)}")


def test_closed_standard_input(machine, target):
    # No standard input at all, not merely one at its end (natively file
    # descriptor 0 is closed, so the files the program opens on the way may be
    # given that number; on Windows the process has no standard input handle).
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.write_product_file("version", b"17.8.11 Debian 12 1708\n")
    machine.write_product_file(".branch", b"main\n")
    result = machine.run(["-n"], None)
    expect(result, code=0, stderr=b"", stdout=target.dry_run_stdout(form(
        product_version="17.8.11", product_build="1708", product_branch="main", content=b"")))
