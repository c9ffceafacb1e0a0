#!/usr/bin/env bash
# Installs, from Debian's packages, everything the native build and its tests
# need. Idempotent: packages already present are left alone. Needs root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev openssl
  # Boost 1.81, beside bookworm's default 1.74: its remove_all walks a tree
  # relative to open directories (openat/unlinkat), so a directory swapped for
  # a link meanwhile cannot turn the removal elsewhere. Its -dev packages
  # conflict with 1.74's, which apt then removes.
  libboost1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
  googletest libgtest-dev
  python3 python3-pytest
  nginx-light curl squid
  iproute2 util-linux e2fsprogs
  clang libclang-rt-14-dev
  # The form of the sources, checked by scripts/test.sh.
  clang-format black flake8
  # The test service parses HTTP/1.1 with h11; the dependency builder reads
  # apt's records with python3-apt, Debian's formats with python3-debian, and
  # writes SPDX licence expressions with python3-license-expression.
  python3-h11 python3-apt python3-debian python3-license-expression
  time  # GNU time: peak memory in bench/benchmark.py
  # libfaketime: a boundary row of the throttle freezes the program's clock at
  # the second it computed from, also for a program under Wine.
  faketime
)
windows=
if [ "${1:-}" = "--windows" ]; then
  windows=1
  # python3-pefile reads the executable's headers and resources back in the tests;
  # SPDX's lists of licence and exception identifiers check the bill of materials;
  # python3-cryptography: the release signs SHA256SUMS (CMS) and names signers.
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64 wine64 dpkg-dev python3-pefile
             node-spdx-license-ids node-spdx-exceptions python3-cryptography)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Removing 1.74's -dev packages in their place is expected, never anything
  # else the machine needs: apt stops rather than remove an essential package.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Authenticode signing: bookworm has osslsigncode 2.3, bookworm-backports 2.9
# (the one the release is tested with). Take the backport whenever the plain
# candidate is older.
if [ -n "$windows" ]; then
  export DEBIAN_FRONTEND=noninteractive
  want=2.9
  have=$(dpkg-query -W -f='${Version}' osslsigncode 2>/dev/null || true)
  if [ -z "$have" ] || dpkg --compare-versions "$have" lt "$want"; then
    if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      echo "Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >/etc/apt/sources.list.d/glitchpost-backports.sources
    fi
    apt-get update -qq
    candidate=$(apt-cache policy osslsigncode | sed -n 's/^ *Candidate: //p')
    if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && dpkg --compare-versions "$candidate" ge "$want"; then
      apt-get install -y -qq --no-install-recommends osslsigncode
    else
      apt-get install -y -qq --no-install-recommends -t bookworm-backports osslsigncode
    fi
  fi
fi
