"""A child server in the foreground on loopback ports picked for it: nginx
(nginx_front.py) and squid (squid_proxy.py) start and stop through this.

The ports are picked free and handed to the server by number in the
configuration it starts with: another process may take one in between, so a
start whose bind failed is tried again with new ports. The server is ready once
every one of its ports accepts; a start that fails raises with what the
server's logs say about it.
"""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Callable, Sequence

if __package__:
    from .loopback import free_port, read_since, wait_for_ports
else:  # imported by its own name, as the end-to-end tests do
    from loopback import free_port, read_since, wait_for_ports

# How long stop() waits for the server, and then for its helpers, to end.
_STOP_GRACE = 5.0
_START_ATTEMPTS = 3


def _stat(pid: int) -> list[str] | None:
    """The fields of /proc/<pid>/stat after the command name (state first)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat(int(entry))
            if fields is not None and int(fields[1]) == pid:
                found.append(int(entry))
    return found


def alive(pid: int) -> bool:
    """Running, not merely waiting to be reaped."""
    fields = _stat(pid)
    return fields is not None and fields[0] not in ("Z", "X")


class ServerProcess:
    """One server: `command` starts it once `write_config(ports)` has written
    the configuration for the ports picked for `port_names`.

    `logs` are where the server explains a failed start (its standard output
    and error go to `directory`/stderr.log, which is read too); `stop_signal`
    is the one that makes it end at once.
    """

    def __init__(
        self,
        name: str,
        directory: Path,
        command: Sequence[str],
        port_names: Sequence[str],
        write_config: Callable[[dict[str, int]], None],
        logs: Sequence[Path] = (),
        start_timeout: float = 10.0,
        stop_signal: int = signal.SIGTERM,
    ) -> None:
        self.name = name
        self.directory = directory
        self.command = list(command)
        self.port_names = tuple(port_names)
        self.write_config = write_config
        self.logs = (*logs, directory / "stderr.log")
        self.start_timeout = start_timeout
        self.stop_signal = stop_signal
        self.process: subprocess.Popen | None = None
        self.ports: dict[str, int] = {}

    def start(self) -> dict[str, int]:
        """The ports, by name, of the server once it accepts on all of them."""
        self.directory.mkdir(parents=True, exist_ok=True)
        said = ""
        for _ in range(_START_ATTEMPTS):
            self.ports = {name: free_port() for name in self.port_names}
            self.write_config(self.ports)
            offsets = [log.stat().st_size if log.exists() else 0 for log in self.logs]
            with open(self.directory / "stderr.log", "ab") as stderr:
                self.process = subprocess.Popen(
                    self.command,
                    stdin=subprocess.DEVNULL,
                    stdout=stderr,
                    stderr=stderr,
                    close_fds=True,
                    cwd=self.directory,
                )
            if wait_for_ports(self.process, self.ports.values(), self.start_timeout):
                return self.ports
            self.stop()
            said = "".join(read_since(log, offset) for log, offset in zip(self.logs, offsets))
            if "Address already in use" not in said:
                break
        raise RuntimeError(f"{self.name} did not start; it says:\n{said}")

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def stop(self) -> subprocess.Popen | None:
        """Ends the server and the helpers it started; the ended process, if one ran."""
        process, self.process = self.process, None
        if process is None:
            return None
        # A helper in a session of its own ends when the server closes its
        # pipes, which a killed server does too; one that does not is killed.
        helpers = children(process.pid)
        if process.poll() is None:
            process.send_signal(self.stop_signal)
            try:
                process.wait(_STOP_GRACE)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if not _helpers_ended(helpers):
            for pid in helpers:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            _helpers_ended(helpers)
        return process


def _helpers_ended(helpers: list[int]) -> bool:
    """Whether every one of `helpers` has ended within the grace."""
    deadline = time.monotonic() + _STOP_GRACE
    while any(alive(pid) for pid in helpers):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True
