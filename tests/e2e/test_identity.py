"""Product and platform identity as the form carries it: registry values,
product files, the product root, the OS version text."""

import time
from dataclasses import dataclass, field

import pytest
from feedback_service import Behaviour

from machines import DIRECTORY
from results import expect
from snapshots import set_mtime, tree_snapshot
from texts import HTTP_CODE, LOCK_NAME, THROTTLED, form

TEXT = b"identity"


@dataclass
class Case:
    id: str
    config: dict = field(default_factory=dict)  # value name -> str | bytes
    files: dict = field(default_factory=dict)  # path below the root -> bytes | DIRECTORY
    expect: dict = field(default_factory=dict)  # form fields that differ from nothing discovered

    def param(self):
        return pytest.param(self, id=self.id)


V, R = "version", "etc/vantrell-release"

# One row per rule, each proving that the program applies it to what it
# reads; the rules' own edge cases (tokens, parts, words) are the tables of
# product_version_test.cpp.
CASES = [
    Case("nothing to discover"),
    # Registry version and the version file.
    Case("PANEL_VERSION alone", {"PANEL_VERSION": "17.8.11"}, expect={"product_version": "17.8.11"}),
    Case("PRODUCT_VERSION alone", {"PRODUCT_VERSION": "17.5.3"}, expect={"product_version": "17.5.3"}),
    Case(
        "PANEL_VERSION wins over PRODUCT_VERSION",
        {"PANEL_VERSION": "17.8.11", "PRODUCT_VERSION": "17.5.3"},
        expect={"product_version": "17.8.11"},
    ),
    Case(
        "empty PANEL_VERSION falls back to PRODUCT_VERSION",
        {"PANEL_VERSION": "", "PRODUCT_VERSION": "17.5.3"},
        expect={"product_version": "17.5.3"},
    ),
    Case(
        "zero-byte PANEL_VERSION falls back to PRODUCT_VERSION",
        {"PANEL_VERSION": b"", "PRODUCT_VERSION": "17.5.3"},
        expect={"product_version": "17.5.3"},
    ),
    Case(
        "version file agrees with the registry: build from its last token",
        {"PANEL_VERSION": "17.8.11"},
        {V: b"17.8.11 Debian 12.0 1708221102.18\n"},
        expect={"product_version": "17.8.11", "product_build": "1708221102.18"},
    ),
    Case(
        "version file agrees with PRODUCT_VERSION",
        {"PRODUCT_VERSION": "17.5.3"},
        {V: b"17.5.3 x 99"},
        expect={"product_version": "17.5.3", "product_build": "99"},
    ),
    Case(
        "version file disagrees: ignored as a whole",
        {"PANEL_VERSION": "17.8.11"},
        {V: b"17.8.12 Debian 12.0 1708221102.18\n"},
        expect={"product_version": "17.8.11"},
    ),
    Case(
        "version comparison is case-sensitive",
        {"PANEL_VERSION": "17.8.11-RC"},
        {V: b"17.8.11-rc x 5"},
        expect={"product_version": "17.8.11-RC"},
    ),
    Case(
        "no registry version: the version file gives both",
        {},
        {V: b"17.8.11 Debian 12.0 b42\n"},
        expect={"product_version": "17.8.11", "product_build": "b42"},
    ),
    Case("an empty version file changes nothing", {}, {V: b""}),
    Case("a blank version file changes nothing", {}, {V: b" \t\n"}),
    Case(
        "a version file that is a directory is no file",
        {"PANEL_VERSION": "17.8.11"},
        {V: DIRECTORY},
        expect={"product_version": "17.8.11"},
    ),
    # The release file.
    Case(
        "release A.B.C.D",
        {},
        {R: b"17.8.11.2\n"},
        expect={"product_version": "17.8.11", "microupdate_version": "vantrell-17.8.11-2"},
    ),
    Case(
        "release of three parts changes nothing",
        {"PANEL_VERSION": "1.0"},
        {R: b"17.8.11"},
        expect={"product_version": "1.0"},
    ),
    Case(
        "only the first word of the release file counts",
        {},
        {R: b"  17.8.11.2 (bookworm) 18.0.0.1\n19.0.0.1\n"},
        expect={"product_version": "17.8.11", "microupdate_version": "vantrell-17.8.11-2"},
    ),
    Case(
        "release overrides the registry version and keeps the build",
        {"PANEL_VERSION": "18.0.0"},
        {V: b"18.0.0 x 1800", R: b"17.8.11.3"},
        expect={
            "product_version": "17.8.11",
            "product_build": "1800",
            "microupdate_version": "vantrell-17.8.11-3",
        },
    ),
    Case(
        "release level wins over InstalledPatches",
        {"InstalledPatches": "p9"},
        {R: b"17.8.11.2"},
        expect={"product_version": "17.8.11", "microupdate_version": "vantrell-17.8.11-2"},
    ),
    Case(
        "InstalledPatches when the release gives no level",
        {"InstalledPatches": "p9"},
        {R: b"17.8.11"},
        expect={"microupdate_version": "p9"},
    ),
    Case(
        "InstalledPatches is not trimmed",
        {"InstalledPatches": " p 9\t"},
        expect={"microupdate_version": " p 9\t"},
    ),
    Case(
        "a release file that is a directory is no file",
        {"InstalledPatches": "p9"},
        {R: DIRECTORY},
        expect={"microupdate_version": "p9"},
    ),
    # Revision and branch.
    Case(
        "revision and branch are trimmed",
        {},
        {".revision": b"  a1b2c3\n", ".branch": b"\tmain \r\n"},
        expect={"product_revision": "a1b2c3", "product_branch": "main"},
    ),
    Case(
        "inner line breaks stay",
        {},
        {".revision": b"r1\nr2\n", ".branch": b"\nfeature x\ny\n"},
        expect={"product_revision": "r1\nr2", "product_branch": "feature x\ny"},
    ),
    Case("a blank branch file leaves product_branch out", {}, {".branch": b" \t\n\v\f\r"}),
    Case(
        "revision and branch as directories are no files", {}, {".revision": DIRECTORY, ".branch": DIRECTORY}
    ),
    # The group id.
    Case(
        "group id trimmed at both ends only",
        {"SendFeedbackGroupId": " \tgrp 1\t\n"},
        expect={"group_id": "grp 1"},
    ),
    Case("a blank group id leaves group_id out", {"SendFeedbackGroupId": " \t\r\n\v\f"}),
    Case("an empty group id leaves group_id out", {"SendFeedbackGroupId": ""}),
]


@pytest.mark.parametrize("case", [c.param() for c in CASES])
def test_identity(case, machine, target):
    for name, data in case.config.items():
        machine.set_config_value(name, data)
    for relative, data in case.files.items():
        machine.write_product_file(relative, data)
    result = machine.run(["-n"], TEXT)
    expect(
        result,
        stdout=target.dry_run_stdout(form(content=TEXT, **case.expect)),
        stderr=b"",
        code=0,
        scenario=case.id,
    )


# --- The product root --------------------------------------------------------


def root_state(root):
    """Every name below the root: whether it is a link, a directory, and a
    file's bytes (links are looked at, never through)."""
    state = {}
    for path in sorted(root.rglob("*")):
        link, directory = path.is_symlink(), path.is_dir() and not path.is_symlink()
        data = path.read_bytes() if not link and path.is_file() else None
        state[str(path.relative_to(root))] = (link, directory, data)
    return state


# Discovery only reads: no run creates, changes or removes anything in the
# product root, absent product files included, but for the lock after a 429.
@pytest.mark.parametrize("outcome", ["dry run", "200", "500", "429", "throttled"])
def test_product_root_unchanged_but_for_the_lock(outcome, machine, target, start_service):
    machine.set_config_value("PANEL_VERSION", "17.8.11")
    machine.write_product_file(".revision", b"r1\n")
    machine.write_product_file("PrivateTemp/other.tmp", b"kept")
    if outcome == "throttled":
        machine.lock_path.write_bytes(b"")
        set_mtime(machine.lock_path, int(time.time()) - 60)
    before = root_state(machine.root)
    if outcome in ("dry run", "throttled"):
        result = machine.run(["-n"], TEXT)
    else:
        service = start_service(Behaviour(status=int(outcome)))
        result = machine.run([], TEXT, proxy=service.proxy_url)
        assert len(service.requests) == 1
    assert result.code == (1 if outcome == "throttled" else 0), result
    after = root_state(machine.root)
    if outcome == "429":
        lock = str(machine.lock_path.relative_to(machine.root))
        assert after.pop(lock) == (False, False, b""), "no empty lock file after a 429"
    assert after == before, f"the run changed the product root: {before} -> {after}"


ROOT_TEXTS = {
    "as named": lambda text: text,
    "with a trailing backslash": lambda text: text + "\\",
    "with a trailing forward slash": lambda text: text + "/",
    # A root that begins with one backslash is on the current drive: the
    # machine's own drive directory, on either target.
    "on the current drive, with backslashes throughout": None,
}


@pytest.mark.parametrize("style", list(ROOT_TEXTS))
def test_product_root_text(style, empty_machine, target, tmp_path):
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    if ROOT_TEXTS[style] is None:
        machine.install(machine.drive / "Program Files" / "Vantrell", text="\\Program Files\\Vantrell")
    else:
        root = tmp_path / "Program Files" / "Vantrell"
        machine.install(root, text=ROOT_TEXTS[style](machine.product_root_text(root)))
    machine.write_product_file("version", b"5.0.1 b 77\n")
    machine.write_product_file(".revision", b"r9\n")
    result = machine.run(["-n"], TEXT)
    expect(
        result,
        code=0,
        stderr=b"",
        scenario=style,
        stdout=target.dry_run_stdout(
            form(content=TEXT, product_version="5.0.1", product_build="77", product_revision="r9")
        ),
    )

    # temp_dir is the root followed by PrivateTemp: a fresh lock there blocks.
    machine.lock_path.write_bytes(b"")
    blocked = machine.run(["-n"], TEXT)
    expect(blocked, stdout=b"", stderr=target.lines(THROTTLED), code=1, scenario=style)


@pytest.mark.parametrize("how", ["absent", "empty", "only in the 64-bit view"])
def test_no_product_root(how, empty_machine, target, tmp_path):
    """Without a product root the program works at the root of its current
    drive: the product files are found there, and temp_dir is PrivateTemp there."""
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    (machine.drive / "version").write_bytes(b"5.0.1 x 77\n")
    (machine.drive / ".revision").write_bytes(b"r9\n")
    # Files in a directory that the program must not take for the root.
    decoy = tmp_path / "decoy"
    (decoy / "PrivateTemp").mkdir(parents=True)
    (decoy / "version").write_bytes(b"6.6.6 x 666\n")
    (decoy / "PrivateTemp" / "glitchpost.lock").write_bytes(b"")
    if how == "empty":
        machine.set_config_value("PRODUCT_ROOT_D", "")
    elif how == "only in the 64-bit view":
        machine.set_config_value_64bit_only("PRODUCT_ROOT_D", machine.product_root_text(decoy))
    found = form(content=TEXT, product_version="5.0.1", product_build="77", product_revision="r9")
    result = machine.run(["-n"], TEXT)
    expect(result, stdout=target.dry_run_stdout(found), stderr=b"", code=0, scenario=how)

    (machine.drive / "PrivateTemp").mkdir()
    (machine.drive / "PrivateTemp" / LOCK_NAME).write_bytes(b"")
    blocked = machine.run(["-n"], TEXT)
    expect(blocked, stdout=b"", stderr=target.lines(THROTTLED), code=1, scenario=how)


@pytest.mark.parametrize("prefix", ["a file", "a directory", "the root (a one-item multi-string)"])
def test_product_root_with_a_nul(prefix, empty_machine, target, start_service, tmp_path):
    """Text holding a NUL names no file: the C APIs would cut it at the NUL,
    so that the prefix would be read as the product files, its time taken as
    a throttle, and a 429 would rewrite it (or remove the directory through
    itself without end)."""
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    now = int(time.time())
    named = tmp_path / "named"
    if prefix == "a file":
        named.write_bytes(b"6.6.6 x 666\n")
        set_mtime(named, now)  # fresh: the cut path would throttle
        text = machine.product_root_text(named) + "\0x"
    else:
        (named / "PrivateTemp").mkdir(parents=True)
        (named / "version").write_bytes(b"6.6.6 x 666\n")
        (named / ".revision").write_bytes(b"r6\n")
        (named / "PrivateTemp" / "glitchpost.lock").write_bytes(b"old")
        set_mtime(named, now - 7200)
        # As a str the value gets its terminating NUL: "<root>\0\0".
        text = machine.product_root_text(named) + ("\0" if "multi" in prefix else "\0x")
    machine.set_config_value("PRODUCT_ROOT_D", text)
    before = tree_snapshot(tmp_path / "named")

    dry = machine.run(["-n"], TEXT)
    expect(dry, stdout=target.dry_run_stdout(form(content=TEXT)), stderr=b"", code=0, scenario=prefix)
    service = start_service(Behaviour(status=429, body=b"slow down"))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    expect(
        result,
        stdout=target.console(b"slow down"),
        stderr=target.lines(HTTP_CODE + b"429"),
        code=0,
        scenario=prefix,
    )
    assert tree_snapshot(tmp_path / "named") == before, f"{prefix}: the 429 changed the prefix"


# --- The OS version ----------------------------------------------------------


@pytest.mark.parametrize(
    "version, text",
    [
        ((5, 1, 2600), "Windows 5.1"),
        ((6, 1, 7601), "Windows 6.1"),
        ((6, 2, 9200), "Windows 6.2"),
        ((6, 3, 9600), "Windows 6.3"),
        ((10, 0, 0), "Windows 10.0"),
        ((10, 0, 10240), "Windows 10.0"),
        ((10, 0, 14393), "Windows 10.0"),
        ((10, 0, 14394), "Windows 10.0.14394"),
        ((10, 0, 22631), "Windows 10.0.22631"),
        ((10, 0, 4294967295), "Windows 10.0.4294967295"),
        ((10, 1, 0), "Windows 10.1.0"),
        ((10, 1, 14393), "Windows 10.1.14393"),
        ((11, 0, 0), "Windows 11.0.0"),
        ((11, 2, 5), "Windows 11.2.5"),
        ((4294967295, 4294967295, 1), "Windows 4294967295.4294967295.1"),
    ],
    ids=lambda v: ".".join(map(str, v)) if isinstance(v, tuple) else None,
)
def test_os_version(version, text, machine, target):
    machine.set_os_version(*version)
    # Something to discover in the 32-bit view and below the product root it
    # names: a version that changed the view read, or the root, fails the row.
    machine.set_config_value("SendFeedbackGroupId", "grp")
    machine.write_product_file("version", b"5.0.1 x 77\n")
    result = machine.run(["-n"], TEXT)
    found = form(content=TEXT, os_version=text, group_id="grp", product_version="5.0.1", product_build="77")
    expect(result, stdout=target.dry_run_stdout(found), stderr=b"", code=0, scenario=str(version))


@pytest.mark.parametrize("machine_type, arch_id", [("x86_64", "2"), ("i686", "1")])
def test_architecture(machine_type, arch_id, machine, target):
    """platform_arch_id is 2 for an AMD64 processor and 1 for any other."""
    if target.name != "native":
        pytest.skip("setarch changes the machine type that uname reports, which only the stand-in reads")
    result = machine.run(["-n"], TEXT, prefix=["setarch", machine_type])
    expect(
        result, stdout=target.dry_run_stdout(form(content=TEXT, platform_arch_id=arch_id)), stderr=b"", code=0
    )


MAJOR, MINOR, BUILD = b"\x0a\x00\x00\x00", b"\x00\x00\x00\x00", b"19041\x00"


@pytest.mark.parametrize(
    "major, minor, build",
    [
        pytest.param(None, None, None, id="no version values"),
        pytest.param(None, MINOR, BUILD, id="major absent"),
        pytest.param(MAJOR, None, BUILD, id="minor absent"),
        pytest.param(MAJOR, MINOR, None, id="build absent"),
        pytest.param(b"\x0a\x00\x00", MINOR, BUILD, id="major of three bytes"),
        pytest.param(MAJOR, b"\x00\x00\x00\x00\x00", BUILD, id="minor of five bytes"),
        pytest.param(MAJOR, MINOR, b"19041", id="build without NUL"),
        pytest.param(MAJOR, MINOR, b"19a41\x00", id="build not decimal"),
        pytest.param(MAJOR, MINOR, b"\x00", id="build empty"),
    ],
)
def test_os_version_unavailable(major, minor, build, empty_machine, target):
    machine = empty_machine
    machine.install()
    machine.break_os_version(major, minor, build)
    result = machine.run(["-n"], TEXT)
    expect(result, stdout=target.dry_run_stdout(form(content=TEXT, os_version="")), stderr=b"", code=0)


def test_os_version_key_absent(empty_machine, target):
    machine = empty_machine
    machine.install()
    machine.remove_os_version_key()
    result = machine.run(["-n"], TEXT)
    expect(result, stdout=target.dry_run_stdout(form(content=TEXT, os_version="")), stderr=b"", code=0)
