#!/usr/bin/python3
"""Shows whether a shipped, signed glitchpost.exe is a rebuild plus its signature.

A signature is not reproducible (it carries its own time and the maker's
key), but it can be moved: the signature is extracted from the shipped
executable, attached to the rebuilt one, and the result must equal the
shipped executable byte for byte. Removing the signature instead does not
give back the unsigned bytes (osslsigncode leaves padding and another PE
checksum), so that is not the check.

  match-signed-exe.py SHIPPED REBUILT [--build-info FILE]

SHIPPED is the signed glitchpost.exe or the release zip that holds it;
REBUILT is glitchpost.exe of a rebuild of the same commit (unsigned). With
--build-info, the release's .buildinfo.txt, the SHA-256 it records for both
are checked too. Exit code 0 on a match, 1 otherwise.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def recorded(build_info):
    facts = {}
    with open(build_info, encoding="utf-8") as f:
        for line in f:
            if ": " in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split(": ", 1)
                facts.setdefault(key, value)
    return facts


def shipped_bytes(path):
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            return z.read("glitchpost.exe")
    with open(path, "rb") as f:
        return f.read()


def first_difference(a, b):
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return offset
    return min(len(a), len(b))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shipped", help="the signed glitchpost.exe, or the release zip")
    parser.add_argument("rebuilt", help="glitchpost.exe of the rebuild")
    parser.add_argument("--build-info", help="the release's .buildinfo.txt")
    args = parser.parse_args(argv)

    shipped = shipped_bytes(args.shipped)
    with open(args.rebuilt, "rb") as f:
        rebuilt = f.read()

    ok = True
    if args.build_info:
        facts = recorded(args.build_info)
        for what, data, key in (
            ("rebuilt", rebuilt, "Unsigned-Exe-SHA256"),
            ("shipped", shipped, "Shipped-Exe-SHA256"),
        ):
            if facts.get(key) == sha256(data):
                print(f"{what} glitchpost.exe has the SHA-256 that {key} records")
            else:
                print(
                    f"{what} glitchpost.exe: SHA-256 {sha256(data)}, but {key} records "
                    f"{facts.get(key, 'nothing')}"
                )
                ok = False

    with tempfile.TemporaryDirectory(prefix="match-signed-exe-") as tmp:
        shipped_path = os.path.join(tmp, "shipped.exe")
        with open(shipped_path, "wb") as f:
            f.write(shipped)
        signature = os.path.join(tmp, "signature.p7")
        extracted = subprocess.run(
            ["osslsigncode", "extract-signature", "-in", shipped_path, "-out", signature],
            capture_output=True,
            text=True,
        )
        if extracted.returncode != 0 or not os.path.exists(signature):
            sys.stderr.write(extracted.stdout + extracted.stderr)
            print("the shipped glitchpost.exe carries no signature that can be extracted")
            return 1
        attached_path = os.path.join(tmp, "attached.exe")
        # attach-signature also verifies the chain against the system's CAs
        # and fails when the maker's CA is not among them, yet writes its
        # output: the bytes decide here, not its exit code.
        attached = subprocess.run(
            [
                "osslsigncode",
                "attach-signature",
                "-sigin",
                signature,
                "-in",
                args.rebuilt,
                "-out",
                attached_path,
            ],
            capture_output=True,
            text=True,
        )
        if not os.path.exists(attached_path):
            sys.stderr.write(attached.stdout + attached.stderr)
            print("the shipped signature could not be attached to the rebuilt glitchpost.exe")
            return 1
        with open(attached_path, "rb") as f:
            candidate = f.read()

    if candidate == shipped:
        print(
            "MATCH: the shipped glitchpost.exe is the rebuilt one with the shipped signature "
            f"attached ({len(shipped)} bytes, SHA-256 {sha256(shipped)})"
        )
    else:
        print(
            f"DIFFERENT: the rebuilt glitchpost.exe with the shipped signature attached differs "
            f"from the shipped one, first at byte offset {first_difference(candidate, shipped)} "
            f"({len(candidate)} and {len(shipped)} bytes)"
        )
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
