"""Faults around the run that the other tables leave out: answers too large for
any buffer, lock-file renewals that the file system refuses,
standard input that cannot be read, standard output that cannot be written,
and entries that would block a read."""

import os
import shlex
import subprocess
import sys
import time
from pathlib import Path

import pytest
from feedback_service import Behaviour

from results import expect
from running import stdin_from_file
from snapshots import Entry, set_mtime
from texts import HTTP_CODE, SENT, assert_form, form

TEXT = b"fault report\n"
WINDOW = 1800


def expect_error_path(result, target):
    """main's guard: the error's own text as the only line, nothing on standard
    output, exit code 1; not the 429 status line."""
    expect(result, stdout=b"", code=1)
    end = target.console(b"\n")
    assert result.stderr.endswith(end) and result.stderr.count(b"\n") == 1, result
    assert not result.stderr.startswith(HTTP_CODE), result


# --- Large answers ------------------------------------------------------------------


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize("status", [200, 429])
def test_answer_of_8_mib(status, http2, machine, target, start_service):
    """A large binary answer reaches standard output unchanged, ahead of the outcome line."""
    body = os.urandom(8 << 20)
    service = start_service(Behaviour(status=status, body=body, http2=http2))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    outcome = target.lines(SENT) if status == 200 else b""
    assert result.stdout == body + outcome, (
        f"stdout of {len(result.stdout)} bytes is not the answer of {len(body)} bytes"
        f" + the outcome line\n{result}"
    )
    expect(result, stderr=b"" if status == 200 else target.lines(HTTP_CODE + b"429"), code=0)
    assert machine.lock_path.exists() == (status == 429)


# --- Renewals that the file system refuses -------------------------------------------


def read_only_mount(path):
    """A command prefix that runs the program where `path` is a read-only mount
    (a private mount namespace; nothing changes for anyone else). None if impossible."""
    quoted = shlex.quote(str(path))
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]
    prefix = [*namespace, "sh", "-c", f'mount --bind -o ro {quoted} {quoted} && exec "$@"', "sh"]
    try:
        probe = subprocess.run([*prefix, "touch", str(path / "probe")], capture_output=True)
    except FileNotFoundError:
        return None
    if (path / "probe").exists():
        (path / "probe").unlink()
        return None
    return prefix if b"Read-only file system" in probe.stderr else None


@pytest.mark.parametrize("initial", ["absent", "stale file with content", "stale directory"])
def test_429_with_a_read_only_temp_dir(initial, machine, target, start_service):
    """The renewal can neither create, nor truncate, nor remove: the run ends through
    main's guard and whatever stood at the lock path stays as it was."""
    lock = machine.lock_path
    if initial == "stale file with content":
        lock.write_bytes(b"old lock content\n")
    elif initial == "stale directory":
        (lock / "sub").mkdir(parents=True)
        (lock / "sub" / "inner").write_bytes(b"inner")
    if initial != "absent":
        set_mtime(lock, int(time.time()) - 2 * WINDOW)
    prefix = read_only_mount(machine.temp_dir)
    if prefix is None:
        pytest.skip("cannot mount temp_dir read-only in a mount namespace (unshare, mount)")
    before = Entry.at(lock)
    service = start_service(Behaviour(status=429))
    result = machine.run([], TEXT, proxy=service.proxy_url, prefix=prefix)
    assert len(service.requests) == 1
    expect_error_path(result, target)
    assert Entry.at(lock) == before
    left = [p.name for p in machine.temp_dir.iterdir()]
    assert left == ([] if initial == "absent" else [lock.name]), left


# What a renewal makes of a temp_dir whose name is too long, per target.
TOO_LONG_TEMP_DIR = {
    # Boost.Filesystem on Windows counts such a path as not valid, and the
    # renewal skips it as it skips a missing temp_dir: the status line, 0.
    "windows": "status line",
    # stat fails with ENAMETOOLONG, which the renewal raises: main's guard.
    "native": "error path",
}


def test_429_when_temp_dir_cannot_be_examined(machine, target, start_service):
    """A product root with a name too long for the file system. Discovery and the
    throttle check find nothing, silently; the renewal ends as its target makes of
    the name. Nothing is created and the run ends with one line."""
    root_text = machine.product_root_text(machine.root) + "\\" + "n" * 300
    machine.set_config_value("PRODUCT_ROOT_D", root_text)
    dry = machine.run(["-n"], TEXT)
    expect(dry, stdout=target.dry_run_stdout(form(content=TEXT)), stderr=b"", code=0)
    service = start_service(Behaviour(status=429))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    assert len(service.requests) == 1
    if TOO_LONG_TEMP_DIR[target.name] == "status line":
        expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
    else:
        expect_error_path(result, target)
    assert [p.name for p in machine.root.iterdir()] == ["PrivateTemp"]
    assert list(machine.temp_dir.iterdir()) == []


# --- Standard input -------------------------------------------------------------------


def stdin_write_only(path):
    """A command prefix that gives the program `path`, opened for writing only, as
    its standard input: a descriptor that is open but cannot be read."""
    return ["sh", "-c", 'f=$1; shift; exec "$@" 0>"$f"', "sh", str(path)]


@pytest.mark.parametrize("how", ["directory", "write-only file"])
def test_standard_input_that_cannot_be_read(how, machine, target, service, tmp_path):
    """Standard input that is open but gives a read error (a directory, a file
    open for writing only) is not a closed one: the report is not sent with a
    text that is not the caller's."""
    if how == "directory":
        prefix = stdin_from_file(machine.root)
    else:
        (tmp_path / "out").write_bytes(b"")
        prefix = stdin_write_only(tmp_path / "out")
    result = machine.run([], prefix=prefix, proxy=service.proxy_url)
    expect_error_path(result, target)
    assert service.connects == [] and service.requests == []
    if how != "directory":
        assert (tmp_path / "out").read_bytes() == b""


# --- Standard output that cannot be written -------------------------------------------

WRITE_FAILED = b"Unable to write the request to standard output: "
BODY = os.urandom(1 << 20)  # far more than the C runtime's stream buffer and a pipe's


def stdout_to(path):
    return ["sh", "-c", 'f=$1; shift; exec "$@" >"$f"', "sh", str(path)]


# How standard output fails, and the system's reason for it. "closed": the
# program starts without it (natively descriptor 1 closed, which the program
# holds with the null device open for reading only; on Windows no standard
# output handle); "full": /dev/full.
STDOUT_FAULTS = {
    "closed": (dict(closed="1"), b"Bad file descriptor"),
    "full": (dict(prefix=stdout_to("/dev/full")), b"No space left on device"),
}


@pytest.mark.parametrize("fault", list(STDOUT_FAULTS))
def test_dry_run_whose_line_cannot_be_written(fault, machine, target):
    how, reason = STDOUT_FAULTS[fault]
    result = machine.run(["-n"], TEXT, **how)
    expect(result, stdout=b"", stderr=target.lines(WRITE_FAILED + reason), code=1)
    assert not machine.lock_path.exists()


# Standard output a pipe whose reader has gone before the program writes:
# natively each write would raise SIGPIPE, whose default ends the process
# after the report was delivered (libcurl ignores it only during the
# transfer); Windows has no such signal, and a write there simply fails.
WITHOUT_READER = [
    sys.executable,
    "-c",
    "import os, subprocess, sys\n"
    "r, w = os.pipe()\n"
    "os.close(r)\n"
    "sys.exit(subprocess.call(sys.argv[1:], stdout=w))",
]
ANSWER_STDOUT_FAULTS = {
    **{name: how for name, (how, _) in STDOUT_FAULTS.items()},
    "pipe without reader": dict(prefix=WITHOUT_READER),
}


@pytest.mark.parametrize("status", [200, 429])
@pytest.mark.parametrize("fault", list(ANSWER_STDOUT_FAULTS))
def test_answer_that_standard_output_cannot_take(fault, status, machine, target, start_service):
    """The service has the report: the answer decides the outcome, not our own
    output. The body is taken whole (no "Failed writing received data"), the
    status line and the 429 renewal follow, exit code 0."""
    how = ANSWER_STDOUT_FAULTS[fault]
    service = start_service(Behaviour(status=status, body=BODY))
    result = machine.run([], TEXT, proxy=service.proxy_url, **how)
    stderr = b"" if status == 200 else target.lines(HTTP_CODE + b"429")
    expect(result, stdout=b"", stderr=stderr, code=0)
    assert len(service.requests) == 1
    assert_form(form(content=TEXT), service.requests[0].body)
    entry = Entry.at(machine.lock_path)
    assert entry == Entry("absent") if status == 200 else (entry.kind, entry.content) == ("file", b""), entry


def descriptor_of(exe, cwd, fd):
    """What descriptor `fd` of the running program `exe` started in `cwd` leads to."""
    found = {}
    for entry in Path("/proc").iterdir():
        try:
            if (
                entry.name.isdigit()
                and os.readlink(entry / "exe") == str(exe)
                and os.readlink(entry / "cwd") == str(cwd)
            ):
                found[entry.name] = os.readlink(entry / "fd" / str(fd))
        except OSError:
            pass
    return list(found.values())


CALLERS_BODY = b"body meant for the caller\n"


@pytest.mark.parametrize(
    "closed, status", [("1", 429), ("2", 500)], ids=["standard output", "standard error"]
)
def test_closed_standard_stream_is_taken_by_no_file(closed, status, machine, target, start_service):
    """With descriptor 1 or 2 closed at start, the next file or socket the program
    opens would be given its number, and what is meant for the caller (the body,
    the 429 or 500 line) would go into it (libcurl's own socket pair, or the
    connection to the service). While the service holds the request, that
    descriptor of the program must be the null device."""
    if target.name == "windows":
        pytest.skip(
            "a Windows process started without a standard handle keeps that "
            "descriptor reserved; no file or socket can take it"
        )
    seen = []
    service = start_service(
        Behaviour(status=status, body=CALLERS_BODY),
        on_request=lambda number, request: seen.extend(descriptor_of(target.exe, machine.drive, int(closed))),
    )
    result = machine.run([], TEXT, proxy=service.proxy_url, closed=closed)
    if closed == "1":
        expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
        assert machine.lock_path.read_bytes() == b""
    else:
        expect(result, stdout=CALLERS_BODY, stderr=b"", code=0)
        assert not machine.lock_path.exists()
    assert seen == ["/dev/null"], f"descriptor {closed} of the program led to {seen}"
    assert len(service.requests) == 1


# --- Entries that would block a read or a write -----------------------------------------

HANG = 3  # seconds; these runs end in well under one when nothing blocks them


# Windows has no FIFOs in its file system; Wine shows the .exe a Unix FIFO as
# a pipe, which it opens without blocking, so the product-file rows run there
# too.


def test_429_with_a_fifo_at_the_lock_path(machine, target, start_service):
    if target.name == "windows":
        pytest.skip(
            "Wine's file calls can neither replace nor delete a Unix FIFO (Invalid "
            "handle), and Windows has no FIFOs in its file system"
        )
    os.mkfifo(machine.lock_path)
    set_mtime(machine.lock_path, int(time.time()) - 2 * WINDOW)
    service = start_service(Behaviour(status=429))
    result = machine.run([], TEXT, proxy=service.proxy_url, timeout=HANG)
    assert result.code is not None, f"the run was still going after {HANG} s and was killed"
    assert len(service.requests) == 1
    # Not a file that can be rewritten: replaced by the empty lock file.
    expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
    assert machine.lock_path.is_file() and machine.lock_path.stat().st_size == 0


def test_product_file_that_is_a_fifo(machine, target):
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    os.mkfifo(machine.root / ".revision")
    result = machine.run(["-n"], TEXT, timeout=HANG)
    expect(
        result,
        stdout=target.dry_run_stdout(form(content=TEXT, product_version="17.8.11")),
        stderr=b"",
        code=0,
    )


# What a read that trusted the name would never finish: a FIFO whose writer
# stays open but writes nothing, and a link to a device without end.
@pytest.mark.parametrize("entry", ["a FIFO whose writer stays open", "a link to /dev/zero"])
def test_product_file_that_never_ends(entry, machine, target):
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    revision = machine.root / ".revision"
    writer = None
    if entry.startswith("a FIFO"):
        os.mkfifo(revision)
        writer = os.open(revision, os.O_RDWR | os.O_NONBLOCK)
    else:
        revision.symlink_to("/dev/zero")
    try:
        result = machine.run(["-n"], TEXT, timeout=HANG)
    finally:
        if writer is not None:
            os.close(writer)
    assert result.code is not None, f"the run was still going after {HANG} s and was killed"
    expect(
        result,
        stdout=target.dry_run_stdout(form(content=TEXT, product_version="17.8.11")),
        stderr=b"",
        code=0,
    )


# A regular file and a FIFO take turns at the product file as fast as names
# can be swapped (new names of two prepared entries, renamed over it), so that
# a kind checked before the open is often not what the open meets.
FIFO_SWAPPER = r"""
import os, sys
path, stop = sys.argv[1:]
regular, fifo, new = path + ".regular", path + ".fifo", path + ".new"
with open(regular, "wb") as f:
    f.write(b"r1")
os.mkfifo(fifo)
while not os.path.exists(stop):
    for _ in range(1000):
        for source in (regular, fifo):
            os.link(source, new)
            os.replace(new, path)
"""


def test_product_file_swapped_for_a_fifo(machine, target, tmp_path):
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    revision = machine.write_product_file(".revision", b"r1")
    stop = tmp_path / "stop"
    swapper = subprocess.Popen([sys.executable, "-c", FIFO_SWAPPER, str(revision), str(stop)])
    try:
        for run in range(40):
            result = machine.run(["-n"], TEXT, timeout=HANG)
            assert result.code is not None, f"run {run} was still going after {HANG} s"
            for revision_found in (b"r1", b""):
                if result.stdout == target.dry_run_stdout(
                    form(content=TEXT, product_version="17.8.11", product_revision=revision_found)
                ):
                    break
            else:
                pytest.fail(f"run {run}: neither the file's revision nor none: {result}")
    finally:
        stop.touch()
        swapper.wait(10)
