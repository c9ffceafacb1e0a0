"""Cross-builds the static libraries that the Windows build links, from Debian's
own source packages: OpenSSL, nghttp2, libcurl and Boost.Filesystem, for
x86_64-w64-mingw32 with mingw-w64's posix-threads compilers.

  python3 scripts/windows_deps build          build (or find) the prefix; its
                                              path is the last line of
                                              standard output
  python3 scripts/windows_deps verify PREFIX  check PREFIX's manifest against
                                              the hash its directory name
                                              carries, and every file of PREFIX
                                              against the manifest; exit 1
                                              naming the first difference

The sources come from one Debian archive, read through a private apt
configuration under the cache (its own sources, lists and downloads; the
machine's /etc/apt is neither read nor changed, and no root is needed):
Debian's own archive for this system's release by default, or the one
GLITCHPOST_DEPS_ARCHIVE names. Each library is built at the source version
behind the archive's candidate of its binary package, every fetched file
checked by apt against the SHA-256 of the archive's signed source index, with
Debian's patches applied. Every run refreshes the lists first and resolves the
candidates before it looks for a prefix in the cache, so a prefix of sources
the archive has superseded is never reused; when the archive cannot be
reached the run stops, unless GLITCHPOST_DEPS_OFFLINE=1 says to take the
prefix the cached lists name. Only a package named in UPSTREAM_ONLY
(windows_deps/sources.py), at the version named there, may be built from its
upstream archive alone, and only after the archive answered 404 for its
packaging files. A file that does not match the index, a file apt rejected
(NAME.FAILED), or any other missing file stops the build naming package,
version and file. That includes the upstream signature (.asc): the .dsc lists
it, so dpkg-source cannot unpack without it.

The result goes into a cache outside the clone, one directory per set of
source versions, compiler and mingw-w64 runtime versions and recipe revision,
whose name ends with "-m" and the SHA-256 of the prefix's files.sha256: the
name is the anchor the manifest is checked against, so a manifest rewritten
after a change no longer matches it. The manifest covers what the prefix is:
its libraries and headers and the exact sources they were built from (every
file of each source package, with its SHA-256), not when or where those were
fetched, so the same sources give the same name whichever archive, snapshot
or mirror served them and whatever its indices listed besides. <cache>/current
points at the newest good prefix. A run that finds its directory complete
checks it and only prints it. The prefix holds no path of the place it was
built in (its pkg-config files name ${pcfiledir}), so a copy under any other
parent directory builds the same. Progress goes to standard error.

Files of a prefix:
  files.sha256   "SHA256  relative/path" for every other file of the prefix
                 but .complete and archive.txt; anything more, less or
                 different is refused
  sources.tsv    one component a line, tab-separated, "#" starts a comment:
                 name, source package, version built, Debian source version,
                 SPDX licence, origin ("debian": Debian's source package with
                 its patches; "upstream": the upstream archive alone), archive,
                 its SHA-256, the page of snapshot.debian.org that lists the
                 files of its source package version, purl, CPE (empty for a
                 Debian build), supplier, originator, directory under
                 share/licenses, and how it was built (free text)
  source-files.sha256
                 "SHA256  file" for every file each component was built from
                 (for a Debian build its .dsc, .orig archives and signatures
                 and .debian.tar.*; for an upstream build its .orig archive;
                 for the toolchain's runtimes every file of their source
                 package), as the archive's signed source index lists them:
                 sha256sum -c checks a directory of downloaded sources with it
  archive.txt    where this copy's sources were fetched from (deb822), not part
                 of the identity: GLITCHPOST_DEPS_ARCHIVE as given, then one
                 paragraph per source index read: URI, suite, component, the
                 Date of its Release file and the SHA-256 the Release file
                 lists for the index
  share/licenses/README   the component facts, for people
  BUILD-INFO     recipe, compiler and curl's configuration summary

  GLITCHPOST_DEPS_CACHE     cache directory
                            (default: ${XDG_CACHE_HOME:-$HOME/.cache}/glitchpost/windows-deps)
  GLITCHPOST_DEPS_ARCHIVE   the archive to take the sources from, instead of
                            deb.debian.org: a snapshot time of
                            snapshot.debian.org (e.g. 20261220T000000Z, for
                            its debian and debian-security archives), or the
                            path of a deb822 .sources file (a local mirror)
  GLITCHPOST_DEPS_VERSIONS  source versions to build instead of the archive's
                            candidates, e.g. "openssl=3.0.20-1~deb12u2"
  GLITCHPOST_DEPS_OFFLINE   1: do not ask the archive; take the prefix that the
                            lists already in the cache name (a warning says
                            so), or stop if there is none
  GLITCHPOST_DEPS_JOBS      parallel jobs (default: the processors this run may
                            use)

Needs the packages of `scripts/install-deps.sh --windows` (python3-apt,
python3-debian and python3-license-expression among them) and network access
to the archive; root never. `verify` needs nothing but Python: apt's library
is imported only by the archive module, and only when the archive is read.
"""

import os
import sys


class Stop(Exception):
    """The build cannot go on; the text says why."""


def cache_root(environ):
    """The cache directory of built prefixes: GLITCHPOST_DEPS_CACHE, else the
    user's cache."""
    return environ.get("GLITCHPOST_DEPS_CACHE") or os.path.join(
        environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "glitchpost", "windows-deps"
    )


def log(text):
    print("build-windows-deps: " + text, file=sys.stderr, flush=True)


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


class StepFailed(Exception):
    """A step of the build failed; its log says more."""
