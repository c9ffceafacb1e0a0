#!/usr/bin/python3
"""Shows whether a shipped, signed glitchpost.exe is a rebuild plus the maker's signature.

A signature is not reproducible (it carries its own time and the maker's
key), but it can be moved: the signature is extracted from the shipped
executable, attached to the rebuilt one, and the result must equal the
shipped executable byte for byte. Removing the signature instead does not
give back the unsigned bytes (osslsigncode leaves padding and another PE
checksum), so that is not the check.

  match-signed-exe.py SHIPPED REBUILT [--build-info FILE] [--signer-sha256 HEX] [--ca-file FILE]

SHIPPED is the signed glitchpost.exe or the release zip that holds it;
REBUILT is glitchpost.exe of a rebuild of the same commit (unsigned). The
signature must verify (osslsigncode verify, against --ca-file or the
system's CAs), and its signer must be the maker's: the certificate whose
SHA-256 thumbprint is --signer-sha256, else the one the release's
.buildinfo.txt (--build-info) records; the signer's subject and thumbprint
are printed. With --build-info, the SHA-256 it records for both executables
are checked too. It says MATCH, exit code 0, only when every check holds;
otherwise DIFFERENT and the first thing that does not, exit code 1. A
difference in the bytes is named outside the fields a signature changes (the
PE checksum, the certificate table's entry, the signature itself).
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile

import release_records


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def shipped_bytes(path):
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            return z.read("glitchpost.exe")
    with open(path, "rb") as f:
        return f.read()


def check(shipped, rebuilt, tmp, args):
    """The problems found, in the order they matter, and what was seen."""
    problems = []
    shipped_path = os.path.join(tmp, "shipped.exe")
    with open(shipped_path, "wb") as f:
        f.write(shipped)
    signature = os.path.join(tmp, "signature.p7")
    extracted, output = release_records.extract_signature(shipped_path, signature)
    if not extracted:
        sys.stderr.write(output)
        return ["the shipped glitchpost.exe carries no signature that can be extracted"]

    verified, serial, output = release_records.verify_authenticode(shipped_path, args.ca_file)
    with open(signature, "rb") as f:
        signer = release_records.signature_signer(f.read(), serial) if serial is not None else None
    if signer:
        print(f"signer: {signer[0]}")
        print(f"signer's SHA-256 thumbprint: {signer[1]}")
    if not verified:
        sys.stderr.write(output)
        problems.append(
            "the shipped signature does not verify (osslsigncode verify"
            + (f" -CAfile {args.ca_file}" if args.ca_file else ", against the system's CAs")
            + ")"
        )

    facts = release_records.facts(release_records.read(args.build_info)) if args.build_info else {}
    expected = (args.signer_sha256 or facts.get("Signer-SHA256") or "").replace(":", "").upper()
    if not expected:
        problems.append(
            "nothing names the maker's signer (give --signer-sha256, or --build-info of a "
            "release that records Signer-SHA256): any certificate's signature would pass"
        )
    elif signer is None:
        problems.append("the signer's certificate is not in the signature")
    elif signer[1] != expected:
        problems.append(
            f"signed with another key: the signer's SHA-256 thumbprint is {signer[1]}, "
            f"the maker's is {expected} ({signer[0]})"
        )
    else:
        print("the signer is the maker's (its SHA-256 thumbprint is the one expected)")

    for what, data, key in (
        ("rebuilt", rebuilt, "Unsigned-Exe-SHA256"),
        ("shipped", shipped, "Shipped-Exe-SHA256"),
    ):
        if not args.build_info:
            break
        if facts.get(key) == sha256(data):
            print(f"{what} glitchpost.exe has the SHA-256 that {key} records")
        else:
            problems.append(
                f"{what} glitchpost.exe: SHA-256 {sha256(data)}, "
                f"but {key} records {facts.get(key, 'nothing')}"
            )

    attached_path = os.path.join(tmp, "attached.exe")
    # attach-signature also verifies the chain against the system's CAs
    # and fails when the maker's CA is not among them, yet writes its
    # output: the bytes decide here, not its exit code.
    attached = subprocess.run(
        ["osslsigncode", "attach-signature", "-sigin", signature, "-in", args.rebuilt, "-out", attached_path],
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    if not os.path.exists(attached_path):
        sys.stderr.write(attached.stdout + attached.stderr)
        problems.append("the shipped signature could not be attached to the rebuilt glitchpost.exe")
        return problems
    with open(attached_path, "rb") as f:
        candidate = f.read()
    if candidate == shipped:
        print(
            f"the shipped glitchpost.exe is the rebuilt one with the shipped signature attached "
            f"({len(shipped)} bytes, SHA-256 {sha256(shipped)})"
        )
    else:
        where = release_records.exe_difference(shipped, candidate) or (
            "only in the PE checksum or the certificate table's entry"
        )
        problems.append(
            "the rebuilt glitchpost.exe with the shipped signature attached differs "
            f"from the shipped one {where}"
        )
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shipped", help="the signed glitchpost.exe, or the release zip")
    parser.add_argument("rebuilt", help="glitchpost.exe of the rebuild")
    parser.add_argument("--build-info", help="the release's .buildinfo.txt")
    parser.add_argument("--signer-sha256", help="the maker's code-signing certificate's SHA-256 thumbprint")
    parser.add_argument("--ca-file", help="CA certificates to verify the signature with (PEM)")
    args = parser.parse_args(argv)

    shipped = shipped_bytes(args.shipped)
    with open(args.rebuilt, "rb") as f:
        rebuilt = f.read()
    with tempfile.TemporaryDirectory(prefix="match-signed-exe-") as tmp:
        problems = check(shipped, rebuilt, tmp, args)
    if problems:
        print(f"DIFFERENT: {problems[0]}")
        for more in problems[1:]:
            print(f"  and: {more}")
        return 1
    print("MATCH: the shipped glitchpost.exe is the rebuild with the maker's signature attached")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
