"""The build: the settings it reads, asking the archive, finding a prefix in
the cache or building one, and what the prefix says about itself."""

import contextlib
import dataclasses
import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

import sources_table
import windows_deps
from windows_deps import Stop, StepFailed, log, write_file
from windows_deps import licences, manifest, recipes, sources
from windows_deps.archive import Apt, archive_paragraphs, archive_record, os_codename
from windows_deps.recipes import capture, dpkg_field


def check_tools():
    missing = [
        t
        for t in (
            "apt-get",
            "dpkg",
            "dpkg-query",
            "dpkg-source",
            "dpkg-architecture",
            "dpkg-parsechangelog",
            "make",
            "cmake",
            "perl",
            "pkg-config",
            "tar",
            "xz",
            recipes.CROSS_CC,
            recipes.CROSS_CXX,
            recipes.CROSS_AR,
            recipes.CROSS_RANLIB,
            recipes.CROSS_WINDRES,
        )
        if not shutil.which(t)
    ]
    if missing:
        raise Stop(
            f"missing tools: {' '.join(missing)} (install them with: sudo scripts/install-deps.sh --windows)"
        )


def clean_environment():
    # Host build settings must not leak into a cross build.
    for v in (
        "CC",
        "CXX",
        "CPP",
        "AR",
        "RANLIB",
        "RC",
        "CFLAGS",
        "CXXFLAGS",
        "CPPFLAGS",
        "LDFLAGS",
        "LIBS",
        "PKG_CONFIG_PATH",
        "PKG_CONFIG_LIBDIR",
        "PKG_CONFIG_SYSROOT_DIR",
        "CMAKE_TOOLCHAIN_FILE",
        "CMAKE_PREFIX_PATH",
        "CMAKE_GENERATOR",
        "SOURCE_DATE_EPOCH",
    ):
        os.environ.pop(v, None)
    os.environ["LC_ALL"] = "C"


@dataclasses.dataclass(frozen=True)
class Settings:
    cache_root: str
    jobs: int
    archive: str  # GLITCHPOST_DEPS_ARCHIVE as given
    requested: dict
    offline: bool


def settings(environ):
    offline = environ.get("GLITCHPOST_DEPS_OFFLINE", "")
    if offline not in ("", "0", "1"):
        raise Stop(f'GLITCHPOST_DEPS_OFFLINE: "{offline}" is neither 1 nor 0')
    jobs = environ.get("GLITCHPOST_DEPS_JOBS", "")
    if jobs and not re.fullmatch(r"[1-9][0-9]*", jobs):
        raise Stop(f'GLITCHPOST_DEPS_JOBS: "{jobs}" is not a number of jobs')
    return Settings(
        windows_deps.cache_root(environ),
        int(jobs) if jobs else manifest.workers(),
        environ.get("GLITCHPOST_DEPS_ARCHIVE", ""),
        recipes.parse_requested(environ.get("GLITCHPOST_DEPS_VERSIONS")),
        offline == "1",
    )


def toolchain_versions():
    return dpkg_field(recipes.GCC_RUNTIME_BINARY, "Version"), dpkg_field(recipes.MINGW_BINARY, "Version")


# --- the build ---------------------------------------------------------------------


@dataclasses.dataclass
class Fetched:
    recipe: recipes.Recipe
    version: str
    origin: str
    files: list
    directory: str


class Builder:
    def __init__(self, cache_root, jobs, scratch, prefix):
        self.cache_root, self.jobs, self.scratch, self.prefix = cache_root, jobs, scratch, prefix
        self.log_file = None
        # The scratch directory's name is random: it must not reach the libraries
        # (through __FILE__ or debug information), or two builds would differ.
        # OpenSSL compiles with relative paths and keeps its compiler flags in the
        # library (OpenSSL_version), so it gets no such flag.
        self.prefix_map = f"-ffile-prefix-map={scratch}=/glitchpost-windows-deps"
        self.fetched = {}

    def src(self, package):
        return os.path.join(self.scratch, "src", package)

    def run(self, cmd, cwd=None, env=None):
        full_env = dict(os.environ, **(env or {}))
        self.log_file.write("$ " + " ".join(cmd) + "\n")
        self.log_file.flush()
        subprocess.run(cmd, cwd=cwd, env=full_env, stdout=self.log_file, stderr=subprocess.STDOUT, check=True)

    def step(self, title, fn, *args):
        path = os.path.join(self.scratch, "logs", title.replace(" ", "-") + ".log")
        started = time.monotonic()
        log(f"{title} ...")
        with open(path, "w", encoding="utf-8", errors="replace") as self.log_file:
            try:
                result = fn(*args)
            except (subprocess.CalledProcessError, StepFailed, OSError) as e:
                self.log_file.write(f"\n{e}\n")
                self.log_file.close()
                self.show_failure(title, path)
                raise Stop(f"FAILED during: {title} ({e})") from None
        log(f"{title} done ({time.monotonic() - started:.0f} s)")
        return result

    def show_failure(self, title, path):
        kept = os.path.join(self.cache_root, "last-failure.log")
        try:
            shutil.copyfile(path, kept)
        except OSError:
            kept = path
        with open(path, encoding="utf-8", errors="replace") as f:
            tail = f.read().splitlines()[-40:]
        print(f'\n----- last lines of the log of "{title}" -----', file=sys.stderr)
        print("\n".join(tail), file=sys.stderr)
        print(f"-----\nbuild-windows-deps: full log kept in {kept}", file=sys.stderr, flush=True)

    # --- sources

    def fetch(self, apt, recipe, version):
        """Downloads one source package and decides what it gives."""
        files = apt.source_files(recipe.package, version)
        directory = os.path.join(self.scratch, "dl", recipe.package)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        errors = apt.download(files, directory)
        present = {
            f.name: manifest.sha256_file(os.path.join(directory, f.name))
            for f in files
            if os.path.isfile(os.path.join(directory, f.name))
        }
        rejected = {f.name for f in files if os.path.exists(os.path.join(directory, f.name + ".FAILED"))}
        outcomes = sources.file_outcomes(files, present, rejected, errors)
        for o in outcomes:
            self.log_file.write(f"{o.file.name}: {o.state} {o.detail}\n")
        decision = sources.decide(recipe.package, version, outcomes)
        return decision, Fetched(recipe, version, decision.kind, files, directory)

    def fetch_all(self, apt, versions):
        fetched = {}
        for r in recipes.RECIPES:
            decision, f = self.fetch(apt, r, versions[r.package])
            if decision.kind == "stop":
                raise StepFailed(decision.message)
            if decision.kind == "upstream":
                log("WARNING: " + decision.message)
            fetched[r.package] = f
        return fetched

    def unpack(self):
        for pkg, f in self.fetched.items():
            if f.origin == "debian":
                (dsc,) = [x.name for x in f.files if x.name.endswith(".dsc")]
                # Applies Debian's patches too: they carry the security fixes of the suite.
                self.run(["dpkg-source", "-x", os.path.join(f.directory, dsc), self.src(pkg)])
            else:
                os.makedirs(self.src(pkg))
                self.run(
                    [
                        "tar",
                        "-xf",
                        os.path.join(f.directory, sources.main_archive(f.files).name),
                        "-C",
                        self.src(pkg),
                        "--strip-components=1",
                        "--no-same-owner",
                    ]
                )

    def source_epoch(self, pkg):
        """The time of the source's last change, for tools that stamp their output."""
        f = self.fetched[pkg]
        if f.origin == "debian":
            return capture(
                ["dpkg-parsechangelog", "-l", os.path.join(self.src(pkg), "debian/changelog"), "-STimestamp"]
            ).strip()
        with tarfile.open(os.path.join(f.directory, sources.main_archive(f.files).name)) as t:
            return str(max(m.mtime for m in t.getmembers()))

    # --- what the prefix says about itself

    def components(self, apt):
        out = []
        for r in recipes.RECIPES:
            f = self.fetched[r.package]
            archive = sources.main_archive(f.files)
            purl, cpe = licences.component_ids(r.package, f.version, f.origin, r.cpe_product)
            built = f.version if f.origin == "debian" else sources.upstream_version(f.version)
            how = (
                "Debian's source package, Debian patches applied"
                if f.origin == "debian"
                else "upstream archive alone, no Debian patches applied"
            )
            out.append(
                licences.Component(
                    r.name,
                    r.package,
                    built,
                    f.version,
                    licences.component_licence(
                        r.name, r.package, os.path.join(self.src(r.package), "debian/copyright"), r.licence
                    ),
                    f.origin,
                    archive.name,
                    archive.sha256,
                    licences.source_location(r.package, f.version),
                    purl,
                    cpe,
                    "Debian",
                    r.originator,
                    r.licence_dir,
                    how,
                )
            )
        for name, package, version, licence, originator, licence_dir, how in toolchain_components():
            archive = sources.main_archive(toolchain_source_files(apt, package, version))
            purl, _ = licences.component_ids(package, version, "debian", "")
            out.append(
                licences.Component(
                    name,
                    package,
                    version,
                    version,
                    licence,
                    "debian",
                    archive.name,
                    archive.sha256,
                    licences.source_location(package, version),
                    purl,
                    "",
                    "Debian",
                    originator,
                    licence_dir,
                    how,
                )
            )
        return out

    def exact_sources(self, apt):
        """Every file the prefix was built from, as the source index lists it."""
        files = []
        for f in self.fetched.values():
            files += sources.used_files(f.origin, f.files)
        for _, package, version, *_ in toolchain_components():
            files += toolchain_source_files(apt, package, version)
        return files

    def install_licences(self, components):
        d = os.path.join(self.prefix, "share/licenses")
        for r in recipes.RECIPES:
            dest = os.path.join(d, r.licence_dir)
            os.makedirs(dest)
            for name in r.licence_files:
                shutil.copyfile(os.path.join(self.src(r.package), name), os.path.join(dest, name))
            # A build from the upstream archive alone has no Debian copyright note.
            copyright = os.path.join(self.src(r.package), "debian/copyright")
            if os.path.isfile(copyright):
                shutil.copyfile(copyright, os.path.join(dest, "debian-copyright"))
        # libgcc, libstdc++ (GPL-3 with the GCC Runtime Library Exception 3.1).
        with open(recipes.GCC_COPYRIGHT, encoding="utf-8") as f:
            gcc_copyright = f.read()
        m = re.search(
            r"^GCC RUNTIME LIBRARY EXCEPTION\n.*?requirements of the license of GCC\.\n",
            gcc_copyright,
            re.M | re.S,
        )
        if not m:
            raise StepFailed(f"{recipes.GCC_COPYRIGHT} lacks the GCC Runtime Library Exception")
        os.makedirs(os.path.join(d, "gcc-runtime"))
        shutil.copyfile(recipes.GCC_COPYRIGHT, os.path.join(d, "gcc-runtime/copyright"))
        shutil.copyfile("/usr/share/common-licenses/GPL-3", os.path.join(d, "gcc-runtime/GPL-3"))
        with open(
            os.path.join(d, "gcc-runtime/GCC-RUNTIME-LIBRARY-EXCEPTION-3.1"), "w", encoding="utf-8"
        ) as f:
            f.write(m.group(0))
        os.makedirs(os.path.join(d, "mingw-w64-runtime"))
        shutil.copyfile(recipes.MINGW_COPYRIGHT, os.path.join(d, "mingw-w64-runtime/copyright"))
        with open(recipes.MINGW_COPYRIGHT, encoding="utf-8") as f:
            winpthreads = licences.dep5_extract(
                f.read(),
                "mingw-w64-libraries/winpthreads/",
                exclude=("mingw-w64-libraries/winpthreads/tests_pthread/",),
            )
        if "License: expat" not in winpthreads:
            raise StepFailed(f"{recipes.MINGW_COPYRIGHT} names no licence for winpthreads")
        os.makedirs(os.path.join(d, "winpthreads"))
        with open(os.path.join(d, "winpthreads/copyright"), "w", encoding="utf-8") as f:
            f.write(winpthreads)
        with open(os.path.join(d, "README"), "w", encoding="utf-8") as f:
            f.write(licences.licenses_readme(components))
        missing = [c.licence_dir for c in components if not os.path.isdir(os.path.join(d, c.licence_dir))]
        if missing:
            raise StepFailed(f"no licence directory for {' '.join(missing)}")

    def write_build_info(self):
        # No time and nothing of the machine: the same inputs give the same
        # prefix, manifest and directory name on any builder.
        lines = [f"recipe revision: {recipes.RECIPE_REVISION}"]
        for pkg, f in self.fetched.items():
            if f.origin == "debian":
                lines.append(f"source: {pkg} {f.version} (Debian source package, Debian patches applied)")
            else:
                lines.append(
                    f"source: {pkg} {f.version}: upstream archive {sources.main_archive(f.files).name} only, "
                    "no Debian patches applied"
                )
        cc = capture([recipes.CROSS_CC, "-dumpversion"]).strip()
        lines.append(
            f"compiler: {recipes.CROSS_CC} {cc} ({dpkg_field(recipes.GCC_RUNTIME_BINARY, 'Version')})"
        )
        lines.append(f"mingw-w64: {dpkg_field(recipes.MINGW_BINARY, 'Version')}")
        lines.append(f"openssl dirs: {recipes.OPENSSL_WINDOWS_DIR}/{{ssl,engines-3,ossl-modules}}")
        with open(os.path.join(self.scratch, "logs/build-curl.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = re.match(
                    r"  (SSL|HTTP2|resolver|ca cert bundle|ca cert path|ca fallback|Protocols|Features)"
                    r": *(.*)",
                    line,
                )
                if m:
                    lines.append(f"curl {m.group(1)}: {m.group(2)}")
        with open(os.path.join(self.prefix, "BUILD-INFO"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


def toolchain_components():
    """The runtimes every program links from the toolchain: (name, source
    package, version, licence, originator, licence directory, how)."""
    # libgcc and libstdc++: Debian's gcc-mingw-w64 packaging builds them from
    # the GCC source of gcc-N-source (Debian's GCC with its patches); that
    # source package, not the packaging, is what they come from.
    binary_version = dpkg_field(recipes.GCC_BINARY, "Version")
    packaging_version = dpkg_field(recipes.GCC_BINARY, "source:Version")
    gcc_package, gcc_version = licences.gcc_source(dpkg_field(recipes.GCC_BINARY, "Built-Using"))
    # The compiler itself says only "12-posix"; its package's version starts
    # with the GCC version it was built from.
    if not binary_version.startswith(gcc_version + "+"):
        raise Stop(
            f"{recipes.GCC_BINARY} {binary_version} says it was built using {gcc_package} {gcc_version}"
        )
    mingw_version = dpkg_field(recipes.MINGW_BINARY, "Version")
    return (
        (
            "GCC runtime",
            gcc_package,
            gcc_version,
            "GPL-3.0-or-later WITH GCC-exception-3.1",
            "Free Software Foundation",
            "gcc-runtime",
            f"libgcc and libstdc++ of {recipes.GCC_BINARY} {binary_version}, built by Debian's gcc-mingw-w64 "
            f"{packaging_version} from {gcc_package}-source {gcc_version}",
        ),
        (
            "mingw-w64 runtime",
            "mingw-w64",
            mingw_version,
            licences.component_licence("mingw-w64 runtime", "mingw-w64", recipes.MINGW_COPYRIGHT),
            "mingw-w64 project",
            "mingw-w64-runtime",
            f"the CRT of {recipes.MINGW_BINARY} {mingw_version}",
        ),
        (
            "winpthreads",
            "mingw-w64",
            mingw_version,
            licences.component_licence("winpthreads", "mingw-w64", recipes.MINGW_COPYRIGHT),
            "mingw-w64 project",
            "winpthreads",
            f"libwinpthread of {recipes.MINGW_BINARY} {mingw_version}",
        ),
    )


def toolchain_source_files(apt, package, version):
    files = apt.source_files(package, version)
    if not sources.main_archive(files):
        raise Stop(f"the archive's source index lists no archive of {package} {version}")
    return files


REQUIRED_FILES = (
    "lib/libssl.a",
    "lib/libcrypto.a",
    "lib/libnghttp2.a",
    "lib/libcurl.a",
    "lib/libboost_filesystem.a",
    "lib/libboost_system.a",
    "include/openssl/ssl.h",
    "include/nghttp2/nghttp2.h",
    "include/curl/curl.h",
    "include/boost/version.hpp",
    "include/boost/filesystem/operations.hpp",
    "sources.tsv",
    sources.SOURCE_FILES,
    manifest.PROVENANCE,
    "BUILD-INFO",
    "share/licenses/README",
)


# --- the cache ---------------------------------------------------------------------


def point_current(cache_root, key):
    """Points <cache>/current at key in one rename, so readers never see it missing."""
    current = os.path.join(cache_root, "current")
    if os.path.islink(current) and os.readlink(current) == key:
        return
    tmp = os.path.join(cache_root, f".current.{os.getpid()}")
    if os.path.lexists(tmp):
        os.remove(tmp)
    os.symlink(key, tmp)
    os.rename(tmp, current)


def finish(cache_root, name):
    prefix = os.path.join(cache_root, name)
    problem = manifest.prefix_problem(prefix)
    if problem:
        raise Stop(
            f"the cached prefix differs from what was built: {problem}; " f"remove {prefix} to build it again"
        )
    point_current(cache_root, name)
    # Said on every run, not only the one that built it.
    for row in sources_table.read(os.path.join(prefix, "sources.tsv")):
        if row["origin"] == "upstream":
            log(
                f"NOTICE: {row['source_package']} {row['debian_version']} is built from its upstream "
                "archive, "
                "no Debian patches applied"
            )
    print(prefix, flush=True)


def complete_prefixes(cache_root, key):
    """The names of the complete prefixes of key in the cache, the one current
    names first, then the newer before the older."""
    pattern = re.compile(re.escape(key + manifest.ANCHOR) + "[0-9a-f]{64}")
    found = [
        n
        for n in os.listdir(cache_root)
        if pattern.fullmatch(n) and os.path.isfile(os.path.join(cache_root, n, manifest.COMPLETE))
    ]
    current = os.path.join(cache_root, "current")
    named = os.readlink(current) if os.path.islink(current) else None
    return sorted(
        found,
        key=lambda n: (n != named, -os.stat(os.path.join(cache_root, n, manifest.COMPLETE)).st_mtime),
    )


def sources_differ(apt, prefix):
    """Why the archive's source index no longer lists the exact sources the
    prefix was built from (another hash, or not at all), or None."""
    try:
        recorded = sources.read_source_files(prefix)
        rows = sources_table.read(os.path.join(prefix, "sources.tsv"))
    except (OSError, Stop, sources_table.Malformed) as e:
        return str(e)
    listed = {}
    for row in rows:
        for f in apt.source_files(row["source_package"], row["debian_version"]):
            listed[f.name] = f.sha256
    for name, sha256 in sorted(recorded.items()):
        if listed.get(name) != sha256:
            now = f"SHA-256 {listed[name]}" if name in listed else "nothing"
            return f"{name}: the prefix was built from SHA-256 {sha256}, the archive's index lists {now}"
    return None


def reusable_prefix(apt, cache_root, key):
    """A complete prefix of key whose exact sources the archive still lists."""
    for name in complete_prefixes(cache_root, key):
        differs = sources_differ(apt, os.path.join(cache_root, name))
        if not differs:
            return name
        log(f"NOTICE: not reusing {name}: {differs}")
    return None


def offline_prefix(apt, config, toolchain):
    """The complete prefix that the lists already in the cache name, asking
    the archive nothing."""
    if not apt.have_lists():
        raise Stop(
            f"GLITCHPOST_DEPS_OFFLINE=1, but {apt.state}/lists holds no lists of this archive "
            "to find a prefix with: run once with the archive reachable"
        )
    key = recipes.cache_key(recipes.resolve_versions(apt, config.requested), *toolchain)
    names = complete_prefixes(config.cache_root, key)
    if not names:
        raise Stop(
            f"GLITCHPOST_DEPS_OFFLINE=1, but the cache holds no complete prefix {key}-m... of the "
            "versions its lists name: run once with the archive reachable"
        )
    dated = "; ".join(sorted({state["Date"] for state in apt.archive_state()}))
    log(
        "WARNING: GLITCHPOST_DEPS_OFFLINE=1: the archive was not asked; the prefix holds the versions "
        f"that the cached lists name (their Release files dated {dated}), which may have been "
        "superseded since"
    )
    return names[0]


@contextlib.contextmanager
def cache_lock(cache_root):
    """One run at a time per cache: the lists and the prefixes are shared; a
    second caller waits and then finds the work done."""
    with open(os.path.join(cache_root, ".lock"), "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            log(f"another build holds {cache_root}/.lock; waiting")
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def make_relocatable(prefix):
    """Makes the pkg-config files name their own place (${pcfiledir}) instead
    of where the prefix was built, and refuses a prefix any file of which still
    names it: a copy elsewhere must build from its own files only."""
    places = sorted({prefix, os.path.realpath(prefix)}, key=len, reverse=True)
    for pc in sorted(glob.glob(os.path.join(prefix, "lib/pkgconfig/*.pc"))):
        with open(pc, encoding="utf-8") as f:
            lines = f.read().splitlines(keepends=True)
        out = []
        for line in lines:
            if line.startswith("prefix="):
                line = "prefix=${pcfiledir}/../..\n"
            for place in places:
                line = line.replace(place, "${prefix}")
            out.append(line)
        write_file(pc, "".join(out))
    named = []
    for rel in manifest.prefix_files(prefix):
        with open(os.path.join(prefix, rel), "rb") as f:
            data = f.read()
        if any(place.encode() in data for place in places):
            named.append(rel)
    if named:
        raise Stop(f"these files of the prefix name the place it was built in ({prefix}): {' '.join(named)}")


def find_or_build(config, apt, toolchain):
    """The name of the prefix in the cache that the archive's current
    candidates give, built first when there is none."""
    if config.offline:
        return offline_prefix(apt, config, toolchain)
    # Fresh lists before anything is looked up: the archive drops superseded
    # versions, and a prefix of them is not reused.
    apt.update()
    versions = recipes.resolve_versions(apt, config.requested)
    key = recipes.cache_key(versions, *toolchain)
    name = reusable_prefix(apt, config.cache_root, key)
    if name:
        return name
    current = os.path.join(config.cache_root, "current")
    if os.path.islink(current) and not os.readlink(current).startswith(key + manifest.ANCHOR):
        log(f"NOTICE: the cache holds no prefix {key} yet; current names {os.readlink(current)}")
    return build_prefix(config, apt, versions, key)


def build_prefix(config, apt, versions, key):
    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="glitchpost-windows-deps.")
    # Built under a name of its own; renamed to carry its manifest's hash once
    # that is written.
    prefix = os.path.join(config.cache_root, key + ".build")
    try:
        for d in ("logs", "dl", "src"):
            os.makedirs(os.path.join(scratch, d))
        builder = Builder(config.cache_root, config.jobs, scratch, prefix)
        builder.fetched = builder.step("fetch sources", builder.fetch_all, apt, versions)
        log(f"building {key} with {config.jobs} jobs")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(os.path.join(prefix, "include"))
        os.makedirs(os.path.join(prefix, "lib"))
        builder.step("unpack sources", builder.unpack)
        for r in recipes.RECIPES:
            builder.step("build " + r.licence_dir, r.build, builder)
        components = builder.components(apt)
        builder.step("install licences", builder.install_licences, components)
        builder.write_build_info()
        write_file(os.path.join(prefix, "sources.tsv"), licences.sources_tsv(components))
        write_file(
            os.path.join(prefix, sources.SOURCE_FILES), sources.source_files_text(builder.exact_sources(apt))
        )
        write_file(
            os.path.join(prefix, manifest.PROVENANCE), archive_record(config.archive, apt.archive_state())
        )
        for rel in REQUIRED_FILES:
            if not os.path.exists(os.path.join(prefix, rel)):
                raise Stop(f"the build left no {prefix}/{rel}")
        make_relocatable(prefix)
        manifest.write_manifest(prefix)
        open(os.path.join(prefix, manifest.COMPLETE), "w").close()
        name = manifest.anchored_name(key, prefix)
        if os.path.lexists(os.path.join(config.cache_root, name)):
            raise Stop(f"{os.path.join(config.cache_root, name)} is in the way")
        os.rename(prefix, os.path.join(config.cache_root, name))
        log(f"built in {time.monotonic() - started:.0f} s")
        return name
    finally:
        # An unfinished prefix is never used (it has no .complete), but it is big.
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)


def build(argv):
    if argv:
        raise Stop("build takes no arguments (settings come from the environment)")
    check_tools()
    clean_environment()
    config = settings(os.environ)
    os.makedirs(config.cache_root, exist_ok=True)
    paragraphs = archive_paragraphs(config.archive, os_codename())
    toolchain = toolchain_versions()
    with cache_lock(config.cache_root):
        apt = Apt(os.path.join(config.cache_root, "apt"), paragraphs)
        name = find_or_build(config, apt, toolchain)
        finish(config.cache_root, name)
