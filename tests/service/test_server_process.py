"""The start and stop that nginx and squid share, driven with a small Python
server that listens on the ports its configuration names."""

from __future__ import annotations

import json
import socket
import sys
import time
from pathlib import Path

import pytest

from . import server_process
from .loopback import LOOPBACK, free_port
from .server_process import ServerProcess, alive, children

# Listens on every port of the configuration file it is given and starts a
# helper in a session of its own; says why it could not start as nginx and
# squid do, in a log of its own, before it ends.
SERVER = r"""
import json, socket, subprocess, sys, time
config = json.load(open(sys.argv[1]))
if config["refuse"]:
    open(config["log"], "a").write(config["refuse"] + "\n")
    sys.exit(1)
try:
    listeners = []
    for port in config["ports"].values():
        sock = socket.socket()
        sock.bind(("127.0.0.1", port))
        sock.listen()
        listeners.append(sock)
except OSError as error:
    open(config["log"], "a").write(f"bind failed: {error}\n")
    sys.exit(1)
subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], start_new_session=True)
while True:
    time.sleep(1)
"""


@pytest.fixture(autouse=True)
def short_grace(monkeypatch):
    # The helper never ends by itself: stop() kills it once the grace is over.
    monkeypatch.setattr(server_process, "_STOP_GRACE", 0.5)


def server(tmp_path: Path, refuse: str = "") -> ServerProcess:
    script = tmp_path / "server.py"
    script.write_text(SERVER)
    config, log = tmp_path / "server.json", tmp_path / "server.log"

    def write_config(ports: dict[str, int]) -> None:
        config.write_text(json.dumps({"ports": ports, "log": str(log), "refuse": refuse}))

    return ServerProcess(
        "the test server",
        tmp_path,
        [sys.executable, str(script), str(config)],
        ("a", "b"),
        write_config,
        [log],
    )


def test_a_port_taken_after_it_was_picked_is_replaced_on_the_next_start(tmp_path, monkeypatch):
    taken = socket.socket()
    taken.bind((LOOPBACK, 0))
    picked = [taken.getsockname()[1]]
    monkeypatch.setattr(server_process, "free_port", lambda: picked.pop() if picked else free_port())
    proc = server(tmp_path)
    try:
        ports = proc.start()
        assert taken.getsockname()[1] not in ports.values()
        for port in ports.values():
            socket.create_connection((LOOPBACK, port), timeout=5).close()
        assert "Address already in use" in (tmp_path / "server.log").read_text()
    finally:
        proc.stop()
        taken.close()


def test_a_start_that_fails_otherwise_says_why_and_is_not_tried_again(tmp_path):
    proc = server(tmp_path, refuse="cannot load certificate")
    with pytest.raises(
        RuntimeError, match=r"the test server did not start; it says:\ncannot load certificate\n"
    ):
        proc.start()
    assert (tmp_path / "server.log").read_text() == "cannot load certificate\n"
    assert not proc.running()


def test_stop_ends_the_server_and_the_helpers_it_leaves_behind(tmp_path):
    proc = server(tmp_path)
    proc.start()
    process = proc.process
    deadline = time.monotonic() + 5
    while not (helpers := children(process.pid)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert helpers, "the server started no helper"
    assert proc.stop() is process
    assert process.returncode is not None and not proc.running()
    assert [pid for pid in helpers if alive(pid)] == [], "stop() left a helper running"
