// The sorted layout of one decode token on geometry 0 for the expert-kernel benchmarks: slot j
// alone in tile j (16-row tiles), routed experts 17 j + 3, the shared expert's tile last.
#pragma once

#include <cstdint>
#include <vector>

#include "moe/moe_sorted_layout.h"
#include "support/device_buffer.h"

namespace moe_bench {

using velkora::test::DeviceBuffer;

constexpr int64_t kH = 2048, kI = 512, kE = 256, kTile = 16, kTiles = 9;

struct OneTokenLayout {
  velkora::test::DeviceBuffer<int32_t> sorted_ids{ids()}, tile_expert{experts()}, sort_meta{meta()};

  static std::vector<int32_t> ids() {
    std::vector<int32_t> v(kTiles * kTile, velkora::kMoePadRow);
    for (int32_t j = 0; j < kTiles; ++j) v[j * kTile] = j;
    return v;
  }
  static std::vector<int32_t> experts() {
    std::vector<int32_t> v(kTiles);
    for (int32_t j = 0; j < kTiles; ++j) v[j] = j + 1 < kTiles ? 17 * j + 3 : kE;
    return v;
  }
  static std::vector<int32_t> meta() {
    std::vector<int32_t> v(64, 0);
    v[velkora::kMetaUsedTiles] = kTiles;
    v[velkora::kMetaSharedTile] = kTiles - 1;
    v[velkora::kMetaTileRows] = kTile;
    return v;
  }
};

// The bytes every one of the N / 128 workgroups of a tile reads of the token's A row: 128 threads
// reading its K bf16 values.
inline double a_row_reads(int64_t N, int64_t K) {
  return static_cast<double>(kTiles * (N / 128) * 128 * K * 2);
}

}  // namespace moe_bench
