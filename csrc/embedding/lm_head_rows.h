// How many rows one LM-head call can take, for the export's check before anything is enqueued and
// for the entries that launch (lm_head_gemm.hip).
#pragma once

#include <cstdint>

namespace velkora::lm_head {

// Rows one call of V columns over H holds: decode puts ceil(M/32) row blocks in grid y (at most
// 65535); prefill re-lays roundup(M, 256) x H values, 2048 a block, and runs ceil(M/256) x V/128
// tiles, both in grid x (at most 2^31 - 1), in whole 256-row tiles.
constexpr int64_t max_rows(int64_t V, int64_t H, bool prefill) {
  constexpr int64_t kGridX = 2147483647, kGridY = 65535;
  if (!prefill) return kGridY * 32;
  const int64_t relayout = kGridX * 2048 / H, tiles = kGridX / (V / 128) * 256;
  return (relayout < tiles ? relayout : tiles) / 256 * 256;
}

}  // namespace velkora::lm_head
