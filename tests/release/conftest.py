"""Shared set-up of the release tests: where the build and its package are."""

import hashlib
import os
import zipfile

import pytest

OPTIONS = ("build-dir", "release-dir", "package-name", "deps-prefix", "project-version",
           "company-name", "product-name", "file-description", "feedback-url", "feedback-ca")


def pytest_addoption(parser):
    for name in OPTIONS:
        parser.addoption("--" + name, required=True)


class Release:
    def __init__(self, config):
        for name in OPTIONS:
            setattr(self, name.replace("-", "_"), config.getoption("--" + name))
        self.source_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.zip = os.path.join(self.release_dir, self.package_name + ".zip")
        self.debug = os.path.join(self.release_dir, "glitchpost.exe.debug")
        self.sums = os.path.join(self.release_dir, "SHA256SUMS")
        self.sources = os.path.join(self.deps_prefix, "sources.tsv")

    def member(self, name):
        with zipfile.ZipFile(self.zip) as z:
            return z.read(name)


@pytest.fixture(scope="session")
def release(pytestconfig):
    return Release(pytestconfig)


@pytest.fixture(scope="session")
def shipped_exe(release, tmp_path_factory):
    """The glitchpost.exe inside the zip, as a file."""
    path = tmp_path_factory.mktemp("shipped") / "glitchpost.exe"
    path.write_bytes(release.member("glitchpost.exe"))
    return path


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
