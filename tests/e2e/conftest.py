"""Options and fixtures of the end-to-end tests.

CTest runs each test file on its own, e.g.
  python3 -m pytest -p no:cacheprovider -q test_x.py --basetemp=<build>/pytest/x
      --glitchpost=<exe> --target=native --feedback-url=https://feedback.test
      --feedback-ca=<pem> --feedback-ca-key=<key>
The defaults point at build/native, for running by hand.
"""

from __future__ import annotations

import shutil
import stat
import sys
import tempfile
import threading
import urllib.parse
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "service"))

pytest.register_assert_rewrite(
    "faketime", "machines", "native", "proxies", "results", "running", "snapshots", "texts", "windows", "wine"
)

import machines  # noqa: E402
import native  # noqa: E402,F401  (adds --target=native)
import running  # noqa: E402
import texts  # noqa: E402
import wine  # noqa: E402
import windows  # noqa: E402,F401  (adds --target=windows)
from certs import make_test_certs  # noqa: E402
from feedback_service import Behaviour, FeedbackService  # noqa: E402


def pytest_addoption(parser):
    group = parser.getgroup("glitchpost")
    build = REPO / "build" / "native"
    group.addoption("--glitchpost", default=str(build / "glitchpost"), help="the program under test")
    group.addoption("--target", default="native", help=f"one of {sorted(machines.TARGETS)}")
    group.addoption(
        "--feedback-url", default="https://feedback.test", help="the feedback URL built into the program"
    )
    group.addoption(
        "--feedback-ca",
        default=str(build / "dev-ca" / "feedback-ca.pem"),
        help="the CA certificate built into the program",
    )
    group.addoption(
        "--feedback-ca-key",
        default=str(build / "dev-ca" / "feedback-ca.key"),
        help="that CA's private key, to issue the service's certificates",
    )
    group.addoption(
        "--no-handles-launcher",
        default=str(REPO / "build" / "windows" / "glitchpost_test_no_handles.exe"),
        help="windows target: the launcher that starts a program without some standard handles",
    )
    group.addoption(
        "--hold-open",
        default=str(REPO / "build" / "windows" / "glitchpost_test_hold_open.exe"),
        help="windows target: the program that holds a file open with the sharing given",
    )
    group.addoption(
        "--marker-module",
        default=str(build / "glitchpost_test_marker.so"),
        help="a library that leaves a mark when it is loaded",
    )


def pytest_configure(config):
    # The markers by which cmake/Tests.cmake splits a file into CTest tests.
    for marker in ("connect", "http1", "http2"):
        config.addinivalue_line(
            "markers", f"{marker}: a row of test_timeouts.py run as a CTest test of its own"
        )
    # pytest makes --basetemp itself but not its parent, which CTest shares
    # between the files it runs at the same time.
    basetemp = config.getoption("basetemp")
    if basetemp:
        Path(basetemp).absolute().parent.mkdir(parents=True, exist_ok=True)


def pytest_terminal_summary(terminalreporter, config):
    """Every start of a Wine program that the harness made again, and their count."""
    if config.getoption("target") != "windows":
        return
    retries = wine.WINE_RETRIES
    terminalreporter.write_sep("-", f"Wine starts retried: {len(retries)}")
    for line in retries:
        terminalreporter.write_line(line)


@pytest.fixture(scope="session")
def target(pytestconfig) -> machines.Target:
    name = pytestconfig.getoption("target")
    exe = Path(pytestconfig.getoption("glitchpost"))
    if name not in machines.TARGETS:
        raise pytest.UsageError(f"--target={name}: known targets are {sorted(machines.TARGETS)}")
    if not exe.is_file():
        pytest.fail(f"the program under test does not exist: {exe} (build it first)", pytrace=False)
    made = machines.make_target(name, exe)
    if name == "windows":
        made.launcher = Path(pytestconfig.getoption("no_handles_launcher"))
        made.holder = Path(pytestconfig.getoption("hold_open"))
    yield made
    made.close()


@pytest.fixture(scope="session")
def feedback_host(pytestconfig) -> str:
    host = urllib.parse.urlsplit(pytestconfig.getoption("feedback_url")).hostname
    assert host, "--feedback-url names no host"
    return host


@pytest.fixture
def empty_machine(target, tmp_path):
    """A machine with nothing on it: no configuration key, no OS version values."""
    return target.new_machine(tmp_path / "machine")


def make_usual(machine: machines.Machine) -> machines.Machine:
    machine.set_os_version(*texts.STANDARD_OS)
    machine.install()
    return machine


@pytest.fixture
def machine(empty_machine):
    """The usual machine: OS 10.0.19041, product root <tmp>/root with its PrivateTemp,
    nothing else configured."""
    return make_usual(empty_machine)


@pytest.fixture
def reachable_tmp():
    """A directory of the test's own that other accounts can reach, for rows in
    which another account touches the tree. pytest makes its directories
    private, and the checkout may lie in a private directory too; neither is
    ours to open, so this one lies in the temporary directory, if every
    directory above it lets others through."""
    top = Path(tempfile.gettempdir()).resolve()
    for directory in [top, *top.parents]:
        if not directory.stat().st_mode & stat.S_IXOTH:
            pytest.skip(f"other accounts cannot reach the temporary directory: {directory} is closed to them")
    made = Path(tempfile.mkdtemp(prefix="glitchpost-e2e."))
    made.chmod(0o755)
    yield made
    # Root removes what another account left in it too.
    shutil.rmtree(made)


@pytest.fixture
def reachable_machine(target, reachable_tmp):
    """The usual machine, in reachable_tmp."""
    return make_usual(target.new_machine(reachable_tmp / "machine"))


@pytest.fixture(scope="module")
def inputs_made(tmp_path_factory):
    """Standard inputs made once for the module, which big ones take seconds to
    make: `get(key, make, how)` gives the bytes make() returns for `key` and,
    for how "file", a file that holds them (else None)."""
    made: dict[object, tuple[bytes, Path | None]] = {}
    directory = tmp_path_factory.mktemp("inputs")

    def get(key, make, how: str) -> tuple[bytes, Path | None]:
        if key not in made:
            data = make()
            path = None
            if how == "file":
                path = directory / f"input-{len(made)}"
                path.write_bytes(data)
            made[key] = (data, path)
        return made[key]

    return get


@pytest.fixture(scope="session")
def certs(pytestconfig, tmp_path_factory, feedback_host):
    ca = Path(pytestconfig.getoption("feedback_ca"))
    key = Path(pytestconfig.getoption("feedback_ca_key"))
    for path in (ca, key):
        if not path.is_file():
            pytest.fail(f"the build's feedback CA file does not exist: {path}", pytrace=False)
    return make_test_certs(tmp_path_factory.mktemp("certs"), ca, key, feedback_host)


@pytest.fixture
def start_service(tmp_path, certs):
    """Starts a feedback service with a given behaviour; stops them all afterwards."""
    started: list[FeedbackService] = []

    def start(behaviour: Behaviour | None = None, on_request=None) -> FeedbackService:
        service = FeedbackService(
            tmp_path / f"service-{len(started)}", certs, behaviour or Behaviour(), on_request=on_request
        )
        started.append(service)
        service.start()
        return service

    yield start
    for service in started:
        service.stop()


@pytest.fixture
def held_service(start_service):
    """Starts services that answer no request before `runs` requests have
    arrived: every run is then past its throttle check and inside its exchange
    at the same moment, however the processes happen to be scheduled."""

    def start(behaviour: Behaviour, runs: int) -> FeedbackService:
        barrier = threading.Barrier(runs, timeout=running.HOLD)
        unheld = []

        def hold(number, request):
            # A run that never sends breaks the barrier after running.HOLD seconds, and
            # the others are answered then.
            try:
                barrier.wait()
            except threading.BrokenBarrierError:
                unheld.append(number)

        service = start_service(behaviour, on_request=hold)
        service.unheld = unheld  # requests answered before all runs had arrived
        return service

    return start


@pytest.fixture
def service(start_service) -> FeedbackService:
    """A feedback service that answers 200 with an empty body."""
    return start_service()
