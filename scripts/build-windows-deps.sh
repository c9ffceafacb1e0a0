#!/usr/bin/env bash
# Cross-builds, from Debian's own source packages, the static libraries that the
# Windows build links: OpenSSL, nghttp2, libcurl and Boost.Filesystem, for
# x86_64-w64-mingw32 with mingw-w64's posix-threads compilers.
#
# Each library is built at the source version behind apt's candidate, every
# fetched file checked against the SHA-256 of apt's signed source index. When
# Debian serves that version's upstream archive but not its packaging files,
# the upstream archive is built alone (no Debian patches; said on every run).
# Anything else is an error: no other version is ever taken on its own.
#
# The result goes into a cache outside the clone, one directory per set of source
# versions, compiler and mingw-w64 runtime versions and recipe revision, with
# <cache>/current pointing at the newest good one. A run that finds its
# directory complete only prints it. Progress goes to standard error; the last
# line of standard output is the prefix. The prefix's sources.tsv records where
# each component came from, for the package's bill of materials.
#
#   GLITCHPOST_DEPS_CACHE     cache directory
#                             (default: ${XDG_CACHE_HOME:-$HOME/.cache}/glitchpost/windows-deps)
#   GLITCHPOST_DEPS_VERSIONS  source versions to build instead of apt's
#                             candidates, e.g. "openssl=3.0.20-1~deb12u2"
#   GLITCHPOST_DEPS_JOBS      parallel jobs (default: all processors)
#
# Needs the packages of `scripts/install-deps.sh --windows`, network access to
# Debian's archive for a build, and root the first time (to add a deb-src entry
# and refresh apt's lists).
set -euo pipefail

# Bump whenever the way any library is configured or built changes: the cache
# key includes it, so the next run rebuilds instead of reusing stale libraries.
readonly RECIPE_REVISION=5

readonly TRIPLET=x86_64-w64-mingw32
readonly CROSS_CC=${TRIPLET}-gcc-posix
readonly CROSS_CXX=${TRIPLET}-g++-posix
readonly CROSS_AR=${TRIPLET}-ar
readonly CROSS_RANLIB=${TRIPLET}-ranlib
readonly CROSS_WINDRES=${TRIPLET}-windres
# OpenSSL bakes the directories it reads openssl.cnf, engines and providers from
# into the library. Left at their defaults they would be build-machine paths,
# which on Windows resolve against the current drive (C:\root\.cache\...), a
# place any local user may create. Point them where only administrators write.
readonly OPENSSL_WINDOWS_DIR=C:/Windows/System32/glitchpost-openssl
readonly DEB_SRC_FILE=/etc/apt/sources.list.d/glitchpost-deb-src.sources
readonly DEB_SRC_LIST_FILE=/etc/apt/sources.list.d/glitchpost-deb-src.list

cache_root=${GLITCHPOST_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/glitchpost/windows-deps}
jobs=${GLITCHPOST_DEPS_JOBS:-$(nproc)}

# Host build settings must not leak into a cross build.
unset CC CXX CPP AR RANLIB RC CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS \
  PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR CMAKE_TOOLCHAIN_FILE \
  CMAKE_PREFIX_PATH CMAKE_GENERATOR || true
export LC_ALL=C

# Progress goes to the script's own standard error (fd 3) even from inside a
# step whose output is sent to a log.
exec 3>&2
log() { printf 'build-windows-deps: %s\n' "$*" >&3; }
die() {
  printf 'build-windows-deps: error: %s\n' "$*" >&3
  exit 1
}

scratch=
prefix_in_progress=
step=
step_log=
on_exit() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    if [ -n "$step_log" ] && [ -s "$step_log" ]; then
      mkdir -p "$cache_root" 2>/dev/null || true
      cp "$step_log" "$cache_root/last-failure.log" 2>/dev/null || true
      printf '\n----- last lines of the log of "%s" -----\n' "$step" >&3
      tail -n 40 "$step_log" >&3 || true
      printf -- '-----\nbuild-windows-deps: full log kept in %s\n' "$cache_root/last-failure.log" >&3
    fi
    [ -n "$step" ] && log "FAILED during: $step (exit status $rc)"
    # An unfinished prefix is never used (it has no .complete), but it is big.
    [ -n "$prefix_in_progress" ] && rm -rf "$prefix_in_progress"
  fi
  [ -n "$scratch" ] && rm -rf "$scratch"
  return "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs "$@" with its output in a log of its own; on failure the EXIT trap shows
# the log's tail.
run_step() {
  step=$1
  shift
  step_log=$scratch/logs/${step// /-}.log
  local started=$SECONDS
  log "$step ..."
  "$@" >"$step_log" 2>&1
  log "$step done ($((SECONDS - started)) s)"
  step=
  step_log=
}

check_tools() {
  local missing=() t
  for t in apt-get apt-cache dpkg dpkg-query dpkg-source dpkg-architecture dpkg-parsechangelog make cmake perl \
    pkg-config flock tar xz sha256sum /usr/bin/python3 "$CROSS_CC" "$CROSS_CXX" "$CROSS_AR" "$CROSS_RANLIB" "$CROSS_WINDRES"; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  [ ${#missing[@]} -eq 0 ] ||
    die "missing tools: ${missing[*]} (install them with: sudo scripts/install-deps.sh --windows)"
}

# --- Debian source packages ------------------------------------------------------

have_source_records() {
  local p
  for p in "$@"; do
    [ -n "$(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p')" ] || return 1
  done
}

have_deb_src_entry() {
  grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -Eqsi '^[[:space:]]*Types:.*[[:space:]]deb-src([[:space:]]|$)' /etc/apt/sources.list.d/*.sources
}

require_root() {
  [ "$(id -u)" -eq 0 ] || die "$1 needs root: run this script once as root (or with sudo)"
}

apt_update() {
  require_root "refreshing apt's package lists"
  log "apt-get update ..."
  local out tries=0
  # Another apt on the machine holds the lists lock only for a while: wait for it.
  until out=$(apt-get update -qq 2>&1); do
    if grep -q 'Could not get lock' <<<"$out" && [ $((tries += 1)) -le 60 ]; then
      sleep 5
      continue
    fi
    printf '%s\n' "$out" >&3
    die "apt-get update failed"
  done
  [ -z "$out" ] || printf '%s\n' "$out" >&3
}

# Writes deb-src entries mirroring the machine's own deb entries for Debian.
add_deb_src_entry() {
  require_root "adding a deb-src entry"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    log "adding $DEB_SRC_FILE (deb-src for the suites of debian.sources)"
    awk '
      function flush() {
        if (deb) printf "%s%s", (printed++ ? "\n" : ""), stanza
        stanza = ""
        deb = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*Types:/ {
        n = split(substr($0, index($0, ":") + 1), t, /[[:space:]]+/)
        for (i = 1; i <= n; i++) if (t[i] == "deb") deb = 1
        stanza = stanza "Types: deb-src\n"
        next
      }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' /etc/apt/sources.list.d/debian.sources >"$DEB_SRC_FILE.tmp"
    grep -q '^Types: deb-src' "$DEB_SRC_FILE.tmp" ||
      { rm -f "$DEB_SRC_FILE.tmp"; die "no deb entry in /etc/apt/sources.list.d/debian.sources"; }
    mv "$DEB_SRC_FILE.tmp" "$DEB_SRC_FILE"
  elif grep -Eqs '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
    log "adding $DEB_SRC_LIST_FILE (deb-src for the suites of sources.list)"
    sed -En 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list >"$DEB_SRC_LIST_FILE.tmp"
    mv "$DEB_SRC_LIST_FILE.tmp" "$DEB_SRC_LIST_FILE"
  else
    die "found no Debian deb entry to derive a deb-src entry from"
  fi
}

ensure_source_records() {
  have_source_records "$@" && return 0
  if have_deb_src_entry; then
    apt_update
    have_source_records "$@" && return 0
  fi
  if [ ! -f "$DEB_SRC_FILE" ] && [ ! -f "$DEB_SRC_LIST_FILE" ]; then
    add_deb_src_entry
    apt_update
    have_source_records "$@" && return 0
  fi
  die "apt knows no source package for one of: $* (is a deb-src entry for Debian configured?)"
}

# Representative binary package of each source package: apt's policy names the
# candidate of binaries, and the source version is read from that binary.
declare -A representative=([openssl]=libssl3 [nghttp2]=libnghttp2-14 [curl]=libcurl4
  [boost1.81]=libboost1.81-dev)

# The source version behind apt's candidate of the binary package $1.
candidate_source_version() {
  local bin=$1 cand src
  cand=$(apt-cache policy "$bin" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$cand" ] && [ "$cand" != "(none)" ] || return 1
  # "Source: gcc-mingw-w64 (25.2)" when a binary's version differs from its source's.
  src=$(apt-cache show "$bin=$cand" 2>/dev/null | sed -n '1,/^$/s/^Source: //p')
  if [[ $src =~ \((.+)\) ]]; then
    printf '%s\n' "${BASH_REMATCH[1]}"
  else
    printf '%s\n' "$cand"
  fi
}

# The "SHA256 size name" lines that apt's (signed) source index lists for
# source package $1 version $2; nothing when it does not list that version.
source_checksums() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk -v want="$2" '
    /^Package: / { inpkg = 1; ver = ""; sums = 0; next }
    /^Version: / { ver = substr($0, 10); next }
    /^Checksums-Sha256:/ { sums = (ver == want); next }
    /^ / { if (sums) print substr($0, 2); next }
    { sums = 0 }' | awk '!seen[$0]++'
}

# Versions asked for explicitly instead of apt's candidate, as space-separated
# PKG=VERSION words.
declare -A requested=()
read_requested_versions() {
  local word
  for word in ${GLITCHPOST_DEPS_VERSIONS:-}; do
    [[ $word == *=* ]] || die "GLITCHPOST_DEPS_VERSIONS: \"$word\" is not PKG=VERSION"
    case ${word%%=*} in
      openssl | nghttp2 | curl | boost1.81) requested[${word%%=*}]=${word#*=} ;;
      *) die "GLITCHPOST_DEPS_VERSIONS: unknown source package \"${word%%=*}\" (openssl, nghttp2, curl, boost1.81)" ;;
    esac
  done
}

declare -A version=()
resolve_versions() {
  local pkg v cand
  for pkg in openssl nghttp2 curl boost1.81; do
    cand=$(candidate_source_version "${representative[$pkg]}") ||
      die "apt has no candidate for ${representative[$pkg]} (source package $pkg)"
    v=${requested[$pkg]:-$cand}
    [ -n "$(source_checksums "$pkg" "$v")" ] ||
      die "apt's source index does not list $pkg $v (is the deb-src entry current? apt-get update)"
    if [ "$v" != "$cand" ]; then
      log "NOTICE: building $pkg $v as GLITCHPOST_DEPS_VERSIONS asks, not apt's candidate $cand"
    fi
    version[$pkg]=$v
  done
  check_series
}

# The configure options below are written for these upstream series.
check_series() {
  case ${version[openssl]} in 3.0.*) ;; *) die "expected OpenSSL 3.0, apt offers ${version[openssl]}" ;; esac
  case ${version[curl]} in 7.88.*) ;; *) die "expected curl 7.88, apt offers ${version[curl]}" ;; esac
  case ${version[nghttp2]} in 1.*) ;; *) die "expected nghttp2 1.x, apt offers ${version[nghttp2]}" ;; esac
  case ${version[boost1.81]} in 1.81.*) ;; *) die "expected Boost 1.81, found ${version[boost1.81]}" ;; esac
}

toolchain_versions() {
  gcc_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)
  mingw_version=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)
}

# A different compiler or mingw-w64 runtime gives different libraries: both
# versions are part of the key.
cache_key() {
  local key="r$RECIPE_REVISION" pkg
  for pkg in openssl nghttp2 curl boost1.81; do
    key+="-$pkg-${version[$pkg]}"
  done
  key+="-gcc-$gcc_version-mingw-w64-$mingw_version"
  printf '%s' "${key//[^A-Za-z0-9._+-]/_}"
}

# Points <cache>/current at $1 in one rename, so readers never see it missing.
point_current() {
  local tmp="$cache_root/.current.$$"
  ln -sfn "$1" "$tmp"
  mv -Tf "$tmp" "$cache_root/current"
}

finish_with() {
  local key=$1
  [ "$(readlink "$cache_root/current" 2>/dev/null || true)" = "$key" ] || point_current "$key"
  # Said on every run, not only the one that built it.
  [ ! -f "$cache_root/$key/sources.tsv" ] || awk -F '\t' '$6 == "upstream" { printf "build-windows-deps: NOTICE: %s %s is built from its upstream archive, no Debian patches applied\n", $2, $4 }' \
    "$cache_root/$key/sources.tsv" >&3
  printf '%s\n' "$cache_root/$key"
  exit 0
}

declare -A origin=() archive=() archive_sha256=() archive_url=()

# The name of the upstream archive among the files of a source package.
orig_name() {
  awk '{ print $3 }' | grep -E '\.orig\.tar\.[a-z0-9]+$' || true
}

# Downloads source package $1 at version[$1] into $2. Every file is checked
# against the SHA-256 of apt's signed source index. When the Debian packaging
# files are not served but the upstream archive is, that archive alone is
# used (origin "upstream"): without Debian's patches, and said so.
fetch_source() {
  local pkg=$1 dir=$2 v=${version[$1]} sums name sha size got missing=()
  sums=$(source_checksums "$pkg" "$v")
  rm -rf "$dir"
  mkdir -p "$dir"
  # apt-get source keeps what it could fetch when some files answer 404.
  (cd "$dir" && apt-get source --download-only "$pkg=$v") || true
  while read -r sha size name; do
    if [ ! -f "$dir/$name" ]; then
      missing+=("$name")
      continue
    fi
    got=$(sha256sum "$dir/$name" | awk '{ print $1 }')
    if [ "$got" != "$sha" ]; then
      echo "$pkg $v: $name has SHA-256 $got, apt's source index lists $sha" >&2
      return 1
    fi
  done <<<"$sums"
  local orig
  orig=$(orig_name <<<"$sums")
  # A native package (Boost's headers' package has an orig) has no orig: its tar is the source.
  [ -n "$orig" ] || orig=$(awk '{ print $3 }' <<<"$sums" | grep -E '\.tar\.[a-z0-9]+$' | head -n 1)
  archive[$pkg]=$orig
  archive_sha256[$pkg]=$(awk -v n="$orig" '$3 == n { print $1 }' <<<"$sums")
  if [ ${#missing[@]} -eq 0 ]; then
    origin[$pkg]=debian
    archive_url[$pkg]=$(source_uri "$pkg" "$v" "$orig")
    return 0
  fi
  if [ -n "$orig" ] && [ -f "$dir/$orig" ] && [[ " ${missing[*]} " != *" $orig "* ]]; then
    origin[$pkg]=upstream
    archive_url[$pkg]=$(source_uri "$pkg" "$v" "$orig")
    log "WARNING: Debian does not serve the packaging of $pkg $v (${missing[*]}); building its" \
      "upstream archive $orig (SHA-256 checked against apt's source index) with no Debian patches applied"
    return 0
  fi
  echo "$pkg $v: neither Debian's packaging nor the upstream archive could be fetched (missing: ${missing[*]})" >&2
  return 1
}

# The URI apt names for file $3 of source package $1 version $2. Asked in an
# empty directory: apt leaves out the files it finds already downloaded.
source_uri() {
  local empty
  empty=$(mktemp -d "$scratch/uris.XXXXXX")
  (cd "$empty" && apt-get source --print-uris "$1=$2" 2>/dev/null) |
    awk -v n="$3" '$2 == n { gsub("\047", "", $1); print $1 }'
  rmdir "$empty"
}

fetch_sources() {
  local pkg
  for pkg in openssl nghttp2 curl boost1.81; do
    fetch_source "$pkg" "$scratch/dl/$pkg" || die "could not get the sources of $pkg ${version[$pkg]} (log: ${step_log:-})"
  done
}

unpack_sources() {
  local pkg dsc
  for pkg in openssl nghttp2 curl boost1.81; do
    if [ "${origin[$pkg]}" = debian ]; then
      dsc=$(ls "$scratch/dl/$pkg"/*.dsc)
      # Applies Debian's patches too: they carry the security fixes of the suite.
      dpkg-source -x "$dsc" "$scratch/src/$pkg"
    else
      mkdir -p "$scratch/src/$pkg"
      tar -xf "$scratch/dl/$pkg/${archive[$pkg]}" -C "$scratch/src/$pkg" --strip-components=1 --no-same-owner
    fi
  done
}

# --- the builds ------------------------------------------------------------------

# The scratch directory's name is random: it must not reach the libraries
# (through __FILE__ or debug information), or two builds would differ.
# OpenSSL compiles with relative paths and keeps its compiler flags in the
# library (OpenSSL_version), so it gets no such flag.
prefix_map=

# The time of the source's last change, for tools that stamp their output.
source_epoch() {
  local pkg=$1 dir=$scratch/src/$1
  if [ "${origin[$pkg]}" = debian ]; then
    dpkg-parsechangelog -l "$dir/debian/changelog" -STimestamp
  else
    /usr/bin/python3 -c 'import sys, tarfile
with tarfile.open(sys.argv[1]) as t: print(max(m.mtime for m in t.getmembers()))' \
      "$scratch/dl/$pkg/${archive[$pkg]}"
  fi
}

build_openssl() {
  local dirs=("OPENSSLDIR=$OPENSSL_WINDOWS_DIR/ssl" "ENGINESDIR=$OPENSSL_WINDOWS_DIR/engines-3"
    "MODULESDIR=$OPENSSL_WINDOWS_DIR/ossl-modules")
  cd "$scratch/src/openssl"
  # The library carries a "built on" date: that of its source, not of today.
  SOURCE_DATE_EPOCH=$(source_epoch openssl)
  export SOURCE_DATE_EPOCH
  # no-autoload-config: a program configures TLS in code; it must not pick up
  # an openssl.cnf from the machine.
  # OPENSSL_SYS_WIN_CORE: the only code it changes is OpenSSL's last word before
  # an internal abort, which otherwise opens a modal message box (and imports
  # user32 for it) that would hold an unattended console run until someone
  # clicks; TLS is untouched.
  ./Configure mingw64 --cross-compile-prefix="$TRIPLET-" CC=gcc-posix CXX=g++-posix \
    no-shared no-tests no-autoload-config -DOPENSSL_SYS_WIN_CORE \
    --prefix="$prefix" --libdir=lib
  make -j"$jobs" build_libs "${dirs[@]}"
  make install_dev "${dirs[@]}"
  rmdir "$prefix/bin" 2>/dev/null || true
}

build_nghttp2() {
  cd "$scratch/src/nghttp2"
  # HAVE_CLOCK_GETTIME=0: with both clock_gettime (from winpthreads) and
  # GetTickCount64 present, nghttp2 1.52 references a helper it does not
  # compile; GetTickCount64 is the native monotonic clock anyway.
  cmake -S . -B _build -G "Unix Makefiles" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER="$CROSS_CC" -DCMAKE_CXX_COMPILER="$CROSS_CXX" \
    -DCMAKE_RC_COMPILER="$CROSS_WINDRES" \
    -DCMAKE_FIND_ROOT_PATH="/usr/$TRIPLET" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF \
    -DHAVE_CLOCK_GETTIME=0
  cmake --build _build -j"$jobs"
  cmake --install _build
  rm -rf "$prefix/share/doc/nghttp2" "$prefix/share/nghttp2"
  rmdir "$prefix/share/doc" 2>/dev/null || true
}

build_curl() {
  cd "$scratch/src/curl"
  # Static libcrypto needs the Windows libraries in LIBS or curl's OpenSSL probe
  # fails; NGHTTP2_STATICLIB stops nghttp2.h from declaring DLL imports.
  # --disable-pthreads keeps the threaded resolver on native Windows threads.
  ./configure --host="$TRIPLET" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$prefix" \
    CC="$CROSS_CC" AR="$CROSS_AR" RANLIB="$CROSS_RANLIB" RC="$CROSS_WINDRES" \
    CFLAGS="-O2 $prefix_map" CPPFLAGS="-DNGHTTP2_STATICLIB" LIBS="-lcrypt32 -lws2_32 -lbcrypt" \
    --disable-shared --enable-static \
    --with-openssl="$prefix" --with-nghttp2="$prefix" \
    --without-ca-bundle --without-ca-path --without-ca-fallback \
    --disable-openssl-auto-load-config --disable-pthreads \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libgsasl \
    --without-libidn2 --without-winidn --without-librtmp \
    --without-libssh2 --without-libssh --without-wolfssh \
    --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 --without-hyper \
    --without-gssapi --disable-ldap --disable-ldaps --disable-sspi --disable-ares \
    --disable-ech --disable-websockets --disable-manual \
    --disable-debug --disable-curldebug --enable-optimize --disable-dependency-tracking
  check_curl_config lib/curl_config.h
  make -C lib -j"$jobs"
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
  rm -f "$prefix/lib/libcurl.la"
}

# Stops the build if configure quietly dropped what the program relies on, or
# picked up something that must stay out.
check_curl_config() {
  local h=$1 m
  for m in USE_OPENSSL USE_NGHTTP2 CURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG CURL_DISABLE_LDAP; do
    grep -q "^#define $m 1" "$h" || { echo "curl configure: $m is not set" >&2; return 1; }
  done
  for m in CURL_CA_BUNDLE CURL_CA_PATH CURL_CA_FALLBACK HAVE_LIBZ HAVE_BROTLI HAVE_ZSTD \
    USE_LIBPSL HAVE_LIBIDN2 USE_WIN32_IDN USE_LIBRTMP USE_LIBSSH2 USE_LIBSSH USE_WOLFSSH \
    USE_NGTCP2 USE_NGHTTP3 USE_QUICHE USE_MSH3 HAVE_GSSAPI USE_WINDOWS_SSPI USE_ARES \
    USE_THREADS_POSIX; do
    if grep -q "^#define $m\b" "$h"; then
      echo "curl configure: $m must not be set: $(grep "^#define $m\b" "$h")" >&2
      return 1
    fi
  done
}

build_boost() {
  local src=$scratch/src/boost1.81 obj=$scratch/obj/boost d
  # The headers are those of the same verified, patched source, never the
  # build machine's installed ones: the library and its headers are one
  # version. Debian's source keeps each library's headers in its own
  # libs/<name>/include, as Boost's repositories do; they are merged here.
  mkdir -p "$obj/filesystem" "$prefix/include"
  for d in "$src"/libs/*/include "$src"/libs/numeric/*/include; do
    [ ! -d "$d/boost" ] || cp -R "$d/boost" "$prefix/include/"
  done
  local flags=(-std=c++17 -O2 -DNDEBUG "$prefix_map" -isystem "$prefix/include")
  cd "$src/libs/filesystem/src"
  # The definitions Boost's own build gives for mingw-w64 in C++17: unique_path
  # draws from BCryptGenRandom, and the atomic references are Boost.Atomic's
  # (header-only for the pointers used). Windows 7 is the oldest system the
  # manifest names.
  printf '%s\n' *.cpp | xargs -P "$jobs" -I{} \
    "$CROSS_CXX" "${flags[@]}" -I. -DBOOST_FILESYSTEM_STATIC_LINK=1 -DBOOST_FILESYSTEM_SOURCE \
    -DBOOST_FILESYSTEM_HAS_BCRYPT -DBOOST_FILESYSTEM_NO_CXX20_ATOMIC_REF \
    -DBOOST_FILESYSTEM_HAS_INIT_PRIORITY -DBOOST_USE_WINDOWS_H -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
    -D_WIN32_WINNT=0x0601 -c {} -o "$obj/filesystem/{}.o"
  "$CROSS_AR" rcs "$prefix/lib/libboost_filesystem.a" "$obj"/filesystem/*.o
  # Boost.System is header-only, but CMake's FindBoost wants a library for
  # COMPONENTS system: an empty archive, as Boost's own build installs.
  "$CROSS_AR" rcs "$prefix/lib/libboost_system.a"
}

install_licenses() {
  local d=$prefix/share/licenses s=$scratch/src
  local gcc_copyright=/usr/share/doc/gcc-mingw-w64-base/copyright
  local mingw_copyright=/usr/share/doc/mingw-w64-x86-64-dev/copyright
  mkdir -p "$d"/{openssl,nghttp2,curl,boost,gcc-runtime,mingw-w64-runtime}
  install -m 644 "$s/openssl/LICENSE.txt" "$d/openssl/LICENSE.txt"
  install -m 644 "$s/nghttp2/COPYING" "$d/nghttp2/COPYING"
  install -m 644 "$s/curl/COPYING" "$d/curl/COPYING"
  install -m 644 "$s/boost1.81/LICENSE_1_0.txt" "$d/boost/LICENSE_1_0.txt"
  local pkg dest
  for pkg in openssl nghttp2 curl boost1.81; do
    dest=$d/$pkg
    [ "$pkg" != boost1.81 ] || dest=$d/boost
    # A build from the upstream archive alone has no Debian copyright note.
    if [ -f "$s/$pkg/debian/copyright" ]; then
      install -m 644 "$s/$pkg/debian/copyright" "$dest/debian-copyright"
    fi
  done
  # libgcc, libstdc++ (GPL-3 with the GCC Runtime Library Exception 3.1).
  grep -q '^GCC RUNTIME LIBRARY EXCEPTION$' "$gcc_copyright" ||
    { echo "$gcc_copyright lacks the GCC Runtime Library Exception" >&2; return 1; }
  install -m 644 "$gcc_copyright" "$d/gcc-runtime/copyright"
  install -m 644 /usr/share/common-licenses/GPL-3 "$d/gcc-runtime/GPL-3"
  awk '/^GCC RUNTIME LIBRARY EXCEPTION$/ { on = 1 }
       on { print }
       on && /requirements of the license of GCC\.$/ { exit }' \
    "$gcc_copyright" >"$d/gcc-runtime/GCC-RUNTIME-LIBRARY-EXCEPTION-3.1"
  # mingw-w64's CRT and winpthreads (see its "mingw-w64-libraries/winpthreads" entries).
  install -m 644 "$mingw_copyright" "$d/mingw-w64-runtime/copyright"
  cat >"$d/README" <<EOF
Licences of everything a program linked statically against this prefix carries:

  openssl/            OpenSSL ${version[openssl]} (Apache-2.0)
  nghttp2/            nghttp2 ${version[nghttp2]} (MIT)
  curl/               curl ${version[curl]} (curl licence)
  boost/              Boost ${version[boost1.81]} (Boost Software License 1.0)
  gcc-runtime/        libgcc and libstdc++ of $(dpkg-query -W -f='${Package} ${Version}' g++-mingw-w64-x86-64-posix)
                      (GPL-3 with the GCC Runtime Library Exception 3.1)
  mingw-w64-runtime/  mingw-w64 CRT and winpthreads of $(dpkg-query -W -f='${Package} ${Version}' mingw-w64-x86-64-dev)

debian-copyright files are the Debian packages' copyright notes (they also cover
Debian's patches); a library built from its upstream archive alone has none.
EOF
}

write_build_info() {
  {
    echo "recipe revision: $RECIPE_REVISION"
    local pkg
    for pkg in openssl nghttp2 curl boost1.81; do
      if [ "${origin[$pkg]}" = debian ]; then
        echo "source: $pkg ${version[$pkg]} (Debian source package, Debian patches applied)"
      else
        echo "source: $pkg ${version[$pkg]}: upstream archive ${archive[$pkg]} only, no Debian patches applied"
      fi
    done
    echo "compiler: $CROSS_CC $("$CROSS_CC" -dumpversion) ($(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix))"
    echo "mingw-w64: $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
    echo "openssl dirs: $OPENSSL_WINDOWS_DIR/{ssl,engines-3,ossl-modules}"
    echo "built: $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores"
    sed -n 's/^  \(SSL\|HTTP2\|resolver\|ca cert bundle\|ca cert path\|ca fallback\|Protocols\|Features\): */curl \1: /p' \
      "$scratch/logs/build-curl.log"
  } >"$prefix/BUILD-INFO"
}

# The facts the software bill of materials is written from, one component a
# line: name, source package, version built, Debian source version, SPDX
# licence, origin (debian: Debian's source package with its patches; upstream:
# the upstream archive alone), archive, its SHA-256, its URI.
write_sources() {
  local pkg name lic built
  {
    printf '# name\tsource package\tversion\tdebian version\tlicence\torigin\tarchive\tsha256\turi\n'
    for pkg in openssl curl nghttp2 boost1.81; do
      case $pkg in
        openssl) name=OpenSSL lic=Apache-2.0 ;;
        curl) name=curl lic=curl ;;
        nghttp2) name=nghttp2 lic=MIT ;;
        boost1.81) name=Boost lic=BSL-1.0 ;;
      esac
      built=${version[$pkg]}
      # Without Debian's patches what was built is the upstream release.
      [ "${origin[$pkg]}" = debian ] || built=$(upstream_version "$built")
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$pkg" "$built" "${version[$pkg]}" "$lic" \
        "${origin[$pkg]}" "${archive[$pkg]}" "${archive_sha256[$pkg]}" "${archive_url[$pkg]}"
    done
    toolchain_source_line "GCC runtime" gcc-mingw-w64 gcc-mingw-w64-x86-64-posix \
      "GPL-3.0-or-later WITH GCC-exception-3.1"
    toolchain_source_line "mingw-w64 runtime" mingw-w64 mingw-w64-x86-64-dev "ZPL-2.1 AND MIT AND BSD-3-Clause"
  } >"$prefix/sources.tsv"
}

# 1:3.0.22-1~deb12u2 -> 3.0.22
upstream_version() {
  local v=${1#*:}
  v=${v%-*}
  printf '%s' "${v%%+ds*}"
}

# The runtime libraries come with the installed compiler: their source is the
# Debian source package of that compiler, as apt's index lists it.
toolchain_source_line() {
  local name=$1 src=$2 bin=$3 lic=$4 srcver binver sums tarball sha uri
  binver=$(dpkg-query -W -f='${Version}' "$bin")
  srcver=$(dpkg-query -W -f='${source:Version}' "$bin")
  sums=$(source_checksums "$src" "$srcver")
  tarball=$(orig_name <<<"$sums")
  [ -n "$tarball" ] || tarball=$(awk '{ print $3 }' <<<"$sums" | grep -E '\.tar\.[a-z0-9]+$' | head -n 1 || true)
  sha=$(awk -v n="$tarball" '$3 == n { print $1 }' <<<"$sums")
  uri=$(source_uri "$src" "$srcver" "$tarball")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$src" "$(upstream_version "$binver")" "$binver" \
    "$lic" debian "${tarball:-}" "${sha:-}" "${uri:-}"
}

verify_prefix() {
  local f
  for f in lib/libssl.a lib/libcrypto.a lib/libnghttp2.a lib/libcurl.a lib/libboost_filesystem.a \
    lib/libboost_system.a include/openssl/ssl.h include/nghttp2/nghttp2.h include/curl/curl.h \
    include/boost/version.hpp include/boost/filesystem/operations.hpp; do
    [ -e "$prefix/$f" ] || die "the build left no $prefix/$f"
  done
}

# --- main ------------------------------------------------------------------------

main() {
  check_tools
  mkdir -p "$cache_root"
  read_requested_versions
  toolchain_versions

  ensure_source_records openssl nghttp2 curl boost1.81
  resolve_versions
  local key
  key=$(cache_key)
  [ -f "$cache_root/$key/.complete" ] && finish_with "$key"

  # One build at a time per cache; a second caller waits and then finds it done.
  exec 9>"$cache_root/.lock"
  if ! flock -n 9; then
    log "another build holds $cache_root/.lock; waiting"
    flock 9
    [ -f "$cache_root/$key/.complete" ] && finish_with "$key"
  fi

  local started=$SECONDS
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/glitchpost-windows-deps.XXXXXX")
  mkdir -p "$scratch/logs" "$scratch/dl" "$scratch/src"
  prefix_map="-ffile-prefix-map=$scratch=/glitchpost-windows-deps"

  # Fresh lists before downloading: the archive drops superseded versions.
  if [ "$(id -u)" -eq 0 ]; then
    apt_update
  else
    log "not root: using apt's lists as they are"
  fi
  resolve_versions
  key=$(cache_key)
  [ -f "$cache_root/$key/.complete" ] && finish_with "$key"
  run_step "fetch sources" fetch_sources
  log "building $key with $jobs jobs"

  prefix=$cache_root/$key
  prefix_in_progress=$prefix
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib"

  run_step "unpack sources" unpack_sources
  run_step "build openssl" build_openssl
  run_step "build nghttp2" build_nghttp2
  run_step "build curl" build_curl
  run_step "build boost" build_boost
  run_step "install licences" install_licenses
  write_build_info
  write_sources
  verify_prefix

  touch "$prefix/.complete"
  prefix_in_progress=
  log "built in $((SECONDS - started)) s"
  finish_with "$key"
}

main "$@"
