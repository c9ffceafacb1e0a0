"""Running glitchpost as a user would, on a machine set up per test.

A `Target` knows how to start one build of the program and how to prepare a
machine for it (`Machine`: the configuration key, the OS version, the product
files). Everything that legitimately differs between builds is stated once,
here: how lines end on the console, what argv[0] the program sees, the wording
of getopt_long's diagnostics (texts.py), and what standard input looks like once the
program has read it. The test tables only speak of the canonical form.
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path
from typing import Mapping, Sequence

from texts import (
    CONFIG_SUBKEY,
    CURRENT_VERSION_SUBKEY,
    DRY_RUN_PREFIX,
    GETOPT_WORDING,
    LOCK_NAME,
    Pairs,
    Rejection,
    UNKNOWN_OPTION,
    encode_form,
    show,
)

# --- Results ----------------------------------------------------------------

# How long a held service keeps the requests that have arrived, waiting for
# the rest of the runs started at once.
HOLD = 60


@dataclasses.dataclass
class Result:
    args: list[str]
    stdout: bytes
    stderr: bytes
    code: int | None  # None: killed after the time limit
    seconds: float

    def __str__(self) -> str:
        return (
            f"  arguments: {self.args!r}\n  exit code: {self.code!r}\n"
            f"  seconds:   {self.seconds:.2f}\n"
            f"  stdout:    {show(self.stdout)}\n  stderr:    {show(self.stderr)}"
        )


def expect(
    result: Result,
    *,
    stdout: bytes | None = None,
    stderr: bytes | None = None,
    code: int | None = None,
    scenario: str = "",
) -> None:
    """Compare the streams (already in the target's console form) and the exit code."""
    problems = []
    if result.code is None:
        problems.append("the program did not end within its time limit and was killed")
    if stdout is not None and result.stdout != stdout:
        problems.append(f"stdout expected {show(stdout)}\n         actual   {show(result.stdout)}")
    if stderr is not None and result.stderr != stderr:
        problems.append(f"stderr expected {show(stderr)}\n         actual   {show(result.stderr)}")
    if code is not None and result.code != code:
        problems.append(f"exit code expected {code}, actual {result.code}")
    if problems:
        head = f"scenario {scenario}: " if scenario else ""
        raise AssertionError(head + "\n  ".join(problems) + "\nrun:\n" + str(result))


# --- Lock-file entries -------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Entry:
    """What stands at a path: kind ('absent', 'file', 'dir'), mtime, content or listing."""

    kind: str
    mtime_ns: int = 0
    content: bytes = b""
    listing: tuple[str, ...] = ()

    @staticmethod
    def at(path: Path) -> "Entry":
        try:
            st = path.lstat()
        except FileNotFoundError:
            return Entry("absent")
        if path.is_dir() and not path.is_symlink():
            listing = tuple(sorted(str(p.relative_to(path)) for p in path.rglob("*")))
            return Entry("dir", st.st_mtime_ns, listing=listing)
        return Entry("file", st.st_mtime_ns, path.read_bytes())

    @property
    def mtime(self) -> float:
        return self.mtime_ns / 1e9


def tree_snapshot(top: Path) -> dict[str, tuple[Entry, bool]]:
    """Every entry below `top`, itself included, and whether it is a link;
    links are looked at, never through."""
    paths = [top, *sorted(top.rglob("*"))]
    return {str(p.relative_to(top)): (Entry.at(p), p.is_symlink()) for p in paths}


def set_mtime(path: Path, seconds: int) -> None:
    os.utime(path, ns=(seconds * 10**9, seconds * 10**9), follow_symlinks=False)


FAKETIME_LIBRARY = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


def frozen_clock(second: int) -> dict[str, str]:
    """Environment for Machine.run that stops the program's clock at `second`:
    time() answers exactly that second for the whole run, however long the run
    takes, so a boundary row of the throttle is exact on a loaded machine.

    Debian's libfaketime, preloaded into the program's process (under Wine into
    the Wine process that runs the .exe; the prefix's running wineserver keeps
    the real clock). Only the wall clock stops: monotonic clocks, which time-outs
    and sleeps use, run on. File times are the kernel's and stay real, so the
    row sets the lock's time relative to `second` itself."""
    if not FAKETIME_LIBRARY.is_file():
        raise RuntimeError(
            f"{FAKETIME_LIBRARY} is missing: scripts/install-deps.sh installs " "Debian's faketime"
        )
    return {
        "LD_PRELOAD": str(FAKETIME_LIBRARY),
        "FAKETIME_FMT": "%s",
        "FAKETIME": str(int(second)),  # no "@": the clock stands still
        "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        # File times pass through unaltered (Wine reads them with stat, which
        # libfaketime would shift otherwise).
        "NO_FAKE_STAT": "1",
        "FAKETIME_NO_CACHE": "1",
        # Under AddressSanitizer its runtime must come first among the
        # libraries; a preloaded one that only wraps the clock calls is fine.
        "ASAN_OPTIONS": "verify_asan_link_order=0",
    }


# --- Loopback port that refuses connections ---------------------------------

_refusing_socket: socket.socket | None = None


def refusing_proxy_url() -> str:
    """A loopback proxy address that refuses every connection.

    Runs that are not meant to send get it as their proxy, so that a run that
    sends by mistake fails at once on loopback instead of looking up
    feedback.test on the real network.
    """
    global _refusing_socket
    if _refusing_socket is None:
        # Bound but never listening: connections get a reset, and no other
        # process can take the port while this one holds it.
        _refusing_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        _refusing_socket.bind(("127.0.0.1", 0))
    return f"http://127.0.0.1:{_refusing_socket.getsockname()[1]}"


# --- Machines and targets -----------------------------------------------------

# Variables that would route, or change the trust of, the program's one request.
_SCRUBBED_ENV = (
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
    "no_proxy",
    "NO_PROXY",
    "POSIXLY_CORRECT",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
)

DIRECTORY = object()  # a product "file" that is a directory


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


class Machine:
    """One test's installation: registry, product root, files. Target-neutral operations."""

    def __init__(self, target: "Target", workdir: Path):
        self.target = target
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        # The root of the program's current drive, where a product root of a
        # lone backslash leads; the program runs with its current directory
        # there. The test's own, never the host's "/".
        self.drive = self.workdir / "drive"
        self.drive.mkdir(exist_ok=True)
        self.root: Path | None = None

    # Primitives each target provides.
    def set_config_value(self, name: str, data: str | bytes) -> None:
        """A value of the configuration key (32-bit view). str: a string value
        (its terminating NUL added); bytes: exactly these bytes, raw."""
        raise NotImplementedError

    def set_config_value_64bit_only(self, name: str, data: str | bytes) -> None:
        """The same value, but only where a 64-bit program would see it."""
        raise NotImplementedError

    def set_config_dword(self, name: str, number: int) -> None:
        raise NotImplementedError

    def set_os_version(self, major: int, minor: int, build: int) -> None:
        """A target that cannot present this version skips the test (pytest.skip,
        with the reason); so do the two below."""
        raise NotImplementedError

    def break_os_version(self, major: bytes | None, minor: bytes | None, build: bytes | None) -> None:
        """Store the version values as raw bytes (None: absent), so that the
        version query fails. Only a stand-in can do this."""
        raise NotImplementedError

    def remove_os_version_key(self) -> None:
        """No CurrentVersion key at all. Only a stand-in can do this."""
        raise NotImplementedError

    def product_root_text(self, path: Path) -> str:
        """The registry text naming `path`, with no separator at its end."""
        raise NotImplementedError

    def environment(self) -> dict[str, str]:
        """The program's environment before the scenario's own variables."""
        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED_ENV}
        return env

    def close(self) -> None:
        pass

    # Built on the primitives.
    def install(self, root: Path | None = None, text: str | None = None, temp_dir: bool = True) -> Path:
        """Point PRODUCT_ROOT_D at `root` (default: <workdir>/root), optionally as `text`."""
        self.root = Path(root) if root is not None else self.workdir / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        if temp_dir:
            (self.root / "PrivateTemp").mkdir(exist_ok=True)
        self.set_config_value(
            "PRODUCT_ROOT_D", text if text is not None else self.product_root_text(self.root)
        )
        return self.root

    def write_product_file(self, relative: str, data: bytes | object) -> Path:
        assert self.root is not None, "install() first"
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if data is DIRECTORY:
            path.mkdir()
        else:
            path.write_bytes(data)
        return path

    @property
    def temp_dir(self) -> Path:
        assert self.root is not None, "install() first"
        return self.root / "PrivateTemp"

    @property
    def lock_path(self) -> Path:
        return self.temp_dir / LOCK_NAME

    def run(self, args: Sequence[str], stdin: bytes | None = b"", **settings) -> Result:
        """Run the program; `settings` are the fields of RunOptions."""
        return self.target.run(self, args, RunOptions(stdin=stdin, **settings))

    def start(
        self,
        args: Sequence[str],
        stdin: bytes = b"",
        env: Mapping[str, str | None] | None = None,
        proxy: str | None = "refusing",
        block_stderr: bool = False,
    ) -> "Running":
        return self.target.start(self, args, stdin, env, proxy, block_stderr)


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


class Target:
    """One build of the program and how to run it."""

    name = ""

    def __init__(self, exe: Path):
        # Absolute: the program runs in the machine's own directory.
        self.exe = Path(exe).absolute()

    def close(self) -> None:
        """Release what the target keeps for the whole session."""

    def new_machine(self, workdir: Path) -> Machine:
        raise NotImplementedError

    def command(self, args: Sequence[str]) -> list[str]:
        raise NotImplementedError

    def argv0(self) -> str:
        """argv[0] as the program receives it."""
        raise NotImplementedError

    def console(self, text: bytes) -> bytes:
        """`text`, written with LF line ends, as it reaches the caller's pipe."""
        return text

    def stdin_as_read(self, data: bytes) -> bytes:
        """The report text the program holds after reading `data` from standard input."""
        return data

    def text_file_as_read(self, data: bytes) -> bytes:
        """A product file's bytes as the program reads them (the C runtime's text mode)."""
        return data

    # Shared, built on the above.
    def lines(self, *lines: bytes) -> bytes:
        return self.console(b"".join(line + b"\n" for line in lines))

    def rejection_lines(self, rejection: Rejection) -> list[bytes]:
        wording = GETOPT_WORDING[self.name][rejection.kind]
        diagnostic = wording.format(
            argv0=self.argv0(),
            letter=rejection.letter,
            typed=rejection.typed,
            name=rejection.name,
            typed_name=rejection.typed.partition("=")[0],
        )
        return [os.fsencode(diagnostic), UNKNOWN_OPTION]

    def dry_run_stdout(self, pairs: Pairs) -> bytes:
        return self.lines(DRY_RUN_PREFIX + encode_form(pairs))

    def dry_run_body(self, result: Result, scenario: str = "") -> bytes:
        """The form body of a dry run's standard output (which must be exactly one line)."""
        end = self.console(b"\n")
        out = result.stdout
        if not (out.startswith(DRY_RUN_PREFIX) and out.endswith(end) and out.count(b"\n") == 1):
            raise AssertionError(f"scenario {scenario}: stdout is not one dry-run line\n{result}")
        return out[len(DRY_RUN_PREFIX) : -len(end)]

    def _environment(
        self, machine: Machine, env: Mapping[str, str | None] | None, proxy: str | None
    ) -> dict[str, str]:
        full = machine.environment()
        if proxy == "refusing":
            proxy = refusing_proxy_url()
        if proxy is not None:
            full["https_proxy"] = proxy
        for key, value in (env or {}).items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = value
        return full

    def without_handles(self, command: list[str], closed: str) -> list[str]:
        """`command` started without the standard streams numbered in `closed`
        ("0": no standard input, as Machine.run with stdin None). Here: those file
        descriptors closed altogether, not merely at their end."""
        redirections = " ".join(f"{fd}>&-" for fd in closed)
        return ["sh", "-c", f'exec "$@" {redirections}', "sh", *command]

    def run(self, machine: Machine, args: Sequence[str], options: RunOptions) -> Result:
        command = self.command(args)
        closed = ("0" if options.stdin is None else "") + options.closed
        if closed:
            command = self.without_handles(command, closed)
        command = [*options.prefix, *command]
        started = time.monotonic()
        process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if options.merged else subprocess.PIPE,
            env=self._environment(machine, options.env, options.proxy),
            cwd=machine.drive,
        )
        try:
            out, err = process.communicate(options.stdin, timeout=options.timeout)
            code = process.returncode
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            code = None
        return Result(list(args), out, err or b"", code, time.monotonic() - started)

    def start(
        self,
        machine: Machine,
        args: Sequence[str],
        stdin: bytes,
        env: Mapping[str, str | None] | None,
        proxy: str | None,
        block_stderr: bool,
    ) -> Running:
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
                self.command(args),
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=write_fd,
                env=self._environment(machine, env, proxy),
                cwd=machine.drive,
            )
        finally:
            os.close(write_fd)
        return Running(process, list(args), stdin, read_fd, filler)


class NativeMachine(Machine):
    """The Win32 stand-in's registry: a directory tree named by GLITCHPOST_REGISTRY;
    its drive root: the directory named by GLITCHPOST_DRIVE_ROOT."""

    def __init__(self, target: "Target", workdir: Path):
        super().__init__(target, workdir)
        self.registry = self.workdir / "registry"
        (self.registry / "HKEY_LOCAL_MACHINE").mkdir(parents=True, exist_ok=True)

    def key_dir(self, *subkey: str) -> Path:
        return self.registry.joinpath("HKEY_LOCAL_MACHINE", *subkey)

    def _write(self, key: Path, name: str, data: bytes) -> None:
        key.mkdir(parents=True, exist_ok=True)
        (key / name).write_bytes(data)

    @staticmethod
    def _value_bytes(data: str | bytes) -> bytes:
        return data.encode("utf-8") + b"\0" if isinstance(data, str) else data

    def set_config_value(self, name: str, data: str | bytes) -> None:
        # 64-bit Windows keeps 32-bit programs' SOFTWARE keys under WOW6432Node.
        self._write(
            self.key_dir("SOFTWARE", "WOW6432Node", *CONFIG_SUBKEY[1:]), name, self._value_bytes(data)
        )

    def set_config_value_64bit_only(self, name: str, data: str | bytes) -> None:
        self._write(self.key_dir(*CONFIG_SUBKEY), name, self._value_bytes(data))

    def set_config_dword(self, name: str, number: int) -> None:
        self.set_config_value(name, struct.pack("<I", number))

    def set_os_version(self, major: int, minor: int, build: int) -> None:
        self.break_os_version(struct.pack("<I", major), struct.pack("<I", minor), str(build).encode() + b"\0")

    def break_os_version(self, major: bytes | None, minor: bytes | None, build: bytes | None) -> None:
        key = self.key_dir(*CURRENT_VERSION_SUBKEY)
        key.mkdir(parents=True, exist_ok=True)
        for name, data in (
            ("CurrentMajorVersionNumber", major),
            ("CurrentMinorVersionNumber", minor),
            ("CurrentBuildNumber", build),
        ):
            path = key / name
            if data is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(data)

    def remove_os_version_key(self) -> None:
        shutil.rmtree(self.key_dir(*CURRENT_VERSION_SUBKEY), ignore_errors=True)

    def product_root_text(self, path: Path) -> str:
        return str(path)

    def environment(self) -> dict[str, str]:
        env = super().environment()
        env["GLITCHPOST_REGISTRY"] = str(self.registry)
        env["GLITCHPOST_DRIVE_ROOT"] = str(self.drive)
        return env


class NativeTarget(Target):
    name = "native"

    def new_machine(self, workdir: Path) -> Machine:
        return NativeMachine(self, workdir)

    def command(self, args: Sequence[str]) -> list[str]:
        return [str(self.exe), *args]

    def argv0(self) -> str:
        return str(self.exe)


TARGETS: dict[str, type[Target]] = {"native": NativeTarget}


def make_target(name: str, exe: Path) -> Target:
    return TARGETS[name](exe)


# --- Small helpers shared by the tables ---------------------------------------


def expect_each(results: Sequence[Result], service, **wanted) -> None:
    """Checks every run, not only up to the first that fails: when one run never
    reaches a held service, the first run to arrive is the first to reach its
    own time bound, so the first failure is seldom the cause."""
    problems = []
    for i, result in enumerate(results):
        try:
            expect(result, scenario=f"run {i} of {len(results)}", **wanted)
        except AssertionError as error:
            problems.append(str(error))
    assert not problems, (
        f"{len(problems)} of {len(results)} runs failed; the service saw "
        f"{len(service.connects)} CONNECT requests and {len(service.requests)} reports:\n"
        + "\n".join(problems)
    )


def expect_one_line(result: Result, target: Target, pattern: bytes, scenario: str = "") -> bytes:
    """Standard error must be exactly one line matching the regular expression `pattern`."""
    end = target.console(b"\n")
    err = result.stderr
    line = err[: -len(end)] if err.endswith(end) else None
    if line is None or b"\n" in line or not re.fullmatch(pattern, line, re.S):
        raise AssertionError(
            f"scenario {scenario}: stderr should be one line matching " f"{pattern!r}\nrun:\n{result}"
        )
    return line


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


def product_file_as_read(target: Target, data: bytes) -> bytes:
    """A product file's bytes as the program reads them."""
    return target.text_file_as_read(data)


def stdin_from_file(path: Path) -> list[str]:
    """A command prefix that gives the program the file `path` as its standard
    input (a file that tells its size, not a pipe)."""
    return ["sh", "-c", 'f=$1; shift; exec "$@" < "$f"', "sh", str(path)]
