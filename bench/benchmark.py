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
import contextlib
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tests" / "service"))

import harness  # noqa: E402
from certs import TestCerts, make_test_certs  # noqa: E402
from behaviour import CERT_CHOICES  # noqa: E402
from nginx_front import Nginx  # noqa: E402

KiB, MiB = 1 << 10, 1 << 20
SIZES = (("100 B", 100), ("64 KiB", 64 * KiB), ("1 MiB", MiB), ("16 MiB", 16 * MiB))
UNRESERVED = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
NEEDS_ESCAPE = bytes(b for b in range(256) if b not in UNRESERVED)
# Log-like text: one byte in eleven (space, line feed) needs escaping. curl's
# tool escapes a file in one curl_easy_escape call, which gives no result past
# 24,000,000 bytes; 16 MiB of this text escape to about 19.8 MB.
TEXT = b"abcdefghij klmnopqrst\n"
H2_ADDRESS, H1_ADDRESS = "127.0.0.1", "127.0.0.2"

TARGETS = {  # row -> size label -> the ratio to stay at or below
    "a": {"100 B": 0.90, "64 KiB": 0.90, "1 MiB": 1.0, "16 MiB": 1.0},
    "a'": {label: 1.05 for label, _ in SIZES},
    "b": {label: 0.85 for label, _ in SIZES},
}
PEAK_TARGETS = {"all escaped": 4.2, "random": 3.7, "never escaped": 2.2}


def over(alphabet: bytes, size: int, seed: int) -> bytes:
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


def peak_floor(data: bytes) -> float:
    """The least a run can hold at once: the text and its escaped form."""
    unreserved = len(data.translate(None, NEEDS_ESCAPE))
    escaped = 3 * len(data) - 2 * unreserved
    return (len(data) + escaped) / len(data)


# -- the service -------------------------------------------------------------------


class BenchNginx(Nginx):
    """The test service's nginx, answering every request itself.

    The test service forwards to a Python recorder; here nginx reads the whole
    body and answers 200 with no body, so the service costs the same little
    for both programs. h2 and http/1.1 are offered on port 443 of H2_ADDRESS,
    http/1.1 only on port 443 of H1_ADDRESS. The base class's picked ports stay
    as what it waits on before it calls nginx ready.
    """

    def __init__(self, directory: Path, certs: TestCerts):
        super().__init__(directory, certs, recorder_port=0, log=lambda message: None)

    def _config(self) -> str:
        d = self.directory
        pair = self.certs.server
        probes = "".join(f"        listen 127.0.0.1:{self.ports[c]} ssl http2;\n" for c in CERT_CHOICES)
        servers = ""
        for address, http2, extra in ((H2_ADDRESS, " http2", probes), (H1_ADDRESS, "", "")):
            servers += f"""
    server {{
        listen {address}:443 ssl{http2};
{extra}        server_name _;
        ssl_certificate {pair.cert};
        ssl_certificate_key {pair.key};
        client_max_body_size 0;
        client_body_buffer_size 64m;
        # "return 200" alone would answer before the body has arrived and
        # drop the rest. The proxy module reads the whole body first; its
        # upstream is a socket that does not exist, so the only cost after
        # that is one failed connect, and the 502 becomes an empty 200.
        location / {{
            proxy_pass http://unix:{d / 'no-upstream.sock'}:/;
            error_page 502 =200 @answered;
        }}
        location @answered {{
            return 200;
        }}
    }}"""
        return f"""daemon off;
master_process off;
worker_processes 1;
pid {d / 'nginx.pid'};
error_log {d / 'error.log'} crit;
events {{
    worker_connections 1024;
}}
http {{
    log_format bench '$server_protocol $status $upstream_status $content_length';
    access_log {d / 'access.log'} bench;
    client_body_temp_path {d / 'client_body'};
    proxy_temp_path {d / 'proxy'};
    fastcgi_temp_path {d / 'fastcgi'};
    uwsgi_temp_path {d / 'uwsgi'};
    scgi_temp_path {d / 'scgi'};
{servers}
}}
"""

    def last_request(self) -> list[str]:
        """protocol, status, upstream status and Content-Length of the latest request."""
        lines = (self.directory / "access.log").read_text().splitlines()
        return lines[-1].split() if lines else []


# -- running the two programs --------------------------------------------------------


@dataclass
class Run:
    seconds: float
    code: int
    stdout: bytes
    stderr: bytes
    max_rss: int = 0


def run(
    command: list[str], stdin: Path, env: dict[str, str], keep_stdout: bool = False, peak: bool = False
) -> Run:
    """Runs `command` with the file `stdin` as standard input and takes its wall time.
    With `peak`, also its peak resident memory, from GNU time: Linux carries the
    peak of the address space a process had before exec into its own, so a child
    started from this Python interpreter would report the interpreter's peak."""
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
        process = subprocess.Popen(command, stdin=source, stdout=sink, stderr=err, env=env)
        _, status, _ = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - started
        out.seek(0)
        err.seek(0)
        max_rss = int(Path(rss.name).read_text().split()[-1]) * 1024 if peak else 0
        return Run(seconds, os.waitstatus_to_exitcode(status), out.read(), err.read(), max_rss)


class Bench:
    def __init__(self, args, workdir: Path):
        self.args = args
        self.workdir = workdir
        certs = make_test_certs(workdir / "certs", args.feedback_ca, args.feedback_ca_key, "feedback.test")
        self.ca = str(certs.ca_cert)
        self.hosts = workdir / "hosts"
        self.use_protocol("h2")
        subprocess.run(["mount", "--bind", str(self.hosts), "/etc/hosts"], check=True)
        self.nginx = BenchNginx(workdir / "nginx", certs)
        self.nginx.start()
        target = harness.make_target("native", Path(args.glitchpost))
        self.exe = str(target.exe)
        self.machine = target.new_machine(workdir / "machine")
        self.machine.set_os_version(*harness.STANDARD_OS)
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

    def glitchpost_send(self, report: Path, peak: bool = False) -> Run:
        result = run([self.exe], report, self.env, keep_stdout=True, peak=peak)
        if result.code != 0 or result.stdout != harness.SENT + b"\n":
            raise SystemExit(
                f"glitchpost did not send: {result.code} {result.stdout[:200]!r} " f"{result.stderr[:500]!r}"
            )
        return result

    def glitchpost_dry(self, report: Path, keep_stdout: bool = False, peak: bool = False) -> Run:
        result = run([self.exe, "-n"], report, self.env, keep_stdout=keep_stdout, peak=peak)
        if result.code != 0 or result.stderr:
            raise SystemExit(f"glitchpost's dry run failed: {result.code} {result.stderr!r}")
        return result

    def curl(self, data: list[str], url: str = "https://feedback.test/") -> Run:
        command = [self.args.curl, "-q", "-sS", "-o", "/dev/null", "--cacert", self.ca, *data, url]
        result = run(command, Path(os.devnull), self.curl_env)
        if result.code != 0:
            raise SystemExit(f"curl failed: {result.code} {result.stderr!r}")
        return result

    def form_body(self, report: Path) -> Path:
        out = self.glitchpost_dry(report, keep_stdout=True).stdout
        assert out.startswith(harness.DRY_RUN_PREFIX) and out.endswith(b"\n")
        return self.file(report.name + ".body", out[len(harness.DRY_RUN_PREFIX) : -1])

    def delivered(self, protocol: str, body_size: int | None) -> None:
        """The last request reached nginx whole, over `protocol`: nginx read all of the
        body (it tries the upstream only then) and answered 200."""
        spoke, status, upstream, length = self.nginx.last_request()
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
                self.glitchpost_send(report)
                self.delivered(protocol, body.stat().st_size)
                self.curl(urlencode)
                self.delivered(protocol, None)
                self.add(
                    "a",
                    protocol,
                    label,
                    self.pairs(
                        lambda: self.glitchpost_send(report), lambda: self.curl(urlencode), self.count(size)
                    ),
                )
                # (a') both post the same bytes; curl has them ready.
                self.curl(binary)
                self.delivered(protocol, body.stat().st_size)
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
        size = 64 * MiB
        self.use_protocol("h2")
        rows = []
        for kind, data in (
            ("all escaped", over(NEEDS_ESCAPE, size, 6)),
            ("random", random.Random(7).randbytes(size)),
            ("never escaped", over(UNRESERVED, size, 8)),
        ):
            floor = peak_floor(data)
            report = self.file("peak-report", data)
            del data
            dry = self.glitchpost_dry(report, peak=True).max_rss / size
            send = self.glitchpost_send(report, peak=True).max_rss / size
            rows.append((kind, dry, send, floor, PEAK_TARGETS[kind]))
            print(f"  (c) {kind}: {dry:.3f} {send:.3f}", file=sys.stderr)
        return rows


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
    for kind, dry, send, floor, target in peaks:
        for mode, figure in (("dry run", dry), ("send", send)):
            print(
                f"(c)  64 MiB {kind:<13} {mode:<8} peak/size {figure:6.3f}  floor {floor:5.3f} "
                f"{'<= ' + str(target):>7}  {verdict(figure, target)}"
            )
    print()
    print("(a)  glitchpost < report            vs  curl --data-urlencode content@report")
    print("(a') glitchpost < report            vs  curl --data-binary @body (glitchpost's form)")
    print(
        "(b)  glitchpost -n < report >/dev/null  vs  curl --data-urlencode content@report " "file:///dev/null"
    )
    print("(c)  peak resident memory / report size (GNU time), standard input a file")


def inside(args) -> int:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="glitchpost-bench-") as workdir:
        bench = Bench(args, Path(workdir))
        try:
            peaks = []
            if "t" in args.only:
                bench.timed_rows()
            if "c" in args.only:
                peaks = bench.peak_rows()
        finally:
            bench.close()
        print_table(args, bench, peaks)
    return 0


def main() -> int:
    native = REPO / "build" / "native"
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--glitchpost", type=Path, default=native / "glitchpost")
    parser.add_argument("--feedback-ca", type=Path, default=native / "dev-ca" / "feedback-ca.pem")
    parser.add_argument("--feedback-ca-key", type=Path, default=native / "dev-ca" / "feedback-ca.key")
    parser.add_argument("--curl", default=shutil.which("curl") or "/usr/bin/curl")
    parser.add_argument("--pairs", type=int, default=31, help="timed pairs per row (fewer at 16 MiB)")
    parser.add_argument("--only", default="tc", help="t: the timed rows, c: the memory rows")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    for name in ("glitchpost", "feedback_ca", "feedback_ca_key"):
        setattr(args, name, getattr(args, name).resolve())
    if args.inside:
        return inside(args)
    # A namespace of its own: port 443 and /etc/hosts without touching the machine's.
    argv = [sys.executable, str(Path(__file__).resolve()), "--inside", *sys.argv[1:]]
    return subprocess.run(["unshare", "--mount", "--net", "--", *argv]).returncode


if __name__ == "__main__":
    sys.exit(main())
