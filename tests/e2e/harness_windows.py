"""The Windows build, run under Wine 8.0 (Debian's wine64), as the target of the
same scenario tables (--target=windows).

What differs from the native target, stated once here:

- Console: the C runtime writes standard output and standard error in text
  mode, so every LF of the program's own lines reaches the pipe as CR LF; the
  response body is written in binary mode, byte for byte.
- argv[0]: Wine hands the program the full Windows path of the executable
  (Z:\\...\\glitchpost.exe), however it was started; getopt_long's diagnostics
  begin with it. Their wording is mingw-w64's BSD one (GETOPT_WORDING["windows"]).
- Standard input is read in binary mode, and each CR LF pair becomes LF (a
  Ctrl-Z is text like any other). Product files are read in the C runtime's
  text mode: CR LF arrives as LF, and the first Ctrl-Z (0x1A) ends the text
  (the runtime treats it as the end of a text stream).
- The registry is Wine's own, written with `reg import` (one call per change of
  a machine, far quicker than a `reg add` per value). The configuration key is
  written where 64-bit Windows keeps the 32-bit view,
  HKLM\\SOFTWARE\\WOW6432Node\\..., which is the key `reg add /reg:32` writes;
  test_windows.py checks that the two agree. Value bytes map exactly:
    str   -> REG_SZ, stored as UTF-16 with its NUL; RegQueryValueExA hands it to
             the program in the ANSI code page (cp1252 here) with that NUL. For
             ASCII text these are the native stand-in's bytes; other characters
             arrive as their cp1252 byte where the stand-in has UTF-8;
    bytes -> REG_BINARY, returned as stored, byte for byte (an empty value, a
             string without its NUL, NUL and 0x80-0xFF bytes included);
    DWORD -> REG_DWORD, its four little-endian bytes.
  Each machine starts from an empty configuration key in both views.
- OS version: Wine's ntdll takes the version it reports from the values
  CurrentVersion ("major.minor"), CurrentBuildNumber, CurrentBuild,
  CurrentMajorVersionNumber and CurrentMinorVersionNumber of
  HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion, read at process start;
  these are exactly what `winecfg /v` writes, here written directly (winecfg
  takes 4 s a call). Wine's GetVersionExA then applies the manifest rule of
  real Windows, and caps what it reports at the newest system it knows
  (10.0.18362): a major.minor above 10.0 cannot be presented (the test is skipped).
  Nor can a failing version query: without usable values Wine falls back to a
  built-in version instead of failing, and the key always exists.
- No standard input (Machine.run with stdin None), or no standard output or
  error (closed="1"...): the program is started by a small Windows launcher
  without those standard handles, as a Windows parent would. Closing the file
  descriptors before starting Wine, as the native target does, means nothing
  under Wine: Wine takes whatever it opens first for them.
- A command prefix (a namespace, dropped capabilities) wraps the whole Wine
  instance for that run, its own wineserver included, since the server opens
  the program's files and makes its sockets (a few seconds more per run).
- Product files live in the test's directory, reached through Wine's drive Z:
  (a Linux directory /x/y is Z:\\x\\y). A root of a lone backslash is the root
  of the current drive: the program starts in the machine's drive directory,
  which the prefix maps as drive T: (a link in its dosdevices), so that it is
  T:\\, never Z:\\ (the host's /).

The Wine prefix: one per pytest process (CTest runs the files in parallel and
each needs its own registry), made from a template prefix that is built once
per Wine installation under <build>/wine (about 30 s) and then copied in a
fraction of a second: Wine's builtin modules are hard links, everything Wine
may rewrite (registry, .nls data, ...) is a real copy. Its wineserver is kept
running while the tests run (a Wine process that waits on a pipe from the test
process), so a run of the program costs about 0.3 s instead of the 3 s that
starting the prefix's services takes; `wineserver -k` ends it.
"""

from __future__ import annotations

import fcntl
import functools
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Mapping, Sequence, TypeVar

import pytest

import harness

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

CONFIG_KEY_32 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + "\\".join(harness.CONFIG_SUBKEY[1:])
CONFIG_KEY_64 = "HKEY_LOCAL_MACHINE\\" + "\\".join(harness.CONFIG_SUBKEY)
VENDOR_KEYS = (
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + harness.CONFIG_SUBKEY[1],
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\" + harness.CONFIG_SUBKEY[1],
)
CURRENT_VERSION_KEYS = (
    "HKEY_LOCAL_MACHINE\\" + "\\".join(harness.CURRENT_VERSION_SUBKEY),
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + "\\".join(harness.CURRENT_VERSION_SUBKEY[1:]),
)
# The machine's drive: the program's current drive, so that a root of a lone
# backslash leads into the machine's own directory.
DRIVE_LETTER = "t"
# What a new prefix holds (winecfg's "win7"); every machine starts from it.
BASELINE_OS = (6, 1, 7601)
# Wine 8.0's GetVersion puts the build's low word into its top half: from this
# build on its top bit is set, which Wine takes for a system before NT.
WINE_GETVERSION_TOP_BIT_BUILD = 32768
# The newest system Wine 8.0 knows; GetVersionExA reports nothing above it.
NEWEST_KNOWN_OS = (10, 0)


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


def _copy_prefix(template: Path, dest: Path) -> None:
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


def os_version_values(major: int, minor: int, build: int) -> dict[str, str | int]:
    return {
        "CurrentVersion": f"{major}.{minor}",
        "CurrentBuild": str(build),
        "CurrentBuildNumber": str(build),
        "CurrentMajorVersionNumber": major,
        "CurrentMinorVersionNumber": minor,
        "CSDVersion": "Service Pack 1" if (major, minor, build) == BASELINE_OS else "",
    }


class WindowsMachine(harness.Machine):
    """A machine in the session's Wine prefix. Registry changes are collected
    and written in one `reg import` before the program next runs."""

    def __init__(self, target: "WindowsTarget", workdir: Path):
        super().__init__(target, workdir)
        self.prefix = target.prefix()
        self._values32: dict[str, str | bytes | int] = {}
        self._values64: dict[str, str | bytes | int] = {}
        self._os: tuple[int, int, int] | None = BASELINE_OS
        self._dirty = True

    # Primitives.
    def set_config_value(self, name: str, data: str | bytes) -> None:
        self._values32[name] = data
        self._dirty = True

    def set_config_value_64bit_only(self, name: str, data: str | bytes) -> None:
        self._values64[name] = data
        self._dirty = True

    def set_config_dword(self, name: str, number: int) -> None:
        self._values32[name] = int(number)
        self._dirty = True

    def set_os_version(self, major: int, minor: int, build: int) -> None:
        if (major, minor) > NEWEST_KNOWN_OS:
            pytest.skip(
                f"the windows target cannot present Windows {major}.{minor}.{build}: Wine's "
                f"GetVersionExA reports at most {NEWEST_KNOWN_OS[0]}.{NEWEST_KNOWN_OS[1]}"
                f" (the newest system it knows)"
            )
        if build >= WINE_GETVERSION_TOP_BIT_BUILD:
            pytest.skip(
                f"the windows target cannot present build {build}: Wine's GetVersion sets its "
                f"top bit for a build of {WINE_GETVERSION_TOP_BIT_BUILD} or more, and Wine's "
                "RegOpenKeyExA then takes the Windows 95 path that drops the access mask, "
                "KEY_WOW64_32KEY included, so the program would read the 64-bit view"
            )
        self._os = (major, minor, build)
        self._dirty = True

    def break_os_version(self, major: bytes | None, minor: bytes | None, build: bytes | None) -> None:
        pytest.skip(
            "the windows target cannot break the OS version query: Wine's "
            "GetVersionExA does not fail; without usable version values it reports a "
            "built-in version"
        )

    def remove_os_version_key(self) -> None:
        pytest.skip(
            "the windows target always has its CurrentVersion key: Wine's "
            "GetVersionExA does not fail; without the key it reports a built-in version"
        )

    def product_root_text(self, path: Path) -> str:
        return windows_path(path)

    def environment(self) -> dict[str, str]:
        return self.prefix.environment(super().environment())

    # Windows-only.
    def winecfg_version(self, name: str) -> None:
        """Let `winecfg /v NAME` set the OS version (win7, win81, win10, ...)."""
        self._os = None
        self.flush()
        self.prefix.wine("winecfg", "/v", name)

    def flush(self) -> None:
        self.prefix.map_drive(DRIVE_LETTER, self.drive)
        if not self._dirty:
            return
        # Like a native machine, no configuration key exists until a value is set.
        keys: list[tuple[str, dict | None]] = [(key, None) for key in VENDOR_KEYS]
        keys += [
            (key, dict(values))
            for key, values in ((CONFIG_KEY_32, self._values32), (CONFIG_KEY_64, self._values64))
            if values
        ]
        if self._os is not None:
            keys += [(key, os_version_values(*self._os)) for key in CURRENT_VERSION_KEYS]
            # A version of the user's Wine settings would win over these values.
            keys += [
                ("HKEY_CURRENT_USER\\Software\\Wine", {"Version": None}),
                ("HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\glitchpost.exe", None),
            ]
        path = self.prefix.path / "glitchpost-machine.reg"
        path.write_text(reg_file(keys), encoding="utf-16")  # with its byte-order mark
        self.prefix.reg_import(path)
        self._dirty = False


class WindowsTarget(harness.Target):
    name = "windows"

    def __init__(self, exe: Path):
        super().__init__(exe)
        self.state = self.exe.parent / "wine"
        self._prefix: WinePrefix | None = None
        self._keep_alive: subprocess.Popen | None = None
        self.timings: dict[str, float] = {}

    def prefix(self) -> WinePrefix:
        """The session's prefix, made on first use, with its server running."""
        if self._prefix is None:
            started = time.monotonic()
            template = template_prefix(self.state)
            self.timings["template"] = time.monotonic() - started
            self._remove_stale_sessions()
            prefix = WinePrefix(self.state / f"session-{os.getpid()}")
            prefix.remove()
            _copy_prefix(template, prefix.path)
            self.timings["copy"] = time.monotonic() - started - self.timings["template"]
            self._prefix = prefix
            self._start_server()
            self.timings["ready"] = time.monotonic() - started
        return self._prefix

    def _start_server(self) -> None:
        assert self._prefix is not None and self._keep_alive is None
        # Before two Wine processes start at once: Debian's Wine makes the
        # server's socket directory on first use, and two doing so race.
        self._prefix.server()
        self._keep_alive = self._prefix.keep_alive()
        # The first programs of a prefix start its services, which take
        # seconds; let that happen here, not inside a test's time limit.
        self._prefix.wine("reg", "query", CURRENT_VERSION_KEYS[0], "/v", "CurrentVersion")

    def _stop_server(self) -> None:
        """End the keep-alive and wait for the server to end by itself, which
        writes the registry to disk."""
        if self._keep_alive is None:
            return
        self._keep_alive.stdin.close()
        try:
            self._keep_alive.wait(30)
        except subprocess.TimeoutExpired:
            self._keep_alive.kill()
            self._keep_alive.wait()
        self._keep_alive = None
        self._prefix.server("-w")

    def _remove_stale_sessions(self) -> None:
        for path in self.state.glob("session-*"):
            try:
                pid = int(path.name.partition("-")[2])
                os.kill(pid, 0)  # only asks whether the process exists
                continue
            except (ValueError, ProcessLookupError):
                pass
            except PermissionError:
                continue
            stale = WinePrefix(path)
            stale.kill_server()
            stale.remove()

    def close(self) -> None:
        if self._prefix is not None:
            self._stop_server()
            self._prefix.kill_server()
            self._prefix.remove()
            self._prefix = None

    def new_machine(self, workdir: Path) -> harness.Machine:
        return WindowsMachine(self, workdir)

    def command(self, args: Sequence[str]) -> list[str]:
        return [str(WINE), str(self.exe), *args]

    def argv0(self) -> str:
        return windows_path(self.exe)

    def console(self, text: bytes) -> bytes:
        return text.replace(b"\n", b"\r\n")

    def stdin_as_read(self, data: bytes) -> bytes:
        return data.replace(b"\r\n", b"\n")

    def text_file_as_read(self, data: bytes) -> bytes:
        return data.partition(b"\x1a")[0].replace(b"\r\n", b"\n")

    def without_handles(self, command: list[str], closed: str) -> list[str]:
        # Wine would take whatever it opens first as file descriptor 0 for the
        # standard input of a program started with it closed; on Windows, a
        # program started without a standard handle has none.
        assert command[:2] == [str(WINE), str(self.exe)], command
        return [str(WINE), str(self._launcher()), closed, windows_path(self.exe), *command[2:]]

    def _launcher(self) -> Path:
        path = self.prefix().path / "no-handles.exe"
        if not path.exists():
            source = path.with_suffix(".c")
            source.write_text(NO_HANDLES_LAUNCHER)
            compiler = shutil.which(MINGW_CC)
            if compiler is None:
                raise RuntimeError(f"{MINGW_CC} is needed to start a program " "without standard input")
            subprocess.run([compiler, "-O2", "-o", str(path), str(source)], check=True, capture_output=True)
        return path

    def run(self, machine, args, stdin, env, proxy, timeout, prefix=(), merged=False, closed=""):
        machine.flush()

        def once() -> harness.Result:
            return super(WindowsTarget, self).run(
                machine, args, stdin, env, proxy, timeout, prefix, merged, closed
            )

        # With standard output or error closed, a run that wrote nothing says
        # nothing about whether the program ran.
        retried = once if set(closed) & {"1", "2"} else (lambda: retrying_failed_starts(once, "a run"))
        if not prefix:
            return retried()
        # A command prefix (a namespace, fewer capabilities, a redirection) has
        # to wrap the whole Wine instance, as it wraps the native program: the
        # wineserver opens the program's files and makes its sockets. So the
        # program starts a server of its own inside the prefix, for this run.
        self._stop_server()
        try:
            return retried()
        finally:
            self._prefix.server("-w")
            self._start_server()

    def start(self, machine, args, stdin, env, proxy, block_stderr):
        machine.flush()
        launch = functools.partial(super().start, machine, args, stdin, env, proxy, block_stderr)
        if block_stderr:
            # Its test follows the process itself, and releases standard error.
            return launch()
        return StartedAgainAfterFailedStart(launch)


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
    attempt gave. `start` returns a harness.Result, or a CompletedProcess with
    its `seconds` added."""
    for attempt in range(1, WINE_START_ATTEMPTS + 1):
        result = start()
        code = result.code if isinstance(result, harness.Result) else result.returncode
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
        self._run: harness.Running = launch()
        self._result: harness.Result | None = None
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

    def finish(self, timeout: float = 20) -> harness.Result:
        self._settled.wait()
        return self._result if self._result is not None else self._run.finish(timeout)


MINGW_CC = "x86_64-w64-mingw32-gcc"
NO_HANDLES_LAUNCHER = r"""
#include <windows.h>
/* launcher DIGITS COMMAND...: runs COMMAND without the standard handles whose
   numbers DIGITS lists (0 input, 1 output, 2 error); exits with its code. */
static const char *skip_word(const char *cmd) {
  if (*cmd == '"') { for (cmd++; *cmd && *cmd != '"'; cmd++) {} if (*cmd) cmd++; }
  else { while (*cmd && *cmd != ' ') cmd++; }
  while (*cmd == ' ') cmd++;
  return cmd;
}
int main(void) {
  const char *cmd = skip_word(GetCommandLineA());
  const char *digits = cmd;
  cmd = skip_word(cmd);
  static char line[32768];
  lstrcpynA(line, cmd, sizeof line);
  STARTUPINFOA si; PROCESS_INFORMATION pi; DWORD code = 255;
  HANDLE handles[3];
  int i;
  for (i = 0; i < 3; i++) handles[i] = GetStdHandle(STD_INPUT_HANDLE - i);
  for (; digits < cmd && *digits >= '0' && *digits <= '2'; digits++) handles[*digits - '0'] = NULL;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = handles[0];
  si.hStdOutput = handles[1];
  si.hStdError = handles[2];
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return 254;
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
"""

harness.TARGETS["windows"] = WindowsTarget
