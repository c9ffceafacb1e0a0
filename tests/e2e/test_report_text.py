"""Standard input reaches the form byte for byte, printed and sent alike.

On Windows the one conversion is CR LF to LF (also where a pair is split
between two reads); natively the bytes arrive as they come. A Ctrl-Z (0x1A)
is text like any other on both."""

import random
import sys

import pytest

from harness import SENT, assert_form, decode_form, expect, form, show, stdin_from_file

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


CTRL_Z_TEXTS = [
    pytest.param(b"before\x1a after\r\n", id="Ctrl-Z in the middle"),
    pytest.param(b"\x1a\r\nall of it\n", id="Ctrl-Z first"),
    pytest.param(b"text\r\n\x1a", id="Ctrl-Z last"),
    pytest.param(b"\x1a\x1a\x00\x1a\r\x1a", id="only Ctrl-Z, NUL and CR"),
]


@pytest.mark.parametrize("how", ["pipe", "file"])
@pytest.mark.parametrize("text", CTRL_Z_TEXTS)
def test_ctrl_z_is_text(text, how, machine, target, service, tmp_path):
    """The C runtime's text mode would end the report at the first Ctrl-Z; every
    byte after it must be sent too. Same bytes on both targets, apart from the CR
    LF pairs that Windows turns into LF."""
    if how == "pipe":
        stdin, prefix = text, ()
    else:
        (tmp_path / "report").write_bytes(text)
        stdin, prefix = b"", stdin_from_file(tmp_path / "report")
    held = target.stdin_as_read(text)
    assert held.count(b"\x1a") == text.count(b"\x1a")
    dry = machine.run(["-n"], stdin, prefix=prefix)
    expect(dry, stderr=b"", code=0)
    assert_form(form(content=held), target.dry_run_body(dry), "dry-run form")
    sent = machine.run([], stdin, prefix=prefix, proxy=service.proxy_url)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0)
    assert_form(form(content=held), service.requests[0].body, "body received")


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
    pytest.param([BIG + b"\r", b"\n" + BIG + b"\r", b"\n\r"], "blocking",
                 id="CR LF split after 64 KiB"),
    pytest.param([b"", b"first\r", b"\nsecond\r\n", b"\x1athird"], "non-blocking",
                 id="non-blocking, pieces that come late"),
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
