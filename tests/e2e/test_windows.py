"""What only the Windows executable does, checked under Wine: the BSD getopt_long
diagnostics, standard input read in binary with CR LF turned into LF, the registry's 32-bit view, the version that the
embedded manifest obtains from GetVersionExA, product roots in the ANSI code
page, the transport of the shipped binary, and the executable file itself.

The expected lines are written out literally, apart from argv[0]."""

from __future__ import annotations

import random
import re
import shutil
import struct
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest
from feedback_service import Behaviour

from harness import (CONFIG_SUBKEY, HTTP_CODE, SENT, THROTTLED, assert_large_form,
                     curl_failure_pattern, decode_form, expect, expect_one_line, form)

OBJDUMP = "x86_64-w64-mingw32-objdump"
CC = "x86_64-w64-mingw32-gcc"
CONFIG_KEY = "HKLM\\" + "\\".join(CONFIG_SUBKEY)

HEAD = (b"Will send request: protocol_version=1&product_id=1&product_version=unknown"
        b"&product_build=unknown&product_revision=&microupdate_version=&platform_id=2")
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


# --- getopt_long: the BSD wording behind argv[0] --------------------------------

@pytest.mark.parametrize("args, diagnostic", [
    (["-n", "-x"], "unknown option -- x"),
    (["-xn"], "unknown option -- x"),
    (["-n", "--foo"], "unknown option -- foo"),
    (["-n", "--foo=bar"], "unknown option -- foo=bar"),
    (["-n", "-v"], "option requires an argument -- v"),
    (["-n", "--version"], "option requires an argument -- version"),
    (["-n", "--ver"], "option requires an argument -- ver"),
    (["-n", "--dry-run=1"], "option doesn't take an argument -- dry-run"),
    (["-n", "--dr=yes"], "option doesn't take an argument -- dr"),
], ids=" ".join)
def test_getopt_diagnostics(args, diagnostic, machine, target):
    result = machine.run(args, b"")
    line = f"{argv0(target)}: {diagnostic}".encode()
    expect(result, stdout=dry_line(b""), stderr=line + b"\r\nUnknown option\r\n", code=0)


def test_argv0_is_the_full_path_however_started(machine, target):
    """Started by a relative name from the executable's directory, the program
    still sees (and getopt_long still prints) the full Z: path."""
    machine.flush()
    done = subprocess.run([str(target.command([])[0]), f"./{target.exe.name}", "-n", "-q"],
                          input=b"", capture_output=True, cwd=target.exe.parent,
                          env=machine.environment(), timeout=30)
    assert done.returncode == 0, done
    assert done.stderr == f"{argv0(target)}: unknown option -- q\r\nUnknown option\r\n".encode()


# --- Line ends of standard input ----------------------------------------------------

@pytest.mark.parametrize("text, content", [
    pytest.param(b"one\r\ntwo\r\n", b"one%0Atwo%0A", id="CR LF becomes LF"),
    pytest.param(b"a\rb\r\r\nc\n", b"a%0Db%0D%0Ac%0A", id="a CR without LF stays"),
    pytest.param(b"end\r", b"end%0D", id="a CR at the very end stays"),
    pytest.param(b"\r\n\r\n", b"%0A%0A", id="only CR LF pairs"),
    pytest.param(b"text\x1a after Ctrl-Z", b"text%1A%20after%20Ctrl-Z", id="Ctrl-Z is text"),
    pytest.param(b"\x1a\r\n", b"%1A%0A", id="Ctrl-Z first"),
])
def test_standard_input_line_ends(text, content, machine, target):
    expect(machine.run(["-n"], text), stdout=dry_line(content), stderr=b"", code=0)


def test_many_cr_lf_lines_sent(machine, target, service):
    """CR LF pairs arrive as LF also where they straddle the pipe's chunks."""
    lines = [b"line %d of a long report" % i for i in range(60000)]
    result = machine.run([], b"\r\n".join(lines) + b"\r\n", proxy=service.proxy_url, timeout=60)
    expect(result, stdout=SENT + b"\r\n", stderr=b"", code=0)
    content = dict(decode_form(service.requests[0].body))[b"content"]
    assert content == b"\n".join(lines) + b"\n", f"{len(content)} bytes received"


def test_report_that_needs_more_than_one_escape_call(machine, target, service):
    """8,000,001 bytes that each escape to three make more than one curl_easy_escape
    call can give (24,000,000 bytes). The CR LF conversion would change CR, so
    the report holds none, and it arrives whole."""
    alphabet = bytes(b for b in range(256) if not (chr(b).isascii() and (chr(b).isalnum() or
                                                                          chr(b) in "-._~"))
                     and b not in b"\r")
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    text = random.Random(11).randbytes(8_000_001).translate(table)
    dry = machine.run(["-n"], text, timeout=180)
    expect(dry, stderr=b"", code=0)
    printed = target.dry_run_body(dry)
    assert len(printed) > 24_000_000
    assert_large_form(form(content=text), printed, "dry-run form")
    sent = machine.run([], text, proxy=service.proxy_url, timeout=180)
    expect(sent, stdout=SENT + b"\r\n", stderr=b"", code=0)
    assert service.requests[0].body == printed, "the body sent differs from the dry-run form"


def test_product_files_in_text_mode(machine, target):
    machine.write_product_file("version", b"17.8.11\r\nb42\r\n")
    machine.write_product_file(".revision", b"r1\r\nr2\r\n")
    machine.write_product_file(".branch", b"main\x1a\r\nnot this")
    result = machine.run(["-n"], b"")
    expect(result, stderr=b"", code=0, stdout=dry_line(b"", head=(
        b"Will send request: protocol_version=1&product_id=1&product_version=17.8.11%0Ab42"
        b"&product_build=17.8.11%0Ab42&product_revision=r1%0Ar2&microupdate_version="
        b"&product_branch=main&platform_id=2")))


def test_started_without_standard_input(machine, target):
    """A process given no standard input handle at all (as when started so by a
    Windows parent) reads an empty report and goes on."""
    expect(machine.run(["-n"], None), stdout=dry_line(b""), stderr=b"", code=0)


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
    wine(machine, "reg", "add", CONFIG_KEY, "/v", "SendFeedbackGroupId", "/d", "g64", "/reg:64",
         "/f")
    expect(machine.run(["-n"], b""), stdout=dry_line(b""), stderr=b"", code=0)

    wine(machine, "reg", "add", CONFIG_KEY, "/v", "PANEL_VERSION", "/d", "32.0.0", "/reg:32", "/f")
    expect(machine.run(["-n"], b""), stderr=b"", code=0, stdout=dry_line(b"", head=HEAD.replace(
        b"product_version=unknown", b"product_version=32.0.0")))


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
    assert not [k for k in pe_resources(exe.read_bytes()) if k[0] == RT_MANIFEST]
    return exe


@pytest.mark.parametrize("setting, shown, probe_sees", [
    ("win7", "6.1", r"6\.1\.7601"),
    ("win81", "6.3", r"6\.2\.9200"),
    ("win10", "10.0.{build}", r"6\.2\.9200"),
])
def test_version_from_winecfg(setting, shown, probe_sees, machine, target, version_probe):
    """Wine reports 8.1 and 10 only to a program whose manifest lists them; to any
    other program it reports 6.2, as the control without a manifest shows.
    The architecture of an x86_64 machine is AMD64, platform_arch_id 2."""
    machine.winecfg_version(setting)
    build = re.search(r"CurrentBuildNumber\s+REG_SZ\s+(\d+)", wine(
        machine, "reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
        "/v", "CurrentBuildNumber")).group(1)
    if setting == "win10":
        assert int(build) > 14393, f"Wine's Windows 10 build {build} would not be shown"
    text = shown.format(build=build).encode()
    result = machine.run(["-n"], b"")
    expect(result, stderr=b"", code=0, stdout=dry_line(
        b"", b"&os_version=Windows%20" + text + b"&platform_arch_id=2&content_type_id=1"))
    if version_probe is not None:
        done = subprocess.run(target.command([])[:1] + [str(version_probe)], capture_output=True,
                              env=machine.environment(), timeout=30)
        assert re.fullmatch(probe_sees.encode(), done.stdout), done


# --- A product root in the ANSI code page ------------------------------------------

def ansi_code_page(machine) -> str:
    # Wine writes the code-page values when a process first sets up its
    # locale, not when the prefix is made: on a loaded machine a fresh prefix
    # may not have them yet for a moment.
    for _ in range(10):
        done = machine.prefix.wine("reg", "query",
                                   "HKLM\\System\\CurrentControlSet\\Control\\Nls\\CodePage",
                                   "/v", "ACP", check=False)
        found = re.search(rb"ACP\s+REG_SZ\s+(\d+)", done.stdout)
        if found:
            return "cp" + found.group(1).decode()
        time.sleep(1)
    raise AssertionError(f"Wine reports no ANSI code page: {done!r}")


@pytest.mark.parametrize("stored, found", [
    ("REG_SZ", True),
    ("REG_BINARY of its ANSI bytes", True),
    ("REG_BINARY of its UTF-8 bytes", False),
])
def test_product_root_with_a_non_ascii_byte(stored, found, empty_machine, target, tmp_path):
    """The root's text arrives in the ANSI code page and names the directory
    through Boost.Filesystem's conversion; read as UTF-8 it names another."""
    machine = empty_machine
    machine.set_os_version(10, 0, 19041)
    code_page = ansi_code_page(machine)
    letter = next(c for c in "éüñøžж" if _single_non_ascii_byte(c, code_page))
    root = tmp_path / f"Vantrell {letter}"
    text = machine.product_root_text(root)
    value = {"REG_SZ": text,
             "REG_BINARY of its ANSI bytes": text.encode(code_page) + b"\0",
             "REG_BINARY of its UTF-8 bytes": text.encode("utf-8") + b"\0"}[stored]
    machine.install(root, text=value)
    machine.write_product_file("version", b"5.0.1 b 77\n")
    (machine.temp_dir / "glitchpost.lock").write_bytes(b"")

    result = machine.run(["-n"], b"")
    if found:
        expect(result, stdout=b"", stderr=THROTTLED + b"\r\n", code=1, scenario=stored)
        (machine.temp_dir / "glitchpost.lock").unlink()
        expect(machine.run(["-n"], b""), stderr=b"", code=0, stdout=dry_line(b"", head=HEAD.replace(
            b"product_version=unknown&product_build=unknown",
            b"product_version=5.0.1&product_build=77")))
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
        existing = [p for p in path.iterdir() if p.name.lower() == part.lower()] \
            if path.is_dir() else []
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


def test_transport_of_the_exe(machine, target, start_service, rogue_in_default_places,
                              feedback_host):
    """Over TLS through the proxy: the compiled-in CA is the only anchor, 200 is
    success, 429 arms the throttle."""
    report = b"windows transport\r\n"
    dry = machine.run(["-n", "install"], report)
    expect(dry, stderr=b"", code=0)

    service = start_service()
    sent = machine.run(["install"], report, proxy=service.proxy_url)
    expect(sent, stdout=SENT + b"\r\n", stderr=b"", code=0)
    assert service.connects == [f"{feedback_host}:443"]
    assert dry.stdout == b"Will send request: " + service.requests[0].body + b"\r\n"

    rogue = start_service(Behaviour(cert="rogue_server"))
    refused = machine.run([], report, proxy=rogue.proxy_url, env=rogue_in_default_places)
    expect(refused, stdout=b"", code=1)
    expect_one_line(refused, target, curl_failure_pattern(NOT_OK, UNKNOWN_ISSUER))
    assert rogue.requests == []

    slow = start_service(Behaviour(status=429, body=b"later\n"))
    before = time.time()
    answered = machine.run([], report, proxy=slow.proxy_url)
    expect(answered, stdout=b"later\n", stderr=HTTP_CODE + b"429\r\n", code=0)
    lock = machine.temp_dir / "glitchpost.lock"
    assert lock.is_file() and lock.read_bytes() == b"", "429 must leave an empty lock file"
    assert before - 2 <= lock.stat().st_mtime <= time.time() + 2
    expect(machine.run([], report, proxy=service.proxy_url), stdout=b"",
           stderr=THROTTLED + b"\r\n", code=1)
    assert len(service.requests) == 1


# --- The executable file ------------------------------------------------------------

RT_MANIFEST = 24
SUPPORTED_OS = {  # the published supportedOS identifiers
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10",
}
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll",
               "kernel32.dll", "msvcrt.dll", "normaliz.dll", "ntdll.dll", "ole32.dll",
               "secur32.dll", "shell32.dll", "ucrtbase.dll", "user32.dll", "userenv.dll",
               "wldap32.dll", "ws2_32.dll"}


def pe_resources(image: bytes) -> dict[tuple, bytes]:
    """The resources of a PE image: (type, name, language) -> data."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[pe:pe + 4] == b"PE\0\0", "not a PE image"
    sections_count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rva, size = struct.unpack_from("<II", image, directories + 2 * 8)
    if size == 0:
        return {}
    sections = [struct.unpack_from("<8xIIII", image, optional + optional_size + 40 * i)
                for i in range(sections_count)]

    def offset(address: int) -> int:
        for virtual_size, virtual, raw_size, raw in sections:
            if virtual <= address < virtual + max(virtual_size, raw_size):
                return raw + address - virtual
        raise AssertionError(f"RVA {address:#x} lies in no section")

    base = offset(rva)

    def entries(directory: int):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + numbered):
            name, child = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            if name & 0x80000000:
                at = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", image, at)[0]
                name = image[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            yield name, child & 0x7FFFFFFF

    found = {}
    for kind, names in entries(0):
        for name, languages in entries(names):
            for language, leaf in entries(languages):
                data_rva, data_size = struct.unpack_from("<II", image, base + leaf)
                found[(kind, name, language)] = image[offset(data_rva):offset(data_rva) + data_size]
    return found


def test_manifest_is_embedded(target):
    manifests = {key: data for key, data in pe_resources(target.exe.read_bytes()).items()
                 if key[0] == RT_MANIFEST}
    assert [key[1] for key in manifests] == [1], f"one RT_MANIFEST resource 1: {list(manifests)}"
    root = ElementTree.fromstring(next(iter(manifests.values())))
    levels = [e.attrib for e in root.iter()
              if e.tag.endswith("}requestedExecutionLevel")]
    assert levels == [{"level": "asInvoker", "uiAccess": "false"}], levels
    ids = [e.attrib.get("Id", "").lower() for e in root.iter()
           if e.tag == "{urn:schemas-microsoft-com:compatibility.v1}supportedOS"]
    assert sorted(ids) == sorted(SUPPORTED_OS), ids

    listed = subprocess.run([tool(OBJDUMP), "-p", str(target.exe)], capture_output=True,
                            text=True, check=True).stdout
    assert re.search(r"Entry: ID: 0x000018, Value: 0x8", listed), "objdump sees no RT_MANIFEST"


def test_imports_only_system_dlls(target):
    listed = subprocess.run([tool(OBJDUMP), "-p", str(target.exe)], capture_output=True,
                            text=True, check=True).stdout
    imports: dict[str, set[str]] = {}
    current = None
    for line in listed.splitlines():
        if m := re.match(r"\s*DLL Name: (\S+)", line):
            current = imports.setdefault(m.group(1).lower(), set())
        elif current is not None and (m := re.match(r"\s+[0-9a-f]+\s+\d+\s+(\w+)$", line)):
            current.add(m.group(1))
        elif not line.strip():
            current = None
    assert imports, "objdump -p lists no imports"
    foreign = sorted(set(imports) - SYSTEM_DLLS)
    assert not foreign, f"DLLs that are not part of Windows: {foreign}"
    # The real Win32 calls, not a stand-in of the program's own.
    assert {"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"} <= imports["advapi32.dll"]
    assert {"GetVersionExA", "GetNativeSystemInfo", "SetErrorMode"} <= imports["kernel32.dll"]
