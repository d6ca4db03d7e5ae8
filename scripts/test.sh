#!/usr/bin/env bash
# Builds everything (the library, tests, benchmarks and the gfx1151 compile check, whose resource
# report lands in build/velkora_gfx1151.txt) and runs the whole test suite on the CPU runtime, then
# runs it again with every launch's blocks and threads scheduled in reverse (VKRT_ORDER=reverse), so
# a barrier a kernel needs but lacks fails here rather than on the GPU.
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
# ctest starts the longest tests first when it knows their times from an earlier run (so that no
# long test is left to run alone at the end). A fresh sanitizer build takes them from the plain
# build's last run, which CI makes first: the tests are the same and their order of length much so.
costs=Testing/Temporary/CTestCostData.txt
if [[ ! -f $dir/$costs && -f $root/build/$costs ]]; then
  mkdir -p "$(dirname "$dir/$costs")"
  cp "$root/build/$costs" "$dir/$costs"
fi
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
if [[ ${1:-} != --sanitize ]]; then
  echo "== again, blocks and threads in reverse order"
  VKRT_ORDER=reverse ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
fi
