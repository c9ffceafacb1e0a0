#!/usr/bin/env bash
# The folders of src/ are layers, bottom to top; a file may include its own
# layer's headers and those of the layers below it, never one above. Prints
# each upward include as file:line and fails if there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

layers="base identity submit run"

git ls-files -z 'src/*' | xargs -0 awk -v layers="$layers" '
  BEGIN { n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
  FNR == 1 {
    split(FILENAME, parts, "/")
    own = parts[2]
    if (!(own in rank)) { print FILENAME ": folder " own " is not a layer of src/"; bad = 1 }
  }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    split($0, quoted, "\"")
    split(quoted[2], target, "/")
    if ((own in rank) && (target[1] in rank) && rank[target[1]] > rank[own]) {
      print FILENAME ":" FNR ": " own "/ includes \"" quoted[2] "\" from a layer above it"
      bad = 1
    }
  }
  END { exit bad }
'
