#!/usr/bin/env bash
# Builds the library for the CPU target and runs every example program; each checks its own
# results and exits non-zero when they are wrong. Ends with one line per example: passed or failed.
# Arguments are passed to every example (--quick: the short run of the decoder-layer example).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/configure.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$root/build" examples/all
results=()
status=0
for dir in "$root"/examples/*/; do
  name=velkora_$(basename "$dir")
  ex=$root/build/examples/$(basename "$dir")/$name
  [[ -x $ex ]] || continue
  echo "== $name"
  if "$ex" "$@"; then
    results+=("$name: passed")
  else
    results+=("$name: failed")
    status=1
  fi
done
echo "== results"
printf '%s\n' "${results[@]}"
exit $status
