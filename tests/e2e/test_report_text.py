"""Standard input reaches the form byte for byte, printed and sent alike.

On Windows the one conversion is CR LF to LF (also where a pair is split
between two reads); natively the bytes arrive as they come. A Ctrl-Z (0x1A)
is text like any other on both."""

import sys

import pytest

from results import expect
from running import stdin_settings
from texts import SENT, assert_form, decode_form, form, random_bytes, show

# Each text comes through a pipe; the Ctrl-Z rows also from a file, since the
# C runtime's text mode ends a file at its first Ctrl-Z as it ends a pipe.
TEXTS = [
    pytest.param(b"", "pipe", id="empty"),
    pytest.param(b"Disk full\n", "pipe", id="one line"),
    pytest.param(b"last line without its end", "pipe", id="no final newline"),
    pytest.param(b"first\r\nsecond\r\n", "pipe", id="CR LF line ends"),
    pytest.param(b"a\rb\r", "pipe", id="lone carriage returns"),
    pytest.param(b"\x00start\x00mid\x00\x00end\x00", "pipe", id="NUL bytes"),
    pytest.param(bytes(range(0x80, 0x100)), "pipe", id="bytes from 0x80 up"),
    pytest.param("café ünï €".encode("utf-8") + b"\xff\xfe\xc3", "pipe", id="UTF-8 and invalid UTF-8"),
    pytest.param(b"a=1&b=2+3%20;?#/:@!$'()*,[]", "pipe", id="form syntax characters"),
    pytest.param(bytes(range(256)) * 2, "pipe", id="every byte value"),
    pytest.param(b"\n\n\n", "pipe", id="only line ends"),
    # Read into pieces one after the other: each piece fills up to a lone CR, and
    # the LF it pairs with starts the next one.
    pytest.param(b"\r\n" * (1 << 19), "pipe", id="1 MiB of CR LF pairs"),
    pytest.param(random_bytes(300_000, 20240607), "pipe", id="300 kB of random bytes"),
    # Over libcurl's threshold for "Expect: 100-continue".
    pytest.param(random_bytes(2 * 1024 * 1024 + 3, 7), "pipe", id="2 MiB of random bytes"),
    *(
        pytest.param(text, how, id=f"{name}, {how}")
        for text, name in [
            (b"before\x1a after\r\n", "Ctrl-Z in the middle"),
            (b"\x1a\r\nall of it\n", "Ctrl-Z first"),
            (b"text\r\n\x1a", "Ctrl-Z last"),
            (b"\x1a\x1a\x00\x1a\r\x1a", "only Ctrl-Z, NUL and CR"),
        ]
        for how in ["pipe", "file"]
    ),
]


@pytest.mark.parametrize("text, how", TEXTS)
def test_report_text_printed_and_sent(text, how, machine, target, service, tmp_path):
    """Every byte is sent, a Ctrl-Z and all after it too; the one change is the
    CR LF to LF of Windows."""
    path = tmp_path / "report"
    path.write_bytes(text)  # read by the "file" rows only
    given = stdin_settings(how, text, path)
    held = target.stdin_as_read(text)
    assert held.count(b"\x1a") == text.count(b"\x1a")
    expected = form(content=held)

    dry = machine.run(["-n"], **given)
    expect(dry, stderr=b"", code=0, scenario="dry run")
    printed = target.dry_run_body(dry, "dry run")
    assert_form(expected, printed, "dry-run form")

    sent = machine.run([], proxy=service.proxy_url, **given)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0, scenario="send")
    assert len(service.requests) == 1, service.requests
    received = service.requests[0].body
    content = dict(decode_form(received)).get(b"content")
    assert content == held, f"content received {show(content or b'')}, sent {show(held)}"
    assert received == printed, (
        f"the body sent differs from the dry-run form of the same run:\n"
        f"  sent    {show(received)}\n  printed {show(printed)}"
    )


def test_closed_standard_input(machine, target):
    # No standard input at all, not merely one at its end (natively file
    # descriptor 0 is closed, so the files the program opens on the way may be
    # given that number; on Windows the process has no standard input handle).
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.write_product_file("version", b"17.8.11 Debian 12 1708\n")
    machine.write_product_file(".branch", b"main\n")
    result = machine.run(["-n"], None)
    expect(
        result,
        code=0,
        stderr=b"",
        stdout=target.dry_run_stdout(
            form(product_version="17.8.11", product_build="1708", product_branch="main", content=b"")
        ),
    )


# Writes the pieces into a pipe that becomes the program's standard input, each
# piece once the program has taken everything before it, so that every boundary
# between pieces is also one between two reads. "non-blocking": the pipe is
# non-blocking, and each piece after the first comes 0.3 s after the program
# found the pipe empty (its read then fails with EAGAIN unless it waits).
FEEDER = r"""
import fcntl, os, struct, sys, termios, time
source, cuts, mode, *command = sys.argv[1:]
data = open(source, "rb").read()
bounds = [0, *map(int, filter(None, cuts.split(","))), len(data)]
r, w = os.pipe()
if os.fork() == 0:
    os.close(r)
    for i, (a, b) in enumerate(zip(bounds, bounds[1:])):
        while struct.unpack("i", fcntl.ioctl(w, termios.FIONREAD, b"    "))[0]:
            time.sleep(0.002)
        if i and mode == "non-blocking":
            time.sleep(0.3)
        piece = memoryview(data)[a:b]
        while piece:
            piece = piece[os.write(w, piece):]
    os._exit(0)
os.close(w)
os.dup2(r, 0)
os.close(r)
os.set_blocking(0, mode != "non-blocking")
os.execvp(command[0], command)
"""

BIG = b"x" * 65535
SPLIT_TEXTS = [
    pytest.param([b"a\r", b"\nb\r", b"\r", b"\nc\r"], "blocking", id="CR LF split, CR CR LF split"),
    pytest.param([BIG + b"\r", b"\n" + BIG + b"\r", b"\n\r"], "blocking", id="CR LF split after 64 KiB"),
    pytest.param(
        [b"", b"first\r", b"\nsecond\r\n", b"\x1athird"],
        "non-blocking",
        id="non-blocking, pieces that come late",
    ),
]


@pytest.mark.parametrize("pieces, mode", SPLIT_TEXTS)
def test_text_that_arrives_in_pieces(pieces, mode, machine, target, service, tmp_path):
    """Native rows: the same bytes are sent as they came."""
    text = b"".join(pieces)
    (tmp_path / "report").write_bytes(text)
    cuts = ",".join(str(sum(map(len, pieces[:i]))) for i in range(1, len(pieces)))
    prefix = [sys.executable, "-c", FEEDER, str(tmp_path / "report"), cuts, mode]
    sent = machine.run([], b"", prefix=prefix, proxy=service.proxy_url, timeout=60)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0)
    content = dict(decode_form(service.requests[0].body)).get(b"content")
    held = target.stdin_as_read(text)
    assert content == held, f"content received {show(content or b'')}, sent {show(held)}"
