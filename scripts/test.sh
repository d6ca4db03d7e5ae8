#!/usr/bin/env bash
# Builds everything (the library, tests, benchmarks and the gfx1151 compile check, whose resource
# report lands in build/velkora_gfx1151.txt) and runs the whole test suite on the CPU runtime.
#   scripts/test.sh              the suite
#   scripts/test.sh --sanitize   the suite built with AddressSanitizer and UBSan (build-asan/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
if [[ ${1:-} == --sanitize ]]; then
  dir="$root/build-asan"
  "$root/scripts/configure.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug -DVELKORA_SANITIZE=ON \
    -DVELKORA_GFX1151_CHECK=OFF -DVELKORA_BUILD_BENCH=OFF >/dev/null
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir="$root/build"
  "$root/scripts/configure.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$dir"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
