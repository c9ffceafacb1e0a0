"""What a Windows security reviewer checks first in the shipped executable,
and what makes a copy found on a machine identifiable and debuggable."""

import json
import re
import xml.etree.ElementTree as ElementTree
import zlib

import pefile
import pytest


IMAGE_DLLCHARACTERISTICS = {
    "HIGH_ENTROPY_VA": 0x0020,
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
}
# Exactly the DLLs the .exe may import, all of Windows itself (anything else
# would have to ship beside it). No user32 or gdi32: a console program that
# loads them gets a window station and desktop it never uses, and OpenSSL's
# message box (which would hold an unattended run) comes back with them.
IMPORTED_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "ws2_32.dll"}
# The real Win32 calls, not a stand-in of the program's own.
IMPORTED_CALLS = {
    "advapi32.dll": {"RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey"},
    "kernel32.dll": {
        "GetVersionExA",
        "GetNativeSystemInfo",
        "SetErrorMode",
        "SetEnvironmentVariableA",
        "MultiByteToWideChar",
        "CreateFileW",
        "MoveFileExW",
        "GetFileType",
    },
}
SUPPORTED_OS = {  # the published supportedOS identifiers
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10",
}


@pytest.fixture(scope="module")
def pe(shipped_exe):
    return pefile.PE(str(shipped_exe))


@pytest.mark.parametrize("flag", sorted(IMAGE_DLLCHARACTERISTICS))
def test_01_hardening_flag_is_set(pe, flag):
    assert (
        pe.OPTIONAL_HEADER.DllCharacteristics & IMAGE_DLLCHARACTERISTICS[flag]
    ), f"{flag} missing from DllCharacteristics {pe.OPTIONAL_HEADER.DllCharacteristics:#x}"


def test_02_relocation_table_present(pe):
    # Without base relocations DYNAMIC_BASE is ignored and the image loads at a fixed address.
    reloc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    assert reloc.Size > 0
    assert len(pe.DIRECTORY_ENTRY_BASERELOC) > 0


def test_03_manifest_resource(pe, release):
    manifests = [
        e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]
    ]
    assert len(manifests) == 1
    (name,) = manifests[0].directory.entries
    assert name.id == 1
    (lang,) = name.directory.entries
    data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
    with open(f"{release.source_dir}/resources/glitchpost.manifest", "rb") as f:
        assert data == f.read()
    # What GetVersionExA and the loader read from it.
    root = ElementTree.fromstring(data)
    levels = [e.attrib for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    assert levels == [{"level": "asInvoker", "uiAccess": "false"}], levels
    ids = [
        e.attrib.get("Id", "").lower()
        for e in root.iter()
        if e.tag == "{urn:schemas-microsoft-com:compatibility.v1}supportedOS"
    ]
    assert sorted(ids) == sorted(SUPPORTED_OS), ids


def test_04_imports_exactly_the_allowed_dlls(pe):
    imported = {
        e.dll.decode().lower(): {i.name.decode() for i in e.imports if i.name}
        for e in pe.DIRECTORY_ENTRY_IMPORT
    }
    assert set(imported) == IMPORTED_DLLS, (
        f"not allowed: {sorted(set(imported) - IMPORTED_DLLS)}, "
        f"no longer imported: {sorted(IMPORTED_DLLS - set(imported))}"
    )
    for dll, calls in IMPORTED_CALLS.items():
        assert calls <= imported[dll], f"{dll} lacks {sorted(calls - imported[dll])}"


def test_05_version_resource(pe, release):
    strings = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    assert strings["FileVersion"] == release.project_version
    assert strings["ProductVersion"] == release.project_version
    assert strings["OriginalFilename"] == "glitchpost.exe"
    assert strings["CompanyName"] == release.company_name
    assert strings["ProductName"] == release.product_name
    assert strings["FileDescription"] == release.file_description
    fixed = pe.VS_FIXEDFILEINFO[0]
    major, minor, patch = (int(x) for x in release.project_version.split(".")[:3])
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (major << 16 | minor, patch << 16)
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == (major << 16 | minor, patch << 16)


def section_names(pe):
    """Section names, "/N" ones (longer than 8 bytes) read from the COFF string table."""
    strings = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    names = {}
    for section in pe.sections:
        name = section.Name.rstrip(b"\0")
        if name.startswith(b"/"):
            start = strings + int(name[1:])
            data = bytes(pe.__data__[start : start + 256])
            name = data[: data.index(b"\0")]
        names[name.decode()] = section
    return names


def test_06_stripped_with_debuglink_to_the_symbols(pe, release):
    names = section_names(pe)
    assert not [n for n in names if n.startswith(".debug")], sorted(names)
    assert pe.FILE_HEADER.NumberOfSymbols == 0
    link = names[".gnu_debuglink"]
    data = link.get_data()[: link.Misc_VirtualSize]
    filename, rest = data.split(b"\0", 1)
    assert filename == b"glitchpost.exe.debug"
    crc = int.from_bytes(data[-4:], "little")
    with open(release.debug, "rb") as f:
        debug = f.read()
    assert crc == zlib.crc32(debug) & 0xFFFFFFFF
    assert ".debug_info" in section_names(pefile.PE(data=debug))


def test_07_no_time_stamp_and_no_build_paths(pe, shipped_exe, release):
    assert pe.FILE_HEADER.TimeDateStamp == 0
    data = shipped_exe.read_bytes()
    with open(release.debug, "rb") as f:
        debug = f.read()
    for path in {release.source_dir, release.build_dir}:
        assert path.encode() not in data
        assert path.encode() not in debug


def test_08_openssl_version_is_the_one_the_sbom_names(shipped_exe, release):
    found = set(
        re.findall(rb"OpenSSL (\d+\.\d+\.\d+[a-z]?) \d+ [A-Z][a-z]{2} \d{4}", shipped_exe.read_bytes())
    )
    assert len(found) == 1, found
    sbom = json.loads(release.member("glitchpost.spdx.json"))
    (openssl,) = [p for p in sbom["packages"] if p["name"] == "OpenSSL"]
    # A Debian build's version carries its revision after the upstream one.
    assert re.sub(r"-[^-]+$", "", openssl["versionInfo"]) == found.pop().decode()


def test_09_sections_start_on_a_page_in_the_file(pe):
    # Wine maps an image's sections from the file only when each starts on a
    # page there; otherwise it reads the whole image into fresh memory at
    # every start. Windows loads either.
    page = 0x1000
    assert pe.OPTIONAL_HEADER.FileAlignment == page, hex(pe.OPTIONAL_HEADER.FileAlignment)
    assert pe.OPTIONAL_HEADER.SectionAlignment == page, hex(pe.OPTIONAL_HEADER.SectionAlignment)
    unaligned = {
        s.Name.rstrip(b"\0").decode(): hex(s.PointerToRawData)
        for s in pe.sections
        if s.SizeOfRawData and s.PointerToRawData % page
    }
    assert not unaligned, unaligned
    assert pe.OPTIONAL_HEADER.SizeOfHeaders % page == 0, hex(pe.OPTIONAL_HEADER.SizeOfHeaders)
