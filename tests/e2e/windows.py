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
  built-in version instead of failing, and the key always exists. Nor a build
  of 32768 or more: Wine's GetVersion then sets its top bit, and Wine's
  RegOpenKeyExA takes the Windows 95 path that drops KEY_WOW64_32KEY, so the
  program would read the 64-bit view (the test is skipped).
- No standard input (Machine.run with stdin None), or no standard output or
  error (closed="1"...): the program is started by a small Windows launcher
  (tests/e2e/fixtures/no_handles.cpp, built by CMake) without those standard
  handles, as a Windows parent would. Closing the file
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

import functools
import os
import subprocess
from pathlib import Path
from typing import Sequence

import pytest

import texts
from machines import TARGETS, Machine, Target
from results import Result
from running import RunOptions
from wine import (
    StartedAgainAfterFailedStart,
    WINE,
    WinePrefix,
    copy_prefix,
    reg_file,
    retrying_failed_starts,
    template_prefix,
    windows_path,
)

CONFIG_KEY_32 = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + "\\".join(texts.CONFIG_SUBKEY[1:])
CONFIG_KEY_64 = "HKEY_LOCAL_MACHINE\\" + "\\".join(texts.CONFIG_SUBKEY)
VENDOR_KEYS = (
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + texts.CONFIG_SUBKEY[1],
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\" + texts.CONFIG_SUBKEY[1],
)
CURRENT_VERSION_KEYS = (
    "HKEY_LOCAL_MACHINE\\" + "\\".join(texts.CURRENT_VERSION_SUBKEY),
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\" + "\\".join(texts.CURRENT_VERSION_SUBKEY[1:]),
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


def os_version_values(major: int, minor: int, build: int) -> dict[str, str | int]:
    return {
        "CurrentVersion": f"{major}.{minor}",
        "CurrentBuild": str(build),
        "CurrentBuildNumber": str(build),
        "CurrentMajorVersionNumber": major,
        "CurrentMinorVersionNumber": minor,
        "CSDVersion": "Service Pack 1" if (major, minor, build) == BASELINE_OS else "",
    }


class WindowsMachine(Machine):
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


class WindowsTarget(Target):
    name = "windows"

    def __init__(self, exe: Path):
        super().__init__(exe)
        self.state = self.exe.parent / "wine"
        # Set by conftest.py from --no-handles-launcher and --hold-open.
        self.launcher: Path | None = None
        self.holder: Path | None = None
        self._prefix: WinePrefix | None = None
        self._keep_alive: subprocess.Popen | None = None

    def prefix(self) -> WinePrefix:
        """The session's prefix, made on first use, with its server running."""
        if self._prefix is None:
            template = template_prefix(self.state)
            self._remove_stale_sessions()
            prefix = WinePrefix(self.state / f"session-{os.getpid()}")
            prefix.remove()
            copy_prefix(template, prefix.path)
            self._prefix = prefix
            self._start_server()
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

    def new_machine(self, workdir: Path) -> Machine:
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
        if self.launcher is None or not self.launcher.is_file():
            raise RuntimeError(
                f"the launcher that starts a program without standard handles is missing: {self.launcher} "
                "(built with the windows preset: tests/e2e/fixtures/no_handles.cpp)"
            )
        return self.launcher

    def run(self, machine, args, options: RunOptions) -> Result:
        machine.flush()

        def once() -> Result:
            return super(WindowsTarget, self).run(machine, args, options)

        # With standard output or error closed, a run that wrote nothing says
        # nothing about whether the program ran.
        silent = set(options.closed) & {"1", "2"}
        retried = once if silent else (lambda: retrying_failed_starts(once, "a run"))
        if not options.prefix:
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


TARGETS[WindowsTarget.name] = WindowsTarget
