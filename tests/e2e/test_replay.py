"""Dry runs of the whole-program fuzz corpus, replayed on the built program.

tests/fuzz/whole_program_fuzzer-replay.jsonl holds one line per dry run of
the corpus that uses nothing only the native build has (no FIFO, no link that
dangles, no missing product root): the world the run saw and what the native
build printed for it, which the fuzzer checked against the README's rules.
`scripts/replay-corpus.sh` writes it again from the corpus. Here each line is
set up on the target's own machine (the stand-in tree, or Wine's registry and
drive for the .exe) and the program's answer compared, with the platform
rules the README states applied: the console's line ends, the report's CR LF
pairs, getopt_long's own wording of a rejected option, and the product files'
text-mode reading.
"""

import json
import os
import time
from pathlib import Path

import pytest

from results import expect
from texts import THROTTLED

REPLAY = Path(__file__).resolve().parent.parent / "fuzz" / "whole_program_fuzzer-replay.jsonl"


def scenarios():
    lines = REPLAY.read_text().splitlines() if REPLAY.exists() else []
    return [pytest.param(json.loads(line), id=f"run{i}") for i, line in enumerate(lines)]


def unhex(text):
    return bytes.fromhex(text)


def root_text(machine, root, form):
    """The registry text of each root form the fuzzer plants. A text in
    backslashes that starts with one names a place on the current drive,
    which the machine owns: there the root is named from the drive's root."""
    text = machine.product_root_text(root).encode()
    if form == 5:
        return machine.product_root_text(machine.workdir / "nowhere").encode()
    if form in (2, 3):
        if text.startswith(b"/"):
            text = b"/" + str(root.relative_to(machine.drive)).encode()
        text = text.replace(b"/", b"\\")
    if form in (1, 3):
        text += b"\\"
    if form == 4:
        text += b"\0junk\\"
    return text


@pytest.mark.parametrize("run", scenarios())
def test_replay(run, empty_machine, target):
    machine = empty_machine
    argv = [unhex(word) for word in run["argv"]][1:]
    if target.name == "windows" and any(any(b < 0x20 or b > 0x7E for b in word) for word in argv):
        pytest.skip("a Windows command line is text in the process's code page, not bytes")
    files = {unhex(k).decode(): (None if v is None else unhex(v)) for k, v in run["files"].items()}
    for data in files.values():
        if data is not None and target.text_file_as_read(data) != data:
            pytest.skip("product files are read in the runtime's text mode (README)")

    machine.set_os_version(*run["os"])
    root = (machine.drive if run["root_form"] in (2, 3) else machine.workdir) / "root"
    root.mkdir(parents=True)
    machine.root = root
    machine.set_config_value("PRODUCT_ROOT_D", root_text(machine, root, run["root_form"]) + b"\0")
    for name, data in run["values"].items():
        machine.set_config_value(unhex(name).decode(), unhex(data))
    for name in run["near_names"]:
        machine.set_config_value(unhex(name).decode(), b"decoy\0")
    if run["decoys"]:
        for name in ("PRODUCT_ROOT_D", "PANEL_VERSION", "PRODUCT_VERSION", "InstalledPatches"):
            machine.set_config_value_64bit_only(name, b"decoy-64\\\0")
        machine.set_config_value_64bit_only("SendFeedbackGroupId", b"decoy-64\\\0")
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if data is None:
            (path / "inside").parent.mkdir(parents=True, exist_ok=True)
            (path / "inside").write_bytes(b"x")
        else:
            path.write_bytes(data)
    temp = root / "PrivateTemp"
    lock = temp / "glitchpost.lock"
    when = int(time.time()) + run["lock_offset"]
    if run["temp_kind"] == 1:
        temp.write_bytes(b"not a directory")
    elif run["temp_kind"] >= 2:
        temp.mkdir()
        kind = run["lock_kind"]
        if kind in (1, 2):
            lock.write_bytes(b"" if kind == 1 else b"second name's data")
            if kind == 2:
                (temp / "second-name").hardlink_to(lock)
        elif kind == 3:
            (lock / "deeper").mkdir(parents=True)
            (lock / "deeper" / "file").write_bytes(b"in the tree")
            (lock / "empty").mkdir()
        elif kind == 4:
            (temp / "link-target").write_bytes(b"the link's target")
            lock.symlink_to("link-target")
            lock = temp / "link-target"
        if kind in (1, 2, 3, 4):
            os.utime(lock, (when, when), follow_symlinks=False)

    stdin = None if run["stdin"] is None else unhex(run["stdin"])
    env = {"POSIXLY_CORRECT": "1" if run["posixly_correct"] else None}
    result = machine.run([word.decode("utf-8", "surrogateescape") for word in argv], stdin, env=env)

    pairs = [(unhex(k), unhex(v)) for k, v in run["pairs"]]
    if pairs and pairs[-1][0] == b"content":
        pairs[-1] = (b"content", target.stdin_as_read(stdin or b""))
    rest = [unhex(line) for line in run["stderr"]]
    # Each rejected option: getopt_long's own diagnostic behind argv[0] (in the
    # platform's wording, echoing the option as typed), then our line.
    end_of_line = target.console(b"\n")
    marker = end_of_line + b"Unknown option" + end_of_line
    err, at = result.stderr, 0
    for _ in range(run["rejected"]):
        assert err.startswith(target.argv0().encode() + b": ", at), f"standard error: {result}"
        end = err.find(marker, at)
        assert end >= 0, f"no 'Unknown option' line: {result}"
        at = end + len(marker)
    lines = err[at:].split(end_of_line)
    assert lines[-1] == b"", f"standard error does not end a line: {result}"
    assert lines[:-1] == rest, f"standard error: {result}"
    if rest == [THROTTLED]:
        expect(result, stdout=b"", code=1)
    else:
        expect(result, stdout=target.dry_run_stdout(pairs), code=run["exit"])
