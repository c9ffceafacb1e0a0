"""The release's records, for the scripts that write and read them: the
buildinfo file's format, the tools whose versions decide a published byte,
the signer of an Authenticode signature, and where two executables differ.

A buildinfo file is one "Key: value" a line; a key may come more than once
(Dependency, Toolchain-Package). A value of several lines (the CA's PEM text)
follows its "Key:" line, each of its lines after one space, an empty line as
" .", as in Debian's control files. Lines starting with "#" are comments.
"""

import base64
import dataclasses
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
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


PEM_CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.S)


def ber_element(data, at):
    """The BER element at data[at]: (tag, where its content starts, where
    it ends, where the next element starts). An Authenticode signature that
    osslsigncode extracts is BER, not DER (python3-cryptography reads it
    only through a fallback it warns may become an error): a constructed
    element may have an indefinite length, ended by two zero bytes."""
    try:
        tag = data[at]
        at += 1
        if tag & 0x1F == 0x1F:
            while data[at] & 0x80:
                at += 1
            at += 1
        first = data[at]
        at += 1
        if first == 0x80:
            inner = at
            while data[inner : inner + 2] != b"\0\0":
                inner = ber_element(data, inner)[3]
            return tag, at, inner, inner + 2
        length = first
        if first & 0x80:
            count = first & 0x7F
            length = int.from_bytes(data[at : at + count], "big")
            at += count
    except IndexError:
        raise Malformed("a BER element runs past the end")
    if at + length > len(data):
        raise Malformed("a BER element runs past the end")
    return tag, at, at + length, at + length


def ber_children(data, element):
    """The elements inside a constructed element (tag, content start,
    content end, next), each as (start, tag, content start, content end, next)."""
    children = []
    at = element[1]
    while at < element[2]:
        child = ber_element(data, at)
        children.append((at,) + child)
        at = child[3]
    return children


def signature_signer(signature):
    """(subject, thumbprint) of the certificate that an extracted Authenticode
    signature (PKCS#7 SignedData) names as its one signer, among those it
    carries; None when it names none, more than one, or one it does not
    carry. Read from the signature alone, whether or not it signs the file
    it is attached to."""
    from cryptography import x509

    def inside(child):
        return ber_children(signature, child[1:])

    try:
        # ContentInfo { contentType, [0] EXPLICIT SignedData { version,
        # digestAlgorithms, contentInfo, [0] certificates, [1] crls, signerInfos } }
        (signed_data,) = inside(inside((0,) + ber_element(signature, 0))[1])
        fields = inside(signed_data)
        certificates = [
            x509.load_der_x509_certificate(signature[c[0] : c[4]])
            for field in fields
            if field[1] == 0xA0
            for c in inside(field)
        ]
        signer_infos = inside(fields[-1]) if fields[-1][1] == 0x31 else []
        if len(signer_infos) != 1:
            return None
        # SignerInfo { version, issuerAndSerialNumber or [0] subjectKeyIdentifier, ... }
        identifier = inside(signer_infos[0])[1]
        if identifier[1] == 0x30:
            issuer, serial = inside(identifier)[:2]
            issuer_der = signature[issuer[0] : issuer[4]]
            number = int.from_bytes(signature[serial[2] : serial[3]], "big", signed=True)
            found = [
                c for c in certificates if c.serial_number == number and c.issuer.public_bytes() == issuer_der
            ]
        elif identifier[1] == 0x80:
            key_id = signature[identifier[2] : identifier[3]]
            found = [c for c in certificates if subject_key_id(c) == key_id]
        else:
            return None
    except (Malformed, ValueError, IndexError):
        return None
    return signer_text(found[0]) if len(found) == 1 else None


def subject_key_id(certificate):
    from cryptography import x509

    try:
        return certificate.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
    except x509.ExtensionNotFound:
        return None


def signer_text(certificate):
    """(subject, thumbprint) of a certificate, as the release's records name a signer."""
    from cryptography.hazmat.primitives.serialization import Encoding

    return subject_text(certificate), thumbprint(certificate.public_bytes(Encoding.DER))


@dataclasses.dataclass
class Authenticode:
    """What osslsigncode verify says of an executable's signature."""

    verified: bool  # the signature, its digest of the file and its chain hold
    bytes_changed: bool  # the file's digest is not the one the signature signs
    output: str


def verify_authenticode(exe, ca_file=None):
    """osslsigncode's verification of exe, against the CAs of ca_file, else the system's."""
    command = ["osslsigncode", "verify", "-in", str(exe)]
    if ca_file:
        command += ["-CAfile", str(ca_file)]
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    output = result.stdout + result.stderr
    return Authenticode(
        verified=result.returncode == 0 and "Signature verification: ok" in output,
        bytes_changed=bool(re.search(r"^Calculated message digest\s*:.*MISMATCH", output, re.M)),
        output=output,
    )


def extract_signature(exe, out):
    """The signature of exe into the file out, which osslsigncode does not
    replace: (whether it was written, osslsigncode's output)."""
    if os.path.lexists(out):
        raise FileExistsError(f"{out} exists already")
    result = subprocess.run(
        ["osslsigncode", "extract-signature", "-in", str(exe), "-out", str(out)],
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    return result.returncode == 0 and os.path.exists(out), result.stdout + result.stderr


def exe_signer(exe):
    """(subject, thumbprint) of the certificate whose key signed exe, as far
    as the signature names it (its chain and digest unchecked), or None when
    exe carries no signature that names one."""
    with tempfile.TemporaryDirectory(prefix="exe-signer-") as tmp:
        signature = os.path.join(tmp, "signature.p7")
        extracted, _ = extract_signature(exe, signature)
        if not extracted:
            return None
        with open(signature, "rb") as f:
            return signature_signer(f.read())


def records_signers(content, signature, ca_file=None):
    """The signers of a detached CMS signature (DER) of the file content, as
    openssl cms -verify finds them: (holds, [certificate], openssl's output).
    It holds when every signature in it is one of content; with ca_file, each
    signer's chain to a CA of that file is checked too, else no chain is
    (the caller compares the signer with a thumbprint it was given)."""
    from cryptography import x509

    with tempfile.TemporaryDirectory(prefix="records-signers-") as tmp:
        signers = os.path.join(tmp, "signers.pem")
        command = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(signature)]
        command += ["-content", str(content), "-purpose", "any", "-signer", signers, "-out", os.devnull]
        if ca_file:
            command += ["-CAfile", str(ca_file), "-no-CApath", "-no-CAstore"]
        else:
            command += ["-noverify"]
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        found = []
        if result.returncode == 0 and os.path.exists(signers):
            with open(signers, "rb") as f:
                found = [x509.load_pem_x509_certificate(b) for b in PEM_CERTIFICATE.findall(f.read())]
    return result.returncode == 0, found, result.stdout + result.stderr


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
