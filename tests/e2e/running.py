"""Starting the program: how one run is set up (RunOptions), a run to its end
(run_command), a run that goes on beside the test (Running), and the command
prefixes that wrap a run."""

from __future__ import annotations

import dataclasses
import os
import subprocess
import threading
import time
from pathlib import Path
from typing import Mapping, Sequence

from results import Result

# How long a held service keeps the requests that have arrived, waiting for
# the rest of the runs started at once.
HOLD = 60


@dataclasses.dataclass(frozen=True)
class RunOptions:
    """How one run of the program is started."""

    # Standard input's bytes; None: no standard input at all (Target.without_handles).
    stdin: bytes | None = b""
    # Variables set for the run (None: removed) over the machine's environment.
    env: Mapping[str, str | None] | None = None
    # "refusing" (a loopback port that refuses), a proxy URL, or None for none.
    proxy: str | None = "refusing"
    timeout: float = 20
    # A command that wraps the program (a namespace, a redirection).
    prefix: Sequence[str] = ()
    # Standard error into the same pipe as standard output (Result.stdout holds both).
    merged: bool = False
    # The standard streams, by number ("1", "12"), the program starts without.
    closed: str = ""


def run_command(
    command: list[str],
    args: Sequence[str],
    stdin: bytes | None,
    env: dict[str, str],
    cwd: Path,
    timeout: float,
    merged: bool,
) -> Result:
    """Runs `command` (the program started with `args`) to its end, or kills it
    after `timeout` seconds."""
    started = time.monotonic()
    process = subprocess.Popen(
        command,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT if merged else subprocess.PIPE,
        env=env,
        cwd=cwd,
    )
    try:
        out, err = process.communicate(stdin, timeout=timeout)
        code = process.returncode
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        code = None
    return Result(list(args), out, err or b"", code, time.monotonic() - started)


class Running:
    """A started program. With block_stderr its standard error is a pipe filled to the
    brim beforehand, so its first write to standard error blocks until `release()`."""

    def __init__(self, process: subprocess.Popen, args: list[str], stdin: bytes, stderr_fd: int, filler: int):
        self.process = process
        self.args = args
        self.started = time.monotonic()
        self._stderr_fd = stderr_fd
        self._filler = filler
        self._stderr = bytearray()
        self._stdout = b""
        self._released = threading.Event()
        if filler == 0:
            self._released.set()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self._writer = threading.Thread(target=self._talk, args=(stdin,), daemon=True)
        self._writer.start()
        # When the process itself ended: runs started together are finished
        # one after the other, long after some of them have ended.
        self._ended: float | None = None
        self._waiter = threading.Thread(target=self._wait, daemon=True)
        self._waiter.start()

    def _wait(self) -> None:
        self.process.wait()
        self._ended = time.monotonic()

    def _talk(self, stdin: bytes) -> None:
        try:
            self.process.stdin.write(stdin)
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self._stdout = self.process.stdout.read()

    def _read_stderr(self) -> None:
        self._released.wait()
        while True:
            chunk = os.read(self._stderr_fd, 65536)
            if not chunk:
                break
            self._stderr += chunk
        os.close(self._stderr_fd)

    def release(self) -> None:
        self._released.set()

    def finish(self, timeout: float = 20) -> Result:
        self.release()
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        self._waiter.join(10)
        seconds = (time.monotonic() if self._ended is None else self._ended) - self.started
        self._writer.join(10)
        self._reader.join(10)
        return Result(self.args, self._stdout, bytes(self._stderr[self._filler :]), code, seconds)


def start_command(
    command: list[str], args: Sequence[str], stdin: bytes, env: dict[str, str], cwd: Path, block_stderr: bool
) -> Running:
    """Starts `command` (the program started with `args`) beside the test."""
    read_fd, write_fd = os.pipe()
    filler = 0
    if block_stderr:
        os.set_blocking(write_fd, False)
        try:
            while True:
                filler += os.write(write_fd, b"#" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(write_fd, True)
    try:
        process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=write_fd,
            env=env,
            cwd=cwd,
        )
    finally:
        os.close(write_fd)
    return Running(process, list(args), stdin, read_fd, filler)


# --- Command prefixes -----------------------------------------------------------


def network_isolation() -> list[str] | None:
    """A command prefix that runs the program in a network namespace of its own:
    only a loopback device, up but leading nowhere, so nothing can be looked up
    or reached. (Windows' libcurl needs loopback for its resolver thread.)
    None when this host cannot make one."""
    up = ["sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
    candidates = [["unshare", "--net", *up]] if os.geteuid() == 0 else []
    candidates.append(["unshare", "--user", "--map-root-user", "--net", *up])
    for prefix in candidates:
        try:
            if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
                return prefix
        except FileNotFoundError:
            break
    return None


def stdin_from_file(path: Path) -> list[str]:
    """A command prefix that gives the program the file `path` as its standard
    input (a file that tells its size, not a pipe)."""
    return ["sh", "-c", 'f=$1; shift; exec "$@" < "$f"', "sh", str(path)]


def stdin_settings(how: str, data: bytes, path: Path | None) -> dict:
    """The settings of a run (Machine.run) that give the program `data` as its
    standard input: through a pipe (how "pipe"), or from a file that holds
    them: `path` (how "file"), or the one `how` names ("/dev/null")."""
    if how == "pipe":
        return dict(stdin=data)
    return dict(stdin=b"", prefix=stdin_from_file(path if how == "file" else Path(how)))
