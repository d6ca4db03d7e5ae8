// The sorted layout of one token on geometry 0 for the narrow expert benchmarks: slot j alone in
// tile j of 16 rows (9 tiles), the routed slots on experts 17 j + 3, the shared expert's tile last.
#pragma once

#include <cstdint>
#include <vector>

#include "device/geometry.h"
#include "moe/moe_sorted_layout.h"
#include "support/device_buffer.h"

namespace moe_bench {

using velkora::test::DeviceBuffer;

inline constexpr int64_t kH = 2048, kI = 512, kE = 256, kTile = 16, kTiles = 9;

struct OneTokenLayout {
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
  DeviceBuffer<int32_t> sorted_ids{ids()}, tile_expert{experts()}, sort_meta{meta()};
};

}  // namespace moe_bench
