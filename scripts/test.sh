#!/usr/bin/env bash
# Builds everything with warnings as errors (the library, tests, benchmarks and the gfx1151 compile
# check, whose resource report lands in build/velkora_gfx1151.txt) and runs the whole test suite on
# the CPU runtime with every launch's blocks and threads scheduled in reverse (VKRT_ORDER=reverse),
# so a barrier a kernel needs but lacks fails here rather than on the GPU. This is CI's first phase.
#   scripts/test.sh              the suite, once, in reverse order
#   scripts/test.sh --full       the suite in launch order, then again in reverse
#   scripts/test.sh --sanitize   the suite built with AddressSanitizer and UBSan (build-asan/; most
#                                kernel instance units linked from build/, cmake/sanitize.cmake), in
#                                launch order, every third instance of each parameterised test
#                                (VELKORA_TEST_SAMPLE, tests/support/sample.cpp; 1 runs them all)
# ctest runs one test per CPU the script may use (nproc: its affinity mask) and each test runs its
# blocks on one worker thread (VKRT_WORKERS=1), so tests and workers never outnumber the CPUs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case $mode in
  ""|--full|--sanitize) ;;
  *) echo "usage: $0 [--full | --sanitize]" >&2; exit 2 ;;
esac
"$root/scripts/deps.sh"
jobs=$(nproc)
export VKRT_WORKERS=${VKRT_WORKERS:-1}
# Debug information is line tables only: what backtraces, profilers and the sanitizers' reports
# use, at a third less compile time than full -g (configure a build by hand for a debugger).
lines=-gline-tables-only
# The heap of the compilers and of the plain suite's tests in transparent huge pages (where the
# kernel grants them on request): a tenth less time in both, mostly page faults on fresh memory.
export GLIBC_TUNABLES=glibc.malloc.hugetlb=1
configure_plain() {
  "$root/scripts/configure.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_WERROR=ON \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $lines -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $lines -DNDEBUG" >/dev/null
}
if [[ $mode == --sanitize ]]; then
  # Most kernel instance units are the plain build's (cmake/sanitize.cmake), brought up to date
  # first (in CI the first phase built them).
  configure_plain
  t=$(date +%s)
  ninja -C "$root/build" velkora_objects
  echo "== the plain build's library objects took $(( $(date +%s) - t )) s"
  dir="$root/build-asan"
  "$root/scripts/configure.sh" "$dir" -DCMAKE_BUILD_TYPE=Debug -DVELKORA_SANITIZE=ON \
    -DVELKORA_GFX1151_CHECK=OFF -DVELKORA_BUILD_BENCH=OFF "-DVELKORA_KERNEL_OBJECTS_FROM=$root/build" \
    "-DCMAKE_C_FLAGS_DEBUG=$lines" "-DCMAKE_CXX_FLAGS_DEBUG=$lines" >/dev/null
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export VELKORA_TEST_SAMPLE=${VELKORA_TEST_SAMPLE:-3}
else
  dir="$root/build"
  configure_plain
fi
t=$(date +%s)
ninja -C "$dir"
echo "== build took $(( $(date +%s) - t )) s"
# ctest starts the longest tests first when it knows their times from an earlier run (so that no
# long test is left to run alone at the end). A fresh sanitizer build takes them from the plain
# build's last run, which CI makes first: the tests are the same and their order of length much so.
costs=Testing/Temporary/CTestCostData.txt
if [[ ! -f $dir/$costs && -f $root/build/$costs ]]; then
  mkdir -p "$(dirname "$dir/$costs")"
  cp "$root/build/$costs" "$dir/$costs"
fi
# The tests' heap also keeps what it frees below 256 MiB and serves blocks up to 32 MiB from the heap
# rather than fresh mappings: the fixtures free and allocate large vectors over and over, and every
# fresh mapping or trimmed top is page faults again (a sixth of a large MoE test's time).
tunables="$GLIBC_TUNABLES:glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456"
suite() {  # suite <VKRT_ORDER>
  local t
  t=$(date +%s)
  echo "== the suite, VKRT_ORDER=$1"
  VKRT_ORDER=$1 GLIBC_TUNABLES=$tunables \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
  echo "== the suite ($1) took $(( $(date +%s) - t )) s"
}
case $mode in
  --full) suite inorder; suite reverse ;;
  --sanitize) suite inorder ;;
  *) suite reverse ;;
esac
