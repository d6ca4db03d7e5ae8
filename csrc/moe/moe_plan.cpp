// The MoE tile plan, the workspace carve and its size query, and the tile map.
#include "moe/moe_plan.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "device/device_config.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_rows.h"

namespace velkora {
namespace {

// {largest M, tile}: the automatic choice; the last row covers every larger M.
struct TileRow {
  int64_t max_m;
  MoeTileConfig tile;
};
// Scanned in order until M fits under max_m, so M = 768 takes {16, 0} and M = 1000 takes {64, 1};
// the INT64_MAX bound ends the scan for any larger M.
constexpr TileRow kTileByM[] = {{768, {16, 0}}, {2048, {64, 1}}, {INT64_MAX, {128, 1}}};
// The first two max_m bounds, ended by a 0 that moe_workspace_bytes stops on; the static_assert
// keeps both tables in step.
constexpr int64_t kThresholds[] = {768, 2048, 0};
static_assert(kThresholds[0] == kTileByM[0].max_m && kThresholds[1] == kTileByM[1].max_m);

// Rounds up to a multiple of 256: 1 gives 256, 256 stays 256, 0 stays 0.
constexpr int64_t round256(int64_t x) { return (x + 255) / 256 * 256; }

MoeDims dims() {
  MoeDims d;
  moe_dims(&d);
  return d;
}

// T for M rows of a shape at tile rows t.
int64_t max_tiles(const MoeDims& d, int64_t M, int32_t t) {
  // a is the slot count; the bound allows each of the expert_ids buckets one partial tile on top
  // of the full tiles. With M = 4, slots_per_token = 9, t = 16 and expert_ids = 129: a = 36, bound
  // = 129 + 3 = 132, so T = 36.
  const int64_t a = M * d.slots_per_token;
  const int64_t bound = d.expert_ids + (a + t - 1) / t;
  return a < bound ? a : bound;
}

}  // namespace

MoeTileConfig moe_tile_config(int64_t M) {
  const MoeTileConfig forced = moe_tile_override();
  // A forced tile with nonzero rows replaces the whole table row, its lds flag included.
  if (forced.tile_rows != 0) return forced;
  const TileRow* r = kTileByM;
  while (M > r->max_m) ++r;  // the last row holds every M
  return r->tile;
}

const int64_t* moe_tile_thresholds() { return kThresholds; }

int64_t moe_max_tiles(int64_t M) { return max_tiles(dims(), M, moe_tile_config(M).tile_rows); }

int64_t moe_padded_rows(int64_t M) {
  const int32_t t = moe_tile_config(M).tile_rows;
  // P uses the same t as the T it multiplies, so P = t x T.
  return t * max_tiles(dims(), M, t);
}

int64_t moe_sort_counts_bytes() {
  // One row of counts per compute unit plus the final row of bucket ends, each row holding
  // expert_ids int32 values.
  return dims().expert_ids * (int64_t{device_num_cus()} + 1) * 4;
}

int64_t moe_router_logits_bytes(int64_t M) { return round256(4 * M * dims().router_experts); }

int64_t moe_router_shuffle_bytes(int64_t M) {
  const MoeTileConfig c = moe_tile_config(M);
  if (!c.lds) return 0;
  const int64_t t = c.tile_rows;
  // Whole tiles of rows: M = 1000 at t = 64 gives 16 tiles, which is 1024 rows of hidden bf16
  // values.
  return t * ((M + t - 1) / t) * dims().hidden * 2;
}

MoeWorkspace moe_workspace_carve(int64_t M, void* ws) {
  const MoeDims d = dims();
  const int64_t T = moe_max_tiles(M), P = moe_padded_rows(M);
  const int64_t slots = round256(4 * M * d.slots_per_token), rows = round256(4 * P);
  // Slab sizes in slab order; every one is a multiple of 256, so every slab starts 256-aligned.
  const std::array<int64_t, kMoeSlabCount> bytes = {
      slots,                                        // topk_weights
      slots,                                        // topk_ids
      rows,                                         // sorted_ids
      round256(4 * T),                              // tile_expert
      256,                                          // sort_meta
      round256(moe_sort_counts_bytes()),            // sort_counts
      moe_router_logits_bytes(M),                   // router_logits
      round256(moe_router_shuffle_bytes(M)),        // hidden_shuffled
      P * d.expert_inter * 2,                       // act
      P * d.hidden * 2,                             // down_out
      rows,                                         // sorted_weights
      slots,                                        // slot_index
  };
  std::array<void*, kMoeSlabCount> at{};
  int64_t offset = 0;
  // The offsets accumulate even when ws is null, so a size query gets the same total as a real
  // carve.
  for (int i = 0; i < kMoeSlabCount; ++i) {
    if (ws) at[i] = static_cast<char*>(ws) + offset;
    offset += bytes[i];
  }
  MoeWorkspace w;
  w.topk_weights = static_cast<float*>(at[0]);
  w.topk_ids = static_cast<int32_t*>(at[1]);
  w.sorted_ids = static_cast<int32_t*>(at[2]);
  w.tile_expert = static_cast<int32_t*>(at[3]);
  w.sort_meta = static_cast<int32_t*>(at[4]);
  w.sort_counts = static_cast<int32_t*>(at[5]);
  w.router_logits = static_cast<float*>(at[6]);
  // An empty slab gives null rather than a pointer that shares its address with act.
  w.hidden_shuffled = bytes[7] ? static_cast<vk::bf16*>(at[7]) : nullptr;
  w.act = static_cast<vk::bf16*>(at[8]);
  w.down_out = static_cast<vk::bf16*>(at[9]);
  w.sorted_weights = static_cast<float*>(at[10]);
  w.slot_index = static_cast<int32_t*>(at[11]);
  w.total = offset;
  return w;
}

MoeRouterSlabs moe_router_slabs(int64_t M, void* ws) {
  const MoeWorkspace w = moe_workspace_carve(M, ws);
  // These are taken from the full carve, so the router's slabs sit exactly where the later steps
  // expect them.
  return {w.topk_weights, w.topk_ids, w.router_logits, w.hidden_shuffled};
}

int64_t moe_workspace_bytes(int64_t M) {
  int64_t most = moe_workspace_carve(M, nullptr).total;
  // Smaller M may use smaller tile rows and so more tiles. For M = 800 the carve at 768 ({16, 0})
  // is also sized, and the larger total is kept; thresholds at or above M are skipped.
  for (const int64_t* t = moe_tile_thresholds(); *t != 0; ++t) {
    if (*t >= M) continue;
    const int64_t at = moe_workspace_carve(*t, nullptr).total;
    if (at > most) most = at;
  }
  return most;
}

GroupedGemmTiles moe_tile_map(const int32_t* sorted_ids, const int32_t* tile_expert,
                              const int32_t* sort_meta, int64_t max_tiles, int64_t M,
                              const vk::bf16* hidden_shuffled, MoeExpertSet mode, int32_t extra) {
  GroupedGemmTiles t;
  // Zeroes the reserved word and any padding, so every unnamed byte of the 64 is 0.
  std::memset(&t, 0, sizeof t);
  t.sorted_ids = sorted_ids;
  t.tile_expert = tile_expert;
  t.sort_meta = sort_meta;
  t.max_tiles = max_tiles;
  t.M = M;
  t.experts = hidden_shuffled ? static_cast<int32_t>(dims().experts) : -1;
  t.hidden_shuffled = hidden_shuffled;
  t.mode = mode;
  t.extra = extra;
  return t;
}

int64_t moe_max_rows() {
  constexpr int64_t kGridY = 65535;
  const MoeDims d = dims();
  const MoeTileConfig forced = moe_tile_override();
  const int64_t t =
      forced.tile_rows != 0 ? forced.tile_rows : std::end(kTileByM)[-1].tile.tile_rows;
  // Grid y holds 65535 tiles, and the expert_ids padding tiles come out of that. The rest, times t
  // rows, divided among slots per token gives M; the router's ceil(M / t) tiles cap M at 65535 x
  // t.
  const int64_t by_tiles = (kGridY - d.expert_ids) * t / d.slots_per_token;
  return std::min({by_tiles, kGridY * t, int64_t{2147483647}});
}

}  // namespace velkora
