#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Run as root on a
# fresh Debian 12 machine, or as a user once the packages are there.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi

jobs=$(nproc)
# The timing tests wait 30 and 60 seconds; run everything side by side.
parallel=$(( jobs > 8 ? jobs : 8 ))

cmake --preset native -DGLITCHPOST_WERROR=ON
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$parallel"
