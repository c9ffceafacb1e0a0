"""Shared set-up of the release tests: where the build and its package are."""

import hashlib
import os
import subprocess
import sys
import zipfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import release_records  # noqa: E402

OPTIONS = (
    "build-dir",
    "release-dir",
    "package-name",
    "deps-prefix",
    "project-version",
    "company-name",
    "product-name",
    "file-description",
    "feedback-url",
    "feedback-ca",
)
# Empty when the tree under test signs nothing; the CA empty when the
# system's CAs are the ones the signing certificate chains to.
SIGNING_OPTIONS = ("signing-cert", "signing-timestamp-url", "signing-ca")


def pytest_addoption(parser):
    for name in OPTIONS:
        parser.addoption("--" + name, required=True)
    for name in SIGNING_OPTIONS:
        parser.addoption("--" + name, default="")


class Release:
    def __init__(self, config):
        for name in OPTIONS + SIGNING_OPTIONS:
            setattr(self, name.replace("-", "_"), config.getoption("--" + name))
        self.source_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.zip = os.path.join(self.release_dir, self.package_name + ".zip")
        self.debug = os.path.join(self.release_dir, "glitchpost.exe.debug")
        self.sums = os.path.join(self.release_dir, "SHA256SUMS")
        self.sources = os.path.join(self.deps_prefix, "sources.tsv")
        self.build_info = os.path.join(self.release_dir, self.package_name + ".buildinfo.txt")

    def make_release_command(self, exe, out, source_dir=None):
        """scripts/make-release.py as the package target runs it, onto another exe and directory."""
        source_dir = source_dir or self.source_dir
        return [
            sys.executable,
            f"{self.source_dir}/scripts/make-release.py",
            "--exe",
            str(exe),
            "--debug",
            f"{self.build_dir}/glitchpost.exe.debug",
            "--readme",
            f"{self.source_dir}/resources/README.txt",
            "--license",
            f"{self.source_dir}/LICENSE",
            "--notice",
            f"{self.source_dir}/NOTICE",
            "--licenses",
            f"{self.deps_prefix}/share/licenses",
            "--sources",
            self.sources,
            "--deps-prefix",
            self.deps_prefix,
            "--version",
            self.project_version,
            "--source-dir",
            str(source_dir),
            "--name",
            self.package_name,
            "--out",
            str(out),
            "--feedback-url",
            self.feedback_url,
            "--feedback-ca",
            self.feedback_ca,
            f"--company-name={self.company_name}",
            f"--product-name={self.product_name}",
            f"--file-description={self.file_description}",
        ]

    def member(self, name):
        with zipfile.ZipFile(self.zip) as z:
            return z.read(name)

    def text_member(self, name):
        """A text file of the zip (CR LF line ends) as Python reads text."""
        return self.member(name).decode("utf-8").replace("\r\n", "\n")


@pytest.fixture(scope="session")
def release(pytestconfig):
    return Release(pytestconfig)


@pytest.fixture(scope="session")
def shipped_exe(release, tmp_path_factory):
    """The glitchpost.exe inside the zip, as a file."""
    path = tmp_path_factory.mktemp("shipped") / "glitchpost.exe"
    path.write_bytes(release.member("glitchpost.exe"))
    return path


def build_info(path):
    """The facts of a .buildinfo.txt, a key given more than once as a list."""
    return release_records.facts(release_records.read(path))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


PASSWORD = "correct horse battery staple"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def issue_signer(d, name, subject):
    """A code-signing certificate from the test CA: <name>.pem and <name>.key."""
    openssl(
        "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
        "-subj", subject, "-out", f"{name}.csr", cwd=d,
    )  # fmt: skip
    openssl(
        "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-extfile", "ca.cnf", "-extensions", "leaf", "-days", "2", "-out", f"{name}.pem", cwd=d,
    )  # fmt: skip


def make_pki(d):
    """A code-signing CA made for the run, its signer (PEM, encrypted PEM and
    PKCS#12 key), and a second signer of the same CA ("another key")."""
    (d / "ca.cnf").write_text(
        """[req]
distinguished_name = dn
prompt = no
[dn]
CN = glitchpost test code-signing CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
    )
    openssl(
        "req",
        "-x509",
        "-config",
        "ca.cnf",
        "-extensions",
        "ca",
        "-newkey",
        "rsa:2048",
        "-nodes",
        "-keyout",
        "ca.key",
        "-out",
        "ca.pem",
        "-days",
        "2",
        cwd=d,
    )
    issue_signer(d, "signer", "/CN=glitchpost test signer")
    openssl(
        "pkey",
        "-in",
        "signer.key",
        "-aes256",
        "-passout",
        "pass:" + PASSWORD,
        "-out",
        "signer-encrypted.key",
        cwd=d,
    )
    openssl(
        "pkcs12",
        "-export",
        "-in",
        "signer.pem",
        "-inkey",
        "signer.key",
        "-passout",
        "pass:" + PASSWORD,
        "-out",
        "signer.p12",
        cwd=d,
    )
    issue_signer(d, "other", "/CN=someone else's signer")
    return d


def fingerprint(cert):
    """A certificate's SHA-256 thumbprint as openssl prints it, without the colons."""
    out = subprocess.run(
        ["openssl", "x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return out.strip().split("=", 1)[1].replace(":", "")


def sign_exe(release, pki, signer, out):
    """The build's exe signed with signer's key (of make_pki's), written to out."""
    subprocess.run(
        ["osslsigncode", "sign", "-certs", str(pki / f"{signer}.pem"), "-key", str(pki / f"{signer}.key")]
        + ["-h", "sha256", "-in", f"{release.build_dir}/glitchpost.exe", "-out", str(out)],
        check=True,
        capture_output=True,
    )
    return out


def configure_command(release, source_dir, build_dir, deps_prefix, *settings):
    """cmake's configure of a Windows build of source_dir in build_dir, with
    the tree's feedback settings and no tests, and the further settings given."""
    return [
        "cmake",
        "-S",
        str(source_dir),
        "-B",
        str(build_dir),
        "-G",
        "Ninja",
        f"-DCMAKE_TOOLCHAIN_FILE={source_dir}/cmake/toolchain-mingw-w64-x86_64.cmake",
        f"-DGLITCHPOST_WINDOWS_DEPS_PREFIX={deps_prefix}",
        f"-DGLITCHPOST_FEEDBACK_URL={release.feedback_url}",
        f"-DGLITCHPOST_FEEDBACK_CA={release.feedback_ca}",
        "-DGLITCHPOST_TESTS=OFF",
        *settings,
    ]


def build_package(release, source_dir, deps_prefix, build_dir, tz="UTC", umask=0o022):
    """Configures a release build of source_dir against deps_prefix in
    build_dir and makes the package, as a maintainer would; the SHA-256 of
    each file it publishes."""
    env = dict(os.environ, TZ=tz)
    env.pop("SOURCE_DATE_EPOCH", None)
    env.pop("GLITCHPOST_SIGNING_PASSWORD", None)

    def set_umask():
        os.umask(umask)

    steps = [
        configure_command(release, source_dir, build_dir, deps_prefix, "-DCMAKE_BUILD_TYPE=Release"),
        ["cmake", "--build", str(build_dir), "--target", "package", "-j", "4"],
    ]
    for step in steps:
        result = subprocess.run(step, capture_output=True, text=True, env=env, preexec_fn=set_umask)
        assert result.returncode == 0, result.stdout + result.stderr
    release_dir = build_dir / "release"
    return {
        "exe": sha256(build_dir / "glitchpost.exe"),
        "zip": sha256(release_dir / f"{release.package_name}.zip"),
        "debug": sha256(release_dir / "glitchpost.exe.debug"),
        "buildinfo": sha256(release_dir / f"{release.package_name}.buildinfo.txt"),
        "SHA256SUMS": sha256(release_dir / "SHA256SUMS"),
    }
