#!/usr/bin/python3
"""Speed and memory of glitchpost beside curl's command-line tool, on equal work.

Prints one table: each row puts glitchpost and curl on the same job against
Debian's nginx on loopback, at four report sizes, over HTTP/2 and HTTP/1.1,
with the target of the row beside its figure. Not a test: the figures depend
on the machine, and the script exits 0 whatever they are. bench/README.md says
what each row compares and why.

It runs itself inside a private network and mount namespace (unshare -mn, so
it needs root): there nginx listens on port 443 of the loopback and a private
/etc/hosts names feedback.test, so both programs reach https://feedback.test
directly, with no proxy in between.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import functools
import os
import platform
import random
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tests" / "service"))

import native as native_target  # noqa: E402, F401 (adds the native target)
import windows  # noqa: E402, F401 (adds the windows target)
from machines import make_target  # noqa: E402
from certs import TestCerts, make_test_certs  # noqa: E402
from nginx_front import Nginx, Site  # noqa: E402
from texts import DRY_RUN_PREFIX, SENT, STANDARD_OS  # noqa: E402
from wine import WINE, WINESERVER  # noqa: E402

KiB, MiB = 1 << 10, 1 << 20
SIZES = (("100 B", 100), ("64 KiB", 64 * KiB), ("1 MiB", MiB), ("16 MiB", 16 * MiB))
UNRESERVED = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
# Log-like text: one byte in eleven (space, line feed) needs escaping. curl's
# tool escapes a file in one curl_easy_escape call, which gives no result past
# 24,000,000 bytes; 16 MiB of this text escape to about 19.8 MB.
TEXT = b"abcdefghij klmnopqrst\n"
H2_ADDRESS, H1_ADDRESS = "127.0.0.1", "127.0.0.2"
MINGW_CC = "x86_64-w64-mingw32-gcc"  # builds the floor program of row (w)
# The receiver of the upload row (w2), which notes when each piece of a body arrives.
UPLOAD_ADDRESS = "127.0.0.3"

TARGETS = {  # row -> size label -> the ratio to stay at or below
    "a": {"100 B": 0.90, "64 KiB": 0.90, "1 MiB": 1.0, "16 MiB": 1.0},
    "a'": {label: 1.05 for label, _ in SIZES},
    "b": {label: 0.85 for label, _ in SIZES},
}
# Row (c): peak resident memory per report size, for the four inputs, a dry run
# and a send. The floor is the report itself (the program holds it once, as
# read, and escapes it as it goes out) and the program's own few MiB; at 64 MiB
# natively the target is the report and 30 % of it.
PEAK_SIZES = (("1 MiB", MiB), ("16 MiB", 16 * MiB), ("64 MiB", 64 * MiB))
PEAK_INPUTS = (("random", "file"), ("random", "pipe"), ("never escaped", "file"), ("never escaped", "pipe"))
PEAK_TARGET = 1.3
# Row (w): the .exe's dry run under Wine beside the floor, a static mingw-w64
# program with the same DLL imports that only reads its standard input and
# writes the same line in one write.
WINE_TARGETS = {"time": 1.05, "server requests": 1.05}
# Row (w2): a gap of this long between two receives of one upload is a pause.
PAUSE_SECONDS = 0.5
FLOOR_SOURCE = r"""
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <fcntl.h>
#include <io.h>
/* Referenced, never called: the image imports what glitchpost.exe imports. */
void *volatile imports[] = {(void *)RegCloseKey, (void *)BCryptGenRandom, (void *)CertCloseStore,
                            (void *)WSAGetLastError};
int main(void) {
  static char line[1 << 16];
  int size = 0, got;
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  while (size < (int)sizeof line && (got = _read(0, line + size, sizeof line - size)) > 0) size += got;
  return _write(1, line, size) == size ? 0 : 1;
}
"""


def over(alphabet: bytes, size: int, seed: int) -> bytes:
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


# -- the service -------------------------------------------------------------------


def bench_sites(directory: Path, certs: TestCerts, ports: dict[str, int]) -> list[Site]:
    """The test service's nginx, answering every request itself.

    The test service forwards to a Python recorder; here nginx reads the whole
    body and answers 200 with no body, so the service costs the same little
    for both programs. h2 and http/1.1 are offered on port 443 of H2_ADDRESS,
    http/1.1 only on port 443 of H1_ADDRESS. The picked ports stay as what
    nginx's start waits on before it calls nginx ready.
    """
    directives = f"""        client_max_body_size 0;
        client_body_buffer_size 64m;
        # "return 200" alone would answer before the body has arrived and
        # drop the rest. The proxy module reads the whole body first; its
        # upstream is a socket that does not exist, so the only cost after
        # that is one failed connect, and the 502 becomes an empty 200.
        location / {{
            proxy_pass http://unix:{directory / 'no-upstream.sock'}:/;
            error_page 502 =200 @answered;
        }}
        location @answered {{
            return 200;
        }}"""
    probes = tuple(f"127.0.0.1:{port} ssl http2" for port in ports.values())
    return [
        Site((f"{H2_ADDRESS}:443 ssl http2", *probes), certs.server, directives),
        Site((f"{H1_ADDRESS}:443 ssl",), certs.server, directives),
    ]


def bench_nginx(directory: Path, certs: TestCerts) -> Nginx:
    return Nginx(
        directory,
        lambda ports: bench_sites(directory, certs, ports),
        log=lambda message: None,
        error_level="crit",
        log_format="$server_protocol $status $upstream_status $content_length",
    )


def logged_request(nginx: Nginx, number: int) -> list[str]:
    """protocol, status, upstream status and Content-Length of the `number`-th
    request (from 1). nginx logs a request once it has answered it, which
    may be after the client has its answer and has ended, and after the
    next client has started: so the line is found by its number."""
    deadline = time.monotonic() + 5
    while True:
        lines = (nginx.directory / "access.log").read_text().splitlines()
        if len(lines) >= number or time.monotonic() > deadline:
            return lines[number - 1].split() if len(lines) >= number else []
        time.sleep(0.01)


# -- running the two programs --------------------------------------------------------


@dataclass
class Run:
    seconds: float
    code: int
    stdout: bytes
    stderr: bytes
    max_rss: int = 0
    faults: int = 0  # page faults of the process (wait4), minor and major


def run(
    command: list[str],
    stdin: Path,
    env: dict[str, str],
    keep_stdout: bool = False,
    peak: bool = False,
    pipe: bool = False,
) -> Run:
    """Runs `command` with the file `stdin` as standard input and takes its wall time;
    with `pipe`, the file's bytes come through a pipe instead (a report whose size
    the program learns only at its end). With `peak`, also its peak resident
    memory, from GNU time: Linux carries the peak of the address space a process
    had before exec into its own, so a child started from this Python interpreter
    would report the interpreter's peak."""
    with contextlib.ExitStack() as scope:
        out, err = scope.enter_context(tempfile.TemporaryFile()), scope.enter_context(
            tempfile.TemporaryFile()
        )
        rss = scope.enter_context(tempfile.NamedTemporaryFile())
        source = scope.enter_context(open(stdin, "rb"))
        if peak:
            command = ["/usr/bin/time", "-f", "%M", "-o", rss.name, *command]
        sink = out if keep_stdout else subprocess.DEVNULL
        started = time.perf_counter()
        process = subprocess.Popen(
            command, stdin=subprocess.PIPE if pipe else source, stdout=sink, stderr=err, env=env
        )
        if pipe:
            feeder = threading.Thread(target=feed, args=(source, process.stdin), daemon=True)
            feeder.start()
        _, status, usage = os.wait4(process.pid, 0)
        if pipe:
            feeder.join()
        seconds = time.perf_counter() - started
        out.seek(0)
        err.seek(0)
        max_rss = int(Path(rss.name).read_text().split()[-1]) * 1024 if peak else 0
        faults = usage.ru_minflt + usage.ru_majflt
        return Run(seconds, os.waitstatus_to_exitcode(status), out.read(), err.read(), max_rss, faults)


def feed(source, sink) -> None:
    """Copies the file `source` into the pipe `sink` and closes it; a reader that
    ends early ends the copy."""
    try:
        with sink:
            shutil.copyfileobj(source, sink, MiB)
    except BrokenPipeError:
        pass


def peak_reports(workdir: Path):
    """For each size of row (c): its label, size and the report file of each kind."""
    for label, size in PEAK_SIZES:
        files = {}
        for kind, data in (
            ("random", random.Random(size + 7).randbytes(size)),
            ("never escaped", over(UNRESERVED, size, size + 8)),
        ):
            files[kind] = workdir / f"peak-{kind.replace(' ', '-')}-{size}"
            files[kind].write_bytes(data)
        yield label, size, files


def peak_rows(where: str, workdir: Path, dry, send) -> list[tuple]:
    """Row (c) of one program: (where, size label, size, kind, how, dry-run peak,
    send peak). dry and send run it as run() does, on a report as standard
    input, and give their Run."""
    rows = []
    for label, size, files in peak_reports(workdir):
        for kind, how in PEAK_INPUTS:
            pipe = how == "pipe"
            dry_peak = dry(files[kind], peak=True, pipe=pipe).max_rss
            send_peak = send(files[kind], peak=True, pipe=pipe).max_rss
            rows.append((where, label, size, kind, how, dry_peak, send_peak))
            print(
                f"  (c) {where} {label} {kind}, {how}: {dry_peak / size:.3f} {send_peak / size:.3f}",
                file=sys.stderr,
            )
    return rows


class Bench:
    def __init__(self, args, workdir: Path):
        self.args = args
        self.workdir = workdir
        certs = make_test_certs(workdir / "certs", args.feedback_ca, args.feedback_ca_key, "feedback.test")
        self.ca = str(certs.ca_cert)
        self.hosts = workdir / "hosts"
        self.use_protocol("h2")
        subprocess.run(["mount", "--bind", str(self.hosts), "/etc/hosts"], check=True)
        self.nginx = bench_nginx(workdir / "nginx", certs)
        self.nginx.start()
        target = make_target("native", Path(args.glitchpost))
        self.exe = str(target.exe)
        self.machine = target.new_machine(workdir / "machine")
        self.machine.set_os_version(*STANDARD_OS)
        self.machine.install()
        self.env = self.machine.environment()
        self.curl_env = {
            k: v
            for k, v in os.environ.items()
            if k.lower()
            not in (
                "https_proxy",
                "http_proxy",
                "all_proxy",
                "no_proxy",
                "curl_ca_bundle",
                "ssl_cert_file",
                "ssl_cert_dir",
            )
        }
        self.curl_env["HOME"] = str(workdir)  # no ~/.curlrc; -q as well
        self.rows: list[tuple] = []
        self.requests_sent = 0  # to nginx, by either program

    def close(self) -> None:
        self.nginx.stop()

    def use_protocol(self, protocol: str) -> None:
        # Both programs resolve feedback.test afresh on every run.
        address = H2_ADDRESS if protocol == "h2" else H1_ADDRESS
        self.hosts.write_text(f"127.0.0.1 localhost\n{address} feedback.test\n")

    def file(self, name: str, data: bytes) -> Path:
        path = self.workdir / name
        path.write_bytes(data)
        return path

    # -- the commands --------------------------------------------------------------

    def glitchpost_send(self, report: Path, peak: bool = False, pipe: bool = False) -> Run:
        self.requests_sent += 1
        result = run([self.exe], report, self.env, keep_stdout=True, peak=peak, pipe=pipe)
        if result.code != 0 or result.stdout != SENT + b"\n":
            raise SystemExit(
                f"glitchpost did not send: {result.code} {result.stdout[:200]!r} " f"{result.stderr[:500]!r}"
            )
        return result

    def glitchpost_dry(
        self, report: Path, keep_stdout: bool = False, peak: bool = False, pipe: bool = False
    ) -> Run:
        result = run([self.exe, "-n"], report, self.env, keep_stdout=keep_stdout, peak=peak, pipe=pipe)
        if result.code != 0 or result.stderr:
            raise SystemExit(f"glitchpost's dry run failed: {result.code} {result.stderr!r}")
        return result

    def curl(self, data: list[str], url: str = "https://feedback.test/") -> Run:
        command = [self.args.curl, "-q", "-sS", "-o", "/dev/null", "--cacert", self.ca, *data, url]
        if url.startswith("https:"):
            self.requests_sent += 1
        result = run(command, Path(os.devnull), self.curl_env)
        if result.code != 0:
            raise SystemExit(f"curl failed: {result.code} {result.stderr!r}")
        return result

    def form_body(self, report: Path) -> Path:
        out = self.glitchpost_dry(report, keep_stdout=True).stdout
        assert out.startswith(DRY_RUN_PREFIX) and out.endswith(b"\n")
        return self.file(report.name + ".body", out[len(DRY_RUN_PREFIX) : -1])

    def delivered(self, send, protocol: str, body_size: int | None) -> None:
        """Runs `send`, whose request reached nginx whole, over `protocol`: nginx read
        all of the body (it tries the upstream only then) and answered 200."""
        send()
        spoke, status, upstream, length = logged_request(self.nginx, self.requests_sent)
        want = "HTTP/2.0" if protocol == "h2" else "HTTP/1.1"
        assert (spoke, status, upstream) == (want, "200", "502"), (spoke, status, upstream)
        if body_size is not None:
            assert int(length) == body_size, (length, body_size)

    # -- the rows --------------------------------------------------------------------

    def pairs(self, ours, theirs, count: int) -> tuple[float, float, float]:
        """`count` pairs after one untimed warm-up each, the order alternating.
        Returns the median of the per-pair ratios and each side's median time."""
        ours()
        theirs()
        ratios, a, b = [], [], []
        for i in range(count):
            if i % 2 == 0:
                x, y = ours().seconds, theirs().seconds
            else:
                y, x = theirs().seconds, ours().seconds
            ratios.append(x / y)
            a.append(x)
            b.append(y)
        return statistics.median(ratios), statistics.median(a), statistics.median(b)

    def count(self, size: int) -> int:
        return self.args.pairs if size <= MiB else max(5, self.args.pairs // 3)

    def add(self, row: str, protocol: str, label: str, result: tuple[float, float, float]) -> None:
        ratio, ours, theirs = result
        target = TARGETS[row][label]
        self.rows.append((row, protocol, label, ours, theirs, ratio, target))
        print(f"  ({row}) {protocol:<8} {label:>6}: {ratio:.3f}", file=sys.stderr)

    def timed_rows(self) -> None:
        reports = {label: self.file(f"report-{size}", over(TEXT, size, size)) for label, size in SIZES}
        bodies = {label: self.form_body(report) for label, report in reports.items()}
        for protocol in ("h2", "http/1.1"):
            self.use_protocol(protocol)
            for label, size in SIZES:
                report, body = reports[label], bodies[label]
                urlencode = ["--data-urlencode", f"content@{report}"]
                binary = ["--data-binary", f"@{body}"]
                # (a) both escape the report and post it.
                self.delivered(lambda: self.glitchpost_send(report), protocol, body.stat().st_size)
                self.delivered(lambda: self.curl(urlencode), protocol, None)
                self.add(
                    "a",
                    protocol,
                    label,
                    self.pairs(
                        lambda: self.glitchpost_send(report), lambda: self.curl(urlencode), self.count(size)
                    ),
                )
                # (a') both post the same bytes; curl has them ready.
                self.delivered(lambda: self.curl(binary), protocol, body.stat().st_size)
                self.add(
                    "a'",
                    protocol,
                    label,
                    self.pairs(
                        lambda: self.glitchpost_send(report), lambda: self.curl(binary), self.count(size)
                    ),
                )
        # (b) no network: both read and escape the report; glitchpost prints the
        # form, curl hands it to a file:// "upload" of nothing.
        for label, size in SIZES:
            report = reports[label]
            urlencode = ["--data-urlencode", f"content@{report}"]
            self.add(
                "b",
                "none",
                label,
                self.pairs(
                    lambda: self.glitchpost_dry(report),
                    lambda: self.curl(urlencode, url="file:///dev/null"),
                    self.count(size),
                ),
            )

    def peak_rows(self) -> list[tuple]:
        """Row (c), natively."""
        self.use_protocol("h2")
        return peak_rows("native", self.workdir, self.glitchpost_dry, self.glitchpost_send)


# -- under Wine --------------------------------------------------------------------

# wineserver -d1 traces each request as "<thread>: <request>( ... )" and its
# reply as "<thread>: <request>() = ..."; a thread's first request is
# init_first_thread or init_thread.
SERVER_REQUEST = re.compile(rb"^([0-9a-f]+): [a-z_]+\((?!\) = )", re.M)
NEW_THREAD = re.compile(rb"^([0-9a-f]+): init_(?:first_)?thread\(", re.M)


def requests_of_new_threads(trace: bytes) -> int:
    """Requests in `trace` made by threads that started in it: those of the run,
    not of the prefix's services that were running before."""
    new = set(NEW_THREAD.findall(trace))
    return sum(1 for m in SERVER_REQUEST.finditer(trace) if m.group(1) in new)


@dataclass
class Upload:
    """One request's body as the receiver saw it arrive."""

    expected: int = -1
    received: int = 0
    times: list[float] = field(default_factory=list)  # of the head, then of each receive

    def gaps(self) -> list[float]:
        return [b - a for a, b in zip(self.times, self.times[1:])]


class UploadReceiver:
    """HTTPS on UPLOAD_ADDRESS:443, HTTP/1.1 only: reads each request's body,
    noting when every receive returned, and answers 200 once all of it is there.
    A pause of the upload is a gap between two receives."""

    def __init__(self, certs: TestCerts):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certs.server.cert, certs.server.key)
        self.context.set_alpn_protocols(["http/1.1"])
        self.listener = socket.create_server((UPLOAD_ADDRESS, 443), backlog=64)
        self.uploads: list[Upload] = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        # Closing alone leaves the socket listening while the accept thread
        # waits in accept(), and the next receiver could not bind the address;
        # shutdown ends that accept().
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        upload = Upload()
        with self.lock:
            self.uploads.append(upload)
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                tls.settimeout(120)
                data = bytearray()
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(1 << 16)
                    if not chunk:
                        return
                    data += chunk
                head, _, rest = bytes(data).partition(b"\r\n\r\n")
                fields = {}
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    fields[name.strip().lower()] = value.strip()
                upload.expected = int(fields.get(b"content-length", b"0"))
                if fields.get(b"expect", b"").lower() == b"100-continue":
                    tls.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                upload.times.append(time.monotonic())
                upload.received = len(rest)
                while upload.received < upload.expected:
                    chunk = tls.recv(1 << 18)
                    if not chunk:
                        return
                    upload.times.append(time.monotonic())
                    upload.received += len(chunk)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except (OSError, ValueError):
            pass
        finally:
            conn.close()


class WineBench:
    """Rows (w) and (w2): glitchpost.exe under Wine 8.0, every run served by one
    persistent wineserver with the prefix's services running (the tests' set-up,
    windows.py)."""

    def __init__(self, bench: Bench, exe: Path):
        self.bench = bench
        self.workdir = bench.workdir / "wine"
        self.workdir.mkdir()
        self.exe = exe
        self.target = make_target("windows", exe)
        self.machine = self.target.new_machine(self.workdir / "machine")
        self.machine.set_os_version(*STANDARD_OS)
        self.machine.install()
        self.machine.flush()
        self.prefix = self.target.prefix()
        self.env = self.machine.environment()
        self.floor = self._build_floor()
        self.certs: TestCerts | None = None
        self.rows: list[list] = []
        self.upload: dict | None = None

    def close(self) -> None:
        self.target.close()

    def _build_floor(self) -> Path:
        source = self.workdir / "floor.c"
        source.write_text(FLOOR_SOURCE)
        exe = self.workdir / "floor.exe"
        # Page-aligned sections, as glitchpost.exe has: Wine maps them.
        command = [MINGW_CC, "-O2", "-s", "-static", "-Wl,--file-alignment=0x1000"]
        command += ["-o", str(exe), str(source)]
        subprocess.run(command + ["-ladvapi32", "-lbcrypt", "-lcrypt32", "-lws2_32"], check=True)
        return exe

    def dry(self, report: Path, keep_stdout: bool) -> Run:
        result = run(self.target.command(["-n"]), report, self.env, keep_stdout=keep_stdout)
        if result.code != 0 or result.stderr:
            raise SystemExit(f"glitchpost.exe's dry run failed: {result.code} {result.stderr!r}")
        return result

    def floor_run(self, line: Path, keep_stdout: bool) -> Run:
        result = run([str(WINE), str(self.floor)], line, self.env, keep_stdout=keep_stdout)
        if result.code != 0:
            raise SystemExit(f"the floor program failed: {result.code} {result.stderr!r}")
        return result

    def dry_rows(self, pairs: int, counted_runs: int) -> None:
        report = self.bench.file("wine-report", over(TEXT, 100, 100))
        bare = self.target.new_machine(self.workdir / "no-key")  # no configuration key at all
        bare.set_os_version(*STANDARD_OS)
        for machine, sinks, key in (
            (self.machine, ("/dev/null", "file"), "yes"),
            (bare, ("/dev/null",), "no"),
        ):
            machine.flush()
            line = self.dry(report, keep_stdout=True).stdout
            assert line.startswith(DRY_RUN_PREFIX) and line.endswith(b"\r\n"), line[:80]
            line_file = self.bench.file(f"wine-line-{key}", line)
            assert self.floor_run(line_file, keep_stdout=True).stdout == line
            sides, rows = {}, []
            for sink in sinks:
                keep = sink == "file"
                sides[sink] = (
                    lambda keep=keep: self.dry(report, keep),
                    lambda keep=keep, line_file=line_file: self.floor_run(line_file, keep),
                )
                ours, theirs = self.pairs(*sides[sink], pairs)
                ratio = statistics.median(x.seconds / y.seconds for x, y in zip(ours, theirs))
                faults = statistics.median(x.faults for x in ours), statistics.median(
                    y.faults for y in theirs
                )
                seconds = statistics.median(x.seconds for x in ours), statistics.median(
                    y.seconds for y in theirs
                )
                rows.append([sink, key, seconds, ratio, faults, None])
                print(
                    f"  (w) {sink}, key {key}: {ratio:.3f}, page faults {faults[0]:.0f} / {faults[1]:.0f}",
                    file=sys.stderr,
                )
            counts = self.server_requests(sides, counted_runs)
            for row in rows:
                row[5] = counts[row[0]]
                print(
                    f"  (w) {row[0]}, key {key}: server requests {row[5][0]:.0f} / {row[5][1]:.0f}",
                    file=sys.stderr,
                )
            self.rows += rows

    @staticmethod
    def pairs(ours, theirs, count: int) -> tuple[list[Run], list[Run]]:
        """As Bench.pairs, keeping each run."""
        ours()
        theirs()
        a, b = [], []
        for i in range(count):
            if i % 2 == 0:
                x, y = ours(), theirs()
            else:
                y, x = theirs(), ours()
            a.append(x)
            b.append(y)
        return a, b

    def server_requests(self, sides: dict, runs: int) -> dict[str, tuple[float, float]]:
        """Median wineserver requests per run of each side, from a server that
        traces them (-d1), started for these runs only: tracing slows every
        request, so no timed run sees it."""
        self.target._stop_server()
        self.prefix.kill_server()
        trace = self.workdir / "wineserver-trace.log"
        with open(trace, "wb") as sink:
            # Returns once the server is serving; the server keeps `sink`.
            subprocess.run(
                [str(WINESERVER), "-p", "-d1"],
                stdout=sink,
                stderr=sink,
                env=self.prefix.environment(),
                check=True,
            )
        keep_alive = self.prefix.keep_alive()
        counts = {}
        try:
            for name, (ours, theirs) in sides.items():
                medians = []
                for side in (ours, theirs):
                    side()  # the prefix's services start with the first run
                    found = []
                    for _ in range(runs):
                        offset = trace.stat().st_size
                        side()
                        with open(trace, "rb") as f:
                            f.seek(offset)
                            found.append(requests_of_new_threads(f.read()))
                    medians.append(statistics.median(found))
                counts[name] = tuple(medians)
        finally:
            keep_alive.stdin.close()
            keep_alive.wait(30)
            self.prefix.kill_server()
            self.target._keep_alive = None
            self.target._start_server()
        return counts

    @contextlib.contextmanager
    def receiving(self):
        """The script's own receiver, certified by the .exe's build CA and named
        feedback.test, for the length of a with block."""
        if self.certs is None:
            ca = self.exe.parent / "dev-ca"
            self.certs = make_test_certs(
                self.workdir / "certs", ca / "feedback-ca.pem", ca / "feedback-ca.key", "feedback.test"
            )
        receiver = UploadReceiver(self.certs)
        self.bench.hosts.write_text(f"127.0.0.1 localhost\n{UPLOAD_ADDRESS} feedback.test\n")
        try:
            yield receiver
        finally:
            receiver.close()
            self.bench.use_protocol("h2")

    def glitchpost(self, args: list[str], report: Path, peak: bool = False, pipe: bool = False) -> Run:
        result = run(self.target.command(args), report, self.env, peak=peak, pipe=pipe)
        if result.code != 0 or result.stderr:
            raise SystemExit(f"glitchpost.exe {args}: {result.code} {result.stderr[:300]!r}")
        return result

    def peak_rows(self) -> list[tuple]:
        """Row (c) for glitchpost.exe under Wine; its sends go to the receiver."""
        with self.receiving():
            dry = functools.partial(self.glitchpost, ["-n"])
            return peak_rows("Wine", self.bench.workdir, dry, functools.partial(self.glitchpost, []))

    def upload_row(self, runs: int, at_once: int) -> None:
        size = 64 * MiB
        report = self.bench.file("wine-upload", random.Random(9).randbytes(size))
        command = self.target.command([])
        with self.receiving() as receiver:
            with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
                results = list(
                    pool.map(lambda _: run(command, report, self.env, keep_stdout=True), range(runs))
                )
        sent = sum(r.code == 0 and r.stdout.startswith(SENT) for r in results)
        timed_out = sum(b"Operation timed out" in r.stderr for r in results)
        for r in results:
            if not (r.code == 0 and r.stdout.startswith(SENT)):
                print(f"  (w2) a run failed: {r.code} {r.stderr[:300]!r}", file=sys.stderr)
        uploads = [u for u in receiver.uploads if u.expected > size]
        pauses = [[g for g in u.gaps() if g >= PAUSE_SECONDS] for u in uploads]
        flat = [g for p in pauses for g in p]
        self.upload = {
            "runs": runs,
            "at once": at_once,
            "sent": sent,
            "timed out": timed_out,
            "bodies received whole": sum(u.received == u.expected for u in uploads),
            "runs with a pause": sum(bool(p) for p in pauses),
            "pauses": len(flat),
            "pauses of 1 s or more": sum(g >= 1.0 for g in flat),
            "longest pause": max(flat, default=0.0),
            "paused in all": sum(flat),
            "median run": statistics.median(r.seconds for r in results),
        }
        print(f"  (w2) {self.upload}", file=sys.stderr)


def verdict(figure: float, target: float) -> str:
    return "met" if figure <= target else "MISSED"


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def print_wine_rows(args, wine: WineBench) -> None:
    wine_version = subprocess.run([str(WINE), "--version"], capture_output=True, text=True).stdout.strip()
    print()
    print(f"glitchpost.exe: {args.exe} ({args.exe.stat().st_size} bytes), under {wine_version}")
    if wine.rows:
        print(
            f"(w): median over {args.wine_pairs} alternating pairs of glitchpost.exe -n / the floor "
            f"(same imports, one write of the same line); server requests: median of "
            f"{args.counted_runs} traced runs each; page faults: median, wait4; key: the "
            f"configuration key with PRODUCT_ROOT_D, or none"
        )
        print(
            f"{'row':<5} {'stdout':<10} {'key':<4} {'exe ms':>8} {'floor ms':>9} {'ratio':>6} {'target':>8}  "
            f"{'requests':>15} {'ratio':>6}  {'page faults':>13} {'ratio':>6}"
        )
        for sink, key, (ours, theirs), ratio, faults, requests in wine.rows:
            request_ratio = requests[0] / requests[1]
            print(
                f"(w)  {sink:<10} {key:<4} {ours * 1000:8.2f} {theirs * 1000:9.2f} {ratio:6.3f} "
                f"{'<= ' + str(WINE_TARGETS['time']):>8}  {verdict(ratio, WINE_TARGETS['time']):<6} "
                f"{requests[0]:6.0f} / {requests[1]:<6.0f} {request_ratio:6.3f} "
                f"{verdict(request_ratio, WINE_TARGETS['server requests']):<6} "
                f"{faults[0]:5.0f} / {faults[1]:<5.0f} {faults[0] / faults[1]:6.3f}"
            )
    if wine.upload:
        u = wine.upload
        print(
            f"(w2) 64 MiB of random bytes sent under Wine, {u['runs']} runs, {u['at once']} at once, "
            f"{len(os.sched_getaffinity(0))} cores allowed: {u['sent']} sent, {u['timed out']} timed out; "
            f"pauses of {PAUSE_SECONDS} s or more seen by the receiver: {u['pauses']} "
            f"({u['pauses of 1 s or more']} of 1 s or more) in {u['runs with a pause']} runs, "
            f"longest {u['longest pause']:.2f} s, {u['paused in all']:.1f} s in all; "
            f"median run {u['median run']:.2f} s"
        )


def print_table(args, bench: Bench, peaks: list[tuple]) -> None:
    curl_version = subprocess.run(
        [args.curl, "--version"], capture_output=True, text=True
    ).stdout.splitlines()[0]
    nginx_version = subprocess.run(
        [shutil.which("nginx") or "/usr/sbin/nginx", "-v"], capture_output=True, text=True
    ).stderr.strip()
    print(
        f"machine: {platform.node()}, {cpu_model()}, {os.cpu_count()} cores, "
        f"{platform.system()} {platform.release()}"
    )
    print(f"glitchpost: {args.glitchpost}")
    print(f"curl: {curl_version}")
    print(f"service: {nginx_version}, loopback, answers 200 after reading the body")
    print(
        f"ratio: median over pairs of glitchpost time / curl time; {args.pairs} pairs per row "
        f"up to 1 MiB, {max(5, args.pairs // 3)} at 16 MiB; times are medians"
    )
    print()
    print(
        f"{'row':<5} {'protocol':<9} {'size':>6} {'glitchpost ms':>14} {'curl ms':>9} "
        f"{'ratio':>6} {'target':>7}"
    )
    for row, protocol, label, ours, theirs, ratio, target in bench.rows:
        print(
            f"({row:<2}) {'' if protocol == 'none' else protocol:<10}{label:>6} "
            f"{ours * 1000:14.2f} {theirs * 1000:9.2f} {ratio:6.3f} {'<= ' + str(target):>7}  "
            f"{verdict(ratio, target)}"
        )
    if peaks:
        print()
        print(
            f"{'row':<5} {'program':<8} {'size':>6} {'report':<13} {'stdin':<5} "
            f"{'dry run MiB':>11} {'/size':>6} {'send MiB':>9} {'/size':>6}  target"
        )
    for where, label, size, kind, how, dry, send in peaks:
        line = (
            f"(c)  {where:<8} {label:>6} {kind:<13} {how:<5} {dry / MiB:11.1f} {dry / size:6.3f} "
            f"{send / MiB:9.1f} {send / size:6.3f}"
        )
        if where == "native" and size == PEAK_SIZES[-1][1]:
            line += f"  <= {PEAK_TARGET} {verdict(max(dry, send) / size, PEAK_TARGET)}"
        print(line)
    print()
    print("(a)  glitchpost < report            vs  curl --data-urlencode content@report")
    print("(a') glitchpost < report            vs  curl --data-binary @body (glitchpost's form)")
    print(
        "(b)  glitchpost -n < report >/dev/null  vs  curl --data-urlencode content@report " "file:///dev/null"
    )
    print(
        "(c)  peak resident memory (GNU time) of glitchpost -n < report > /dev/null and of a send, "
        "standard input the file or a pipe"
    )


def inside(args) -> int:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="glitchpost-bench-") as workdir:
        bench = Bench(args, Path(workdir))
        wine = None
        try:
            peaks = []
            if "t" in args.only:
                bench.timed_rows()
            if "c" in args.only:
                peaks = bench.peak_rows()
            if set("cwu") & set(args.only):
                if args.exe.is_file():
                    wine = WineBench(bench, args.exe)
                else:
                    print(f"no {args.exe}: rows (w) and (w2) left out", file=sys.stderr)
            if wine and "w" in args.only:
                wine.dry_rows(args.wine_pairs, args.counted_runs)
            if wine and "c" in args.only:
                peaks += wine.peak_rows()
            if wine and "u" in args.only:
                wine.upload_row(args.upload_runs, args.upload_at_once)
        finally:
            if wine:
                wine.close()
            bench.close()
        print_table(args, bench, peaks)
        if wine:
            print_wine_rows(args, wine)
    return 0


def main() -> int:
    native = REPO / "build" / "native"
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--glitchpost", type=Path, default=native / "glitchpost")
    parser.add_argument("--feedback-ca", type=Path, default=native / "dev-ca" / "feedback-ca.pem")
    parser.add_argument("--feedback-ca-key", type=Path, default=native / "dev-ca" / "feedback-ca.key")
    parser.add_argument("--curl", default=shutil.which("curl") or "/usr/bin/curl")
    parser.add_argument("--pairs", type=int, default=31, help="timed pairs per row (fewer at 16 MiB)")
    parser.add_argument(
        "--only",
        default="tcwu",
        help="t: the timed rows, c: the memory rows (natively and under Wine), w: the dry run under Wine, "
        "u: the upload under Wine",
    )
    parser.add_argument("--exe", type=Path, default=REPO / "build" / "windows" / "glitchpost.exe")
    parser.add_argument("--wine-pairs", type=int, default=81, help="timed pairs per row (w)")
    parser.add_argument("--counted-runs", type=int, default=5, help="traced runs per side in row (w)")
    parser.add_argument("--upload-runs", type=int, default=20, help="runs of row (w2)")
    parser.add_argument("--upload-at-once", type=int, default=4, help="of them at once")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    for name in ("glitchpost", "feedback_ca", "feedback_ca_key", "exe"):
        setattr(args, name, getattr(args, name).resolve())
    if args.inside:
        return inside(args)
    # A namespace of its own: port 443 and /etc/hosts without touching the machine's.
    argv = [sys.executable, str(Path(__file__).resolve()), "--inside", *sys.argv[1:]]
    return subprocess.run(["unshare", "--mount", "--net", "--", *argv]).returncode


if __name__ == "__main__":
    sys.exit(main())
