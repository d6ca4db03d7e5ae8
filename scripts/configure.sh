#!/usr/bin/env bash
# configure.sh <build dir> [cmake options...]: configures a CPU-target build with clang-19.
set -euo pipefail
dir=$1
shift
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "$@"
