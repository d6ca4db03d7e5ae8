#!/usr/bin/env bash
# The real-library build (-DVELKORA_ROCM=ON) against the distribution's HIP (on Debian 12: HIP 5.2
# headers and runtime), in build-rocm/. Every library unit compiles with the HIP front end for
# gfx1151, host side and device side, with warnings as errors, and the library links against
# libamdhip64 with its device code. Where clang finds no device libraries for gfx1151 (Debian's
# rocm-device-libs 5.2 stop before gfx11), the device side stops at unoptimised bitcode (its
# optimised machine code is the CPU build's gfx1151 check), nothing is linked, and the host-side
# objects' HIP runtime symbols are checked against libamdhip64 instead. That compile check takes
# one unit of each family of kernel instance units (cmake/units.cmake), both sides.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# hipcc itself goes unused; the hip package's CMake configuration requires it to exist.
"$root/scripts/deps.sh" libamdhip64-dev hipcc rocm-device-libs libhsa-runtime-dev
dir="$root/build-rocm"
mkdir -p "$dir"

# Does clang link gfx1151 device code here? Ask it with a one-kernel unit.
probe="$dir/device-link-probe"
printf '%s\n' '#include <hip/hip_runtime.h>' '__global__ void k(int* p) { p[threadIdx.x] = 1; }' \
  >"$probe.hip"
if clang++-19 -x hip --offload-arch=gfx1151 -c "$probe.hip" -o "$probe.o" 2>"$probe.log"; then
  link=ON
else
  link=OFF
  echo "no device link for gfx1151 here ($(grep -m1 error "$probe.log" || true));" \
       "the device side stops at bitcode"
fi

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DVELKORA_ROCM=ON \
  -DVELKORA_DEVICE_LINK=$link >/dev/null
# The compilers' heap in transparent huge pages, as in scripts/test.sh.
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 ninja -C "$dir"
