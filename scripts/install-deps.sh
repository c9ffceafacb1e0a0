#!/usr/bin/env bash
# Installs, from Debian's packages, everything the native build and its tests
# need. Idempotent: packages already present are left alone. Needs root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev openssl
  libboost-filesystem-dev libboost-system-dev libboost-dev
  googletest libgtest-dev
  python3 python3-pytest
  nginx-light curl squid
  iproute2 util-linux e2fsprogs
  clang libclang-rt-14-dev
  clang-format
)
if [ "${1:-}" = "--windows" ]; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64 wine64 dpkg-dev zip)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
