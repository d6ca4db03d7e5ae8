// How many rows one call of the projection chain (gemm_proj_core.h) can take: the bound its
// launches' grids set, in one place for every operator that runs the chain, which refuses a larger
// row count before it enqueues its first step (its own launches included).
//
//   Prefill (and PrefillShuffledA): the re-layout of A writes roundup(M, 256) x K values, 2048 a
//     block, and the LDS GEMM runs ceil(M / 256) x N / 128 tiles, both in grid x; the re-layout
//     takes its row count as int32.
//   Decode: the row streams put ceil(M / 32) row blocks in grid y (single, pair and triple
//     launches alike), and the split-K reduction reduces M x N outputs, 256 a block, in grid x.
//
// N is the widest launch's column count (a pair's or triple's arms together), K its depth.
#pragma once

#include <algorithm>
#include <cstdint>

#include "device/checks.h"

namespace velkora::gemm_core {

// Most blocks in grid y (and z).
inline constexpr int64_t kMaxGridY = 65535;

// Rows a Decode call holds: 65535 row blocks of 32 rows.
constexpr int64_t proj_decode_max_rows(int64_t N) {
  return std::min(kMaxGridY * 32, grid_rows(N, 256));
}

// Rows a Prefill call holds, in whole 256-row tiles.
constexpr int64_t proj_prefill_max_rows(int64_t N, int64_t K) {
  const int64_t relayout = kMaxGridX * 2048 / K, tiles = kMaxGridX / (N / 128) * 256;
  return std::min({relayout, tiles, int64_t{INT32_MAX}}) / 256 * 256;
}

constexpr int64_t proj_max_rows(int64_t N, int64_t K, ProjMode mode) {
  return mode == Decode ? proj_decode_max_rows(N) : proj_prefill_max_rows(N, K);
}

}  // namespace velkora::gemm_core
