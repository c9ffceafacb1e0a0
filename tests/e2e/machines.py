"""What a build of the program must provide to run the scenario tables.

A `Target` knows how to start one build of the program and how to prepare a
machine for it (`Machine`: the configuration key, the OS version, the product
files). Everything that legitimately differs between builds is stated once,
in the target's own module (native.py, windows.py): how lines end on the
console, what argv[0] the program sees, the wording of getopt_long's
diagnostics (texts.py), and what standard input looks like once the program
has read it. The test tables only speak of the canonical form.
"""

from __future__ import annotations

import abc
import os
from pathlib import Path
from typing import ClassVar, Mapping, Sequence

from proxies import SCRUBBED_ENV, refusing_proxy_url
from results import Result
from running import RunOptions, Running, run_command, start_command
from texts import DRY_RUN_PREFIX, GETOPT_WORDING, LOCK_NAME, UNKNOWN_OPTION, Pairs, Rejection, encode_form

DIRECTORY = object()  # a product "file" that is a directory


class Machine(abc.ABC):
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
    @abc.abstractmethod
    def set_config_value(self, name: str, data: str | bytes) -> None:
        """A value of the configuration key (32-bit view). str: a string value
        (its terminating NUL added); bytes: exactly these bytes, raw."""

    @abc.abstractmethod
    def set_config_value_64bit_only(self, name: str, data: str | bytes) -> None:
        """The same value, but only where a 64-bit program would see it."""

    @abc.abstractmethod
    def set_config_dword(self, name: str, number: int) -> None:
        """A REG_DWORD value of the configuration key (32-bit view)."""

    @abc.abstractmethod
    def set_os_version(self, major: int, minor: int, build: int) -> None:
        """A target that cannot present this version skips the test (pytest.skip,
        with the reason); so do the two below."""

    @abc.abstractmethod
    def break_os_version(self, major: bytes | None, minor: bytes | None, build: bytes | None) -> None:
        """Store the version values as raw bytes (None: absent), so that the
        version query fails. Only a stand-in can do this."""

    @abc.abstractmethod
    def remove_os_version_key(self) -> None:
        """No CurrentVersion key at all. Only a stand-in can do this."""

    @abc.abstractmethod
    def product_root_text(self, path: Path) -> str:
        """The registry text naming `path`, with no separator at its end."""

    def environment(self) -> dict[str, str]:
        """The program's environment before the scenario's own variables."""
        return {k: v for k, v in os.environ.items() if k not in SCRUBBED_ENV}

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
    ) -> Running:
        return self.target.start(self, args, stdin, env, proxy, block_stderr)


class Target(abc.ABC):
    """One build of the program and how to run it."""

    # The build's key in TARGETS and in texts.GETOPT_WORDING.
    name: ClassVar[str]

    def __init__(self, exe: Path):
        # Absolute: the program runs in the machine's own directory.
        self.exe = Path(exe).absolute()

    def close(self) -> None:
        """Release what the target keeps for the whole session."""

    # Primitives each target provides.
    @abc.abstractmethod
    def new_machine(self, workdir: Path) -> Machine:
        """An empty machine of this target in `workdir`."""

    @abc.abstractmethod
    def command(self, args: Sequence[str]) -> list[str]:
        """The command line that starts the program with `args`."""

    @abc.abstractmethod
    def argv0(self) -> str:
        """argv[0] as the program receives it."""

    @abc.abstractmethod
    def without_handles(self, command: list[str], closed: str) -> list[str]:
        """`command` started without the standard streams numbered in `closed`
        ("0": no standard input, as Machine.run with stdin None)."""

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

    def run(self, machine: Machine, args: Sequence[str], options: RunOptions) -> Result:
        command = self.command(args)
        closed = ("0" if options.stdin is None else "") + options.closed
        if closed:
            command = self.without_handles(command, closed)
        return run_command(
            [*options.prefix, *command],
            args,
            options.stdin,
            self._environment(machine, options.env, options.proxy),
            machine.drive,
            options.timeout,
            options.merged,
        )

    def start(
        self,
        machine: Machine,
        args: Sequence[str],
        stdin: bytes,
        env: Mapping[str, str | None] | None,
        proxy: str | None,
        block_stderr: bool,
    ) -> Running:
        return start_command(
            self.command(args),
            args,
            stdin,
            self._environment(machine, env, proxy),
            machine.drive,
            block_stderr,
        )


# Filled by each target's module (native.py, windows.py) as it is imported.
TARGETS: dict[str, type[Target]] = {}


def make_target(name: str, exe: Path) -> Target:
    return TARGETS[name](exe)
