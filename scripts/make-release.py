#!/usr/bin/python3
"""Makes the Windows release from a built glitchpost.exe.

Into the output directory go <name>.zip (glitchpost.exe, the end user's
README.txt, LICENSE, NOTICE, the bill of materials glitchpost.spdx.json and
the licence texts of the linked libraries), the symbols glitchpost.exe.debug,
<name>.buildinfo.txt (everything a rebuild needs to give the same bytes:
scripts/verify-release.py rebuilds from it) and SHA256SUMS of all three.
Every file in the zip but the program is text with CR LF line ends. When a
signing certificate is given, the executable is signed first, and SHA256SUMS
gets a detached CMS signature with the same key, SHA256SUMS.p7s. Unsigned,
the same inputs give the same bytes: entries in a fixed order with fixed
times and modes, the time being SOURCE_DATE_EPOCH, else that of the
checkout's last commit. A rebuild of a signed release attaches the shipped
signature instead of signing (--attach-signature), whose signer must be the
stated one, and gives the shipped bytes.

The key's password, when it has one, is read from the environment variable
GLITCHPOST_SIGNING_PASSWORD and handed to osslsigncode through a pipe: never on
a command line (which every local user can read) and never in a file.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

import release_records
import sbom
import sources_table

from windows_deps.archive import read_archive_record
from windows_deps.manifest import manifest_sha256, sha256_file
from windows_deps.sources import files_of, read_source_files

PASSWORD_VARIABLE = "GLITCHPOST_SIGNING_PASSWORD"
# The earliest time a zip entry can carry (1980-01-01).
ZIP_EPOCH = 315532800


def log(text):
    print(f"package: {text}", flush=True)


class Checkout:
    """The commit a release is built from, and the time its files carry."""

    def __init__(self, source_dir):
        self.commit = None
        self.modified = False
        self.git_problem = None
        # The checkout's own history only: sources unpacked inside another
        # repository (a build tree of it, say) must not take its commit.
        env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(os.path.realpath(source_dir)))
        try:
            result = subprocess.run(
                ["git", "-C", source_dir, "log", "-1", "--format=%H %ct"],
                capture_output=True,
                text=True,
                env=env,
            )
        except OSError as e:
            self.git_problem = f"git cannot be run: {e}"
        else:
            if result.returncode == 0 and result.stdout.strip():
                self.commit, commit_time = result.stdout.split()
                self.commit_time = int(commit_time)
                status = subprocess.run(
                    ["git", "-C", source_dir, "status", "--porcelain", "--untracked-files=no"],
                    capture_output=True,
                    text=True,
                    check=True,
                    env=env,
                )
                self.modified = bool(status.stdout.strip())
            else:
                reason = (result.stderr.strip().splitlines() or ["no commit"])[0]
                self.git_problem = f"git cannot read the checkout {source_dir}: {reason}"

        if self.commit is None:
            # A release that names no commit cannot be rebuilt from its
            # record, whatever date it is given.
            raise SystemExit(
                f"cannot name the commit of the release: {self.git_problem}. Package from a git "
                "checkout of the release commit that git reads (for another owner's checkout: "
                "git config --global --add safe.directory DIR for that one directory, or a clone of "
                "your own); SOURCE_DATE_EPOCH does not stand in for the commit"
            )

        value = os.environ.get("SOURCE_DATE_EPOCH", "")
        if value:
            if not re.fullmatch(r"[0-9]+", value):
                raise SystemExit(f"SOURCE_DATE_EPOCH must be a number of seconds, not {value!r}")
            self.epoch = int(value)
        else:
            self.epoch = self.commit_time

    def commit_text(self):
        return self.commit + (" with uncommitted changes" if self.modified else "")


def is_pkcs12(path):
    return path.lower().endswith((".p12", ".pfx"))


def sign(exe, cert, key, timestamp_url, workdir):
    """Signs exe in place with Authenticode (SHA-256)."""
    signed = os.path.join(workdir, "signed.exe")
    if is_pkcs12(cert):
        if key and os.path.realpath(key) != os.path.realpath(cert):
            raise SystemExit(
                "a PKCS#12 GLITCHPOST_SIGNING_CERT holds its key: "
                "give the same file as GLITCHPOST_SIGNING_KEY, or none"
            )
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
        # A session of its own has no terminal: without a password, OpenSSL
        # would otherwise ask for one there and wait for a reply in the
        # middle of a build.
        result = subprocess.run(
            command,
            env=env,
            pass_fds=pass_fds,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            start_new_session=True,
        )
    finally:
        if read_end is not None:
            os.close(read_end)
    if result.returncode != 0:
        output = result.stdout + result.stderr
        sys.stderr.write(output)
        # osslsigncode asks for a pass phrase it cannot read (standard input
        # is the null device) or says "Wrong password?": both mean the key
        # was not opened, which the maker mends in the environment.
        if re.search(r"Wrong password\?|pass phrase|mac verify failure", output):
            if password is None:
                raise SystemExit(
                    f"signing glitchpost.exe failed: the signing key is protected by "
                    f"a password and {PASSWORD_VARIABLE} is not set"
                )
            raise SystemExit(
                f"signing glitchpost.exe failed: {PASSWORD_VARIABLE} does not open "
                "the signing key (wrong password?)"
            )
        raise SystemExit("signing glitchpost.exe failed")
    os.replace(signed, exe)


def windows_text(data, name):
    """A text file's bytes with CR LF line ends: the Notepad of Windows 7
    and 8.1, which the manifest declares, shows a file of LF line ends as
    one line."""
    if b"\0" in data:
        raise SystemExit(f"{name} is to go into the zip as text, but holds a NUL byte")
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def write_zip(path, entries, epoch):
    """entries: (name in the zip, file, whether it is text) in the order they
    are written."""
    # A zip entry cannot carry a time before 1980.
    date_time = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    with zipfile.ZipFile(path, "w") as z:
        for name, source, text in entries:
            info = zipfile.ZipInfo(name, date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is what is read
            info.external_attr = 0o100644 << 16
            with open(source, "rb") as f:
                data = f.read()
            z.writestr(info, windows_text(data, name) if text else data, compresslevel=9)


def dependency_rows(sources, deps_prefix):
    """name, version, where it came from, and the SHA-256 of every file it was
    built from, from the prefix's sources.tsv and source-files.sha256."""
    sums = read_source_files(deps_prefix)
    rows = []
    for row in sources_table.read(sources):
        files = files_of(row["source_package"], sums)
        if not files:
            raise SystemExit(f"{deps_prefix}: no source file of {row['source_package']} is recorded")
        source = " ".join(filter(None, (row["source_package"], row["debian_version"])))
        detail = ", ".join([source, row["origin"]] + [f"{name} sha256 {sums[name]}" for name in files])
        rows.append(f"{row['name']} {row['version']} ({detail})")
    return rows


def archive_state_pairs(deps_prefix):
    """Which archive the dependencies' sources were fetched from and the state
    of each of its source indices (the SHA-256 its signed Release file lists,
    and that file's Date), as the prefix recorded them: where to look for
    them again, not what they are (the Dependency lines say that)."""
    setting, indices = read_archive_record(deps_prefix)
    return [("Archive", setting)] + [
        (
            "Archive-Index",
            f"{i['URI']} {i['Suite']}/{i['Component']} sha256={i['Sources-SHA256']} date={i['Date']}",
        )
        for i in indices
    ]


def write_build_info(path, args, checkout, unsigned_sha256, shipped_sha256, signed, signer):
    """Every input that decides a published byte, and the hashes a rebuild is
    matched against."""
    with open(args.feedback_ca, "rb") as f:
        ca = f.read()
    settings = {
        "Feedback-URL": args.feedback_url,
        "Company-Name": args.company_name,
        "Product-Name": args.product_name,
        "File-Description": args.file_description,
        "Signer-Subject": signer[0],
        "Signer-SHA256": signer[1],
    }
    pairs = [
        ("Package", args.name),
        ("Version", args.version),
        ("Commit", checkout.commit_text()),
        ("SOURCE_DATE_EPOCH", str(checkout.epoch)),
        ("Unsigned-Exe-SHA256", unsigned_sha256),
        ("Shipped-Exe-SHA256", shipped_sha256),
        ("Signed", "yes" if signed else "no"),
    ]
    pairs += [(key, settings[key]) for key, _ in release_records.SETTINGS]
    pairs += release_records.ca_pairs(ca)
    pairs += release_records.toolchain_pairs(args.compiler)
    pairs += [("Dependency", row) for row in dependency_rows(args.sources, args.deps_prefix)]
    pairs.append(("Dependency-Prefix", os.path.basename(os.path.normpath(args.deps_prefix))))
    pairs.append(("Dependency-Prefix-Manifest-SHA256", manifest_sha256(args.deps_prefix)))
    pairs += archive_state_pairs(args.deps_prefix)
    text = "\n".join(
        [
            "# How this release was built: every input that decides a published byte.",
            "# scripts/verify-release.py DIR --signer-sha256 THUMBPRINT checks the",
            "# release in DIR against the maker's signer and rebuilds it from this file.",
        ]
        + [release_records.format_pair(k, v) for k, v in pairs]
    )
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text + "\n")


def load_signing_identity(cert, key):
    """The signing certificate, its chain and its private key, as osslsigncode
    reads them (the password from the environment, if any)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.serialization import pkcs12

    password = os.environ.get(PASSWORD_VARIABLE)
    password = password.encode() if password is not None else None
    with open(cert, "rb") as f:
        data = f.read()
    if is_pkcs12(cert):
        private_key, certificate, chain = pkcs12.load_key_and_certificates(data, password)
        return certificate, list(chain or []), private_key
    certificates = [x509.load_pem_x509_certificate(b) for b in release_records.PEM_CERTIFICATE.findall(data)]
    with open(key, "rb") as f:
        key_data = f.read()
    try:
        private_key = serialization.load_pem_private_key(key_data, password)
    except TypeError:
        # Encrypted with no password given, or a password for a plain key:
        # osslsigncode has already said which.
        private_key = serialization.load_pem_private_key(key_data, None)
    public = private_key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    for i, c in enumerate(certificates):
        if (
            c.public_key().public_bytes(
                serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
            )
            == public
        ):
            return c, certificates[:i] + certificates[i + 1 :], private_key
    raise SystemExit(f"no certificate in {cert} belongs to the signing key {key}")


def check_signer(settings, actual, what):
    """The maker's stated signer, if stated, must be the certificate that
    signs, or whose signature is attached: what the buildinfo and README.txt
    then name is never a signer the executable does not carry."""
    subject, sha256 = settings
    if sha256 and sha256 != actual[1]:
        raise SystemExit(
            f"{what} ({actual[0]}, SHA-256 thumbprint {actual[1]}) is not the one "
            f"GLITCHPOST_SIGNER_SHA256 names ({sha256})"
        )
    if subject and subject != actual[0]:
        raise SystemExit(
            f"{what}'s subject is {actual[0]!r}, not {subject!r} as GLITCHPOST_SIGNER_SUBJECT says"
        )


def sign_records(path, identity):
    """A detached CMS signature (DER) of the file at path, beside it as .p7s."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.serialization import Encoding, pkcs7

    certificate, chain, private_key = identity
    with open(path, "rb") as f:
        data = f.read()
    builder = (
        pkcs7.PKCS7SignatureBuilder().set_data(data).add_signer(certificate, private_key, hashes.SHA256())
    )
    for c in chain:
        builder = builder.add_certificate(c)
    signature = builder.sign(Encoding.DER, [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.Binary])
    with open(path + ".p7s", "wb") as f:
        f.write(signature)


def attach(exe, signature, workdir):
    """exe with a signature extracted from a shipped one (a rebuild of a signed release)."""
    attached = os.path.join(workdir, "attached.exe")
    # attach-signature also verifies the chain against the system's CAs and
    # fails when the maker's CA is not among them, yet writes its output.
    result = subprocess.run(
        ["osslsigncode", "attach-signature", "-sigin", signature, "-in", exe, "-out", attached],
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
    )
    if not os.path.exists(attached):
        sys.stderr.write(result.stdout + result.stderr)
        raise SystemExit(f"the signature {signature} could not be attached to glitchpost.exe")
    os.replace(attached, exe)


README_FIELDS = ("@PACKAGE@", "@SIGNER_SUBJECT@", "@SIGNER_SHA256@")


def write_readme(template, out, package, signer):
    """The end user's README.txt, with the zip's name and the signer it tells
    them to expect."""
    with open(template, encoding="utf-8", newline="") as f:
        text = f.read()
    for field in README_FIELDS:
        if field not in text:
            raise SystemExit(f"{template}: no {field} to fill in")
    subject, sha256 = signer
    text = text.replace("@PACKAGE@", package)
    text = text.replace("@SIGNER_SUBJECT@", subject or "none: this build is not signed")
    text = text.replace("@SIGNER_SHA256@", sha256 or "none")
    with open(out, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--debug", required=True, help="the executable's symbols (.debug)")
    parser.add_argument(
        "--readme", required=True, help="the end user's README.txt (with @PACKAGE@ and @SIGNER_...@)"
    )
    parser.add_argument("--license", required=True, help="glitchpost's LICENSE")
    parser.add_argument("--notice", required=True, help="glitchpost's NOTICE")
    parser.add_argument("--licenses", required=True, help="directory of licence texts")
    parser.add_argument("--sources", required=True, help="sources.tsv of the dependency prefix")
    parser.add_argument("--deps-prefix", required=True, help="the dependency prefix")
    parser.add_argument(
        "--compiler",
        default="x86_64-w64-mingw32-g++-posix",
        help="the C++ compiler that built the executable",
    )
    parser.add_argument("--version", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--name", required=True, help="the zip's name without .zip")
    parser.add_argument("--out", required=True, help="output directory")
    # The build settings the executable was built with, for the buildinfo.
    parser.add_argument("--feedback-url", required=True)
    parser.add_argument("--feedback-ca", required=True, help="the CA file built in")
    parser.add_argument(
        "--company-name",
        required=True,
        help="GLITCHPOST_COMPANY_NAME, also the supplier in the bill of materials",
    )
    parser.add_argument("--product-name", required=True)
    parser.add_argument("--file-description", required=True)
    parser.add_argument("--signer-subject", default="", help="the code-signing certificate's subject")
    parser.add_argument("--signer-sha256", default="", help="its SHA-256 thumbprint")
    parser.add_argument("--signing-cert", default="")
    parser.add_argument("--signing-key", default="")
    parser.add_argument("--timestamp-url", action="append", default=[])
    parser.add_argument(
        "--attach-signature",
        default="",
        help="a signature extracted from a shipped glitchpost.exe, attached instead of signing",
    )
    args = parser.parse_args(argv)
    if args.attach_signature and args.signing_cert:
        raise SystemExit("--attach-signature and --signing-cert exclude each other")

    checkout = Checkout(args.source_dir)
    os.makedirs(args.out, exist_ok=True)
    zip_path = os.path.join(args.out, args.name + ".zip")
    debug_path = os.path.join(args.out, "glitchpost.exe.debug")
    info_path = os.path.join(args.out, args.name + ".buildinfo.txt")
    sums_path = os.path.join(args.out, "SHA256SUMS")
    for stale in (zip_path, debug_path, info_path, sums_path, sums_path + ".p7s"):
        if os.path.exists(stale):
            os.remove(stale)

    signer = (args.signer_subject, args.signer_sha256.replace(":", "").upper())
    identity = None
    with tempfile.TemporaryDirectory(prefix=".staging-", dir=args.out) as staging:
        exe = os.path.join(staging, "glitchpost.exe")
        shutil.copyfile(args.exe, exe)
        unsigned_sha256 = sha256_file(exe)
        if args.signing_cert:
            sign(exe, args.signing_cert, args.signing_key, args.timestamp_url, staging)
            identity = load_signing_identity(args.signing_cert, args.signing_key or args.signing_cert)
            actual = release_records.signer_text(identity[0])
            check_signer(signer, actual, "the signing certificate")
            signer = actual
            log(f"glitchpost.exe signed with {args.signing_cert}: {signer[0]}, SHA-256 {signer[1]}")
        elif args.attach_signature:
            attach(exe, args.attach_signature, staging)
            with open(args.attach_signature, "rb") as f:
                actual = release_records.signature_signer(f.read())
            if actual is None:
                raise SystemExit(f"the signature {args.attach_signature} names no signer's certificate")
            check_signer(signer, actual, "the attached signature's certificate")
            signer = actual
            log(f"glitchpost.exe carries the attached signature of {signer[0]}, SHA-256 {signer[1]}")
        else:
            log(
                "glitchpost.exe is NOT signed (set GLITCHPOST_SIGNING_CERT and "
                "GLITCHPOST_SIGNING_KEY to sign it)"
            )
        signed = bool(args.signing_cert or args.attach_signature)
        tmp_info = os.path.join(staging, "buildinfo.txt")
        write_build_info(tmp_info, args, checkout, unsigned_sha256, sha256_file(exe), signed, signer)
        readme = os.path.join(staging, "README.txt")
        write_readme(args.readme, readme, args.name, signer)
        sbom_path = os.path.join(staging, "glitchpost.spdx.json")
        sbom.write(
            sbom_path,
            sbom.build_document(
                sbom.read_sources(args.sources),
                args.version,
                exe,
                args.name,
                checkout.epoch,
                # Not where this build fetched its sources: the same sources
                # fetched elsewhere give the same zip.
                [(k, v) for k, v in sbom.read_build_info(tmp_info) if k not in release_records.PROVENANCE],
                sbom.copyright_of(args.notice),
                supplier=args.company_name,
                licences_dir=args.licenses,
            ),
        )
        # Everything but the program is text, read on Windows.
        entries = [
            ("glitchpost.exe", exe, False),
            ("README.txt", readme, True),
            ("LICENSE", args.license, True),
            ("NOTICE", args.notice, True),
            ("glitchpost.spdx.json", sbom_path, True),
        ]
        licences = []
        for root, dirs, files in os.walk(args.licenses):
            for f in files:
                full = os.path.join(root, f)
                rel = os.path.relpath(full, args.licenses).replace(os.sep, "/")
                licences.append(("licenses/" + rel, full, True))
        entries += sorted(licences)
        tmp_zip = os.path.join(staging, "package.zip")
        write_zip(tmp_zip, entries, checkout.epoch)
        shutil.copyfile(args.debug, debug_path)
        os.replace(tmp_info, info_path)
        os.replace(tmp_zip, zip_path)

    # One line per file, so that whoever holds any of them checks those with
    # sha256sum -c --ignore-missing SHA256SUMS.
    with open(sums_path, "w", encoding="ascii", newline="\n") as f:
        for path in sorted((zip_path, debug_path, info_path)):
            f.write(f"{sha256_file(path)}  {os.path.basename(path)}\n")
    written = f"{os.path.basename(zip_path)}, {os.path.basename(debug_path)}, {os.path.basename(info_path)}"
    if identity:
        # The maker's key vouches for the sums, and through them for the
        # buildinfo and the zip: a download server can replace all of them,
        # but cannot sign.
        sign_records(sums_path, identity)
        log(f"wrote {written}, SHA256SUMS and its signature SHA256SUMS.p7s into {args.out}")
    else:
        log(f"wrote {written} and SHA256SUMS into {args.out} (SHA256SUMS is not signed)")


if __name__ == "__main__":
    main(sys.argv[1:])
