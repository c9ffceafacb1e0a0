#!/usr/bin/python3
"""Makes the Windows release from a built glitchpost.exe.

Into the output directory go <name>.zip (glitchpost.exe, README.md, the
licence texts and the bill of materials glitchpost.spdx.json), the symbols
glitchpost.exe.debug and SHA256SUMS of both. The executable is signed first
when a signing certificate is given. Unsigned, the same inputs give the same
bytes: entries in a fixed order with fixed times and modes, the time being
SOURCE_DATE_EPOCH, else that of the checkout's last commit.

The key's password, when it has one, is read from the environment variable
GLITCHPOST_SIGNING_PASSWORD and handed to osslsigncode through a pipe: never on
a command line (which every local user can read) and never in a file.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

PASSWORD_VARIABLE = "GLITCHPOST_SIGNING_PASSWORD"
# The earliest time a zip entry can carry (1980-01-01).
ZIP_EPOCH = 315532800


def log(text):
    print(f"package: {text}", flush=True)


def source_date_epoch(source_dir):
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value:
        try:
            value = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                                   check=True, capture_output=True, text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            value = ""
    if not value:
        log(f"no SOURCE_DATE_EPOCH and no git history: entries dated {ZIP_EPOCH} (1980-01-01)")
        return ZIP_EPOCH
    return max(int(value), ZIP_EPOCH)


def is_pkcs12(path):
    return path.lower().endswith((".p12", ".pfx"))


def sign(exe, cert, key, timestamp_url, workdir):
    """Signs exe in place with Authenticode (SHA-256)."""
    signed = os.path.join(workdir, "signed.exe")
    if is_pkcs12(cert):
        if key and os.path.realpath(key) != os.path.realpath(cert):
            raise SystemExit("a PKCS#12 GLITCHPOST_SIGNING_CERT holds its key: "
                             "give the same file as GLITCHPOST_SIGNING_KEY, or none")
        command = ["osslsigncode", "sign", "-pkcs12", cert]
    else:
        if not key:
            raise SystemExit("GLITCHPOST_SIGNING_KEY is needed with a PEM GLITCHPOST_SIGNING_CERT")
        command = ["osslsigncode", "sign", "-certs", cert, "-key", key]
    command += ["-h", "sha256"]
    for url in timestamp_url:
        command += ["-ts", url]
    command += ["-in", exe, "-out", signed]

    env = dict(os.environ)
    password = env.pop(PASSWORD_VARIABLE, None)
    pass_fds = ()
    read_end = write_end = None
    if password is not None:
        # A pipe holds the password only until osslsigncode has read it.
        read_end, write_end = os.pipe()
        data = password.encode()
        if len(data) >= 65536:
            raise SystemExit(f"{PASSWORD_VARIABLE} is too long")
        os.write(write_end, data)
        os.close(write_end)
        command[2:2] = ["-readpass", f"/dev/fd/{read_end}"]
        pass_fds = (read_end,)
    try:
        result = subprocess.run(command, env=env, pass_fds=pass_fds, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
    finally:
        if read_end is not None:
            os.close(read_end)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        raise SystemExit("signing glitchpost.exe failed")
    os.replace(signed, exe)


def write_zip(path, entries, epoch):
    """entries: (name in the zip, file) in the order they are written."""
    date_time = time.gmtime(epoch)[:6]
    with zipfile.ZipFile(path, "w") as z:
        for name, source in entries:
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is what is read
            info.external_attr = (0o100644 << 16)
            with open(source, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--debug", required=True, help="the executable's symbols (.debug)")
    parser.add_argument("--readme", required=True)
    parser.add_argument("--licenses", required=True, help="directory of licence texts")
    parser.add_argument("--sources", required=True, help="sources.tsv of the dependency prefix")
    parser.add_argument("--version", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--name", required=True, help="the zip's name without .zip")
    parser.add_argument("--out", required=True, help="output directory")
    parser.add_argument("--signing-cert", default="")
    parser.add_argument("--signing-key", default="")
    parser.add_argument("--timestamp-url", action="append", default=[])
    args = parser.parse_args(argv)

    epoch = source_date_epoch(args.source_dir)
    os.makedirs(args.out, exist_ok=True)
    zip_path = os.path.join(args.out, args.name + ".zip")
    debug_path = os.path.join(args.out, "glitchpost.exe.debug")
    sums_path = os.path.join(args.out, "SHA256SUMS")
    for stale in (zip_path, debug_path, sums_path):
        if os.path.exists(stale):
            os.remove(stale)

    with tempfile.TemporaryDirectory(prefix=".staging-", dir=args.out) as staging:
        exe = os.path.join(staging, "glitchpost.exe")
        shutil.copyfile(args.exe, exe)
        if args.signing_cert:
            sign(exe, args.signing_cert, args.signing_key, args.timestamp_url, staging)
            log(f"glitchpost.exe signed with {args.signing_cert}")
        else:
            log("glitchpost.exe is NOT signed (set GLITCHPOST_SIGNING_CERT and "
                "GLITCHPOST_SIGNING_KEY to sign it)")
        sbom = os.path.join(staging, "glitchpost.spdx.json")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "write-sbom.py"),
                        "--sources", args.sources, "--version", args.version, "--exe", exe,
                        "--name", args.name, "--created", str(epoch), "--out", sbom], check=True)
        entries = [("glitchpost.exe", exe), ("README.md", args.readme),
                   ("glitchpost.spdx.json", sbom)]
        licences = []
        for root, dirs, files in os.walk(args.licenses):
            for f in files:
                full = os.path.join(root, f)
                rel = os.path.relpath(full, args.licenses).replace(os.sep, "/")
                licences.append(("licenses/" + rel, full))
        entries += sorted(licences)
        tmp_zip = os.path.join(staging, "package.zip")
        write_zip(tmp_zip, entries, epoch)
        shutil.copyfile(args.debug, debug_path)
        os.replace(tmp_zip, zip_path)

    with open(sums_path, "w", encoding="ascii", newline="\n") as f:
        for path in sorted((zip_path, debug_path)):
            f.write(f"{sha256_of(path)}  {os.path.basename(path)}\n")
    log(f"wrote {zip_path}, {os.path.basename(debug_path)} and SHA256SUMS")


if __name__ == "__main__":
    main(sys.argv[1:])
