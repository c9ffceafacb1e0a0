"""The client-side throttle: the lock file's age decides, and only a 429 answer renews it."""

import contextlib
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
from feedback_service import Behaviour

from faketime import frozen_clock
from results import expect, expect_each
from running import HOLD
from snapshots import Entry, set_mtime, tree_snapshot
from texts import HTTP_CODE, LOCK_NAME, SENT, THROTTLED, form
from wine import WINE

TEXT = b"throttle"
WINDOW = 1800


def make_entry(path, kind, mtime=None, content=b"old lock content\n"):
    """A file with content, or a directory with contents, at the lock path."""
    if kind == "file":
        path.write_bytes(content)
    elif kind == "dir":
        (path / "sub").mkdir(parents=True)
        (path / "sub" / "inner").write_bytes(b"inner")
        (path / "note").write_bytes(b"note")
    if mtime is not None and kind != "absent":
        set_mtime(path, mtime)


def assert_fresh_empty_file(path, before, after, scenario):
    entry = Entry.at(path)
    # File times come from a coarse clock; allow a second on either side.
    fresh = before - 1 <= entry.mtime <= after + 1
    assert entry.kind == "file" and entry.content == b"" and fresh, (
        f"{scenario}: expected an empty lock file written between {before:.3f} and {after:.3f}, "
        f"found {entry}"
    )


def unable_to_create(machine, path) -> bytes:
    """The start of the line of a run that cannot make the lock file `path`:
    its reason follows."""
    return b'Unable to create the throttle lock file "' + machine.product_root_text(path).encode() + b'": '


def renewed_by_a_429(machine, target, start_service, scenario, **settings):
    """A run answered 429 that prints its 429 line and leaves a fresh empty
    lock file; `settings` as for Machine.run."""
    service = start_service(Behaviour(status=429))
    before = time.time()
    result = machine.run([], TEXT, proxy=service.proxy_url, **settings)
    after = time.time()
    expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0, scenario=scenario)
    assert_fresh_empty_file(machine.lock_path, before, after, scenario)
    return result


# --- The check ---------------------------------------------------------------


@pytest.mark.parametrize("kind", ["file", "dir"])
@pytest.mark.parametrize(
    "age, blocked",
    [
        pytest.param(0, True, id="written now"),
        pytest.param(WINDOW, True, id="exactly 1800 s old"),
        pytest.param(WINDOW + 1, False, id="1801 s old"),
        pytest.param(-3600, True, id="an hour in the future"),
        pytest.param(-(10 * 365 * 86400), True, id="ten years in the future"),
        pytest.param(7200, False, id="two hours old"),
        pytest.param("epoch", False, id="written at the epoch"),
    ],
)
def test_lock_age(kind, age, blocked, machine, target):
    """The program's clock stands at the second the lock's age is counted
    from: the boundary rows are exact however long a run takes."""
    lock = machine.lock_path
    now = int(time.time())
    make_entry(lock, kind, 0 if age == "epoch" else now - age)
    made = Entry.at(lock)
    result = machine.run(["-n"], TEXT, env=frozen_clock(now))
    if blocked:
        expect(result, stdout=b"", stderr=target.lines(THROTTLED), code=1)
    else:
        expect(result, stdout=target.dry_run_stdout(form(content=TEXT)), stderr=b"", code=0)
    assert Entry.at(lock) == made, "the check must not change the lock entry"


@pytest.mark.parametrize(
    "args", [[], ["-n"], ["-n", "install", "error", "-v", "9"]], ids=["send", "dry run", "dry run with words"]
)
def test_fresh_lock_blocks_before_anything_else(args, machine, target, service):
    machine.set_config_value("SendFeedbackGroupId", "grp")
    make_entry(machine.lock_path, "file", int(time.time()) - 60)
    before = Entry.at(machine.lock_path)
    result = machine.run(args, TEXT, proxy=service.proxy_url)
    expect(result, stdout=b"", stderr=target.lines(THROTTLED), code=1)
    assert service.connects == [] and service.requests == []
    assert Entry.at(machine.lock_path) == before


def test_no_lock_file_is_no_throttle(machine, target, service):
    result = machine.run([], TEXT, proxy=service.proxy_url)
    expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
    assert len(service.requests) == 1
    assert Entry.at(machine.lock_path).kind == "absent", "a 200 answer must not start the throttle"


def test_lock_below_a_file_instead_of_temp_dir(empty_machine, target, start_service):
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    machine.install(temp_dir=False)
    machine.temp_dir.write_bytes(b"not a directory")
    dry = machine.run(["-n"], TEXT)
    expect(dry, stdout=target.dry_run_stdout(form(content=TEXT)), stderr=b"", code=0)

    # The renewal cannot create a file below a file: the run ends through main's guard.
    service = start_service(Behaviour(status=429))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    assert len(service.requests) == 1
    expect(result, stdout=b"", code=1)
    assert result.stderr and not result.stderr.startswith(HTTP_CODE), result
    assert result.stderr.count(b"\n") == 1, result
    assert machine.temp_dir.read_bytes() == b"not a directory"


# --- What a run leaves behind ------------------------------------------------


@pytest.mark.parametrize("initial", ["absent", "file", "dir"])
@pytest.mark.parametrize(
    "behaviour, outcome",
    [
        pytest.param(Behaviour(status=200), "sent", id="200"),
        pytest.param(Behaviour(status=500), 500, id="500"),
        pytest.param(Behaviour(status=503, body=b"busy"), 503, id="503"),
        pytest.param(Behaviour(status=428), 428, id="428"),
        pytest.param(Behaviour(status=430), 430, id="430"),
        pytest.param(Behaviour(proxy="deny"), "failed", id="failed transfer"),
        pytest.param(None, "dry", id="dry run"),
    ],
)
def test_lock_untouched(initial, behaviour, outcome, machine, target, start_service):
    stale = int(time.time()) - 2 * WINDOW
    make_entry(machine.lock_path, initial, stale)
    before = Entry.at(machine.lock_path)
    if behaviour is None:
        result = machine.run(["-n"], TEXT)
        expect(result, stdout=target.dry_run_stdout(form(content=TEXT)), stderr=b"", code=0)
    else:
        service = start_service(behaviour)
        result = machine.run([], TEXT, proxy=service.proxy_url)
        if outcome == "sent":
            expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
        elif outcome == "failed":
            expect(result, stdout=b"", code=1)
        else:
            expect(
                result,
                stdout=target.console(behaviour.body),
                stderr=target.lines(HTTP_CODE + str(outcome).encode()),
                code=0,
            )
    after = Entry.at(machine.lock_path)
    assert after == before, f"lock entry changed:\n  before {before}\n  after  {after}"


@pytest.mark.parametrize(
    "http2, protocol", [(False, "HTTP/1.1"), (True, "HTTP/2.0")], ids=["HTTP/1.1", "HTTP/2"]
)
@pytest.mark.parametrize("initial", ["absent", "file", "dir"])
def test_429_renews_the_lock(initial, http2, protocol, machine, target, start_service):
    service = start_service(Behaviour(status=429, body=b"slow down", http2=http2))
    make_entry(machine.lock_path, initial, int(time.time()) - 2 * WINDOW)
    before = time.time()
    result = machine.run([], TEXT, proxy=service.proxy_url)
    after = time.time()
    expect(
        result,
        stdout=target.console(b"slow down"),
        stderr=target.lines(HTTP_CODE + b"429"),
        code=0,
        scenario=initial,
    )
    assert len(service.requests) == 1 and service.requests[0].protocol == protocol
    assert_fresh_empty_file(machine.lock_path, before, after, initial)

    # The next run is refused, even a dry run, and sends nothing.
    again = machine.run(["-n"], TEXT, proxy=service.proxy_url)
    expect(again, stdout=b"", stderr=target.lines(THROTTLED), code=1)
    assert len(service.requests) == 1


def test_429_without_temp_dir_creates_nothing(empty_machine, target, start_service):
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    root = machine.install(temp_dir=False)
    service = start_service(Behaviour(status=429))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
    assert len(service.requests) == 1
    assert list(root.iterdir()) == [], "nothing may be created below the product root"


def test_429_renews_the_lock_before_its_line(machine, target, start_service):
    """Standard error is a full pipe: the program blocks on its first line, the
    status line. The lock file must already be there while it waits."""
    service = start_service(Behaviour(status=429))
    before = time.time()
    running = machine.start([], TEXT, proxy=service.proxy_url, block_stderr=True)
    try:
        service.wait_for_requests(1, timeout=15)
        deadline = time.monotonic() + 15
        while Entry.at(machine.lock_path).kind == "absent" and time.monotonic() < deadline:
            if running.process.poll() is not None:
                break
            time.sleep(0.02)
        still_waiting = running.process.poll() is None
        entry = Entry.at(machine.lock_path)
    finally:
        result = running.finish()
    expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
    assert still_waiting, "the program ended although its standard error was full"
    assert (
        entry.kind == "file"
    ), "while the program waited to write its status line, the lock file did not exist yet"
    assert_fresh_empty_file(machine.lock_path, before, time.time(), "renewal")


# What chattr +i makes immutable, and the line the renewal's failure prints:
# the path it could not create or remove, and the system's reason.
REFUSED_ROWS = [
    pytest.param("temp_dir", "create", id="no file can be created in temp_dir"),
    pytest.param("inner file", "remove", id="a directory that cannot be removed"),
]
# A failure that cannot pass is reported at once: well below the 5 s for
# which what another run holds is tried again.
NO_WAIT = 4.0
# EPERM as each target words it (Wine maps it to access denied).
NOT_PERMITTED = {"native": b"Operation not permitted", "windows": b"Access denied"}


@pytest.mark.parametrize("pinned_entry, failed", REFUSED_ROWS)
def test_429_with_an_entry_that_cannot_be_replaced(pinned_entry, failed, machine, target, start_service):
    """The lock cannot be renewed: main's guard prints the error's own text,
    which names the path and the reason, and ends with 1; the status line of
    the 429 answer is not printed. A file that cannot be made leaves the
    entries as they were; a directory that cannot be removed stays, moved
    aside to the run's own name, and leaves the lock path free for the next
    run."""
    if os.geteuid() != 0:
        pytest.skip("making a file immutable (chattr +i) needs root")
    lock = machine.lock_path
    if pinned_entry == "temp_dir":
        pinned = machine.temp_dir
    else:
        lock.mkdir()
        pinned = lock / "pinned"
        pinned.write_bytes(b"pinned")
        set_mtime(lock, int(time.time()) - 2 * WINDOW)
    made = subprocess.run(["chattr", "+i", str(pinned)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"chattr +i is not possible here: {made.stderr.decode(errors='replace')}")
    try:
        before = Entry.at(machine.temp_dir)
        locked = Entry.at(lock)
        service = start_service(Behaviour(status=429))
        started = time.monotonic()
        result = machine.run([], TEXT, proxy=service.proxy_url)
        took = time.monotonic() - started
        after = Entry.at(machine.temp_dir)
    finally:
        for left in [pinned, *machine.temp_dir.glob(f"{LOCK_NAME}.*.tmp/pinned")]:
            if left.exists():
                subprocess.run(["chattr", "-i", str(left)], check=True)
    assert len(service.requests) == 1
    # Retrying what stays would add 5 s.
    assert took < NO_WAIT, f"{pinned_entry}: the failure took {took:.2f} s"
    if pinned_entry == "temp_dir":
        line = unable_to_create(machine, lock) + NOT_PERMITTED[target.name]
        expect(result, stdout=b"", stderr=target.lines(line), code=1)
        # The directory's own time may move: the new file was made beside the
        # lock path and is gone again.
        assert (
            after.listing == before.listing and Entry.at(lock) == locked
        ), f"the entries changed:\n  before {before}\n  after  {after}"
        return
    # The removal reports the name it was removing: the one the tree was
    # moved to, where it now is.
    aside = [p for p in machine.temp_dir.iterdir() if p.name != LOCK_NAME]
    assert len(aside) == 1 and re.fullmatch(
        rf"{re.escape(LOCK_NAME)}\.[0-9a-f]{{4}}(-[0-9a-f]{{4}}){{3}}\.tmp", aside[0].name
    ), f"not one name of the run's own beside the lock path: {after}"
    line = b'Unable to remove "' + machine.product_root_text(aside[0]).encode()
    expect(result, stdout=b"", stderr=target.lines(line + b'": ' + NOT_PERMITTED[target.name]), code=1)
    assert Entry.at(lock).kind == "absent", "the lock path is not free"
    assert Entry.at(aside[0]).listing == ("pinned",), "the pinned file did not stay"

    second = start_service(Behaviour(status=429))
    renewed = machine.run([], TEXT, proxy=second.proxy_url)
    expect(renewed, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0, scenario="the next run")
    assert len(second.requests) == 1
    assert Entry.at(lock).kind == "file", "the next run did not renew the lock"


# --- Links at the lock path --------------------------------------------------

# A rename replaces a link as a name on both targets; Wine shows a Unix link to
# a file as that file, so writing through the old entry would reach the target
# there, while the rename does not.
LINK_ROWS = ["to a file", "dangling", "to a directory"]


@pytest.mark.parametrize("link", LINK_ROWS)
def test_429_replaces_a_link_and_leaves_its_target(link, machine, target, start_service, tmp_path):
    """The link goes as a name and the empty file takes its place: the target
    keeps its bytes and its time, a dangling link's target is not created."""
    if link == "to a directory" and target.name == "windows":
        pytest.skip(
            "Wine 8.0 shows a Unix link to a directory as a plain directory, where "
            "Windows shows a reparse point (a link or junction) that the removal "
            "removes as itself"
        )
    outside = tmp_path / "outside"
    outside.mkdir()
    stale = int(time.time()) - 2 * WINDOW
    if link == "to a file":
        pointee = outside / "precious"
        pointee.write_bytes(b"precious bytes\n")
    elif link == "dangling":
        pointee = outside / "never made"
    else:
        pointee = outside / "tree"
        make_entry(pointee, "dir")
    if pointee.exists():
        set_mtime(pointee, stale)
    machine.lock_path.symlink_to(pointee)
    before_run = tree_snapshot(outside)

    service = start_service(Behaviour(status=429, body=b"slow down"))
    before = time.time()
    result = machine.run([], TEXT, proxy=service.proxy_url)
    after = time.time()
    expect(
        result,
        stdout=target.console(b"slow down"),
        stderr=target.lines(HTTP_CODE + b"429"),
        code=0,
        scenario=link,
    )
    assert not machine.lock_path.is_symlink(), f"{link}: the link is still there"
    assert_fresh_empty_file(machine.lock_path, before, after, link)
    assert tree_snapshot(outside) == before_run, f"{link}: the link's target changed"


# --- Concurrent renewals -----------------------------------------------------

# Runs answered 429 at once over one stale tree of 3,000 directories: under
# Wine every run walking it at once kept a tree of that size standing past
# the bound on 2 cores here, where one of 200 did so only on slower machines.
# The 64 runs are repeated: one round alone rarely shows a run that lost its
# line.
CONCURRENT_ROWS = [
    pytest.param(8, id="8 runs"),
    pytest.param(64, id="64 runs, round 1"),
    pytest.param(64, id="64 runs, round 2"),
]


@pytest.mark.parametrize("runs", CONCURRENT_ROWS)
def test_concurrent_429s_over_a_stale_tree(runs, machine, target, held_service):
    """Every run removes the same stale tree at once: an entry another run
    removed first counts as removed, and a lock file another run created
    after the removal counts as renewed. All runs end as a lone 429 does."""
    service = held_service(Behaviour(status=429), runs)
    lock = machine.lock_path
    for i in range(3000):
        (lock / f"d{i // 100:02d}" / f"d{i:04d}").mkdir(parents=True)
    set_mtime(lock, int(time.time()) - 2 * WINDOW)
    before = time.time()
    running = [machine.start([], b"run %d" % i, proxy=service.proxy_url) for i in range(runs)]
    results = [run.finish(timeout=HOLD + 60) for run in running]
    after = time.time()
    expect_each(results, service, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
    assert service.unheld == [], "not all runs were in their exchange at the same time"
    assert [p.name for p in machine.temp_dir.iterdir()] == [LOCK_NAME]
    assert_fresh_empty_file(lock, before, after, "after the concurrent renewals")


# --- What another account can plant in PrivateTemp ------------------------------

NOBODY = 65534  # Debian's nobody and nogroup


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def planting_place(request, another_account):
    """The row's machine and the directory for its outside files: where
    another account can reach them if one plants there."""
    if not another_account:
        return request.getfixturevalue("machine"), request.getfixturevalue("tmp_path")
    if os.geteuid() != 0:
        pytest.skip("acting as another account needs root")
    return request.getfixturevalue("reachable_machine"), request.getfixturevalue("reachable_tmp")


@pytest.mark.parametrize("planter", ["same account", "another account, sticky PrivateTemp"])
def test_429_replaces_a_hard_link_and_leaves_the_other_name(planter, target, start_service, request):
    """A lock file that is a second name of another file: the renewal replaces
    the name, and the other name keeps its bytes, time and owner."""
    machine, top = planting_place(request, planter != "same account")
    outside = top / "outside"
    outside.mkdir()
    precious = outside / "precious"
    precious.write_bytes(b"precious bytes\n")
    set_mtime(precious, int(time.time()) - 2 * WINDOW)
    if planter == "same account":
        os.link(precious, machine.lock_path)
    else:
        machine.temp_dir.chmod(0o1777)
        os.chown(outside, NOBODY, NOBODY)
        os.chown(precious, NOBODY, NOBODY)
        # fs.protected_hardlinks lets an account link a file it owns.
        subprocess.run(["ln", str(precious), str(machine.lock_path)], preexec_fn=as_nobody, check=True)
    assert machine.lock_path.stat().st_nlink == 2
    before_run = tree_snapshot(outside)

    renewed_by_a_429(machine, target, start_service, planter)
    lock = machine.lock_path.lstat()
    assert (
        lock.st_nlink == 1 and lock.st_uid == os.geteuid()
    ), f"{planter}: the lock is not a file of the program's own: {lock}"
    assert tree_snapshot(outside) == before_run, f"{planter}: the other name changed"
    assert precious.stat().st_nlink == 1


@pytest.mark.parametrize("read_only", ["the lock file", "a file inside a stale tree"])
def test_429_replaces_read_only_entries(read_only, machine, target, start_service):
    """Windows refuses to replace or delete a read-only file until its
    attribute is cleared; the outcome is the same on every target."""
    lock = machine.lock_path
    if read_only == "the lock file":
        make_entry(lock, "file")
        lock.chmod(0o444)
    else:
        make_entry(lock, "dir")
        (lock / "sub" / "inner").chmod(0o444)
    set_mtime(lock, int(time.time()) - 2 * WINDOW)
    renewed_by_a_429(machine, target, start_service, read_only)
    assert [p.name for p in machine.temp_dir.iterdir()] == [LOCK_NAME]


def mode_snapshot(top):
    """Every entry below `top`, itself included: its lstat as far as a change
    to it would show (kind and mode, owner, names, size, time)."""
    snapshot = {}
    for path in [top, *sorted(top.rglob("*"))]:
        st = path.lstat()
        snapshot[str(path.relative_to(top))] = (
            st.st_mode,
            st.st_uid,
            st.st_nlink,
            st.st_size,
            st.st_mtime_ns,
        )
    return snapshot


TEMPORARY_NAME = "glitchpost.lock.0123-4567-89ab-cdef.tmp"
# What another account, or a run killed between making its file and renaming
# it, leaves beside the lock path under the name of a temporary file. The run
# removes only the name it made itself: each stays as it is, and so does
# everything outside PrivateTemp. Under Wine a Unix link looks like the file
# or directory it names, so removing it by name would remove the target.
PLANTED_ROWS = [
    "a link to an outside file",
    "a link to a read-only outside file",
    "a link to an outside empty directory",
    "a hard link to a read-only outside file",
    "another account's file, sticky PrivateTemp",
    "an empty file a killed run left",
]


@pytest.mark.parametrize("planted", PLANTED_ROWS)
def test_429_leaves_every_name_it_did_not_make(planted, target, start_service, request):
    machine, top = planting_place(request, planted.startswith("another account"))
    outside = top / "outside"
    outside.mkdir()
    name = machine.temp_dir / TEMPORARY_NAME
    stale = int(time.time()) - 2 * WINDOW
    if planted.startswith("a link") or planted.startswith("a hard link"):
        if planted.endswith("empty directory"):
            pointee = outside / "empty"
            pointee.mkdir()
        else:
            pointee = outside / "precious"
            pointee.write_bytes(b"precious bytes\n")
        set_mtime(pointee, stale)
        if "read-only" in planted:
            pointee.chmod(0o444)
        if planted.startswith("a hard link"):
            os.link(pointee, name)
        else:
            name.symlink_to(pointee)
    elif planted.startswith("another account"):
        machine.temp_dir.chmod(0o1777)
        subprocess.run(["sh", "-c", f"printf theirs > '{name}'"], preexec_fn=as_nobody, check=True)
        set_mtime(name, stale)
    else:
        name.write_bytes(b"")
        set_mtime(name, stale)
    make_entry(machine.lock_path, "file", stale)
    outside_before = mode_snapshot(outside)
    planted_before = mode_snapshot(machine.temp_dir)[TEMPORARY_NAME]

    renewed_by_a_429(machine, target, start_service, planted)
    assert sorted(p.name for p in machine.temp_dir.iterdir()) == [LOCK_NAME, TEMPORARY_NAME]
    assert mode_snapshot(machine.temp_dir)[TEMPORARY_NAME] == planted_before, f"{planted}: the entry changed"
    assert mode_snapshot(outside) == outside_before, f"{planted}: something outside PrivateTemp changed"


# --- Where no rename can: the lock file renewed where it stands ----------------


@contextlib.contextmanager
def held_open(machine, target, path, seconds, share, delete_access=False):
    """Another program holds `path` open for `seconds`: on Windows with the
    sharing given, for reading (and deletion); natively (no share modes) an
    open descriptor."""
    if target.name == "windows":
        holder = subprocess.Popen(
            [
                str(WINE),
                str(target.holder),
                machine.product_root_text(path),
                share,
                str(seconds),
                *(["delete"] if delete_access else []),
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=machine.prefix.environment(),
        )
        try:
            said = holder.stdout.readline()
            assert said.strip() == b"held", f"the holder could not open {path}: {said!r}"
            yield
        finally:
            holder.kill()
            holder.wait()
    else:
        fd = os.open(path, os.O_RDONLY)
        closing = threading.Lock()
        state = {"open": True}

        def close():
            with closing:
                if state["open"]:
                    state["open"] = False
                    os.close(fd)

        closer = threading.Timer(seconds, close)
        closer.start()
        try:
            yield
        finally:
            closer.cancel()
            close()


def long_root(machine, tmp_path, lock_length):
    """A product root whose lock path has `lock_length` characters as the
    program names it."""
    base = machine.product_root_text(tmp_path / "r")
    suffix = len(machine.product_root_text(tmp_path / "r" / "PrivateTemp" / LOCK_NAME)) - len(base)
    missing = lock_length - len(base) - suffix
    parts = []
    while missing > 0:
        part = min(200, missing - 1) if missing > 1 else 0
        if part <= 0:
            break
        parts.append("d" * part)
        missing -= part + 1
    root = tmp_path.joinpath("r", *parts)
    # A last component one shorter or longer closes the gap exactly.
    text = machine.product_root_text(root / "PrivateTemp" / LOCK_NAME)
    if len(text) != lock_length:
        root = root.parent / (root.name + "d" * (lock_length - len(text)))
    return root


# Where the name would be too long: the lock path fits, the temporary name
# (24 characters longer) does not. Natively PATH_MAX counts the NUL; on
# Windows MAX_PATH does.
LONGEST_LOCK = {"native": 4095 - 20, "windows": 259 - 20}

IN_PLACE_ROWS = [
    "PrivateTemp takes no new name",
    "no inode left",
    "the temporary name would be too long",
    "another program holds the lock file open",
    "another program holds the lock file open for deletion too",
]
# What stands at the lock path. Only a plain file of one name is renewed
# where it stands; a link or a second name of an outside file is never
# written through, so that renewal fails and reports why.
LOCK_KINDS = ["a plain file", "a link to an outside file", "a second name of an outside file"]


@contextlib.contextmanager
def no_rename_possible(case, machine, target, tmp_path):
    """Sets the case up; yields the directory for outside files and what
    prevents the rename and allows it again."""
    nothing = (lambda: None, lambda: None)
    if case == "PrivateTemp takes no new name":
        yield tmp_path, lambda: make_unwritable(machine.temp_dir), lambda: make_writable(machine.temp_dir)
    elif case == "no inode left":
        if os.geteuid() != 0:
            pytest.skip("mounting a file system with few inodes needs root")
        # Product root and outside file on the small file system: a hard link
        # reaches no other one.
        small = tmp_path / "small"
        small.mkdir()
        made = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=32", "tmpfs", str(small)], capture_output=True
        )
        if made.returncode != 0:
            pytest.skip(f"a tmpfs cannot be mounted here: {made.stderr.decode(errors='replace')}")
        try:
            machine.install(small / "root")
            yield small, lambda: fill_inodes(small), lambda: None
        finally:
            subprocess.run(["umount", "-l", str(small)], check=True)
    elif case == "the temporary name would be too long":
        root = long_root(machine, tmp_path, LONGEST_LOCK[target.name])
        (root / "PrivateTemp").mkdir(parents=True)
        machine.install(root)
        yield tmp_path, *nothing
    else:
        yield tmp_path, *nothing


def make_unwritable(directory):
    if os.geteuid() == 0:
        subprocess.run(["chattr", "+i", str(directory)], check=True)
    else:
        directory.chmod(0o555)


def make_writable(directory):
    if os.geteuid() == 0:
        subprocess.run(["chattr", "-i", str(directory)], check=True)
    directory.chmod(0o755)


def fill_inodes(directory):
    fillers = directory / "fillers"
    fillers.mkdir()
    for i in range(100):
        try:
            (fillers / f"{i:03d}").write_bytes(b"")
        except OSError:
            return
    raise AssertionError("the small file system never ran out of inodes")


@pytest.mark.parametrize("kind", LOCK_KINDS)
@pytest.mark.parametrize("case", IN_PLACE_ROWS)
def test_429_renews_in_place_where_no_rename_can(case, kind, machine, target, start_service, tmp_path):
    if target.name == "windows" and kind == "a link to an outside file":
        pytest.skip(
            "Wine 8.0 shows a Unix link to a file as that file, with one name and no "
            "reparse point, where Windows shows a reparse point that is never opened as a file"
        )
    if case == "the temporary name would be too long" and target.name == "windows":
        pytest.skip(
            "Wine 8.0 makes and renames names longer than MAX_PATH (seen: the temporary "
            "name beside a lock path of 239 characters), where Windows refuses them"
        )
    held = case.startswith("another program holds the lock file open")
    if held and kind != "a plain file":
        pytest.skip("a held lock that is a link or a second name is the rename's, as without a hold")
    stale = int(time.time()) - 2 * WINDOW
    with no_rename_possible(case, machine, target, tmp_path) as (place, prevent, allow):
        lock = machine.lock_path
        outside = place / "outside"
        outside.mkdir()
        precious = outside / "precious"
        precious.write_bytes(b"precious bytes\n")
        set_mtime(precious, stale)
        if kind == "a plain file":
            make_entry(lock, "file", stale)
        elif kind == "a link to an outside file":
            lock.symlink_to(precious)
        else:
            os.link(precious, lock)
        identity = (lock.lstat().st_ino, lock.lstat().st_dev)
        outside_before = mode_snapshot(outside)
        prevent()
        try:
            service = start_service(Behaviour(status=429))
            before = time.time()
            if held:
                # Sharing everything, the renewal's own open included: the
                # open shares deletion too, or a holder with that access
                # would refuse it.
                with held_open(machine, target, lock, 10, "rwd", delete_access=case.endswith("too")):
                    result = machine.run([], TEXT, proxy=service.proxy_url)
            else:
                result = machine.run([], TEXT, proxy=service.proxy_url)
            after = time.time()
        finally:
            allow()
        listing = sorted(p.name for p in machine.temp_dir.iterdir())
        assert len(service.requests) == 1
        assert mode_snapshot(outside) == outside_before, f"{case}, {kind}: the outside file changed"
        if kind == "a plain file":
            expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0, scenario=case)
            assert_fresh_empty_file(lock, before, after, case)
            if not held:
                assert (lock.lstat().st_ino, lock.lstat().st_dev) == identity, f"{case}: not renewed in place"
        else:
            expect(result, stdout=b"", code=1, scenario=f"{case}, {kind}")
            line = unable_to_create(machine, lock)
            assert result.stderr.startswith(line) and result.stderr.count(b"\n") == 1, result
        assert listing == [LOCK_NAME], f"{case}, {kind}: {listing}"


# --- Another account's entries, a lease, links inside a stale tree ------------------

# The program run by another account than root, which owns PrivateTemp: there
# it can add no name, and what it may write it does not own.
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


def run_as_nobody(request, target):
    """Skips where the program cannot run as another account; else returns a
    machine that nobody has the run of. The build's own
    program starts although nobody may not reach it: setpriv resolves the path
    while it still holds root's rights."""
    if target.name == "windows":
        pytest.skip(
            "Wine runs only as the account that owns its prefix (root here), and root "
            "may write and date any file"
        )
    machine, top = planting_place(request, another_account=True)
    # Everything here is this row's own, made under whatever umask the run has.
    for path in [top, *top.rglob("*")]:
        if path.is_dir() and not path.is_symlink():
            path.chmod(stat.S_IMODE(path.stat().st_mode) | 0o055)
    return machine


def test_429_renews_another_accounts_writable_lock_where_it_stands(target, start_service, request):
    """PrivateTemp takes no new name from the run, and the lock file is another
    account's that everyone may write (mode 0666): it is renewed where it
    stands, its time included. Linux lets a writer who is not the owner set a
    file's time only to now."""
    machine = run_as_nobody(request, target)
    lock = machine.lock_path
    make_entry(lock, "file", int(time.time()) - 2 * WINDOW)
    lock.chmod(0o666)
    identity = (lock.stat().st_ino, lock.stat().st_uid)
    renewed_by_a_429(machine, target, start_service, "another account's lock", prefix=AS_NOBODY)
    assert (lock.stat().st_ino, lock.stat().st_uid) == identity, "not renewed where it stands"
    assert [p.name for p in machine.temp_dir.iterdir()] == [LOCK_NAME]


def make_socket(path):
    """A Unix socket's file at `path`, bound where its name is short enough."""
    short = Path(tempfile.mkdtemp())
    try:
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(str(short / "s"))
        os.rename(short / "s", path)
    finally:
        short.rmdir()


@pytest.mark.parametrize("kind", ["a FIFO", "a socket"])
def test_429_with_another_accounts_fifo_at_the_lock_path_fails_at_once(kind, target, start_service, request):
    """Another account's FIFO (or socket) at the lock path, which the run may
    not open for writing, in a PrivateTemp that takes no new name from it: no
    plain file that anyone could be holding, so nothing to wait for."""
    machine = run_as_nobody(request, target)
    lock = machine.lock_path
    if kind == "a FIFO":
        os.mkfifo(lock, 0o644)
    else:
        make_socket(lock)
        lock.chmod(0o644)
    set_mtime(lock, int(time.time()) - 2 * WINDOW)
    made = lock.lstat()
    service = start_service(Behaviour(status=429))
    result = machine.run([], TEXT, proxy=service.proxy_url, prefix=AS_NOBODY)
    line = unable_to_create(machine, lock) + b"Permission denied"
    expect(result, stdout=b"", stderr=target.lines(line), code=1)
    assert result.seconds < NO_WAIT, f"{kind}: the failure took {result.seconds:.2f} s"
    after = lock.lstat()
    assert (after.st_ino, after.st_mode) == (made.st_ino, made.st_mode), f"{kind}: changed"


LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
path = sys.argv[1]
asked = []
signal.signal(signal.SIGIO, lambda *_: asked.append(True))
fd = os.open(path, os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
print("held", flush=True)
deadline = time.monotonic() + 30
while not asked and time.monotonic() < deadline:
    time.sleep(0.01)
# Asked to let go, it finishes what it was doing first.
time.sleep(0.2)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
print("asked" if asked else "never asked", flush=True)
"""


def test_429_waits_for_a_lease_whose_holder_lets_go(machine, target, start_service):
    """A file server or an indexer holds a read lease on the lock file, in a
    PrivateTemp that takes no new name: the open for the renewal in place asks
    the holder to let go, and the renewal waits for it within its bound."""
    if os.geteuid() != 0:
        pytest.skip("a PrivateTemp that takes no new name is made with chattr +i, which needs root")
    lock = machine.lock_path
    make_entry(lock, "file", int(time.time()) - 2 * WINDOW)
    identity = lock.stat().st_ino
    holder = subprocess.Popen(
        [sys.executable, "-c", LEASE_HOLDER, str(lock)], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    make_unwritable(machine.temp_dir)
    try:
        assert holder.stdout.readline() == b"held\n", holder.stderr.read()
        result = renewed_by_a_429(machine, target, start_service, "under a lease", timeout=60)
        said = holder.stdout.readline()
    finally:
        make_writable(machine.temp_dir)
        holder.kill()
        holder.wait()
    assert said == b"asked\n", said
    assert result.seconds < RETRY_BOUND, f"the run took {result.seconds:.1f} s"
    assert lock.stat().st_ino == identity, "not renewed where it stands"


@pytest.mark.parametrize("pointee", ["a file", "a directory"])
def test_429_removes_a_link_inside_a_stale_tree_as_itself(pointee, machine, target, start_service, tmp_path):
    """A stale tree at the lock path holds a link to an outside file or
    directory: the removal removes the link as a name, and what it names
    stays."""
    if target.name == "windows":
        pytest.skip(
            "Wine 8.0 shows a Unix link inside a tree as its target (no reparse point), so "
            "Boost's removal in the .exe deletes the target; Windows removes a link as itself"
        )
    outside = tmp_path / "outside"
    if pointee == "a file":
        outside.mkdir()
        target_path = outside / "precious"
        target_path.write_bytes(b"precious bytes\n")
    else:
        target_path = outside / "tree"
        make_entry(target_path, "dir")
    before_run = tree_snapshot(outside)
    make_entry(machine.lock_path, "dir")
    (machine.lock_path / "sub" / "link").symlink_to(target_path)
    set_mtime(machine.lock_path, int(time.time()) - 2 * WINDOW)
    renewed_by_a_429(machine, target, start_service, pointee)
    assert tree_snapshot(outside) == before_run, f"{pointee}: what the link names changed"


# --- Retries that end ------------------------------------------------------------

# The renewal's bound, and what a run takes beyond it at most.
RETRY_BOUND = 5.0
RUN_BEYOND_BOUND = 6.0


def test_429_with_the_lock_held_past_the_bound(machine, target, start_service):
    """Another program holds the lock file open for longer than the renewal
    waits, sharing neither writes nor deletion: Windows can neither rename
    over it nor write it, so the run ends at the bound with the rename's
    reason and the lock stays as it was. POSIX has no share modes: natively
    the rename replaces it."""
    make_entry(machine.lock_path, "file", int(time.time()) - 2 * WINDOW)
    made = Entry.at(machine.lock_path)
    service = start_service(Behaviour(status=429))
    with held_open(machine, target, machine.lock_path, 3 * RETRY_BOUND, "r"):
        before = time.time()
        result = machine.run([], TEXT, proxy=service.proxy_url, timeout=60)
        after = time.time()
        entry = Entry.at(machine.lock_path)
    assert result.seconds < RETRY_BOUND + RUN_BEYOND_BOUND, f"the run took {result.seconds:.1f} s"
    if target.name == "windows":
        line = unable_to_create(machine, machine.lock_path) + b"Access denied"
        expect(result, stdout=b"", stderr=target.lines(line), code=1)
        assert result.seconds >= RETRY_BOUND - 0.5, f"gave up after {result.seconds:.1f} s"
        assert entry == made
    else:
        expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
        assert_fresh_empty_file(machine.lock_path, before, after, "held natively")


PLANTER = r"""
import os, sys
lock, stop = sys.argv[1:]
while not os.path.exists(stop):
    try:
        os.mkdir(lock)
    except OSError:
        pass
"""


def test_429_with_an_entry_planted_again_and_again(machine, target, start_service, tmp_path):
    """Another account puts a directory at the lock path again each time the
    renewal has removed it: the renewal waits it out only until its bound,
    then reports it, or wins a moment in between and renews."""
    stop = tmp_path / "stop"
    planters = []

    def plant(number, request):
        # Once the run is past its check: a fresh directory would throttle it.
        # Two planters, so that one descheduled leaves no gap.
        for _ in range(2):
            planters.append(
                subprocess.Popen([sys.executable, "-c", PLANTER, str(machine.lock_path), str(stop)])
            )
        deadline = time.monotonic() + 10
        while not machine.lock_path.is_dir() and time.monotonic() < deadline:
            time.sleep(0.01)

    service = start_service(Behaviour(status=429), on_request=plant)
    try:
        result = machine.run([], TEXT, proxy=service.proxy_url, timeout=60)
    finally:
        stop.touch()
        for planter in planters:
            planter.wait(10)
    assert len(planters) == 2
    assert result.seconds < RETRY_BOUND + RUN_BEYOND_BOUND, f"the run took {result.seconds:.1f} s"
    line = unable_to_create(machine, machine.lock_path)
    renewed = result.code == 0 and result.stderr == target.lines(HTTP_CODE + b"429")
    failed = result.code == 1 and result.stderr.startswith(line) and result.stderr.count(b"\n") == 1
    assert renewed or failed, result


@pytest.mark.parametrize("seconds", [2, 3 * RETRY_BOUND], ids=["for 2 s", "past the bound"])
def test_429_waits_for_an_entry_held_inside_a_stale_tree(seconds, machine, target, start_service):
    """Another program holds a file inside the stale tree open (on Windows
    sharing no deletion): the removal is tried again until it is released,
    and the renewal succeeds; held past the bound, the run gives up there,
    with the tree under the name it was moved to. POSIX has no share modes:
    natively the hold keeps nothing."""
    make_entry(machine.lock_path, "dir", int(time.time()) - 2 * WINDOW)
    service = start_service(Behaviour(status=429))
    with held_open(machine, target, machine.lock_path / "sub" / "inner", seconds, "rw"):
        before = time.time()
        result = machine.run([], TEXT, proxy=service.proxy_url, timeout=60)
        after = time.time()
    assert result.seconds < RETRY_BOUND + RUN_BEYOND_BOUND, f"the run took {result.seconds:.1f} s"
    if seconds > RETRY_BOUND and target.name == "windows":
        aside = [p for p in machine.temp_dir.iterdir() if p.name != LOCK_NAME]
        assert len(aside) == 1, aside
        line = b'Unable to remove "' + machine.product_root_text(aside[0]).encode()
        expect(result, stdout=b"", stderr=target.lines(line + b'": Request not supported'), code=1)
        assert result.seconds >= RETRY_BOUND - 0.5, f"gave up after {result.seconds:.1f} s"
        return
    expect(result, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0)
    assert_fresh_empty_file(machine.lock_path, before, after, "held inside")
    assert [p.name for p in machine.temp_dir.iterdir()] == [LOCK_NAME]


# --- A directory swapped for a link while it is removed ---------------------------

SWAP_RUNS = 20
# Directory and link take turns every millisecond: a removal that checks an
# entry, then lists it and removes its children by path, meets the link in
# between.
SWAPPER = r"""
import os, sys, time
victim, aside, outside, stop = sys.argv[1:]
while not os.path.exists(stop):
    try:
        os.rename(victim, aside)
        os.symlink(outside, victim)
        time.sleep(0.001)
        os.unlink(victim)
        os.rename(aside, victim)
        time.sleep(0.001)
    except OSError:
        pass
"""


def fill(top, layout):
    for name in layout:
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        (top / name).write_bytes(name.encode())


@pytest.mark.parametrize("swapped", ["the stale tree", "a subdirectory of it"])
def test_429_removal_never_follows_a_directory_swapped_for_a_link(
    swapped, machine, target, start_service, tmp_path
):
    """Another account renames the stale tree (or a directory in it) away and
    puts a link to an outside directory in its place, again and again, while
    the renewal removes the tree. The outside directory holds the same names,
    so a removal by path through the link would find them. None may go."""
    if target.name == "windows":
        pytest.skip(
            "Wine 8.0 shows a Unix link to a directory as a plain directory, so no "
            "Windows call can tell it from one; Windows shows a reparse point, which "
            "the removal removes as itself"
        )
    if swapped == "the stale tree":
        layout = [f"d{d:02d}/f{f:03d}" for d in range(20) for f in range(100)]
    else:
        layout = [f"f{f:04d}" for f in range(2000)]
    outside = tmp_path / "outside"
    fill(outside, layout)
    before_runs = tree_snapshot(outside)
    service = start_service(Behaviour(status=429))
    lock = machine.lock_path
    victim = lock if swapped == "the stale tree" else lock / "sub"
    aside = machine.temp_dir / "aside"
    stop = tmp_path / "stop"
    for run in range(SWAP_RUNS):
        for leftover in (lock, aside):
            if leftover.is_dir() and not leftover.is_symlink():
                shutil.rmtree(leftover)
            elif leftover.is_symlink() or leftover.exists():
                leftover.unlink()
        fill(victim, layout)
        set_mtime(lock, int(time.time()) - 2 * WINDOW)
        swapper = subprocess.Popen(
            [sys.executable, "-c", SWAPPER, str(victim), str(aside), str(outside), str(stop)]
        )
        try:
            result = machine.run([], TEXT, proxy=service.proxy_url)
        finally:
            stop.touch()
            swapper.wait(10)
            stop.unlink()
        assert result.code is not None, f"run {run}: still going after its time-out"
        lost = sorted(set(before_runs) - set(tree_snapshot(outside)))
        assert not lost, (
            f"run {run} ({swapped}): the removal went through the link and "
            f"removed {len(lost)} outside entries, first {lost[:3]}"
        )
    assert tree_snapshot(outside) == before_runs
