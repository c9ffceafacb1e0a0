"""Only the compiled-in CA is trusted: foreign certificates are refused wherever
else their authority may sit."""

import copy
import datetime
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest
from certs import make_ca, make_test_certs
from feedback_service import Behaviour, FeedbackService

from results import expect, expect_one_line
from texts import SENT, STANDARD_OS, curl_failure_pattern

REPO = Path(__file__).resolve().parent.parent.parent

TEXT = b"trust"
NOT_OK = "PEER_FAILED_VERIFICATION"
UNKNOWN_ISSUER = rb"SSL certificate problem: unable to get local issuer certificate"


@pytest.mark.parametrize("http2", [False, True], ids=["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize(
    "cert, detail",
    [
        pytest.param("server", None, id="the service's own certificate"),
        pytest.param(
            "other_host",
            rb"SSL: no alternative certificate subject name matches target " rb"host name '%s'",
            id="certificate for another host",
        ),
        pytest.param("expired", rb"SSL certificate problem: certificate has expired", id="expired"),
        pytest.param("rogue_server", UNKNOWN_ISSUER, id="issued by another CA"),
    ],
)
def test_certificate(cert, detail, http2, machine, target, start_service, feedback_host):
    service = start_service(Behaviour(cert=cert, http2=http2))
    result = machine.run([], TEXT, proxy=service.proxy_url)
    if detail is None:
        expect(result, stdout=target.lines(SENT), stderr=b"", code=0)
        assert len(service.requests) == 1
        return
    if b"%s" in detail:
        detail = detail % feedback_host.encode()
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(NOT_OK, detail))
    assert service.connects == [f"{feedback_host}:443"]
    assert service.requests == [], "nothing may be sent over a connection that is not trusted"


@pytest.fixture
def rogue_store(tmp_path, certs):
    """A CA file and a hashed CA directory that hold the rogue CA."""
    directory = tmp_path / "rogue-certs"
    directory.mkdir()
    pem = directory / "rogue.pem"
    shutil.copyfile(certs.rogue_ca, pem)
    made = subprocess.run(["openssl", "rehash", str(directory)], capture_output=True)
    if made.returncode != 0:
        made = subprocess.run(["c_rehash", str(directory)], capture_output=True)
    assert made.returncode == 0, f"hashing {directory} failed: {made.stderr!r}"
    assert any(p.name.endswith(".0") for p in directory.iterdir()), list(directory.iterdir())
    return pem, directory


@pytest.mark.parametrize(
    "variables",
    [
        ["SSL_CERT_FILE"],
        ["SSL_CERT_DIR"],
        ["CURL_CA_BUNDLE"],
        ["SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"],
    ],
    ids="+".join,
)
def test_rogue_ca_named_by_the_environment(variables, rogue_store, machine, target, start_service):
    pem, directory = rogue_store
    env = {name: str(directory if name == "SSL_CERT_DIR" else pem) for name in variables}
    service = start_service(Behaviour(cert="rogue_server"))
    result = machine.run([], TEXT, proxy=service.proxy_url, env=env)
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(NOT_OK, UNKNOWN_ISSUER))
    assert service.requests == []


SYSTEM_CERTS = Path("/etc/ssl/certs")
SYSTEM_BUNDLE = SYSTEM_CERTS / "ca-certificates.crt"


def test_rogue_ca_in_the_default_ca_store(rogue_store, machine, target, start_service, feedback_host):
    """The rogue CA in the bundle and the directory that libcurl loads by default.

    The program runs in a mount namespace of its own, where a directory holding
    that bundle and the hashed rogue CA is mounted over /etc/ssl/certs; the real
    files are never changed.
    """
    if os.geteuid() != 0:
        pytest.skip("mounting over /etc/ssl/certs in a mount namespace needs root")
    if shutil.which("unshare") is None:
        pytest.skip("unshare (util-linux) is not installed")
    pem, directory = rogue_store
    bundle = pem.read_bytes()
    if SYSTEM_BUNDLE.is_file():
        bundle = SYSTEM_BUNDLE.read_bytes() + b"\n" + bundle
    (directory / "ca-certificates.crt").write_bytes(bundle)
    mount = [
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        f'mount --bind {shlex.quote(str(directory))} {SYSTEM_CERTS} && exec "$@"',
        "sh",
    ]
    probe = subprocess.run([*mount, "test", "-f", str(SYSTEM_CERTS / "rogue.pem")], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount over {SYSTEM_CERTS}: {probe.stderr.decode(errors='replace')}")

    service = start_service(Behaviour(cert="rogue_server"))
    curl = shutil.which("curl")
    if curl:
        # Control: a plain libcurl client with its default store trusts the rogue
        # service here, so the refusal below is the program's own doing.
        control = subprocess.run(
            [
                *mount,
                curl,
                "-sS",
                "-o",
                "/dev/null",
                "-w",
                "%{http_code}",
                "--proxy",
                service.proxy_url,
                "-d",
                "x=1",
                f"https://{feedback_host}/",
            ],
            capture_output=True,
            env={
                k: v
                for k, v in os.environ.items()
                if k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")
            },
        )
        assert (
            control.stdout == b"200"
        ), f"curl did not trust the rogue CA of the mounted store: {control.stderr!r}"
        assert len(service.requests) == 1
    before = len(service.requests)

    result = machine.run([], TEXT, proxy=service.proxy_url, prefix=mount)
    expect(result, stdout=b"", code=1)
    expect_one_line(result, target, curl_failure_pattern(NOT_OK, UNKNOWN_ISSUER))
    assert len(service.requests) == before
    assert (SYSTEM_CERTS / "rogue.pem").exists() is False, "the real /etc/ssl/certs was changed"


# --- several CAs built in ---------------------------------------------------------

# Settings of the tree under test that the second tree must share, so that
# it builds the same program but for its CA file.
INHERITED_SETTINGS = (
    "CMAKE_TOOLCHAIN_FILE",
    "CMAKE_BUILD_TYPE",
    "CMAKE_CXX_COMPILER",
    "GLITCHPOST_SANITIZE",
    "GLITCHPOST_STATIC_RUNTIME",
    "GLITCHPOST_WINDOWS_DEPS_PREFIX",
    "GLITCHPOST_REGISTRY_DEFAULT",
)


def cache_settings(build_dir: Path) -> dict[str, str]:
    settings = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        match = re.fullmatch(r"([A-Za-z0-9_]+):[A-Z]+=(.*)", line)
        if match and match.group(1) in INHERITED_SETTINGS:
            settings[match.group(1)] = match.group(2)
    return settings


def configure(build_dir: Path, ca_file: Path, url: str, like: Path):
    defines = [f"-D{k}={v}" for k, v in cache_settings(like).items()]
    return subprocess.run(
        [
            "cmake",
            "-S",
            str(REPO),
            "-B",
            str(build_dir),
            "-G",
            "Ninja",
            *defines,
            f"-DGLITCHPOST_FEEDBACK_URL={url}",
            f"-DGLITCHPOST_FEEDBACK_CA={ca_file}",
            "-DGLITCHPOST_TESTS=OFF",
        ],
        capture_output=True,
        text=True,
    )


@pytest.fixture(scope="module")
def two_ca_world(target, certs, pytestconfig, feedback_host, tmp_path_factory):
    """The program built with two CAs (the build's own, then a next one), and
    the service's certificates of the next CA."""
    work = tmp_path_factory.mktemp("two-cas")
    next_ca = make_ca(work / "next", "next feedback CA")
    next_certs = make_test_certs(work / "next-certs", next_ca.cert, next_ca.key, feedback_host)
    both = work / "feedback-cas.pem"
    both.write_bytes(Path(certs.ca_cert).read_bytes().rstrip(b"\n") + b"\n" + next_ca.cert.read_bytes())
    build = work / "build"
    configured = configure(build, both, pytestconfig.getoption("feedback_url"), like=target.exe.parent)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = subprocess.run(
        ["cmake", "--build", str(build), "--target", "glitchpost", "-j", "4"], capture_output=True, text=True
    )
    assert built.returncode == 0, built.stdout + built.stderr
    # The same target (its Wine session, say) running the other executable.
    two = copy.copy(target)
    two.exe = build / target.exe.name
    return two, {"current": certs, "next": next_certs}


@pytest.mark.parametrize(
    "issuer, cert, trusted",
    [
        ("current", "server", True),
        ("next", "server", True),
        ("current", "rogue_server", False),
    ],
    ids=["signed by the current CA", "signed by the next CA", "signed by a rogue CA"],
)
def test_two_built_in_cas(issuer, cert, trusted, two_ca_world, tmp_path):
    two, world = two_ca_world
    machine = two.new_machine(tmp_path / "machine")
    machine.set_os_version(*STANDARD_OS)
    machine.install()
    with FeedbackService(tmp_path / "service", world[issuer], Behaviour(cert=cert)) as service:
        result = machine.run([], TEXT, proxy=service.proxy_url)
        requests = list(service.requests)
    if trusted:
        expect(result, stdout=two.lines(SENT), stderr=b"", code=0)
        assert len(requests) == 1
    else:
        expect(result, stdout=b"", code=1)
        expect_one_line(result, two, curl_failure_pattern(NOT_OK, UNKNOWN_ISSUER))
        assert requests == []


def self_signed(
    directory: Path,
    name: str,
    *,
    ca: bool = True,
    days: tuple[int, int] = (-1, 800),
    key_usage: str | None = "keyCertSign, cRLSign",
    key: tuple[str, ...] = ("EC", "ec_paramgen_curve:P-256"),
):
    """A self-signed certificate valid from days[0] to days[1] days from now,
    its key made by `openssl genpkey -algorithm key[0] -pkeyopt key[1:]...`;
    key_usage None: no key usage extension."""
    directory.mkdir(parents=True, exist_ok=True)
    key_file, csr, cert = (directory / f"{name}.{ext}" for ext in ("key", "csr", "pem"))
    (directory / "db").mkdir(exist_ok=True)
    (directory / "db" / "index.txt").write_text("")
    config = directory / f"{name}.cnf"
    config.write_text(
        f"""[ca]
default_ca = self
[self]
database = {directory}/db/index.txt
new_certs_dir = {directory}/db
serial = {directory}/db/{name}.serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[ext]
basicConstraints = critical, CA:{"TRUE" if ca else "FALSE"}
{"" if key_usage is None else "keyUsage = critical, " + (key_usage if ca else "digitalSignature")}
[req]
distinguished_name = dn
[dn]
"""
    )
    (directory / "db" / f"{name}.serial").write_text("01\n")
    stamp = [
        (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=d)).strftime("%Y%m%d%H%M%SZ")
        for d in days
    ]
    for command in (
        ["genpkey", "-algorithm", key[0], *(a for o in key[1:] for a in ("-pkeyopt", o)), "-out", key_file],
        ["req", "-new", "-config", config, "-key", key_file, "-subj", f"/CN={name}", "-out", csr],
        [
            "ca",
            "-batch",
            "-selfsign",
            "-config",
            config,
            "-keyfile",
            key_file,
            "-in",
            csr,
            "-extensions",
            "ext",
            "-notext",
            "-startdate",
            stamp[0],
            "-enddate",
            stamp[1],
            "-out",
            cert,
        ],
    ):
        made = subprocess.run(["openssl", *map(str, command)], capture_output=True, text=True)
        assert made.returncode == 0, made.stderr
    return cert.read_text().strip()


@pytest.fixture(scope="module")
def ca_texts(tmp_path_factory):
    d = tmp_path_factory.mktemp("configure-cas")
    return {
        "good": self_signed(d, "good"),
        "other good": self_signed(d, "other-good"),
        "expired": self_signed(d, "expired", days=(-60, -30)),
        "expiring": self_signed(d, "expiring", days=(-1, 100)),
        "not a CA": self_signed(d, "leaf", ca=False),
        "not yet valid": self_signed(d, "not-yet-valid", days=(2, 800)),
        "no keyCertSign": self_signed(d, "no-cert-sign", key_usage="digitalSignature, cRLSign"),
        # OpenSSL's verifier allows every usage to a certificate without the extension.
        "no key usage": self_signed(d, "no-key-usage", key_usage=None),
        "RSA-1024": self_signed(d, "rsa-1024", key=("RSA", "rsa_keygen_bits:1024")),
        "RSA-2048": self_signed(d, "rsa-2048", key=("RSA", "rsa_keygen_bits:2048")),
        "EC-224": self_signed(d, "ec-224", key=("EC", "ec_paramgen_curve:P-224")),
        "Ed25519": self_signed(d, "ed25519", key=("ED25519",)),
    }


# The CA file's certificates, and what configuring with it says: (level, text).
CONFIGURE_CASES = [
    (["expired"], ("error", "GLITCHPOST_FEEDBACK_CA ({file}): the certificate has expired")),
    (
        ["good", "expired"],
        ("error", "GLITCHPOST_FEEDBACK_CA ({file}), certificate 2 of 2: " "the certificate has expired"),
    ),
    (
        ["not a CA", "good"],
        ("error", "GLITCHPOST_FEEDBACK_CA ({file}), certificate 1 of 2: " "not a CA certificate"),
    ),
    (
        ["good", "expiring"],
        (
            "warning",
            "GLITCHPOST_FEEDBACK_CA ({file}), certificate 2 of 2: " "the certificate expires within 365 days",
        ),
    ),
    (["expiring"], ("warning", "GLITCHPOST_FEEDBACK_CA ({file}): the certificate expires")),
    (["good", "other good"], ("ok", None)),
    (
        ["good", "not yet valid"],
        (
            "error",
            "GLITCHPOST_FEEDBACK_CA ({file}), certificate 2 of 2: "
            "the certificate is not yet valid (not before",
        ),
    ),
    (
        ["no keyCertSign"],
        (
            "error",
            "GLITCHPOST_FEEDBACK_CA ({file}): the key usage lacks keyCertSign (it allows only: "
            "Digital Signature, CRL Sign)",
        ),
    ),
    (["no key usage"], ("ok", None)),
    (["RSA-1024"], ("error", "GLITCHPOST_FEEDBACK_CA ({file}): the RSA key has 1024 bits; at least 2048")),
    (["EC-224", "good"], ("error", "certificate 1 of 2: the EC key has 224 bits; at least 256 are needed")),
    (["RSA-2048", "Ed25519"], ("ok", None)),
    (
        ["good", "junk", "other good"],
        ("error", "GLITCHPOST_FEEDBACK_CA ({file}): must hold one " "or more PEM blocks"),
    ),
]


@pytest.mark.parametrize("names, outcome", CONFIGURE_CASES, ids=["+".join(c[0]) for c in CONFIGURE_CASES])
def test_configure_checks_each_built_in_ca(names, outcome, ca_texts, target, tmp_path):
    if target.name != "native":
        pytest.skip("configuring checks the CA file alike for every target")
    texts = {**ca_texts, "junk": "this is not a certificate"}
    ca_file = tmp_path / "feedback-cas.pem"
    ca_file.write_text("\n".join(texts[n] for n in names) + "\n")
    result = configure(tmp_path / "build", ca_file, "https://feedback.test", like=target.exe.parent)
    output = re.sub(r"\s+", " ", result.stdout + result.stderr)
    level, text = outcome
    if level == "error":
        assert result.returncode != 0
        assert "CMake Error" in output and text.format(file=ca_file) in output, output
        return
    assert result.returncode == 0, output
    if level == "warning":
        assert "CMake Warning" in output and text.format(file=ca_file) in output, output
    else:
        assert "GLITCHPOST_FEEDBACK_CA" not in output, output
