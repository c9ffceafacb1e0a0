"""Discovery steps that fail unexpectedly: each guarded step reports its own
line and the run goes on with the next; a failure outside the guarded steps
ends the run through the top-level handler. An allocation failure is the one
unexpected failure that can be provoked from outside: the program runs under
an address-space limit, and a value or file far larger than that limit
(sparse, so it costs no disk) makes the allocation fail."""

import pytest

from results import expect
from texts import CONFIG_SUBKEY, NOTHING_DISCOVERED, form

LIMIT_KIB = 400 * 1024  # far below the huge entries, far above what a run needs
HUGE = 1 << 30

DISCOVERED = dict(
    product_version="18.0.34",
    product_build="1800",
    microupdate_version="vantrell-18.0.34-2",
    product_revision="r1",
    product_branch="main",
    content="report",
)


@pytest.fixture
def limited(target):
    if target.name != "native":
        pytest.skip("the address-space limit is set for the native program only")
    if b"__asan_init" in target.exe.read_bytes():
        pytest.skip("AddressSanitizer reserves more address space than any useful limit")
    return ["sh", "-c", f'ulimit -v {LIMIT_KIB} && exec "$@"', "sh"]


@pytest.fixture
def installed(machine):
    """Every step has something to find."""
    machine.set_config_value("PANEL_VERSION", "18.0.34")
    machine.set_config_value("InstalledPatches", "patch-5")
    machine.write_product_file("version", b"18.0.34 1800\n")
    machine.write_product_file("etc/vantrell-release", b"18.0.34.2\n")
    machine.write_product_file(".revision", b"r1\n")
    machine.write_product_file(".branch", b"main\n")
    return machine


def make_huge(path):
    with open(path, "wb") as f:
        f.truncate(HUGE)


def config_value(machine, name):
    return machine.key_dir("SOFTWARE", "WOW6432Node", *CONFIG_SUBKEY[1:], name)


@pytest.mark.parametrize(
    "huge, without_release_file, message, changed",
    [
        # The release file still supplies the version after the version step failed.
        pytest.param(
            "version",
            False,
            b"Failed to determine product version: ",
            dict(product_build="unknown"),
            id="version file",
        ),
        pytest.param(
            "etc/vantrell-release",
            False,
            b"Failed to determine product version and update using release file: ",
            dict(microupdate_version="patch-5"),
            id="release file",
        ),
        pytest.param(
            "InstalledPatches",
            True,
            b"Failed to determine product microupdate version: ",
            dict(microupdate_version=""),
            id="InstalledPatches",
        ),
        pytest.param(
            ".revision",
            False,
            b"Failed to determine product revision: ",
            dict(product_revision=""),
            id="revision file",
        ),
        pytest.param(
            ".branch",
            False,
            b"Failed to determine product branch: ",
            dict(product_branch=""),
            id="branch file",
        ),
    ],
)
def test_a_failing_step_reports_and_discovery_goes_on(
    huge, without_release_file, message, changed, installed, target, limited
):
    if without_release_file:  # InstalledPatches is read only then
        (installed.root / "etc" / "vantrell-release").unlink()
    make_huge(config_value(installed, huge) if huge == "InstalledPatches" else installed.root / huge)

    result = installed.run(["-n"], b"report", prefix=limited)

    expect(
        result,
        stdout=target.dry_run_stdout(form(NOTHING_DISCOVERED, **{**DISCOVERED, **changed})),
        stderr=target.lines(message + b"std::bad_alloc"),
        code=0,
    )


def test_a_failure_outside_the_guarded_steps_ends_the_run(installed, target, limited):
    make_huge(config_value(installed, "PANEL_VERSION"))
    result = installed.run(["-n"], b"report", prefix=limited)
    expect(result, stdout=b"", stderr=target.lines(b"std::bad_alloc"), code=1)
