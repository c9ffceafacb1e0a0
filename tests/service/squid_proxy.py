"""Debian's squid as the corporate proxy between the client and the feedback service.

Users behind such a proxy reach the service with https_proxy pointing at it,
often with Basic credentials in the URL. This starts a squid of its own per
test, in the foreground, everything it reads and writes in one directory, with
two loopback ports:

  open_url            CONNECT for anyone
  url(user, password) CONNECT only with Basic credentials that its htpasswd file
                      holds (basic_ncsa_auth); anything else is answered with 407

squid never resolves or reaches the requested host itself: every CONNECT goes
on to one parent proxy, the CONNECT proxy of a FeedbackService, so the tunnel
ends at that service's recorder as it does without squid.

squid refuses to run as root and, started as root, drops to an unprivileged
user that could not read a test's directories (pytest makes them 0700). Run
by root, it therefore starts in a user namespace of its own as an unprivileged
user that maps back to root: it owns what root owns, and has no privileges.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path

# The end-to-end tests import these modules by their own names, the service's
# self-tests as one package.
try:
    from .server_process import ServerProcess
except ImportError:
    from server_process import ServerProcess

_LOOPBACK = "127.0.0.1"
_START_TIMEOUT = 15.0
_BASIC_NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"
# Inside the user namespace: any id but 0, which squid would refuse.
_NAMESPACE_UID = 1

# One access log line per transaction: method, URL, status, squid's result
# code, how it was forwarded, and last (it may hold spaces) the user, "-" for none.
_LOG_FORMAT = "%rm %ru %>Hs %Ss %Sh/%<a %un"


@dataclasses.dataclass(frozen=True)
class Access:
    """One transaction in squid's access log."""

    method: str
    url: str
    user: str
    status: int
    result: str
    hierarchy: str


def find_squid() -> str | None:
    found = shutil.which("squid") or ("/usr/sbin/squid" if os.access("/usr/sbin/squid", os.X_OK) else None)
    if found and os.access(_BASIC_NCSA_AUTH, os.X_OK):
        return found
    return None


def _password_hash(password: str) -> str:
    # Apache's MD5 scheme: basic_ncsa_auth checks it itself, and openssl is
    # already there for the test certificates.
    result = subprocess.run(
        ["openssl", "passwd", "-apr1", "-stdin"],
        input=password + "\n",
        capture_output=True,
        text=True,
        check=True,
    )
    return result.stdout.strip()


class SquidProxy:
    """A squid on 127.0.0.1 in front of the CONNECT proxy at `parent_port`.

    `users` maps user names to passwords for the authenticating port. Names
    and passwords must not contain a colon or a line end (htpasswd lines).
    `hosts` are the names clients will ask for: squid looks a CONNECT target
    up even when it only passes the tunnel on, and finds these in a hosts file
    of its own instead of asking a DNS server.
    """

    def __init__(
        self,
        workdir: Path,
        parent_port: int,
        users: dict[str, str],
        hosts: tuple[str, ...] = ("feedback.test",),
    ) -> None:
        self.workdir = Path(workdir)
        self.parent_port = parent_port
        self.users = dict(users)
        self.hosts = tuple(hosts)
        for name, password in self.users.items():
            if any(c in name for c in ":\r\n") or any(c in password for c in "\r\n"):
                raise ValueError(f"user {name!r}: not representable in an htpasswd file")
        self._server: ServerProcess | None = None

    # -- life cycle ------------------------------------------------------------

    def __enter__(self) -> SquidProxy:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def process(self) -> subprocess.Popen | None:
        return self._server.process if self._server is not None else None

    @property
    def open_port(self) -> int:
        return self._server.ports["open"]

    @property
    def auth_port(self) -> int:
        return self._server.ports["auth"]

    @property
    def open_url(self) -> str:
        return f"http://{_LOOPBACK}:{self.open_port}"

    def url(self, user: str, password: str) -> str:
        """The authenticating port with these credentials, escaped as a URL needs them."""
        quote = lambda text: urllib.parse.quote(text, safe="")  # noqa: E731
        return f"http://{quote(user)}:{quote(password)}@{_LOOPBACK}:{self.auth_port}"

    @property
    def unauthenticated_url(self) -> str:
        return f"http://{_LOOPBACK}:{self.auth_port}"

    def start(self) -> None:
        squid = find_squid()
        if squid is None:
            raise RuntimeError("squid is not installed (Debian package squid)")
        self.workdir.mkdir(parents=True, exist_ok=True)
        passwords = self.workdir / "htpasswd"
        passwords.write_text(
            "".join(f"{name}:{_password_hash(password)}\n" for name, password in self.users.items())
        )
        (self.workdir / "hosts").write_text("".join(f"{_LOOPBACK} {host}\n" for host in self.hosts))
        config = self.workdir / "squid.conf"
        command = [squid, "-N", "-f", str(config)]
        if os.geteuid() == 0:
            command = [
                "unshare",
                "--user",
                f"--map-user={_NAMESPACE_UID}",
                f"--map-group={_NAMESPACE_UID}",
                *command,
            ]
        self._server = ServerProcess(
            "squid",
            self.workdir,
            command,
            ("open", "auth"),
            lambda ports: config.write_text(self._config(passwords, ports)),
            logs=(self.workdir / "cache.log",),
            start_timeout=_START_TIMEOUT,
            # Shut down at once, where SIGTERM waits a second or two for idle connections.
            stop_signal=signal.SIGINT,
        )
        self._server.start()

    def _config(self, passwords: Path, ports: dict[str, int]) -> str:
        d = self.workdir
        return f"""# Made for one test; see squid_proxy.py.
http_port {_LOOPBACK}:{ports['open']}
http_port {_LOOPBACK}:{ports['auth']}
visible_hostname glitchpost-test-proxy
pid_filename {d / 'squid.pid'}
cache_log {d / 'cache.log'}
logformat glitchpost {_LOG_FORMAT}
access_log stdio:{d / 'access.log'} glitchpost
cache_store_log none
logfile_rotate 0
coredump_dir {d}
netdb_filename none
hosts_file {d / 'hosts'}
pinger_enable off
max_filedescriptors 1024
cache_mem 0 MB
cache deny all
shutdown_lifetime 0 seconds

auth_param basic program {_BASIC_NCSA_AUTH} {passwords}
auth_param basic children 2 startup=1 idle=1
auth_param basic realm glitchpost test proxy
# User names as the htpasswd file spells them (squid lower-cases them otherwise).
auth_param basic casesensitive on
acl open_port localport {ports['open']}
acl authenticated proxy_auth REQUIRED
acl CONNECT method CONNECT
http_access deny !CONNECT
http_access allow open_port
http_access allow authenticated
http_access deny all

# Every tunnel goes on to the feedback service's proxy, never to the host it names.
cache_peer {_LOOPBACK} parent {self.parent_port} 0 no-query no-digest no-netdb-exchange name=feedback_service
never_direct allow all
"""

    def running(self) -> bool:
        return self._server is not None and self._server.running()

    def stop(self) -> None:
        if self._server is not None:
            self._server.stop()

    # -- what squid saw ----------------------------------------------------------

    def accesses(self) -> list[Access]:
        entries = []
        path = self.workdir / "access.log"
        if not path.exists():
            return entries
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            method, url, status, result, hierarchy, user = line.split(" ", 5)
            if method == "-":  # a connection that sent nothing: wait_for_ports's probes
                continue
            entries.append(Access(method, url, urllib.parse.unquote(user), int(status), result, hierarchy))
        return entries

    def wait_for_accesses(self, count: int, timeout: float = 5.0) -> list[Access]:
        """The log once it holds `count` transactions. squid writes a tunnel's line
        when the tunnel closes, which may be just after its client has ended."""
        deadline = time.monotonic() + timeout
        while True:
            entries = self.accesses()
            if len(entries) >= count or time.monotonic() >= deadline:
                return entries
            time.sleep(0.02)
