"""What exists on Windows alone, checked under Wine: argv[0] as Wine hands it,
a Ctrl-Z that ends a product file, the registry's 32-bit view through reg.exe,
the version that the embedded manifest obtains from GetVersionExA, product
roots in the ANSI code page, and the default trust places of the executable's
own OpenSSL. Everything the shared tables run with the Windows target (getopt's
wording, the report text's line ends, product files' CR LF, a missing standard
input, escaping past 24 MB, the transport) is not repeated here; the PE file
itself is checked by tests/release/test_pe.py.

The expected lines are written out literally, apart from argv[0]."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest
from feedback_service import Behaviour

from results import Result, expect, expect_one_line
from running import Running
from texts import CONFIG_SUBKEY, THROTTLED, curl_failure_pattern
from wine import (
    WINE_FAILED_START_SECONDS,
    WINE_START_ATTEMPTS,
    StartedAgainAfterFailedStart,
    retrying_failed_starts,
)

CC = "x86_64-w64-mingw32-gcc"
CONFIG_KEY = "HKLM\\" + "\\".join(CONFIG_SUBKEY)

HEAD = (
    b"Will send request: protocol_version=1&product_id=1&product_version=unknown"
    b"&product_build=unknown&product_revision=&microupdate_version=&platform_id=2"
)
STANDARD = b"&os_version=Windows%2010.0.19041&platform_arch_id=2&content_type_id=1"


def dry_line(content: bytes, middle: bytes = STANDARD, head: bytes = HEAD) -> bytes:
    """The dry-run line as it reaches the pipe: text mode ends it with CR LF."""
    return head + middle + b"&content=" + content + b"\r\n"


@pytest.fixture(autouse=True)
def windows_only(target):
    if target.name != "windows":
        pytest.skip("checks of the Windows executable (--target=windows)")


def argv0(target) -> str:
    """Wine hands the program the executable's full Windows path on drive Z:."""
    return "Z:" + str(target.exe).replace("/", "\\")


def wine(machine, *args: str) -> str:
    return machine.prefix.wine(*args).stdout.decode("utf-8", "replace")


def tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} (mingw-w64) is not installed")
    return path


def run_under_wine(command, **options):
    """A program started under Wine straight from a row, not through the
    harness, under the harness's policy for Wine's failed starts."""

    def once():
        started = time.monotonic()
        done = subprocess.run(command, input=b"", capture_output=True, timeout=30, **options)
        done.seconds = time.monotonic() - started
        return done

    return retrying_failed_starts(once, "a run straight from a row")


# --- The policy for Wine's failed starts ---------------------------------------

QUICK = 0.01
LATE = WINE_FAILED_START_SECONDS + 0.05


@pytest.mark.parametrize(
    "outcomes, starts",
    [
        pytest.param(
            [(1, b"", QUICK)] * WINE_START_ATTEMPTS, WINE_START_ATTEMPTS, id="ended in silence each time"
        ),
        pytest.param([(1, b"", QUICK), (0, b"", 0.3)], 2, id="the second start runs"),
        pytest.param([(1, b"", LATE)], 1, id="ended in silence after the bound: not again"),
        pytest.param([(1, b"why\r\n", QUICK)], 1, id="said why: not again"),
        pytest.param([(0, b"", QUICK)], 1, id="exit 0 in silence: not again"),
    ],
)
def test_a_failed_start_is_started_again_within_its_bound(outcomes, starts):
    given = iter(outcomes)
    made = []
    retries = []

    def start():
        code, stderr, seconds = next(given)
        made.append(Result([], b"", stderr, code, seconds))
        return made[-1]

    assert retrying_failed_starts(start, "a row", retries=retries) is made[-1]
    assert len(made) == starts
    assert len(retries) == starts - 1, retries
    assert all("Wine ended start" in line and "a row" in line for line in retries), retries


def shell_run(script: str) -> Running:
    read_fd, write_fd = os.pipe()
    try:
        process = subprocess.Popen(
            ["sh", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=write_fd
        )
    finally:
        os.close(write_fd)
    return Running(process, [script], b"", read_fd, 0)


@pytest.mark.parametrize(
    "script, starts",
    [
        pytest.param("exit 1", WINE_START_ATTEMPTS, id="ended at once each time"),
        pytest.param(f"sleep {LATE}; exit 1", 1, id="held longer than the bound: not again"),
        pytest.param("echo why >&2; exit 1", 1, id="said why: not again"),
    ],
)
def test_a_failed_start_beside_others_is_started_again_within_its_bound(script, starts):
    made = []
    retries = []

    def launch():
        made.append(shell_run(script))
        return made[-1]

    result = StartedAgainAfterFailedStart(launch, retries).finish()
    assert result.code == 1, result
    assert len(made) == starts
    assert len(retries) == starts - 1, retries


# --- argv[0]: the full path, however the program was started ------------------


def test_argv0_is_the_full_path_however_started(machine, target):
    """Started by a relative name from the executable's directory, the program
    still sees (and getopt_long still prints) the full Z: path."""
    machine.flush()
    done = run_under_wine(
        [str(target.command([])[0]), f"./{target.exe.name}", "-n", "-q"],
        cwd=target.exe.parent,
        env=machine.environment(),
    )
    assert done.returncode == 0, done
    assert done.stderr == f"{argv0(target)}: unknown option -- q\r\nUnknown option\r\n".encode()


# --- Product files: the runtime's text mode ------------------------------------


def test_a_ctrl_z_ends_a_product_file(machine, target):
    """The runtime's text mode ends a file at its first Ctrl-Z (0x1A), which
    exists on Windows alone. (CR LF in product files is a row of the shared
    tables, test_bad_input.py.)"""
    machine.write_product_file(".branch", b"main\x1a\r\nnot this")
    machine.write_product_file(".revision", b"\x1ar1")
    result = machine.run(["-n"], b"")
    expect(
        result,
        stderr=b"",
        code=0,
        stdout=dry_line(
            b"",
            head=(
                b"Will send request: protocol_version=1&product_id=1&product_version=unknown"
                b"&product_build=unknown&product_revision=&microupdate_version="
                b"&product_branch=main&platform_id=2"
            ),
        ),
    )


VERSION_PROBE = r"""
#include <windows.h>
#include <stdio.h>
/* GetVersionExA as a program without a manifest sees it. */
int main(void) {
  OSVERSIONINFOEXA v;
  ZeroMemory(&v, sizeof v);
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA((OSVERSIONINFOA *)&v)) return 1;
  printf("%lu.%lu.%lu", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
  return 0;
}
"""


def compile_c(directory: Path, name: str, source: str) -> Path:
    c = directory / f"{name}.c"
    c.write_text(source)
    exe = directory / f"{name}.exe"
    subprocess.run([tool(CC), "-O2", "-o", str(exe), str(c)], check=True, capture_output=True)
    return exe


# --- The registry's views -----------------------------------------------------------


def test_only_the_32bit_view_is_read(machine, target):
    """Written with Wine's own reg tool: a value in the 64-bit view is not found,
    the same value in the 32-bit view is."""
    machine.flush()
    wine(machine, "reg", "add", CONFIG_KEY, "/v", "PANEL_VERSION", "/d", "64.0.0", "/reg:64", "/f")
    wine(machine, "reg", "add", CONFIG_KEY, "/v", "SendFeedbackGroupId", "/d", "g64", "/reg:64", "/f")
    expect(machine.run(["-n"], b""), stdout=dry_line(b""), stderr=b"", code=0)

    wine(machine, "reg", "add", CONFIG_KEY, "/v", "PANEL_VERSION", "/d", "32.0.0", "/reg:32", "/f")
    expect(
        machine.run(["-n"], b""),
        stderr=b"",
        code=0,
        stdout=dry_line(b"", head=HEAD.replace(b"product_version=unknown", b"product_version=32.0.0")),
    )


def test_harness_writes_where_reg_32_reads(machine, target):
    """The machine's values, as the reg tool shows the two views."""
    machine.set_config_value("SendFeedbackGroupId", "grp 1")
    machine.set_config_value("InstalledPatches", b"p9\0")
    machine.set_config_value_64bit_only("PANEL_VERSION", "6.4")
    machine.flush()
    view32 = wine(machine, "reg", "query", CONFIG_KEY, "/reg:32")
    view64 = wine(machine, "reg", "query", CONFIG_KEY, "/reg:64")
    assert re.search(r"SendFeedbackGroupId\s+REG_SZ\s+grp 1\r\n", view32), view32
    assert re.search(r"InstalledPatches\s+REG_BINARY\s+703900\r\n", view32), view32
    assert re.search(r"PRODUCT_ROOT_D\s+REG_SZ\s+Z:\\", view32), view32
    assert "PANEL_VERSION" not in view32, view32
    assert re.search(r"PANEL_VERSION\s+REG_SZ\s+6\.4\r\n", view64), view64
    assert "SendFeedbackGroupId" not in view64 and "PRODUCT_ROOT_D" not in view64, view64


# --- GetVersionExA with the embedded manifest -----------------------------------


@pytest.fixture(scope="module")
def version_probe(target, tmp_path_factory):
    """The control: a program without a manifest, or None without a compiler."""
    if target.name != "windows" or shutil.which(CC) is None:
        return None
    exe = compile_c(tmp_path_factory.mktemp("probe"), "version_probe", VERSION_PROBE)
    import pefile  # Debian's python3-pefile, installed with the Windows tools

    resources = getattr(pefile.PE(str(exe)), "DIRECTORY_ENTRY_RESOURCE", None)
    assert resources is None or not [
        e for e in resources.entries if e.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]
    ]
    return exe


@pytest.mark.parametrize(
    "setting, shown, probe_sees",
    [
        ("win7", "6.1", r"6\.1\.7601"),
        ("win81", "6.3", r"6\.2\.9200"),
        ("win10", "10.0.{build}", r"6\.2\.9200"),
    ],
)
def test_version_from_winecfg(setting, shown, probe_sees, machine, target, version_probe):
    """Wine reports 8.1 and 10 only to a program whose manifest lists them; to any
    other program it reports 6.2, as the control without a manifest shows.
    The architecture of an x86_64 machine is AMD64, platform_arch_id 2."""
    machine.winecfg_version(setting)
    build = re.search(
        r"CurrentBuildNumber\s+REG_SZ\s+(\d+)",
        wine(
            machine,
            "reg",
            "query",
            "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
            "/v",
            "CurrentBuildNumber",
        ),
    ).group(1)
    if setting == "win10":
        assert int(build) > 14393, f"Wine's Windows 10 build {build} would not be shown"
    text = shown.format(build=build).encode()
    result = machine.run(["-n"], b"")
    expect(
        result,
        stderr=b"",
        code=0,
        stdout=dry_line(b"", b"&os_version=Windows%20" + text + b"&platform_arch_id=2&content_type_id=1"),
    )
    if version_probe is not None:
        done = run_under_wine(target.command([])[:1] + [str(version_probe)], env=machine.environment())
        assert re.fullmatch(probe_sees.encode(), done.stdout), done


# --- A product root in the ANSI code page ------------------------------------------


def ansi_code_page(machine) -> str:
    # Wine writes the code-page values when a process first sets up its
    # locale, not when the prefix is made: on a loaded machine a fresh prefix
    # may not have them yet for a moment.
    for _ in range(10):
        done = machine.prefix.wine(
            "reg",
            "query",
            "HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage",
            "/v",
            "ACP",
            check=False,
        )
        found = re.search(rb"ACP\s+REG_SZ\s+(\d+)", done.stdout)
        if found:
            return "cp" + found.group(1).decode()
        time.sleep(1)
    raise AssertionError(f"Wine reports no ANSI code page: {done!r}")


@pytest.mark.parametrize(
    "stored, found",
    [
        ("REG_SZ", True),
        ("REG_BINARY of its ANSI bytes", True),
        ("REG_BINARY of its UTF-8 bytes", False),
    ],
)
def test_product_root_with_a_non_ascii_byte(stored, found, empty_machine, target, tmp_path):
    """The root's text arrives in the ANSI code page and names the directory
    through Boost.Filesystem's conversion; read as UTF-8 it names another."""
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    code_page = ansi_code_page(machine)
    letter = next(c for c in "éüñøžж" if _single_non_ascii_byte(c, code_page))
    root = tmp_path / f"Vantrell {letter}"
    text = machine.product_root_text(root)
    value = {
        "REG_SZ": text,
        "REG_BINARY of its ANSI bytes": text.encode(code_page) + b"\0",
        "REG_BINARY of its UTF-8 bytes": text.encode("utf-8") + b"\0",
    }[stored]
    machine.install(root, text=value)
    machine.write_product_file("version", b"5.0.1 b 77\n")
    (machine.temp_dir / "glitchpost.lock").write_bytes(b"")

    result = machine.run(["-n"], b"")
    if found:
        expect(result, stdout=b"", stderr=THROTTLED + b"\r\n", code=1, scenario=stored)
        (machine.temp_dir / "glitchpost.lock").unlink()
        expect(
            machine.run(["-n"], b""),
            stderr=b"",
            code=0,
            stdout=dry_line(
                b"",
                head=HEAD.replace(
                    b"product_version=unknown&product_build=unknown",
                    b"product_version=5.0.1&product_build=77",
                ),
            ),
        )
    else:
        expect(result, stdout=dry_line(b""), stderr=b"", code=0, scenario=stored)


def _single_non_ascii_byte(letter: str, code_page: str) -> bool:
    try:
        return len(encoded := letter.encode(code_page)) == 1 and encoded[0] >= 0x80
    except UnicodeEncodeError:
        return False


# --- The transport of the shipped binary -------------------------------------------

NOT_OK = "PEER_FAILED_VERIFICATION"
UNKNOWN_ISSUER = rb"SSL certificate problem: unable to get local issuer certificate"


def c_drive_path(machine, windows: str) -> Path:
    """The host path of C:/..., matching the case of what exists (Wine's C: is
    case-insensitive, the Linux directory below it is not)."""
    assert windows[:3].lower() in ("c:/", "c:\\"), windows
    path = machine.prefix.path / "drive_c"
    for part in re.split(r"[\\/]+", windows[3:]):
        existing = [p for p in path.iterdir() if p.name.lower() == part.lower()] if path.is_dir() else []
        path = existing[0] if existing else path / part
    return path


@pytest.fixture
def rogue_in_default_places(machine, target, certs, tmp_path):
    """The rogue CA in the certificate file and directory that OpenSSL inside the
    executable knows by default, and in the files that SSL_CERT_FILE and
    SSL_CERT_DIR name. Returns those variables."""
    found = re.search(rb'OPENSSLDIR: "([^"]+)"', target.exe.read_bytes())
    assert found, "the executable names no OPENSSLDIR"
    ssl_dir = c_drive_path(machine, found.group(1).decode())
    made = [p for p in [ssl_dir, *ssl_dir.parents] if not p.exists()]
    assert made, f"{ssl_dir} exists already in the session's prefix"
    pem = certs.rogue_ca.read_bytes()
    env_dir = tmp_path / "rogue-certs"
    try:
        for directory in (ssl_dir / "certs", env_dir):
            directory.mkdir(parents=True, exist_ok=True)
            (directory / "rogue.pem").write_bytes(pem)
            subprocess.run(["openssl", "rehash", str(directory)], check=True, capture_output=True)
        (ssl_dir / "cert.pem").write_bytes(pem)
        yield {"SSL_CERT_FILE": str(env_dir / "rogue.pem"), "SSL_CERT_DIR": str(env_dir)}
    finally:
        shutil.rmtree(made[-1], ignore_errors=True)


def test_default_places_of_the_exes_openssl_are_not_trusted(
    machine, target, start_service, rogue_in_default_places
):
    """A rogue CA where the executable's own OpenSSL would look by default
    (its OPENSSLDIR on drive C:, SSL_CERT_FILE, SSL_CERT_DIR) is not trusted:
    the compiled-in CA is the only anchor. (The transport itself is a row of
    the shared tables on this target.)"""
    rogue = start_service(Behaviour(cert="rogue_server"))
    refused = machine.run([], b"windows transport\r\n", proxy=rogue.proxy_url, env=rogue_in_default_places)
    expect(refused, stdout=b"", code=1)
    expect_one_line(refused, target, curl_failure_pattern(NOT_OK, UNKNOWN_ISSUER))
    assert rogue.requests == []
