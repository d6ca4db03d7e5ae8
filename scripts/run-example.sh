#!/usr/bin/env bash
# Builds the library for the CPU target and runs the example program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/configure.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" examples/all
for ex in "$root"/build/examples/*/velkora_*; do
  [[ -x $ex ]] || continue
  echo "== $(basename "$ex")"
  "$ex"
done
