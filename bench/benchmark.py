#!/usr/bin/python3
"""Speed and memory of glitchpost beside curl's command-line tool.

Prints three figures, each measured side by side in this one run against the
local feedback service (tests/service), with its target and PASS or MISS:

  (a) a full send of the same body: glitchpost / curl --data-binary @body
  (b) a dry run of a worst-case report (every byte escaped):
      glitchpost -n / curl --data-urlencode content@report posting it
  (c) glitchpost's peak resident memory / report size, at 64 MiB

Wall times are medians of --runs runs, the two programs taking turns. Not a
test: the figures depend on the machine; see bench/README.md.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tests" / "service"))

import harness  # noqa: E402
from certs import make_test_certs  # noqa: E402
from feedback_service import Behaviour, FeedbackService  # noqa: E402

MiB = 1 << 20
UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
NEEDS_ESCAPE = bytes(b for b in range(256) if b not in UNRESERVED)
# curl_easy_escape gives no result for an output of 24,000,000 bytes or more,
# so curl --data-urlencode cannot post 7.9 MiB that all need escaping.
ESCAPE_CAP = 24_000_000

TARGETS = {"a": 0.8, "b": 1.0, "c": 5.0}


def random_over(alphabet: bytes, size: int, seed: int) -> bytes:
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    return random.Random(seed).randbytes(size).translate(table)


class Run:
    """One finished process: wall time, peak resident memory, exit status, output."""

    def __init__(self, seconds: float, max_rss: int, code: int, stdout: bytes, stderr: bytes):
        self.seconds, self.max_rss, self.code = seconds, max_rss, code
        self.stdout, self.stderr = stdout, stderr


def measure(command: list[str], stdin: Path, env: dict[str, str], keep_stdout: bool = True,
            pipe: bool = False, peak: bool = False) -> Run:
    """Runs `command` with `stdin` as its standard input (the file itself, or through
    a pipe fed by cat) and takes its wall time. With `peak`, also its peak resident
    memory, measured by GNU time: Linux carries the peak of the address space a
    process had before exec over into its own, and a child started from this
    Python process would report the interpreter's peak."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile() as rss, open(stdin, "rb") as source:
        sink = out if keep_stdout else subprocess.DEVNULL
        if peak:
            command = ["/usr/bin/time", "-f", "%M", "-o", rss.name, *command]
        feeder = None
        started = time.perf_counter()
        if pipe:
            feeder = subprocess.Popen(["cat"], stdin=source, stdout=subprocess.PIPE)
            process = subprocess.Popen(command, stdin=feeder.stdout, stdout=sink, stderr=err,
                                       env=env)
            feeder.stdout.close()
        else:
            process = subprocess.Popen(command, stdin=source, stdout=sink, stderr=err, env=env)
        _, status, _ = os.wait4(process.pid, 0)
        seconds = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        if feeder is not None:
            feeder.wait()
        out.seek(0)
        err.seek(0)
        max_rss = int(Path(rss.name).read_text().split()[-1]) * 1024 if peak else 0
        return Run(seconds, max_rss, process.returncode, out.read(), err.read())


def verdict(figure: float, target: float) -> str:
    return "PASS" if figure <= target else "MISS"


class Bench:
    def __init__(self, args, workdir: Path):
        self.args = args
        self.workdir = workdir
        self.url = args.feedback_url
        host = urllib.parse.urlsplit(self.url).hostname
        certs = make_test_certs(workdir / "certs", args.feedback_ca, args.feedback_ca_key, host)
        self.service = FeedbackService(workdir / "service", certs, Behaviour())
        self.service.start()
        target = harness.make_target("native", Path(args.glitchpost))
        self.exe = str(target.exe)
        self.machine = target.new_machine(workdir / "machine")
        self.machine.set_os_version(*harness.STANDARD_OS)
        self.machine.install()
        self.env_dry = self.machine.environment()
        self.env_send = dict(self.env_dry, https_proxy=self.service.proxy_url)
        self.curl_env = {k: v for k, v in os.environ.items()
                         if k.lower() not in ("https_proxy", "http_proxy", "all_proxy", "no_proxy",
                                              "curl_ca_bundle", "ssl_cert_file", "ssl_cert_dir")}
        self.curl_base = [args.curl, "-q", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                          "--cacert", str(args.feedback_ca), "--proxy", self.service.proxy_url]

    def close(self) -> None:
        self.service.stop()

    def file(self, name: str, data: bytes) -> Path:
        path = self.workdir / name
        path.write_bytes(data)
        return path

    def last_body(self) -> bytes:
        body = self.service.requests[-1].body
        self.service.requests.clear()  # the bodies of many runs would fill the memory
        return body

    # -- the two programs --------------------------------------------------------

    def glitchpost_send(self, report: Path) -> Run:
        run = measure([self.exe], report, self.env_send)
        if run.code != 0 or run.stdout != harness.SENT + b"\n":
            raise SystemExit(f"glitchpost did not send: {run.code} {run.stdout!r} {run.stderr!r}")
        return run

    def glitchpost_dry(self, report: Path, keep_stdout=False, pipe=False, peak=False) -> Run:
        run = measure([self.exe, "-n"], report, self.env_dry, keep_stdout=keep_stdout, pipe=pipe,
                      peak=peak)
        if run.code != 0 or run.stderr:
            raise SystemExit(f"glitchpost's dry run failed: {run.code} {run.stderr!r}")
        return run

    def curl(self, data_option: list[str], check: bool = True) -> Run:
        run = measure([*self.curl_base, *data_option, self.url + "/"], Path(os.devnull),
                      self.curl_env)
        if check and (run.code != 0 or run.stdout != b"200"):
            raise SystemExit(f"curl did not post: {run.code} {run.stdout!r} {run.stderr!r}")
        return run

    def side_by_side(self, ours, theirs) -> tuple[float, float]:
        """Medians of --runs runs of each, taking turns (after one untimed warm-up each)."""
        ours()
        theirs()
        a, b = [], []
        for i in range(self.args.runs):
            for fn, times in ((ours, a), (theirs, b)) if i % 2 == 0 else ((theirs, b), (ours, a)):
                times.append(fn().seconds)
                self.service.requests.clear()
        return statistics.median(a), statistics.median(b)

    def form_body(self, report: Path) -> bytes:
        run = self.glitchpost_dry(report, keep_stdout=True)
        assert run.stdout.startswith(harness.DRY_RUN_PREFIX) and run.stdout.endswith(b"\n")
        return run.stdout[len(harness.DRY_RUN_PREFIX):-1]

    # -- the figures --------------------------------------------------------------

    def figure_a(self) -> float:
        print("(a) full send of the same body to the local HTTPS service, through its CONNECT "
              "proxy: glitchpost < report  vs  curl --cacert CA --data-binary @body")
        reports = {
            "example line (22 B)": b"Disk full: 100% used\n",
            "64 KiB of text": random_over(b"abcdefghij klmnopqrst\n", 64 << 10, 1),
            "1 MiB of random bytes": random.Random(2).randbytes(MiB),
            "16 MiB of random bytes": random.Random(3).randbytes(16 * MiB),
        }
        ratios = []
        for i, (name, text) in enumerate(reports.items()):
            report = self.file(f"a-report-{i}", text)
            body_file = self.file(f"a-body-{i}", self.form_body(report))
            # The same bytes reach the service from both.
            self.glitchpost_send(report)
            ours_body = self.last_body()
            self.curl(["--data-binary", f"@{body_file}"])
            assert ours_body == self.last_body() == body_file.read_bytes(), name
            ours, theirs = self.side_by_side(
                lambda: self.glitchpost_send(report),
                lambda: self.curl(["--data-binary", f"@{body_file}"]))
            ratios.append(ours / theirs)
            print(f"    {name:<24} body {body_file.stat().st_size:>10} B   glitchpost "
                  f"{ours * 1000:8.1f} ms   curl {theirs * 1000:8.1f} ms   ratio {ours / theirs:5.2f}")
        figure = max(ratios)
        print(f"  (a) ratio {figure:.2f} (the largest of the sizes)   target <= {TARGETS['a']}   "
              f"{verdict(figure, TARGETS['a'])}\n")
        return figure

    def figure_b(self) -> float:
        print("(b) worst-case report (every byte escaped): glitchpost -n < report  vs  "
              "curl --data-urlencode content@report, posted to the local service")
        over_cap = self.file("b-7.9MiB", random_over(NEEDS_ESCAPE, int(7.9 * MiB), 4))
        refused = self.curl(["--data-urlencode", f"content@{over_cap}"], check=False)
        print(f"    7.9 MiB ({over_cap.stat().st_size} B): curl exits {refused.code}: "
              f"{refused.stderr.decode(errors='replace').splitlines()[:1]}; "
              f"glitchpost prints {len(self.form_body(over_cap))} B")
        ratios = []
        for name, size in (("1 MiB", MiB), ("7.9 MB, curl's largest", 7_900_000)):
            text = random_over(NEEDS_ESCAPE, size, 5)
            assert 3 * size < ESCAPE_CAP
            report = self.file(f"b-{size}", text)
            # The service receives from curl what glitchpost prints as the content,
            # but for a space: curl's tool writes it as "+", glitchpost as %20.
            self.curl(["--data-urlencode", f"content@{report}"])
            content = self.form_body(report).rpartition(b"&content=")[2]
            assert self.last_body() == b"content=" + content.replace(b"%20", b"+"), name
            ours, theirs = self.side_by_side(
                lambda: self.glitchpost_dry(report),
                lambda: self.curl(["--data-urlencode", f"content@{report}"]))
            ratios.append(ours / theirs)
            print(f"    {name:<24} {size:>10} B   glitchpost -n {ours * 1000:8.1f} ms   "
                  f"curl {theirs * 1000:8.1f} ms   ratio {ours / theirs:5.2f}")
        figure = max(ratios)
        print(f"  (b) ratio {figure:.2f} (the larger of the two)   target <= {TARGETS['b']}   "
              f"{verdict(figure, TARGETS['b'])}\n")
        return figure

    def figure_c(self) -> float:
        size = 64 * MiB
        print(f"(c) glitchpost's peak resident memory / report size, report of {size} B")
        reports = {
            "every byte escaped": random_over(NEEDS_ESCAPE, size, 6),
            "random bytes": random.Random(7).randbytes(size),
            "no byte escaped": random_over(bytes(sorted(UNRESERVED)), size, 8),
        }
        ratios = []
        for i, (name, text) in enumerate(reports.items()):
            report = self.file(f"c-report-{i}", text)
            del text
            for mode in ("dry run, stdin a file", "dry run, stdin a pipe", "send, stdin a pipe"):
                pipe = "pipe" in mode
                if mode.startswith("send"):
                    run = measure([self.exe], report, self.env_send, pipe=True, peak=True)
                    ok = run.code == 0 and run.stdout == harness.SENT + b"\n"
                    self.service.requests.clear()
                else:
                    run = self.glitchpost_dry(report, pipe=pipe, peak=True)
                    ok = True
                if not ok:
                    raise SystemExit(f"glitchpost failed: {run.code} {run.stderr!r}")
                ratio = run.max_rss / size
                ratios.append(ratio)
                print(f"    {name:<20} {mode:<24} peak {run.max_rss / MiB:7.1f} MiB   "
                      f"{run.seconds:6.2f} s   ratio {ratio:5.2f}")
        figure = max(ratios)
        print(f"  (c) ratio {figure:.2f} (the largest)   target <= {TARGETS['c']}   "
              f"{verdict(figure, TARGETS['c'])}\n")
        return figure


def main() -> int:
    native = REPO / "build" / "native"
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--glitchpost", type=Path, default=native / "glitchpost")
    parser.add_argument("--feedback-url", default="https://feedback.test")
    parser.add_argument("--feedback-ca", type=Path, default=native / "dev-ca" / "feedback-ca.pem")
    parser.add_argument("--feedback-ca-key", type=Path,
                        default=native / "dev-ca" / "feedback-ca.key")
    parser.add_argument("--curl", default=shutil.which("curl") or "curl")
    parser.add_argument("--runs", type=int, default=11, help="timed runs of each program")
    parser.add_argument("--only", default="abc", help="which figures, e.g. ab")
    args = parser.parse_args()
    version = subprocess.run([args.curl, "--version"], capture_output=True, text=True).stdout
    print(f"glitchpost {args.glitchpost}\n{version.splitlines()[0]}\n{os.cpu_count()} CPUs, "
          f"median of {args.runs} runs\n")
    with tempfile.TemporaryDirectory(prefix="glitchpost-bench-") as workdir:
        bench = Bench(args, Path(workdir))
        try:
            figures = {key: getattr(bench, f"figure_{key}")() for key in args.only}
        finally:
            bench.close()
    print("summary:")
    for key, figure in figures.items():
        print(f"  ({key}) {figure:5.2f}   target <= {TARGETS[key]}   "
              f"{verdict(figure, TARGETS[key])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
