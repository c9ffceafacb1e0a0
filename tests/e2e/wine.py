"""Wine itself, for the tests of the Windows build: the loader and server,
a prefix made from a template prefix and the commands run in it, the .reg
files that write its registry, and the one policy for a start that Wine's
loader ended before the program ran (see retrying_failed_starts)."""

from __future__ import annotations

import fcntl
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Mapping, TypeVar

from results import Result
from running import Running

WINE = Path("/usr/lib/wine/wine64")  # the 64-bit loader: no "wine32 is missing" note
WINESERVER = Path("/usr/lib/wine/wineserver")
WINE_ENV = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono or Gecko installer
    # Wine derives the Windows locale, and with it the ANSI code page, from the
    # Unix locale; UTF-8 is also how it names Linux files.
    "LC_ALL": "C.UTF-8",
}
_TEMPLATE_MARK = ".glitchpost-template"
# Debian's Wine records the server's socket directory in the prefix; a copy
# must get its own.
_NOT_COPIED = {_TEMPLATE_MARK, "wineserver"}


def windows_path(path: Path | str) -> str:
    """A Linux path as Wine names it: /x/y is Z:\\x\\y."""
    text = os.path.abspath(os.fspath(path))
    return "Z:" + text.replace("/", "\\")


def _wine_key() -> str:
    """Identifies the Wine installation a template prefix was made by."""
    version = subprocess.run(
        [str(WINE), "--version"], capture_output=True, text=True, env={**os.environ, **WINE_ENV}
    ).stdout.strip()
    stamps = [f"{p}:{p.stat().st_mtime_ns}" for p in (WINE, Path("/usr/share/wine/wine.inf")) if p.exists()]
    return "\n".join([version, *stamps]) + "\n"


def _is_builtin_module(path: Path) -> bool:
    # Wine marks the PE files it installs into a prefix in their DOS stub; it
    # rewrites them only when it updates the prefix for a new Wine version.
    with open(path, "rb") as f:
        head = f.read(0x80)
    return b"Wine builtin DLL" in head or b"Wine placeholder DLL" in head


def copy_prefix(template: Path, dest: Path) -> None:
    dest.mkdir(parents=True)
    for directory, dirs, files in os.walk(template):
        source = Path(directory)
        target = dest / source.relative_to(template)
        for name in list(dirs):
            if (source / name).is_symlink():
                os.symlink(os.readlink(source / name), target / name)
                dirs.remove(name)
            else:
                (target / name).mkdir()
        for name in files:
            if source == template and name in _NOT_COPIED:
                continue
            src = source / name
            if src.is_symlink():
                os.symlink(os.readlink(src), target / name)
            elif _is_builtin_module(src):
                os.link(src, target / name)
            else:
                shutil.copy2(src, target / name)


class WinePrefix:
    """One Wine prefix and the commands run in it."""

    def __init__(self, path: Path):
        self.path = Path(path)

    def environment(self, base: Mapping[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ if base is None else base)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):  # no window may open anywhere
            env.pop(name, None)
        env.update(WINE_ENV)
        env["WINEPREFIX"] = str(self.path)
        return env

    def _run(self, command: list[str], timeout: float) -> subprocess.CompletedProcess:
        # Output goes through files, not pipes: the processes that Wine starts
        # for a prefix (services.exe, winedevice.exe, ...) inherit the
        # descriptors of the program that started them and keep them open
        # until the server ends, so a pipe would not see its end.
        started = time.monotonic()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            code = subprocess.run(
                command,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                env=self.environment(),
                timeout=timeout,
            ).returncode
            out.seek(0)
            err.seek(0)
            done = subprocess.CompletedProcess(command, code, out.read(), err.read())
        done.seconds = time.monotonic() - started
        return done

    def program(self, name: str) -> str:
        """Wine's own program `name` (reg, winecfg, ...) by its path: named bare,
        Wine would start it through start.exe and ShellExecuteEx, which now and
        then fails under load."""
        if "/" in name or "\\" in name:
            return name
        path = self.path / "drive_c" / "windows" / "system32" / f"{name}.exe"
        return str(path) if path.is_file() else name

    def wine(self, *args: str, timeout: float = 120, check: bool = True) -> subprocess.CompletedProcess:
        command = [str(WINE), self.program(args[0]), *args[1:]]
        done = retrying_failed_starts(lambda: self._run(command, timeout), f"wine {args[0]}")
        if check and done.returncode != 0:
            raise RuntimeError(
                f"wine {' '.join(args)} in {self.path} failed with "
                f"{done.returncode}:\n{done.stdout!r}\n{done.stderr!r}"
            )
        return done

    def server(self, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
        return self._run([str(WINESERVER), *args], timeout)

    def keep_alive(self) -> subprocess.Popen:
        """A Wine process that lives until its standard input ends: while it
        runs, the prefix's server and services keep running, and when the test
        process ends in any way, the pipe closes and the server ends by itself
        a few seconds later."""
        return subprocess.Popen(
            [str(WINE), self.program("find"), "glitchpost keep-alive"],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=self.environment(),
        )

    def kill_server(self) -> None:
        self.server("-k")
        self.server("-w")

    def forget_socket_dir(self) -> None:
        """Remove the directory that Debian's Wine made in /tmp for the server's
        socket, and the prefix's record of it; the server must have ended."""
        record = self.path / "wineserver"
        if record.is_file():
            socket_dir = Path(tempfile.gettempdir()) / record.read_text().strip()
            if socket_dir.name.startswith("wine-") and socket_dir.is_dir():
                shutil.rmtree(socket_dir, ignore_errors=True)
            record.unlink()

    def remove(self) -> None:
        """Remove the prefix; its server must have ended."""
        self.forget_socket_dir()
        shutil.rmtree(self.path, ignore_errors=True)

    def map_drive(self, letter: str, directory: Path) -> None:
        """Let drive `letter` of this prefix lead to `directory`: a link in
        the prefix's dosdevices, which each Wine process reads as it starts."""
        link = self.path / "dosdevices" / f"{letter}:"
        target = os.path.abspath(directory)
        try:
            if os.readlink(link) == target:
                return
        except FileNotFoundError:
            pass
        # Made beside it and renamed over it: the prefix is this run's own.
        new = link.with_name(f"{letter}:.new")
        new.unlink(missing_ok=True)
        os.symlink(target, new)
        os.replace(new, link)

    def reg_import(self, path: Path) -> None:
        """Import a .reg file; its keys name the view they are in (64-bit regedit)."""
        self.wine("reg", "import", windows_path(path), "/reg:64")


def template_prefix(state: Path) -> Path:
    """The template prefix under `state`, built once per Wine installation.
    Parallel test processes wait for the one that builds it."""
    state.mkdir(parents=True, exist_ok=True)
    template = state / "template"
    key = _wine_key()
    with open(state / "template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        mark = template / _TEMPLATE_MARK
        if mark.is_file() and mark.read_text() == key:
            return template
        building = WinePrefix(state / "template.new")
        shutil.rmtree(building.path, ignore_errors=True)
        shutil.rmtree(template, ignore_errors=True)
        try:
            building.wine("wineboot", "--init", timeout=600)
            # Once the server has ended, the registry is on disk.
            building.server("-w", timeout=600)
        finally:
            building.server("-k")
            building.forget_socket_dir()
        building.path.rename(template)
        mark.write_text(key)
    return template


def _reg_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _reg_hex(kind: str, data: bytes) -> str:
    return f"{kind}:" + ",".join(f"{b:02x}" for b in data)


def reg_data(data: str | bytes | int) -> str:
    """The .reg notation of a value: str a REG_SZ (UTF-16 with its NUL, as
    Windows stores it), bytes a REG_BINARY, int a REG_DWORD."""
    if isinstance(data, str):
        return _reg_hex("hex(1)", (data + "\0").encode("utf-16-le"))
    if isinstance(data, bytes):
        return _reg_hex("hex", data)
    return f"dword:{data:08x}"


def reg_file(keys: list[tuple[str, dict[str, str | bytes | int | None] | None]]) -> str:
    """A .reg file: each key with its values (value None: delete the value;
    key None: delete the key with everything below it)."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, values in keys:
        if values is None:
            lines += [f"[-{key}]", ""]
            continue
        lines.append(f"[{key}]")
        for name, data in values.items():
            lines.append(f"{_reg_string(name)}=" + ("-" if data is None else reg_data(data)))
        lines.append("")
    return "\r\n".join(lines) + "\r\n"


# --- Wine's failed starts: one policy ------------------------------------------
#
# Under load, Wine's loader can end a start with exit code 1 and nothing on
# either stream before the program has run at all. No program run here ends
# so of its own: each of glitchpost's ways to exit 1 writes a line to standard
# error first, and Wine's tools say why they fail. Such a start, ended within
# WINE_FAILED_START_SECONDS, is started again after a pause that grows with
# each attempt, WINE_START_ATTEMPTS times in all; every one is recorded in
# WINE_RETRIES, which conftest.py reports and counts in pytest's summary, so
# that how often it happens stays known. A program that ran, in contrast,
# could have done something that a second start would hide (sent a report),
# so nothing that ended later, or said anything, is started again.
#
# The bound: such starts were seen to end after 140 ms at most (64 runs at
# once on 2 cores); the quickest real start of the .exe took 108 ms on an idle
# machine (40 runs of `glitchpost.exe -q`) and 0.82 s among 64 started at
# once, where none of 384 failed. 0.5 s keeps a margin over the failures seen;
# a real run within it is told apart by what it writes.
WINE_START_ATTEMPTS = 3
WINE_FAILED_START_SECONDS = 0.5
WINE_RETRY_PAUSE_SECONDS = 0.1
WINE_RETRIES: list[str] = []

Started = TypeVar("Started")


def wine_failed_to_start(code: int | None, stdout: bytes, stderr: bytes, seconds: float) -> bool:
    return code == 1 and not stdout and not stderr and seconds < WINE_FAILED_START_SECONDS


def record_failed_start(what: str, attempt: int, seconds: float, retries: list[str] | None = None) -> None:
    test = os.environ.get("PYTEST_CURRENT_TEST", "").rpartition(" ")[0] or "(outside a test)"
    (WINE_RETRIES if retries is None else retries).append(
        f"{test}: {what}: Wine ended start {attempt} after {seconds:.3f} s with exit code 1 "
        "and nothing on either stream; started again"
    )


def retrying_failed_starts(
    start: Callable[[], Started],
    what: str,
    retries: list[str] | None = None,
) -> Started:
    """`start()` again while Wine's loader ends it (see above); what the last
    attempt gave. `start` returns a Result, or a CompletedProcess with
    its `seconds` added."""
    for attempt in range(1, WINE_START_ATTEMPTS + 1):
        result = start()
        code = result.code if isinstance(result, Result) else result.returncode
        if attempt == WINE_START_ATTEMPTS or not wine_failed_to_start(
            code, result.stdout, result.stderr, result.seconds
        ):
            return result
        record_failed_start(what, attempt, result.seconds, retries)
        time.sleep(WINE_RETRY_PAUSE_SECONDS * attempt)
    raise AssertionError("unreachable")


class StartedAgainAfterFailedStart:
    """A run started beside others, started again from a thread when Wine's
    loader ended its start, so that it still runs beside them. Started
    again only after its test finishes it, it would hold up all the others: a
    held service keeps every run that arrived until the last one has, and the
    first to arrive reaches its own time bound first."""

    def __init__(self, launch, retries: list[str] | None = None):
        self._launch = launch
        self._retries = retries
        self._run: Running = launch()
        self._result: Result | None = None
        self._settled = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self) -> None:
        # The same policy as retrying_failed_starts, followed from a thread.
        try:
            for attempt in range(1, WINE_START_ATTEMPTS):
                try:
                    self._run.process.wait(WINE_FAILED_START_SECONDS)
                except subprocess.TimeoutExpired:
                    return
                result = self._run.finish()
                if not wine_failed_to_start(result.code, result.stdout, result.stderr, result.seconds):
                    self._result = result
                    return
                record_failed_start("a run started beside others", attempt, result.seconds, self._retries)
                time.sleep(WINE_RETRY_PAUSE_SECONDS * attempt)
                self._run = self._launch()
        finally:
            self._settled.set()

    def finish(self, timeout: float = 20) -> Result:
        self._settled.wait()
        return self._result if self._result is not None else self._run.finish(timeout)
