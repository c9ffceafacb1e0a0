#!/usr/bin/env bash
# The entry point of the Windows dependency build (scripts/windows_deps/__init__.py says
# what it does and which settings it reads): the last line of standard output
# is the prefix, progress goes to standard error.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/windows_deps" build "$@"
