"""Input nobody means to give: standard input of any size and content, odd
registry values, product files and product roots. Not one byte of the report
may be lost or changed on its way to the service, and nothing of it may stop
the run."""

from __future__ import annotations

import os
import random
import stat
import subprocess
from dataclasses import dataclass, field
from typing import Callable

import pytest
from feedback_service import Behaviour

from results import expect
from running import stdin_settings
from snapshots import Entry
from texts import HTTP_CODE, SENT, THROTTLED, UNRESERVED, assert_large_form, form, random_bytes

MiB = 1 << 20
TEXT = b"bad input"
NEEDS_ESCAPE = bytes(b for b in range(256) if b not in UNRESERVED)
# A big run takes seconds, several times that under AddressSanitizer.
BIG_TIMEOUT = 180


# --- Standard input -------------------------------------------------------------


def _invalid_utf8(size: int) -> bytes:
    """Every kind of malformed UTF-8 between valid text, `size` bytes."""
    bad = [
        b"\x80",
        b"\xbf",
        b"\xc0\x80",
        b"\xc1\xbf",
        b"\xe0\x80\x80",
        b"\xed\xa0\x80",
        b"\xed\xbf\xbf",
        b"\xf0\x80\x80\x80",
        b"\xf4\x90\x80\x80",
        b"\xf5\x80\x80\x80",
        b"\xf8\x88\x80\x80\x80",
        b"\xfe",
        b"\xff",
        b"\xc3",
        b"\xe2\x82",
        b"\xf0\x9f\x98",
    ]
    good = [b"a", b" ", b"\n", "é".encode(), "€".encode(), "😀".encode()]
    rng = random.Random(3)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(bad)
        out += rng.choice(good)
    del out[size:]
    return bytes(out)


def _huge_line(size: int) -> bytes:
    """One line of printable ASCII (spaces, %, &, = and + among it) and its line end."""
    block = random_bytes(MiB, 4, bytes(range(0x20, 0x7F)))
    return (block * (size // MiB + 1))[: size - 1] + b"\n"


@dataclass(frozen=True)
class Stdin:
    make: Callable[[], bytes]
    how: str  # "pipe", "file" or "/dev/null"
    holds: Callable[[bytes], bool] = lambda data: True  # what the case claims of its bytes


ESCAPE_CAP = 24_000_000  # curl_easy_escape gives no result at an output this long

# Each is printed in a dry run and sent, except the largest: it is only sent,
# which keeps the module fast.
STDIN_CASES = {
    "64 MiB of random bytes": Stdin(lambda: random_bytes(64 * MiB, 1), "pipe"),
    "16 MiB of NUL bytes": Stdin(lambda: bytes(16 * MiB), "file", lambda data: data.count(0) == len(data)),
    "4 MiB of invalid UTF-8": Stdin(lambda: _invalid_utf8(4 * MiB), "file", lambda data: not _is_utf8(data)),
    "one line of 16 MiB": Stdin(
        lambda: _huge_line(16 * MiB), "pipe", lambda data: data.find(b"\n") == len(data) - 1
    ),
    # The first size that one curl_easy_escape call cannot escape...
    "8,000,000 bytes that all need escaping": Stdin(
        lambda: (NEEDS_ESCAPE * (8_000_000 // len(NEEDS_ESCAPE) + 1))[:8_000_000],
        "file",
        lambda data: not frozenset(UNRESERVED).intersection(data) and 3 * len(data) == ESCAPE_CAP,
    ),
    # ... and well beyond it.
    "9 MiB of bytes that all need escaping": Stdin(
        lambda: random_bytes(9 * MiB, 5, NEEDS_ESCAPE),
        "pipe",
        lambda data: not frozenset(UNRESERVED).intersection(data) and 3 * len(data) > ESCAPE_CAP,
    ),
    "24,000,000 unreserved bytes": Stdin(
        lambda: random_bytes(ESCAPE_CAP, 6, bytes(sorted(UNRESERVED))),
        "file",
        lambda data: frozenset(UNRESERVED).issuperset(data),
    ),
    "an empty file": Stdin(lambda: b"", "file"),
    "/dev/null": Stdin(lambda: b"", "/dev/null"),
}


def _is_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


@pytest.mark.parametrize("name", list(STDIN_CASES))
def test_standard_input_arrives_whole(name, inputs_made, machine, target, service):
    case = STDIN_CASES[name]
    data, path = inputs_made(name, case.make, case.how)
    assert case.holds(data), f"the bytes made for {name!r} are not what it says"
    given = stdin_settings(case.how, data, path)
    expected = form(content=target.stdin_as_read(data))

    printed = None
    if len(data) < 64 * MiB:
        dry = machine.run(["-n"], timeout=BIG_TIMEOUT, **given)
        expect(dry, stderr=b"", code=0, scenario=f"{name}, dry run")
        printed = target.dry_run_body(dry, name)
        assert_large_form(expected, printed, "dry-run form")
        del dry

    sent = machine.run([], proxy=service.proxy_url, timeout=BIG_TIMEOUT, **given)
    expect(sent, stdout=target.lines(SENT), stderr=b"", code=0, scenario=f"{name}, send")
    assert len(service.requests) == 1, len(service.requests)
    received = service.requests[0].body
    if received != printed:
        assert_large_form(expected, received, "body received")
        assert printed is None, "the body received decodes right but differs from the dry run's"


# --- Registry values --------------------------------------------------------------


@dataclass(frozen=True)
class Dword:
    number: int


def root_text(machine) -> bytes:
    """The product root's registry text as bytes (test paths are ASCII)."""
    return machine.product_root_text(machine.root).encode("ascii")


RANDOM_MIB = random_bytes(MiB, 7)
VERSION_MIB = random_bytes(MiB, 8, b"0123456789.")
PADDED_GROUP = b" \t\r\n" * 4096 + b"grp " + random_bytes(MiB, 9, b"abc \t\n\x00\xff") + b" x" + b"\n " * 4096
LONG_TEXT_MIB = random_bytes(MiB, 10, b"abcdefghij")


@dataclass
class Case:
    id: str
    config: dict = field(default_factory=dict)  # name -> str | bytes | Dword | callable(machine)
    files: dict = field(default_factory=dict)  # path below the root -> bytes
    expect: dict = field(default_factory=dict)  # form fields that differ from nothing discovered
    only64: dict = field(default_factory=dict)  # values only in the 64-bit registry view
    at_drive_root: bool = False  # the files are written at the root of the machine's drive

    def param(self):
        return pytest.param(self, id=self.id)


V, R = "version", "etc/vantrell-release"
FILES = {V: b"17.8.11 Debian 12.0 b42\n", ".revision": b"a1b2\n"}
FOUND = {"product_version": "17.8.11", "product_build": "b42", "product_revision": "a1b2"}

REGISTRY_CASES = [
    # How any value is read: its bytes less the last one, in the 32-bit view only.
    # The unit rows (registry_test.cpp) read the stand-in's tree; these also
    # read what Wine's registry delivers for each kind of value and view.
    Case(
        "a value without its NUL loses its last character",
        {"PANEL_VERSION": b"17.8.11"},
        expect={"product_version": "17.8.1"},
    ),
    Case(
        "a one-byte value without NUL is empty",
        {"PANEL_VERSION": b"7", "PRODUCT_VERSION": "3.0"},
        expect={"product_version": "3.0"},
    ),
    Case(
        "a NUL inside a value is kept", {"SendFeedbackGroupId": b"g\x001\x00"}, expect={"group_id": b"g\x001"}
    ),
    Case(
        "bytes from 0x80 up are kept as they are",
        {"SendFeedbackGroupId": b"gr\xe9\xff\x00"},
        expect={"group_id": b"gr\xe9\xff"},
    ),
    Case(
        "a DWORD value gives its bytes less the last",
        {"PANEL_VERSION": Dword(0x34333231)},
        expect={"product_version": "123"},
    ),
    Case(
        "values only in the 64-bit view are not found",
        only64={"PANEL_VERSION": "17.8.11", "SendFeedbackGroupId": "grp", "InstalledPatches": "p9"},
    ),
    Case(
        "the 32-bit view wins over the 64-bit view",
        {"PANEL_VERSION": "17.8.11"},
        only64={"PANEL_VERSION": "99.9.9"},
        expect={"product_version": "17.8.11"},
    ),
    # PRODUCT_ROOT_D: the root decides where the files are found.
    Case("root of zero bytes is the drive root", {"PRODUCT_ROOT_D": b""}, FILES, FOUND, at_drive_root=True),
    Case(
        "root of one byte without NUL is the drive root",
        {"PRODUCT_ROOT_D": b"/"},
        FILES,
        FOUND,
        at_drive_root=True,
    ),
    Case(
        "root without NUL loses its last byte",
        {"PRODUCT_ROOT_D": lambda m: root_text(m) + b"X"},
        FILES,
        FOUND,
    ),
    Case(
        "root with a trailing separator and no NUL",
        {"PRODUCT_ROOT_D": lambda m: root_text(m) + b"\\"},
        FILES,
        FOUND,
    ),
    Case("root of 1 MiB finds no product file", {"PRODUCT_ROOT_D": LONG_TEXT_MIB + b"\0"}, FILES),
    # PRODUCT_VERSION, read when PANEL_VERSION gives nothing.
    Case("PRODUCT_VERSION of zero bytes", {"PANEL_VERSION": b"", "PRODUCT_VERSION": b""}),
    Case("PRODUCT_VERSION without NUL", {"PRODUCT_VERSION": b"17.5.3"}, expect={"product_version": "17.5."}),
    Case(
        "PANEL_VERSION of 1 MiB", {"PANEL_VERSION": RANDOM_MIB}, expect={"product_version": RANDOM_MIB[:-1]}
    ),
    Case(
        "PANEL_VERSION of 1 MiB matched by the version file's first token",
        {"PANEL_VERSION": VERSION_MIB + b"\0"},
        {V: VERSION_MIB + b" Debian b7\n"},
        expect={"product_version": VERSION_MIB, "product_build": "b7"},
    ),
    # InstalledPatches, taken as read.
    Case("InstalledPatches of zero bytes", {"InstalledPatches": b""}),
    Case("InstalledPatches of one byte", {"InstalledPatches": b"7"}),
    Case("InstalledPatches without NUL", {"InstalledPatches": b"p9\n"}, expect={"microupdate_version": "p9"}),
    Case(
        "InstalledPatches as a DWORD",
        {"InstalledPatches": Dword(0x01020304)},
        expect={"microupdate_version": b"\x04\x03\x02"},
    ),
    Case(
        "InstalledPatches of 1 MiB",
        {"InstalledPatches": RANDOM_MIB},
        expect={"microupdate_version": RANDOM_MIB[:-1]},
    ),
    # SendFeedbackGroupId, trimmed.
    Case("group id of zero bytes", {"SendFeedbackGroupId": b""}),
    Case("group id of one byte", {"SendFeedbackGroupId": b"g"}),
    Case(
        "group id without NUL, trimmed", {"SendFeedbackGroupId": b" grp 1 \t"}, expect={"group_id": "grp 1"}
    ),
    Case(
        "group id as a DWORD: trimmed, the NUL bytes stay",
        {"SendFeedbackGroupId": Dword(0x20)},
        expect={"group_id": b"\x00\x00"},
    ),
    Case(
        "group id of 1 MiB, trimmed",
        {"SendFeedbackGroupId": PADDED_GROUP},
        expect={"group_id": PADDED_GROUP[:-1].strip(b" \t\n\v\f\r")},
    ),
]


@pytest.mark.parametrize("case", [c.param() for c in REGISTRY_CASES])
def test_registry_value(case, machine, target):
    for relative, data in case.files.items():
        if case.at_drive_root:
            (machine.drive / relative).parent.mkdir(parents=True, exist_ok=True)
            (machine.drive / relative).write_bytes(data)
        else:
            machine.write_product_file(relative, data)
    for name, value in case.config.items():
        value = value(machine) if callable(value) else value
        if isinstance(value, Dword):
            machine.set_config_dword(name, value.number)
        else:
            machine.set_config_value(name, value)
    for name, value in case.only64.items():
        machine.set_config_value_64bit_only(name, value)
    result = machine.run(["-n"], TEXT)
    expect(result, stderr=b"", code=0, scenario=case.id)
    assert_large_form(form(content=TEXT, **case.expect), target.dry_run_body(result, case.id), case.id)


def test_registry_value_that_is_no_readable_file(machine, target, tmp_path):
    """In the stand-in a value is a readable regular file; anything else is no value."""
    key = getattr(machine, "key_dir", None)
    if key is None:
        pytest.skip(f"the {target.name} target keeps its registry elsewhere than in files")
    prefix = no_permission_override(tmp_path)
    if prefix is None:
        pytest.skip("cannot make a file unreadable for the program (root without setpriv)")
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.set_config_value("PRODUCT_VERSION", "17.5.3")
    machine.set_config_value("SendFeedbackGroupId", "grp")
    machine.set_config_value("InstalledPatches", "p9")
    config = key("SOFTWARE", "WOW6432Node", "Vantrell", "KTX Config", "Config")
    (config / "PANEL_VERSION").chmod(0)
    (config / "SendFeedbackGroupId").unlink()
    (config / "SendFeedbackGroupId").mkdir()
    (config / "InstalledPatches").unlink()
    os.mknod(config / "InstalledPatches", 0o600 | stat.S_IFSOCK)
    result = machine.run(["-n"], TEXT, prefix=prefix)
    expect(
        result, stdout=target.dry_run_stdout(form(content=TEXT, product_version="17.5.3")), stderr=b"", code=0
    )


# --- Product files ------------------------------------------------------------------


def no_permission_override(scratch) -> list[str] | None:
    """A command prefix under which a file of mode 000 cannot be read: none for an
    ordinary user; for root, root without the capabilities that override file
    permissions (its own files of mode 0700 stay open to it). None when impossible."""
    if os.geteuid() != 0:
        return []
    caps = "-dac_override,-dac_read_search"
    prefix = ["setpriv", "--bounding-set", caps, "--inh-caps", caps]
    probe = scratch / "unreadable-probe"
    probe.write_bytes(b"x")
    probe.chmod(0)
    try:
        done = subprocess.run([*prefix, "cat", str(probe)], capture_output=True)
    except FileNotFoundError:
        return None
    finally:
        probe.unlink()
    return prefix if done.returncode != 0 and done.stdout == b"" else None


PRODUCT_FILES = {
    V: b"17.8.11 Debian 12.0 b42\n",
    R: b"17.8.11.2\n",
    ".revision": b"a1b2\n",
    ".branch": b"main\n",
}
PRODUCT_FOUND = {
    "product_version": "17.8.11",
    "product_build": "b42",
    "product_revision": "a1b2",
    "microupdate_version": "vantrell-17.8.11-2",
    "product_branch": "main",
}
REGISTRY_ONLY = {"PANEL_VERSION": "18.0.1", "InstalledPatches": "p9"}
REGISTRY_FOUND = {"product_version": "18.0.1", "microupdate_version": "p9"}


def _make_unopenable(path, how):
    path.unlink()
    if how == "mode 000":
        path.write_bytes(b"secret 1 2\n")
        path.chmod(0)
    elif how == "socket":
        os.mknod(path, 0o600 | stat.S_IFSOCK)
    elif how == "symlink loop":
        path.symlink_to(path.name)


@pytest.mark.parametrize("how", ["readable", "mode 000", "socket", "symlink loop", "root is a file"])
def test_product_files_that_cannot_be_read(how, machine, target, tmp_path):
    prefix = []
    if how == "mode 000":
        prefix = no_permission_override(tmp_path)
        if prefix is None:
            pytest.skip("cannot make a file unreadable for the program (root without setpriv)")
    values = REGISTRY_ONLY if how != "readable" else {}
    for name, value in values.items():
        machine.set_config_value(name, value)
    for relative, data in PRODUCT_FILES.items():
        path = machine.write_product_file(relative, data)
        if how not in ("readable", "root is a file"):
            _make_unopenable(path, how)
    if how == "root is a file":
        # Every product file lies below a regular file.
        not_a_directory = machine.workdir / "root-file"
        not_a_directory.write_bytes(PRODUCT_FILES[V])
        machine.set_config_value("PRODUCT_ROOT_D", machine.product_root_text(not_a_directory))
    expected = PRODUCT_FOUND if how == "readable" else REGISTRY_FOUND
    result = machine.run(["-n"], TEXT, prefix=prefix)
    expect(
        result, stdout=target.dry_run_stdout(form(content=TEXT, **expected)), stderr=b"", code=0, scenario=how
    )


def test_empty_product_files(machine, target):
    for name, value in REGISTRY_ONLY.items():
        machine.set_config_value(name, value)
    for relative in PRODUCT_FILES:
        machine.write_product_file(relative, b"")
    result = machine.run(["-n"], TEXT)
    expect(result, stdout=target.dry_run_stdout(form(content=TEXT, **REGISTRY_FOUND)), stderr=b"", code=0)


def _write_large(path, size, head, tail=b""):
    """`size` bytes: `head`, NUL bytes left as a hole, `tail`. Written in no time."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(head)
        f.seek(size - len(tail))
        f.write(tail)
        f.truncate(size)
    assert path.stat().st_size == size


def test_product_files_of_100_mib(machine, target):
    size = 100 * MiB
    root = machine.root
    # The first and the last token of the version file, 100 MiB apart.
    _write_large(root / V, size, b"17.8.11 ", b" b42\n")
    # Only the first word of the release file counts; the rest is a hole.
    _write_large(root / R, size, b"17.8.11.2 ")
    result = machine.run(["-n"], TEXT, timeout=BIG_TIMEOUT)
    expect(result, stderr=b"", code=0)
    assert_large_form(
        form(
            content=TEXT,
            product_version="17.8.11",
            product_build="b42",
            microupdate_version="vantrell-17.8.11-2",
        ),
        target.dry_run_body(result),
    )


def test_product_files_with_cr_lf(machine, target):
    """Read in text mode: on Windows CR LF arrives as LF, elsewhere as it is.
    Trimming removes a final CR LF either way; inside, the CR stays where it arrives."""
    eol = target.text_file_as_read(b"\r\n")
    machine.set_config_value("SendFeedbackGroupId", "grp\r\n")
    machine.write_product_file(V, b"17.8.11\r\nb42\r\n")
    machine.write_product_file(R, b"17.8.11.2\r\n18.0.0.1\r\n")
    machine.write_product_file(".revision", b"\r\nr1\r\nr2\r\n")
    machine.write_product_file(".branch", b"main\r\n\r\n")
    result = machine.run(["-n"], TEXT)
    # The version file's two lines are one token; the release file's first word
    # ends at the line feed.
    expect(
        result,
        stderr=b"",
        code=0,
        stdout=target.dry_run_stdout(
            form(
                content=TEXT,
                product_version="17.8.11",
                product_build=b"17.8.11" + eol + b"b42",
                microupdate_version=b"vantrell-17.8.11-2" + eol[:-1],
                product_revision=b"r1" + eol + b"r2",
                product_branch="main",
                group_id="grp",
            )
        ),
    )


def test_version_file_line_ends_are_trimmed(machine, target):
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.write_product_file(V, b"17.8.11 Debian 12.0 b42\r\n")
    result = machine.run(["-n"], TEXT)
    expect(
        result,
        stderr=b"",
        code=0,
        stdout=target.dry_run_stdout(form(content=TEXT, product_version="17.8.11", product_build="b42")),
    )


# --- The product root ---------------------------------------------------------------


def _root_with_files(machine, root, text=None):
    machine.install(root, text=text)
    machine.write_product_file(V, b"5.0.1 b 77\n")
    machine.write_product_file(R, b"5.0.1.4\n")
    machine.write_product_file(".revision", b"r9\n")
    machine.write_product_file(".branch", b"stable\n")
    return form(
        content=TEXT,
        product_version="5.0.1",
        product_build="77",
        product_revision="r9",
        microupdate_version="vantrell-5.0.1-4",
        product_branch="stable",
    )


def _check_root(machine, target, start_service, expected):
    dry = machine.run(["-n"], TEXT)
    expect(dry, stdout=target.dry_run_stdout(expected), stderr=b"", code=0, scenario="dry run")
    # temp_dir lies below the same root: a 429 answer puts the lock file there.
    service = start_service(Behaviour(status=429))
    sent = machine.run([], TEXT, proxy=service.proxy_url)
    expect(sent, stdout=b"", stderr=target.lines(HTTP_CODE + b"429"), code=0, scenario="429")
    entry = Entry.at(machine.lock_path)
    assert entry.kind == "file" and entry.content == b"", entry
    blocked = machine.run(["-n"], TEXT)
    expect(blocked, stdout=b"", stderr=target.lines(THROTTLED), code=1, scenario="throttled")
    assert len(service.requests) == 1


def test_product_root_with_spaces_and_accents(empty_machine, target, start_service, tmp_path):
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    # Letters that the ANSI code page of a Western Windows holds.
    root = tmp_path / "Program Files (x86)" / "Vantréll Prodüct  Ñ" / " lead and trail "
    _check_root(machine, target, start_service, _root_with_files(machine, root))


def test_product_root_of_bytes_that_are_no_utf8(empty_machine, target, start_service, tmp_path):
    if target.name != "native":
        pytest.skip(
            "registry bytes name a file byte for byte only in the native build; "
            "elsewhere the code page converts them"
        )
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    name = b"r\xe9\xff\x80 \x01root"
    root = tmp_path / os.fsdecode(name)
    # The root's text is not valid UTF-8, so it is written as raw bytes.
    expected = _root_with_files(machine, root, text="set below")
    machine.set_config_value("PRODUCT_ROOT_D", os.fsencode(machine.product_root_text(root)) + b"\0")
    _check_root(machine, target, start_service, expected)
