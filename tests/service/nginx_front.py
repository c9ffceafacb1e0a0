"""nginx in front of the recorder, for the HTTP/2 rows (Behaviour.http2).

nginx terminates TLS with ALPN h2 and http/1.1 and forwards every request over
HTTP/1.1 to the recorder, adding two headers that say what only nginx knows;
the recorder removes them again before it records the request.

config() is the one writer of an nginx configuration: the benchmark
(bench/benchmark.py) gives it sites of its own.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import subprocess
from pathlib import Path
from typing import Callable, Iterable

if __package__:
    from .behaviour import CERT_CHOICES
    from .certs import CertPair, TestCerts
    from .loopback import LOOPBACK
    from .server_process import ServerProcess
else:  # imported by its own name, as the end-to-end tests do
    from behaviour import CERT_CHOICES
    from certs import CertPair, TestCerts
    from loopback import LOOPBACK
    from server_process import ServerProcess

PROTOCOL_HEADER = "X-Feedback-Service-Protocol"
PEER_PORT_HEADER = "X-Feedback-Service-Peer-Port"


def find_nginx() -> str:
    found = shutil.which("nginx")
    if found:
        return found
    if os.access("/usr/sbin/nginx", os.X_OK):
        return "/usr/sbin/nginx"
    raise RuntimeError("nginx is not installed (Debian package nginx-light); the http2 mode needs it")


@dataclasses.dataclass(frozen=True)
class Site:
    """One TLS server block: its listen lines' addresses and options
    ("127.0.0.1:443 ssl http2"), its certificate, and its own directives."""

    listen: tuple[str, ...]
    pair: CertPair
    directives: str


def config(
    directory: Path, sites: Iterable[Site], error_level: str = "info", log_format: str | None = None
) -> str:
    """A single-process nginx in the foreground that writes everything in
    `directory`. `log_format`, when given, replaces the access log's default
    (combined) format."""
    d = directory
    servers = ""
    for site in sites:
        listen = "".join(f"        listen {address};\n" for address in site.listen)
        servers += f"""
    server {{
{listen}        server_name _;
        ssl_certificate {site.pair.cert};
        ssl_certificate_key {site.pair.key};
{site.directives.rstrip()}
    }}"""
    access_log = f"access_log {d / 'access.log'};"
    if log_format is not None:
        access_log = f"log_format custom '{log_format}';\n    access_log {d / 'access.log'} custom;"
    return f"""daemon off;
master_process off;
worker_processes 1;
pid {d / 'nginx.pid'};
error_log {d / 'error.log'} {error_level};
events {{
    worker_connections 1024;
}}
http {{
    {access_log}
    client_body_temp_path {d / 'client_body'};
    proxy_temp_path {d / 'proxy'};
    fastcgi_temp_path {d / 'fastcgi'};
    uwsgi_temp_path {d / 'uwsgi'};
    scgi_temp_path {d / 'scgi'};
{servers}
}}
"""


def recorder_sites(certs: TestCerts, ports: dict[str, int], recorder_port: int) -> list[Site]:
    """The service's: one port for each certificate choice, all forwarding to the recorder."""
    return [
        Site(
            (f"{LOOPBACK}:{ports[choice]} ssl http2",),
            getattr(certs, choice),
            f"""        client_max_body_size 0;
        client_body_timeout 120s;
        location / {{
            proxy_pass http://{LOOPBACK}:{recorder_port};
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header Connection "";
            proxy_set_header {PROTOCOL_HEADER} $server_protocol;
            proxy_set_header {PEER_PORT_HEADER} $remote_port;
            # The recorder gets each request once, even when it drops the connection.
            proxy_next_upstream off;
            proxy_buffering off;
            # A hanging recorder must look like a hanging service until stop().
            proxy_read_timeout 1d;
            proxy_send_timeout 1d;
            # nginx's own 502 for a recorder that hung up inside the status
            # line would be an answer; the client is to see a cut connection.
            error_page 502 = @cut;
        }}
        location @cut {{
            return 444;
        }}""",
        )
        for choice in CERT_CHOICES
    ]


class Nginx:
    """An nginx in the foreground, single process, everything it writes in its own directory.

    `sites` gives its server blocks for the loopback ports picked free, one
    for each certificate choice; nginx is ready once every one of them accepts.
    """

    def __init__(
        self,
        directory: Path,
        sites: Callable[[dict[str, int]], list[Site]],
        log: Callable[[str], None],
        error_level: str = "info",
        log_format: str | None = None,
    ) -> None:
        self.directory = directory
        self._log = log
        conf = directory / "nginx.conf"
        error_log = directory / "error.log"

        def write_config(ports: dict[str, int]) -> None:
            conf.write_text(config(directory, sites(ports), error_level, log_format))

        self._server = ServerProcess(
            "nginx",
            directory,
            [find_nginx(), "-p", f"{directory}/", "-c", str(conf), "-e", str(error_log)],
            CERT_CHOICES,
            write_config,
            logs=(error_log,),
        )

    @property
    def process(self) -> subprocess.Popen | None:
        return self._server.process

    @property
    def ports(self) -> dict[str, int]:
        return self._server.ports

    def start(self) -> None:
        self._server.start()
        self._log(f"nginx {self.process.pid} on ports {self.ports}")

    def running(self) -> bool:
        return self._server.running()

    def stop(self) -> None:
        process = self._server.stop()
        if process is not None:
            self._log(f"nginx {process.pid} ended with {process.returncode}")
