"""The native build on Linux, through the Win32 stand-in, as a target of the
scenario tables (--target=native)."""

from __future__ import annotations

import shutil
import struct
from pathlib import Path
from typing import Sequence

from machines import TARGETS, Machine, Target
from texts import CONFIG_SUBKEY, CURRENT_VERSION_SUBKEY


class NativeMachine(Machine):
    """The Win32 stand-in's registry: a directory tree named by GLITCHPOST_REGISTRY;
    its drive root: the directory named by GLITCHPOST_DRIVE_ROOT."""

    def __init__(self, target: Target, workdir: Path):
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

    def without_handles(self, command: list[str], closed: str) -> list[str]:
        # Those file descriptors closed altogether, not merely at their end.
        redirections = " ".join(f"{fd}>&-" for fd in closed)
        return ["sh", "-c", f'exec "$@" {redirections}', "sh", *command]


TARGETS[NativeTarget.name] = NativeTarget
