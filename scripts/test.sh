#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the native build, the
# same under AddressSanitizer and UndefinedBehaviorSanitizer, bounded fuzz
# runs, and the Windows executable under Wine. Run as root on a fresh Debian
# 12 machine (it installs packages and builds the Windows dependencies into
# their cache), or as a user once that is done.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n=== %s\n' "$*"; }

if [ "$(id -u)" -eq 0 ]; then
  step "packages"
  bash scripts/install-deps.sh --windows
fi

# The processors this run may use (nproc follows a taskset pinning).
jobs=$(nproc)
# Most tests wait on sockets, timers or Wine rather than the CPU, and the two
# time-bound tests wait 30 and 60 seconds: run them side by side. Under Wine
# the busy files take one core each at most (cmake/Tests.cmake), whatever
# this number.
parallel=$(( jobs * 4 ))

step "form of the sources"
# The tree's own configurations: .clang-format, pyproject.toml (black), .flake8.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
git ls-files -z '*.py' | xargs -0 black --check --quiet
git ls-files -z '*.py' | xargs -0 flake8
# The folders of src/ as layers: base, identity, submit, run; none includes
# one above it.
bash scripts/check-layers.sh

step "native build and tests"
cmake --preset native -DGLITCHPOST_WERROR=ON
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$parallel"

step "sanitizer build and tests"
cmake --preset asan -DGLITCHPOST_WERROR=ON
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$parallel"

step "fuzzing (bounded)"
cmake --preset fuzz -DGLITCHPOST_WERROR=ON
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"

step "Windows dependencies"
# The last line is the prefix; the build uses exactly that one, whatever
# another run does to the cache's `current` link meanwhile.
deps_prefix=$(bash scripts/build-windows-deps.sh | tail -n 1)

step "Windows build and tests under Wine, release checks"
cmake --preset windows -DGLITCHPOST_WERROR=ON -DGLITCHPOST_WINDOWS_DEPS_PREFIX="$deps_prefix"
cmake --build --preset windows -j "$jobs"
# Includes the release tests: package, signature, bill of materials,
# hardening, and two more builds compared byte for byte.
ctest --preset windows -j "$parallel"
cmake --build --preset windows --target package
cat build/windows/release/SHA256SUMS
