"""The release's records, for the scripts that write and read them: the
buildinfo file's format, the tools whose versions decide a published byte,
the signer of an Authenticode signature, and where two executables differ.

A buildinfo file is one "Key: value" a line; a key may come more than once
(Dependency, Toolchain-Package). A value of several lines (the CA's PEM text)
follows its "Key:" line, each of its lines after one space, an empty line as
" .", as in Debian's control files. Lines starting with "#" are comments.
"""

import base64
import hashlib
import os
import re
import struct
import subprocess
import sys
import zlib

# The Debian packages whose versions decide the bytes of glitchpost.exe, of
# the zip (Python and its zlib write it) and of a signed executable.
TOOLCHAIN_PACKAGES = (
    "g++-mingw-w64-x86-64-posix",
    "gcc-mingw-w64-base",
    "binutils-mingw-w64-x86-64",
    "mingw-w64-x86-64-dev",
    "mingw-w64-common",
    "cmake",
    "ninja-build",
    "zlib1g",
    "osslsigncode",
)

# What a rebuild takes from a buildinfo as its build settings, in the order
# written: (key, CMake cache variable).
SETTINGS = (
    ("Feedback-URL", "GLITCHPOST_FEEDBACK_URL"),
    ("Company-Name", "GLITCHPOST_COMPANY_NAME"),
    ("Product-Name", "GLITCHPOST_PRODUCT_NAME"),
    ("File-Description", "GLITCHPOST_FILE_DESCRIPTION"),
    ("Signer-Subject", "GLITCHPOST_SIGNER_SUBJECT"),
    ("Signer-SHA256", "GLITCHPOST_SIGNER_SHA256"),
)

# Where the dependencies' sources were fetched from and what the archive's
# indices listed then (the prefix's archive.txt): the maker's account of one
# fetch, not an input. A rebuild from the same sources, fetched from a
# snapshot, a mirror or an archive whose indices moved on, writes other
# values here and the same executable and zip.
PROVENANCE = ("Archive", "Archive-Index")


class Malformed(Exception):
    """A buildinfo file that cannot be read."""


def parse(text):
    """The (key, value) pairs of a buildinfo text, in their order."""
    pairs = []
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("#") or line == "":
            continue
        if line.startswith(" "):
            if not pairs:
                raise Malformed(f"line {number}: a continuation line before any key")
            key, value = pairs[-1]
            rest = "" if line == " ." else line[1:]
            pairs[-1] = (key, rest if value is None else value + "\n" + rest)
            continue
        key, colon, value = line.partition(":")
        if not colon or not re.fullmatch(r"[A-Za-z0-9_-]+", key):
            raise Malformed(f"line {number}: not a 'Key: value' line: {line!r}")
        if value == "":
            pairs.append((key, None))  # the value, if any, follows on its own lines
        elif value.startswith(" "):
            pairs.append((key, value[1:]))
        else:
            raise Malformed(f"line {number}: no space after the colon: {line!r}")
    return [(k, "" if v is None else v) for k, v in pairs]


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return parse(f.read())


def facts(pairs):
    """The pairs as a dict, a key given more than once as a list."""
    result = {}
    for key, value in pairs:
        result.setdefault(key, []).append(value)
    return {k: v[0] if len(v) == 1 else v for k, v in result.items()}


def format_pair(key, value):
    if "\n" not in value:
        return f"{key}: {value}" if value else f"{key}:"
    lines = [f"{key}:"]
    lines += [" " + line if line else " ." for line in value.split("\n")]
    return "\n".join(lines)


def ca_pairs(data):
    """The CA file as the buildinfo records it: its SHA-256, and its text, or,
    when the text would not come back byte for byte from lines (CR line ends,
    no final newline), the bytes in base64."""
    pairs = [("Feedback-CA-SHA256", hashlib.sha256(data).hexdigest())]
    text = data.decode("ascii", "replace")
    if text.endswith("\n") and "\r" not in text and text.encode("ascii", "replace") == data:
        pairs.append(("Feedback-CA", text[:-1]))
    else:
        pairs.append(("Feedback-CA-Base64", base64.b64encode(data).decode()))
    return pairs


def ca_bytes(recorded):
    """The CA file's bytes from a buildinfo's facts; Malformed when it holds
    none, or bytes whose SHA-256 is not the one it records."""
    if "Feedback-CA" in recorded:
        data = (recorded["Feedback-CA"] + "\n").encode("ascii")
    elif "Feedback-CA-Base64" in recorded:
        data = base64.b64decode(recorded["Feedback-CA-Base64"], validate=True)
    else:
        raise Malformed("it records no Feedback-CA")
    digest = hashlib.sha256(data).hexdigest()
    if digest != recorded.get("Feedback-CA-SHA256"):
        raise Malformed(
            f"its Feedback-CA has SHA-256 {digest}, but Feedback-CA-SHA256 says "
            f"{recorded.get('Feedback-CA-SHA256', 'nothing')}"
        )
    return data


def package_versions(names):
    result = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package} ${Version}\n", *names], capture_output=True, text=True
    )
    found = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    return [(name, found.get(name) or "not installed") for name in names]


def python_package():
    """The Debian package of the interpreter that runs this (and writes the zip)."""
    result = subprocess.run(["dpkg", "-S", os.path.realpath(sys.executable)], capture_output=True, text=True)
    if result.returncode != 0 or ":" not in result.stdout:
        return None
    return result.stdout.split(":", 1)[0]


def first_line(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True)
    except OSError as e:
        return f"{command[0]} (cannot be run: {e})"
    return (result.stdout.splitlines() or result.stderr.splitlines() or [command[0]])[0].strip()


def toolchain_pairs(compiler):
    packages = list(TOOLCHAIN_PACKAGES)
    python = python_package()
    if python:
        packages.append(python)
    pairs = [
        ("Compiler", first_line([compiler, "--version"])),
        ("Python", sys.version.split()[0]),
        # What Python's zlib module runs with: it sets the zip's deflated bytes.
        ("Python-Zlib", zlib.ZLIB_RUNTIME_VERSION),
        ("Osslsigncode", re.sub(r",? using:$", "", first_line(["osslsigncode", "--version"]))),
    ]
    pairs += [("Toolchain-Package", f"{name} {version}") for name, version in package_versions(packages)]
    return pairs


# --- signers -------------------------------------------------------------------


def thumbprint(der):
    """A certificate's SHA-256 thumbprint as Windows shows it."""
    return hashlib.sha256(der).hexdigest().upper()


def subject_text(certificate):
    """A certificate's subject as Windows shows it: most specific name first,
    separated by ", " (CN=..., O=..., C=...)."""
    return ", ".join(rdn.rfc4514_string() for rdn in reversed(certificate.subject.rdns))


def signature_signer(signature_der, serial):
    """The certificate with that serial number among those of an extracted
    Authenticode signature (DER PKCS#7): (subject, thumbprint), or None."""
    from cryptography.hazmat.primitives.serialization import Encoding, pkcs7

    for certificate in pkcs7.load_der_pkcs7_certificates(signature_der):
        if certificate.serial_number == serial:
            return subject_text(certificate), thumbprint(certificate.public_bytes(Encoding.DER))
    return None


def verify_authenticode(exe, ca_file=None):
    """osslsigncode's verification of exe: (ok, signer serial or None, output)."""
    command = ["osslsigncode", "verify", "-in", str(exe)]
    if ca_file:
        command += ["-CAfile", str(ca_file)]
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    output = result.stdout + result.stderr
    serial = None
    section = output.split("Signer's certificate:", 1)
    if len(section) == 2:
        found = re.search(r"Serial\s*:\s*([0-9A-Fa-f]+)", section[1])
        if found:
            serial = int(found.group(1), 16)
    return result.returncode == 0 and "Signature verification: ok" in output, serial, output


def extract_signature(exe, out):
    result = subprocess.run(
        ["osslsigncode", "extract-signature", "-in", str(exe), "-out", str(out)],
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    return result.returncode == 0 and os.path.exists(out), result.stdout + result.stderr


# --- where two executables differ -------------------------------------------------


def pe_layout(data):
    """The ranges of a PE file that a signature sets or changes, and its
    sections: ([(start, end, what)], [(start, end, name)])."""
    try:
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe : pe + 4] != b"PE\0\0":
            return [], []
        (sections,) = struct.unpack_from("<H", data, pe + 6)
        (optional_size,) = struct.unpack_from("<H", data, pe + 20)
        optional = pe + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        directories = optional + (112 if magic == 0x20B else 96)
        security = directories + 4 * 8
        table, size = struct.unpack_from("<II", data, security)
        fixed = [
            (optional + 64, optional + 68, "the PE checksum field"),
            (security, security + 8, "the certificate table's directory entry"),
        ]
        if table and size:
            fixed.append((table, table + size, "the signature (certificate table)"))
        names = []
        first = optional + optional_size
        for i in range(sections):
            entry = first + 40 * i
            name = data[entry : entry + 8].rstrip(b"\0").decode("ascii", "replace")
            raw_size, raw_start = struct.unpack_from("<II", data, entry + 16)
            names.append((raw_start, raw_start + raw_size, name))
        return fixed, names
    except struct.error:
        return [], []


def exe_difference(a, b):
    """Where b first differs from a outside the PE checksum, the certificate
    table's directory entry and the signature itself (a signature changes all
    three): None when nowhere, else a sentence naming the offset and section."""
    fixed_a, sections = pe_layout(a)
    fixed_b, _ = pe_layout(b)
    skip = fixed_a + fixed_b

    def skipped(offset):
        return any(start <= offset < end for start, end, _ in skip)

    def first(start):
        for offset in range(start, min(len(a), len(b))):
            if a[offset] != b[offset] and not skipped(offset):
                return offset
        return None

    offset = first(0)
    if offset is None:
        tail_a = [o for o in range(min(len(a), len(b)), len(a)) if not skipped(o)]
        tail_b = [o for o in range(min(len(a), len(b)), len(b)) if not skipped(o)]
        if not tail_a and not tail_b:
            return None
        return f"at byte offset {min(len(a), len(b))}: one is longer ({len(a)} and {len(b)} bytes)"

    def section(offset):
        return next((name for start, end, name in sections if start <= offset < end), None)

    headers_end = min((start for start, _, _ in sections if start), default=0)
    where = section(offset)
    if where:
        place = f"in section {where}"
    elif offset < headers_end:
        place = "in the headers"
        # A header field (a size, say) follows from a section's change: name that too.
        inner = first(headers_end)
        if inner is not None:
            place += f"; in the sections first at offset {inner}, {section(inner) or 'outside any section'}"
    else:
        place = "outside any section"
    return f"at byte offset {offset} ({place}; {len(a)} and {len(b)} bytes)"
