// The sorted layout: what the token sort writes and the expert kernels and the scatter-reduce read
// (docs/moe.md, "Sorted layout"). Host and device code include this one header.
//
// The M (k + 1) token slots (slot s = t (k + 1) + j: token t, routing entry j) are grouped into
// E + 1 buckets, bucket b < E the routed expert b and bucket E the shared expert, in bucket order
// 0..E, each bucket padded to whole tiles of `tile_rows` rows, empty buckets taking no tile:
//
//   sorted_ids[r]      the slot s of row r, or kMoePadRow (-1) on a padding row;
//   sorted_weights[r]  topk_weights[s], or 0 on a padding row;
//   slot_index[s]      the row r with sorted_ids[r] = s (the inverse);
//   tile_expert[i]     the bucket of tile i for i < used tiles, kMoeNoTile (-1) from there to T;
//   sort_meta          64 int32 (SortMeta): used tiles, first tile of bucket E, tile rows, zeros.
//
// Within a bucket the rows follow the slot order (increasing s), so the one- and three-stage sorts
// write the same bytes; consumers must not depend on it (the layer output does not). Rows of tiles
// past the used ones are not written. A bucket may hold any number of rows, more than M included.
#pragma once

#include <cstdint>

#include <velkora/device.h>

#include "moe/moe_plan.h"

namespace velkora {

inline constexpr int32_t kMoePadRow = -1;  // sorted_ids of a padding row
inline constexpr int32_t kMoeNoTile = -1;  // tile_expert of a tile past the used ones

// The words of the 256-byte sort_meta record; every word not named here is 0.
enum MoeSortMeta : int32_t {
  kMetaUsedTiles = 0,   // tiles holding rows, all buckets
  kMetaSharedTile = 1,  // first tile of bucket E: the routed buckets' tile count
  kMetaTileRows = 2,    // rows per tile
  kMetaWords = 64,
};

// The bucket of a routing id: ids 0..E-1 are routed experts, and E (the shared expert and the
// router's invalid slots) as well as any id outside 0..E-1 go to bucket E.
VK_HD int32_t moe_sort_bucket(int32_t id, int32_t experts) {
  return static_cast<uint32_t>(id) < static_cast<uint32_t>(experts) ? id : experts;
}

// The sorted tile that workgroup y of an expert launch over `map` works on, or kMoeNoTile when it
// has none and exits. Launches size their grid by the bound T; the expert set picks the tiles:
// all used tiles (mode 0), the routed ones before bucket E (mode 1), or the tiles of bucket E
// (mode 2, y counting from its first tile).
VK_HD int32_t moe_launch_tile(const GroupedGemmTiles& map, uint32_t y) {
  const int32_t used = map.sort_meta[kMetaUsedTiles], shared = map.sort_meta[kMetaSharedTile];
  const int64_t first = map.mode == kMoeSharedExpert ? shared : 0;
  const int64_t end = map.mode == kMoeRoutedExperts ? shared : used;
  const int64_t tile = first + y;
  return tile < end ? static_cast<int32_t>(tile) : kMoeNoTile;
}

// The index into the launch's expert weights of a tile of bucket `expert`: the bucket itself in
// modes 0 and 1 (mode 0 stores the shared expert as expert E), bucket - extra = 0 in mode 2, where
// the call passes the shared expert's own one-expert weights.
VK_HD int32_t moe_tile_weight_index(const GroupedGemmTiles& map, int32_t expert) {
  return map.mode == kMoeSharedExpert ? expert - map.extra : expert;
}

}  // namespace velkora
