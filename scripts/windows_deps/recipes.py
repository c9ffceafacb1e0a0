"""How each library is built, and what decides which build a prefix holds:
the recipe revision, the source versions and the toolchain."""

import concurrent.futures
import contextlib
import dataclasses
import glob
import os
import re
import shutil
import subprocess
import typing

from windows_deps import Stop, StepFailed, log
from windows_deps.sources import upstream_version

# Bump whenever the way any library is configured or built, or what the prefix
# records, changes: the cache key includes it, so the next run rebuilds instead
# of reusing a stale prefix.
RECIPE_REVISION = 10

TRIPLET = "x86_64-w64-mingw32"
CROSS_CC = TRIPLET + "-gcc-posix"
CROSS_CXX = TRIPLET + "-g++-posix"
CROSS_AR = TRIPLET + "-ar"
CROSS_RANLIB = TRIPLET + "-ranlib"
CROSS_WINDRES = TRIPLET + "-windres"
# OpenSSL bakes the directories it reads openssl.cnf, engines and providers from
# into the library. Left at their defaults they would be build-machine paths,
# which on Windows resolve against the current drive (C:\root\.cache\...), a
# place any local user may create. Point them where only administrators write.
OPENSSL_WINDOWS_DIR = "C:/Windows/System32/glitchpost-openssl"

# The toolchain's runtime, linked statically into every program.
GCC_BINARY = "g++-mingw-w64-x86-64-posix"
GCC_RUNTIME_BINARY = "gcc-mingw-w64-x86-64-posix"
GCC_COPYRIGHT = "/usr/share/doc/gcc-mingw-w64-base/copyright"
MINGW_BINARY = "mingw-w64-x86-64-dev"
MINGW_COPYRIGHT = "/usr/share/doc/mingw-w64-x86-64-dev/copyright"


def capture(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kw).stdout


def dpkg_field(package, field):
    return capture(["dpkg-query", "-W", "-f=${" + field + "}", package])


# --- the libraries: each a function of the build (build.Builder) -------------------


def build_openssl(b):
    p = b.prefix
    dirs = [
        f"OPENSSLDIR={OPENSSL_WINDOWS_DIR}/ssl",
        f"ENGINESDIR={OPENSSL_WINDOWS_DIR}/engines-3",
        f"MODULESDIR={OPENSSL_WINDOWS_DIR}/ossl-modules",
    ]
    cwd = b.src("openssl")
    # The library carries a "built on" date: that of its source, not of today.
    env = {"SOURCE_DATE_EPOCH": b.source_epoch("openssl")}
    # no-autoload-config: a program configures TLS in code; it must not pick up
    # an openssl.cnf from the machine.
    # OPENSSL_SYS_WIN_CORE: the only code it changes is OpenSSL's last word before
    # an internal abort, which otherwise opens a modal message box (and imports
    # user32 for it) that would hold an unattended console run until someone
    # clicks; TLS is untouched.
    b.run(
        [
            "./Configure",
            "mingw64",
            f"--cross-compile-prefix={TRIPLET}-",
            "CC=gcc-posix",
            "CXX=g++-posix",
            "no-shared",
            "no-tests",
            "no-autoload-config",
            "-DOPENSSL_SYS_WIN_CORE",
            f"--prefix={p}",
            "--libdir=lib",
        ],
        cwd=cwd,
        env=env,
    )
    b.run(["make", f"-j{b.jobs}", "build_libs"] + dirs, cwd=cwd, env=env)
    b.run(["make", "install_dev"] + dirs, cwd=cwd, env=env)
    with contextlib.suppress(OSError):  # only if empty
        os.rmdir(os.path.join(p, "bin"))


def build_nghttp2(b):
    p, cwd = b.prefix, b.src("nghttp2")
    # HAVE_CLOCK_GETTIME=0: with both clock_gettime (from winpthreads) and
    # GetTickCount64 present, nghttp2 1.52 references a helper it does not
    # compile; GetTickCount64 is the native monotonic clock anyway.
    b.run(
        [
            "cmake",
            "-S",
            ".",
            "-B",
            "_build",
            "-G",
            "Unix Makefiles",
            "-DCMAKE_SYSTEM_NAME=Windows",
            "-DCMAKE_SYSTEM_PROCESSOR=x86_64",
            f"-DCMAKE_C_COMPILER={CROSS_CC}",
            f"-DCMAKE_CXX_COMPILER={CROSS_CXX}",
            f"-DCMAKE_RC_COMPILER={CROSS_WINDRES}",
            f"-DCMAKE_FIND_ROOT_PATH=/usr/{TRIPLET}",
            "-DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER",
            "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
            "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
            "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DCMAKE_C_FLAGS={b.prefix_map}",
            f"-DCMAKE_INSTALL_PREFIX={p}",
            "-DCMAKE_INSTALL_LIBDIR=lib",
            "-DENABLE_LIB_ONLY=ON",
            "-DENABLE_STATIC_LIB=ON",
            "-DENABLE_SHARED_LIB=OFF",
            "-DENABLE_DOC=OFF",
            "-DENABLE_FAILMALLOC=OFF",
            "-DENABLE_HTTP3=OFF",
            "-DHAVE_CLOCK_GETTIME=0",
        ],
        cwd=cwd,
    )
    b.run(["cmake", "--build", "_build", f"-j{b.jobs}"], cwd=cwd)
    b.run(["cmake", "--install", "_build"], cwd=cwd)
    shutil.rmtree(os.path.join(p, "share/doc/nghttp2"), ignore_errors=True)
    shutil.rmtree(os.path.join(p, "share/nghttp2"), ignore_errors=True)
    with contextlib.suppress(OSError):  # only if empty
        os.rmdir(os.path.join(p, "share/doc"))


def build_curl(b):
    p, cwd = b.prefix, b.src("curl")
    build_type = capture(["dpkg-architecture", "-qDEB_BUILD_GNU_TYPE"]).strip()
    # Static libcrypto needs the Windows libraries in LIBS or curl's OpenSSL probe
    # fails; NGHTTP2_STATICLIB stops nghttp2.h from declaring DLL imports.
    # --disable-pthreads keeps the threaded resolver on native Windows threads.
    # Of the protocols only HTTP and HTTPS stay, with every kind of proxy and
    # its authentication: the program posts to one https URL, perhaps through
    # a proxy its environment names.
    b.run(
        [
            "./configure",
            f"--host={TRIPLET}",
            f"--build={build_type}",
            f"--prefix={p}",
            f"CC={CROSS_CC}",
            f"AR={CROSS_AR}",
            f"RANLIB={CROSS_RANLIB}",
            f"RC={CROSS_WINDRES}",
            f"CFLAGS=-O2 {b.prefix_map}",
            "CPPFLAGS=-DNGHTTP2_STATICLIB",
            "LIBS=-lcrypt32 -lws2_32 -lbcrypt",
            "--disable-shared",
            "--enable-static",
            f"--with-openssl={p}",
            f"--with-nghttp2={p}",
            "--without-ca-bundle",
            "--without-ca-path",
            "--without-ca-fallback",
            "--disable-openssl-auto-load-config",
            "--disable-pthreads",
            "--without-zlib",
            "--without-brotli",
            "--without-zstd",
            "--without-libpsl",
            "--without-libgsasl",
            "--without-libidn2",
            "--without-winidn",
            "--without-librtmp",
            "--without-libssh2",
            "--without-libssh",
            "--without-wolfssh",
            "--without-ngtcp2",
            "--without-nghttp3",
            "--without-quiche",
            "--without-msh3",
            "--without-hyper",
            "--without-gssapi",
            *(f"--disable-{p}" for p in CURL_PROTOCOLS_OFF),
            "--disable-sspi",
            "--disable-ares",
            "--disable-ech",
            "--disable-websockets",
            "--disable-manual",
            "--disable-debug",
            "--disable-curldebug",
            "--enable-optimize",
            "--disable-dependency-tracking",
        ],
        cwd=cwd,
    )
    with open(os.path.join(cwd, "lib/curl_config.h"), encoding="utf-8") as f:
        problem = curl_config_problem(f.read())
    if problem:
        raise StepFailed("curl configure: " + problem)
    b.run(["make", "-C", "lib", f"-j{b.jobs}"], cwd=cwd)
    b.run(["make", "-C", "lib", "install"], cwd=cwd)
    b.run(["make", "-C", "include", "install"], cwd=cwd)
    b.run(["make", "install-pkgconfigDATA"], cwd=cwd)
    os.remove(os.path.join(p, "lib/libcurl.la"))


def build_boost(b):
    src, obj, p = b.src("boost1.81"), os.path.join(b.scratch, "obj/boost"), b.prefix
    # The headers are those of the same verified, patched source, never the
    # build machine's installed ones: the library and its headers are one
    # version. Debian's source keeps each library's headers in its own
    # libs/<name>/include, as Boost's repositories do; they are merged here.
    os.makedirs(os.path.join(obj, "filesystem"))
    for d in sorted(glob.glob(f"{src}/libs/*/include") + glob.glob(f"{src}/libs/numeric/*/include")):
        if os.path.isdir(os.path.join(d, "boost")):
            shutil.copytree(os.path.join(d, "boost"), os.path.join(p, "include/boost"), dirs_exist_ok=True)
    flags = ["-std=c++17", "-O2", "-DNDEBUG", b.prefix_map, "-isystem", os.path.join(p, "include")]
    cwd = os.path.join(src, "libs/filesystem/src")
    # The definitions Boost's own build gives for mingw-w64 in C++17: unique_path
    # draws from BCryptGenRandom, and the atomic references are Boost.Atomic's
    # (header-only for the pointers used). Windows 7 is the oldest system the
    # manifest names.
    defines = [
        "-I.",
        "-DBOOST_FILESYSTEM_STATIC_LINK=1",
        "-DBOOST_FILESYSTEM_SOURCE",
        "-DBOOST_FILESYSTEM_HAS_BCRYPT",
        "-DBOOST_FILESYSTEM_NO_CXX20_ATOMIC_REF",
        "-DBOOST_FILESYSTEM_HAS_INIT_PRIORITY",
        "-DBOOST_USE_WINDOWS_H",
        "-DWIN32_LEAN_AND_MEAN",
        "-DNOMINMAX",
        "-D_WIN32_WINNT=0x0601",
    ]
    sources = sorted(n for n in os.listdir(cwd) if n.endswith(".cpp"))
    objects = [os.path.join(obj, "filesystem", n + ".o") for n in sources]

    def compile_one(pair):
        p = subprocess.run(
            [CROSS_CXX] + flags + defines + ["-c", pair[0], "-o", pair[1]],
            cwd=cwd,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        return pair[0], p.returncode, p.stdout

    with concurrent.futures.ThreadPoolExecutor(max_workers=b.jobs) as pool:
        results = list(pool.map(compile_one, zip(sources, objects)))
    for name, rc, out in results:
        b.log_file.write(out)
        if rc:
            raise StepFailed(f"{CROSS_CXX} {name}: exit status {rc}")
    b.run([CROSS_AR, "rcs", os.path.join(p, "lib/libboost_filesystem.a")] + objects)
    # Boost.System is header-only, but CMake's FindBoost wants a library for
    # COMPONENTS system: an empty archive, as Boost's own build installs.
    b.run([CROSS_AR, "rcs", os.path.join(p, "lib/libboost_system.a")])


CURL_PROTOCOLS_OFF = (
    "dict",
    "file",
    "ftp",
    "gopher",
    "imap",
    "ldap",
    "ldaps",
    "mqtt",
    "pop3",
    "rtsp",
    "smb",
    "smtp",
    "telnet",
    "tftp",
)
CURL_REQUIRED = (
    "USE_OPENSSL",
    "USE_NGHTTP2",
    "CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG",
    *(f"CURL_DISABLE_{p.upper()}" for p in CURL_PROTOCOLS_OFF),
)
CURL_FORBIDDEN = (
    "CURL_CA_BUNDLE",
    "CURL_CA_PATH",
    "CURL_CA_FALLBACK",
    "HAVE_LIBZ",
    "HAVE_BROTLI",
    "HAVE_ZSTD",
    "USE_LIBPSL",
    "HAVE_LIBIDN2",
    "USE_WIN32_IDN",
    "USE_LIBRTMP",
    "USE_LIBSSH2",
    "USE_LIBSSH",
    "USE_WOLFSSH",
    "USE_NGTCP2",
    "USE_NGHTTP3",
    "USE_QUICHE",
    "USE_MSH3",
    "HAVE_GSSAPI",
    "USE_WINDOWS_SSPI",
    "USE_ARES",
    "USE_THREADS_POSIX",
    # What the program speaks: HTTPS, through HTTP, HTTPS or SOCKS proxies
    # with their authentication (Basic, Digest, NTLM).
    "CURL_DISABLE_HTTP",
    "CURL_DISABLE_PROXY",
    "CURL_DISABLE_HTTP_AUTH",
    "CURL_DISABLE_CRYPTO_AUTH",
    "CURL_DISABLE_NTLM",
)


def curl_config_problem(header):
    """Why curl's configure result cannot be used: it quietly dropped what the
    program relies on, or picked up something that must stay out."""
    for m in CURL_REQUIRED:
        if not re.search(rf"^#define {m} 1\b", header, re.M):
            return f"{m} is not set"
    for m in CURL_FORBIDDEN:
        found = re.search(rf"^#define {m}\b.*$", header, re.M)
        if found:
            return f"{m} must not be set: {found.group(0)}"
    return None


# --- the recipes -------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Recipe:
    package: str  # Debian source package
    binary: str  # whose apt candidate names the version
    series: str  # the configure options above are written for it
    name: str  # in the bill of materials
    licence: str  # SPDX
    originator: str
    cpe_product: str  # vendor:product for an upstream build
    licence_dir: str
    licence_files: tuple
    build: typing.Callable


RECIPES = (
    Recipe(
        "openssl",
        "libssl3",
        r"3\.0\.",
        "OpenSSL",
        "Apache-2.0",
        "OpenSSL Software Foundation",
        "openssl:openssl",
        "openssl",
        ("LICENSE.txt",),
        build_openssl,
    ),
    Recipe(
        "nghttp2",
        "libnghttp2-14",
        r"1\.",
        "nghttp2",
        "MIT",
        "nghttp2 project",
        "nghttp2:nghttp2",
        "nghttp2",
        ("COPYING",),
        build_nghttp2,
    ),
    Recipe(
        "curl",
        "libcurl4",
        r"7\.88\.",
        "curl",
        "curl",
        "curl project",
        "haxx:curl",
        "curl",
        ("COPYING",),
        build_curl,
    ),
    Recipe(
        "boost1.81",
        "libboost1.81-dev",
        r"1\.81\.",
        "Boost",
        "BSL-1.0",
        "Boost",
        "boost:boost",
        "boost",
        ("LICENSE_1_0.txt",),
        build_boost,
    ),
)


def packages():
    return tuple(r.package for r in RECIPES)


def parse_requested(text):
    requested = {}
    for word in (text or "").split():
        if "=" not in word:
            raise Stop(f'GLITCHPOST_DEPS_VERSIONS: "{word}" is not PKG=VERSION')
        pkg, version = word.split("=", 1)
        if pkg not in packages():
            raise Stop(f'GLITCHPOST_DEPS_VERSIONS: unknown source package "{pkg}" ({", ".join(packages())})')
        requested[pkg] = version
    return requested


def cache_key(versions, gcc_version, mingw_version):
    key = f"r{RECIPE_REVISION}" + "".join(f"-{r.package}-{versions[r.package]}" for r in RECIPES)
    key += f"-gcc-{gcc_version}-mingw-w64-{mingw_version}"
    return re.sub(r"[^A-Za-z0-9._+-]", "_", key)


def resolve_versions(apt, requested):
    """{source package: the version to build}: the archive's candidate, or the
    one GLITCHPOST_DEPS_VERSIONS asks for, as the archive's lists give them."""
    versions = {}
    candidates = apt.candidate_source_versions(r.binary for r in RECIPES)
    for r in RECIPES:
        cand = candidates.get(r.binary)
        if not cand:
            raise Stop(f"the archive has no candidate for {r.binary} (source package {r.package})")
        v = requested.get(r.package, cand)
        if not apt.source_files(r.package, v):
            raise Stop(f"the archive's source index does not list {r.package} {v}")
        if v != cand:
            log(
                f"NOTICE: building {r.package} {v} as GLITCHPOST_DEPS_VERSIONS asks, "
                f"not the archive's candidate {cand}"
            )
        if not re.match(r.series, upstream_version(v)):
            raise Stop(f"expected {r.name} {r.series.replace(chr(92), '')}x, the archive offers {v}")
        versions[r.package] = v
    return versions
