"""The archive the sources come from: its entries as GLITCHPOST_DEPS_ARCHIVE
names them, read through apt's library with a private configuration (no
root, the machine's apt untouched), and the prefix's record of where its
sources were fetched from. apt's library is imported here only, and only when
the archive is read: the records' readers and `verify` run without it."""

import os
import re
import subprocess
import sys

import debian.deb822

from windows_deps import Stop, log, write_file
from windows_deps.sources import SourceFile

DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
SNAPSHOT_TIME = re.compile(r"\d{8}T\d{6}Z")


def apt_pkg():
    import apt_pkg as library

    return library


def os_codename(os_release="/etc/os-release"):
    with open(os_release, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key == "VERSION_CODENAME" and value.strip("\"'"):
                return value.strip("\"'")
    raise Stop(f"{os_release} names no VERSION_CODENAME: set GLITCHPOST_DEPS_ARCHIVE")


def archive_paragraphs(setting, codename):
    """The archive's entries as deb822 paragraphs, each of both types: binary
    indices give the candidates, source indices the files."""
    if not setting or SNAPSHOT_TIME.fullmatch(setting):
        if setting:
            base = f"https://snapshot.debian.org/archive/{{}}/{setting}"
        else:
            base = "http://deb.debian.org/{}"
        entries = [
            (base.format("debian"), f"{codename} {codename}-updates"),
            (base.format("debian-security"), f"{codename}-security"),
        ]
        paragraphs = []
        for uri, suites in entries:
            p = debian.deb822.Deb822()
            p["URIs"], p["Suites"], p["Components"], p["Signed-By"] = uri, suites, "main", DEBIAN_KEYRING
            if setting:
                # A snapshot's Release files are past their Valid-Until by design.
                p["Check-Valid-Until"] = "no"
            paragraphs.append(p)
    else:
        try:
            with open(setting, encoding="utf-8") as f:
                paragraphs = list(debian.deb822.Deb822.iter_paragraphs(f))
        except OSError as e:
            raise Stop(
                f"GLITCHPOST_DEPS_ARCHIVE: {setting}: {e.strerror} "
                "(a snapshot time such as 20261220T000000Z, or a deb822 .sources file)"
            ) from None
        for p in paragraphs:
            if not p.get("URIs") or not p.get("Suites") or not p.get("Components"):
                raise Stop(f"GLITCHPOST_DEPS_ARCHIVE: {setting}: an entry without URIs, Suites or Components")
        if not paragraphs:
            raise Stop(f"GLITCHPOST_DEPS_ARCHIVE: {setting}: no entries")
    for p in paragraphs:
        p["Types"] = "deb deb-src"
    return paragraphs


def apt_conf(state):
    """apt's whole configuration for the private state directory: nothing of
    the machine's /etc/apt is read (APT_CONFIG is read first and moves every
    other configuration file away)."""
    values = {
        "Dir::Etc::main": "/dev/null",
        "Dir::Etc::parts": f"{state}/apt.conf.d",
        "Dir::Etc::sourcelist": "/dev/null",
        "Dir::Etc::sourceparts": f"{state}/sources.list.d",
        "Dir::Etc::preferences": "/dev/null",
        "Dir::Etc::preferencesparts": f"{state}/preferences.d",
        "Dir::State": state,
        "Dir::State::lists": f"{state}/lists",
        "Dir::State::status": f"{state}/status",
        "Dir::Cache": state,
        "Dir::Cache::archives": f"{state}/archives",
        "Dir::Cache::pkgcache": "",
        "Dir::Cache::srcpkgcache": "",
        "Dir::Log": f"{state}/log",
        "APT::Architecture": "amd64",
        "Acquire::Languages": "none",
        "APT::Update::Error-Mode": "any",
    }
    text = "".join(f'{k} "{v}";\n' for k, v in values.items())
    return text + 'APT::Architectures { "amd64"; };\n'


class Unreachable(Stop):
    """The archive's lists could not be refreshed."""


class Apt:
    """The archive through apt's library, with its own configuration, sources,
    lists and cache under state: no root, and the machine's apt untouched."""

    def __init__(self, state, paragraphs):
        self.state = state
        self.paragraphs = paragraphs
        for d in (
            "apt.conf.d",
            "sources.list.d",
            "preferences.d",
            "lists/partial",
            "archives/partial",
            "log",
        ):
            os.makedirs(os.path.join(state, d), exist_ok=True)
        sources = "\n".join(str(p) for p in paragraphs)
        write_file(os.path.join(state, "sources.list.d", "archive.sources"), sources)
        write_file(os.path.join(state, "apt.conf"), apt_conf(state))
        if not os.path.exists(os.path.join(state, "status")):
            write_file(os.path.join(state, "status"), "")
        os.environ["APT_CONFIG"] = os.path.join(state, "apt.conf")
        self._records = {}
        self._load()

    def _load(self):
        # apt_pkg's configuration is one per process: start it afresh from ours.
        apt_pkg().config.clear("")
        apt_pkg().init_config()
        apt_pkg().init_system()
        self._records.clear()

    def have_lists(self):
        """Whether every suite of the archive as named now has its lists (the
        directory may hold those of another archive named before)."""
        return all(self.release_file(uri, suite) for uri, suite, _ in self.suites())

    def suites(self):
        for p in self.paragraphs:
            for uri in p["URIs"].split():
                for suite in p["Suites"].split():
                    yield uri.rstrip("/") + "/", suite, p["Components"].split()

    def uris(self):
        return sorted({uri for uri, _, _ in self.suites()})

    def release_file(self, uri, suite):
        for name in ("InRelease", "Release"):
            path = os.path.join(self.state, "lists", apt_pkg().uri_to_filename(f"{uri}dists/{suite}/{name}"))
            if os.path.isfile(path):
                return path
        return None

    def update(self):
        log("refreshing the archive's lists ...")
        p = subprocess.run(
            ["apt-get", "update", "-q"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
        if p.returncode != 0:
            print(p.stdout.rstrip(), file=sys.stderr)
            raise Unreachable(
                f"the archive's lists could not be refreshed from {' '.join(self.uris())} "
                "(apt-get update's output is above). A cached prefix is used only once the archive "
                "has said that its sources are still the current ones; to build from the cache without "
                "asking it, set GLITCHPOST_DEPS_OFFLINE=1"
            )
        self._load()

    def candidate_source_versions(self, binaries):
        """{binary: the source version behind the archive's candidate of it}."""
        cache = apt_pkg().Cache(None)
        depcache = apt_pkg().DepCache(cache)
        records = apt_pkg().PackageRecords(cache)
        found = {}
        for b in binaries:
            if b not in cache:
                continue
            version = depcache.get_candidate_ver(cache[b])
            if version is None:
                continue
            records.lookup(version.file_list[0])
            # The source version is given only where it differs from the binary's.
            found[b] = records.source_ver or version.ver_str
        return found

    def source_records(self, package):
        """{version: [SourceFile]} of package in the source indices."""
        if package not in self._records:
            found = {}
            records = apt_pkg().SourceRecords()
            while records.lookup(package):
                if records.package != package or records.version in found:
                    continue
                files = []
                for f in records.files:
                    sha256 = f.hashes.find("SHA256")
                    if sha256 is None:
                        raise Stop(
                            f"{package} {records.version}: {f.path} has no SHA-256 in the source index"
                        )
                    files.append(
                        SourceFile(
                            os.path.basename(f.path),
                            str(sha256).split(":", 1)[1],
                            f.size,
                            records.index.archive_uri(f.path),
                        )
                    )
                found[records.version] = files
            self._records[package] = found
        return self._records[package]

    def source_files(self, package, version):
        return self.source_records(package).get(version, [])

    def download(self, files, directory):
        """Fetches files into directory, each checked by apt against the SHA-256
        of the source index: {name: apt's reason} for those it did not fetch;
        a file whose hash did not match is left as NAME.FAILED."""
        from apt.progress.base import AcquireProgress

        acquire = apt_pkg().Acquire(AcquireProgress())
        items = [
            (
                f,
                apt_pkg().AcquireFile(
                    acquire,
                    f.uri,
                    hash=f"SHA256:{f.sha256}",
                    size=f.size,
                    destfile=os.path.join(directory, f.name),
                ),
            )
            for f in files
        ]
        acquire.run()
        errors = {}
        for f, item in items:
            if item.status != item.STAT_DONE:
                # The first line is apt's reason ("404  Not Found ...",
                # "Hash Sum mismatch"); the rest lists hashes.
                errors[f.name] = ((item.error_text or "").strip().splitlines() or [""])[0].strip()
        return errors

    def archive_state(self):
        """Per source index read: where, the Date of its Release file and the
        SHA-256 that the Release file lists for the index."""
        out = []
        for uri, suite, components in self.suites():
            release_file = self.release_file(uri, suite)
            if not release_file:
                raise Stop(f"no Release file of {uri} {suite} in {self.state}/lists")
            with open(release_file, encoding="utf-8") as f:
                release = debian.deb822.Release(f)
            listed = {e["name"]: e["sha256"] for e in release.get("SHA256", [])}
            for component in components:
                index = f"{component}/source/Sources"
                if index not in listed:
                    raise Stop(f"the Release file of {uri} {suite} lists no {index}")
                out.append(
                    {
                        "URI": uri,
                        "Suite": suite,
                        "Component": component,
                        "Date": release.get("Date", ""),
                        "Sources-SHA256": listed[index],
                    }
                )
        return out


def archive_record(setting, state):
    """archive.txt: which archive, and the state of its source indices."""
    head = debian.deb822.Deb822()
    head["Archive"] = setting or "default"
    return "\n".join(str(p) for p in [head] + [debian.deb822.Deb822(s) for s in state])


def read_archive_record(prefix):
    """(archive setting, [source index paragraphs]) from a prefix's archive.txt."""
    with open(os.path.join(prefix, "archive.txt"), encoding="utf-8") as f:
        paragraphs = list(debian.deb822.Deb822.iter_paragraphs(f))
    if not paragraphs or "Archive" not in paragraphs[0]:
        raise Stop(f"{prefix}/archive.txt: no Archive field")
    return paragraphs[0]["Archive"], paragraphs[1:]
