"""The dependency builder's tests share a stand-in archive: a [trusted=yes]
repository on 127.0.0.1 with one suite, Debian's own source index entries for
openssl (without their files: no test fetches them) and a small source
package made here, read through the builder's private apt configuration."""

import contextlib
import gzip
import hashlib
import http.server
import os
import pathlib
import subprocess
import sys
import tarfile
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
from windows_deps import archive as deps_archive  # noqa: E402
from windows_deps import recipes  # noqa: E402

RECORDED = pathlib.Path(__file__).parent / "recorded"

SERVED = "3.0.20-1~deb12u2"  # Debian serves all of its files
PACKAGING_GONE = "3.0.22-1~deb12u2"  # Debian answers 404 for its packaging
ALLOWED = {("openssl", PACKAGING_GONE): "reviewed"}
# The recipe of the stand-in archive's demo package (make_demo_source).
DEMO = recipes.Recipe("demo", "libdemo1", r"1\.", "demo", "MIT", "demo", "", "demo", (), None)


# --- the stand-in archive: a [trusted=yes] repository with one suite, its
# files served by a thread on 127.0.0.1, with faults chosen per file.


def make_demo_source(work):
    """A real source package demo 1.0-1 (3.0 quilt, with an upstream
    signature beside its .orig): its files, as dpkg-source -b made them."""
    up = work / "demo-1.0"
    (up / "debian/source").mkdir(parents=True)
    (up / "README").write_text("demo\n")
    with tarfile.open(work / "demo_1.0.orig.tar.gz", "w:gz") as t:
        t.add(up / "README", "demo-1.0/README")
    (work / "demo_1.0.orig.tar.gz.asc").write_text("-----BEGIN PGP SIGNATURE-----\nstand-in\n")
    (up / "debian/source/format").write_text("3.0 (quilt)\n")
    (up / "debian/changelog").write_text(
        "demo (1.0-1) stable; urgency=medium\n\n  * Stand-in.\n\n"
        " -- Demo <demo@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000\n"
    )
    (up / "debian/control").write_text(
        "Source: demo\nMaintainer: Demo <demo@example.invalid>\n\n"
        "Package: libdemo1\nArchitecture: any\nDescription: stand-in\n stand-in\n"
    )
    (up / "debian/rules").write_text("#!/usr/bin/make -f\n%:\n\tdh $@\n")
    subprocess.run(
        ["dpkg-source", "-b", "demo-1.0"],
        cwd=work,
        check=True,
        capture_output=True,
        env=dict(os.environ, LC_ALL="C"),
    )
    return {n: (work / n).read_bytes() for n in sorted(os.listdir(work)) if n.startswith("demo_")}


def sources_stanza(name, files, directory, version="1.0-1"):
    sums = "".join(f" {hashlib.sha256(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())
    return f"Package: {name}\nVersion: {version}\nDirectory: {directory}\nChecksums-Sha256:\n{sums}"


def binary_stanza(name, source, version):
    return (
        f"Package: {name}\nSource: {source}\nVersion: {version}\nArchitecture: amd64\n"
        f"Filename: pool/main/{source[0]}/{source.split()[0]}/{name}_{version}_amd64.deb\nSize: 1\n"
        f"SHA256: {'0' * 64}\nDescription: stand-in\n"
    )


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        server = self.server
        name = self.path.rsplit("/", 1)[-1]
        data = server.files.get(self.path.lstrip("/"))
        fault = server.faults.get(name)
        if fault == "close":
            self.close_connection = True
            return
        if data is None or fault == "404":
            self.send_error(404)
            return
        if fault == "corrupt":
            data = bytes([data[0] ^ 1]) + data[1:]
        elif fault == "truncated":
            data = data[: len(data) // 2]
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def publish(server, sources, packages, date="Sat, 19 Dec 2026 17:52:33 UTC"):
    """The suite's indices and Release file as the server gives them from now on."""
    indices = {
        "main/source/Sources.gz": gzip.compress(sources.encode(), mtime=0),
        "main/binary-amd64/Packages.gz": gzip.compress(packages.encode(), mtime=0),
    }
    release = f"Suite: stable\nCodename: stable\nDate: {date}\n"
    release += "Architectures: amd64\nComponents: main\nSHA256:\n"
    for n, d in sorted(indices.items()):
        release += f" {hashlib.sha256(d).hexdigest()} {len(d)} {n}\n"
    # apt takes an index only when the Release file lists it uncompressed too.
    plain = sources.encode()
    release += f" {hashlib.sha256(plain).hexdigest()} {len(plain)} main/source/Sources\n"
    release += (
        f" {hashlib.sha256(packages.encode()).hexdigest()} {len(packages)} main/binary-amd64/Packages\n"
    )
    server.files.update({f"dists/stable/{n}": d for n, d in indices.items()})
    server.files["dists/stable/Release"] = release.encode()
    server.sources_sha256 = hashlib.sha256(plain).hexdigest()


@contextlib.contextmanager
def serving(files):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.files, server.faults = dict(files), {}
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="module")
def demo_source(tmp_path_factory):
    return make_demo_source(tmp_path_factory.mktemp("demo-source"))


@pytest.fixture(scope="module")
def archive(demo_source):
    # Debian's own index entries for openssl (without their files: no test
    # fetches them), and the binary packages whose candidates name the sources.
    openssl = (
        (RECORDED / "showsrc-openssl.txt")
        .read_text()
        .replace("Package: openssl\n", "Package: openssl\nDirectory: pool/main/o/openssl\n")
    )
    sources = openssl.rstrip("\n") + "\n\n" + sources_stanza("demo", demo_source, "pool/main/d/demo")
    packages = "\n".join(
        [
            binary_stanza("libdemo1", "demo (1.0-1)", "1.0-1+b1"),
            binary_stanza("libssl3", "openssl", "3.0.20-1~deb12u2"),
            binary_stanza("libssl3", "openssl", "3.0.22-1~deb12u2"),
        ]
    )
    with serving({f"pool/main/d/demo/{n}": d for n, d in demo_source.items()}) as server:
        publish(server, sources, packages)
        server.demo = demo_source
        yield server


def archive_file(archive, directory):
    path = directory / "archive.sources"
    path.write_text(
        f"Types: deb-src\nURIs: http://127.0.0.1:{archive.server_address[1]}/\n"
        "Suites: stable\nComponents: main\nTrusted: yes\n"
    )
    return str(path)


def stand_in_apt(archive, directory):
    apt = deps_archive.Apt(
        str(directory / "apt"), deps_archive.archive_paragraphs(archive_file(archive, directory), "unused")
    )
    apt.update()
    return apt


@pytest.fixture(scope="module")
def openssl_files(archive, tmp_path_factory):
    apt = stand_in_apt(archive, tmp_path_factory.mktemp("openssl"))
    return {v: apt.source_files("openssl", v) for v in (SERVED, PACKAGING_GONE)}
