// The plan every step of a MoE layer shares (router, token sort, grouped expert GEMMs,
// scatter-reduce), for the MoE geometries 0, 2 and 3 (docs/moe.md):
//
//   - the row tile that the token count M selects (MoeTileConfig), unless the caller forced one
//     (grouped_expert_gemm.h holds the knobs);
//   - the tile count T and padded row count P of the sorted layout;
//   - the carve of the caller's workspace into twelve slabs, and its size query;
//   - the 64-byte tile map that ends every expert kernel's parameter block.
//
// All host arithmetic, in signed 64-bit integers, on the active geometry's MoE shape (moe_dims,
// which stops the process for geometry 1 or none). Nothing here launches a kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velkora/device.h>

#include "device/geometry.h"

namespace velkora {

// The row tile of the sorted layout and the regime it puts the layer in: LDS flag 0 is the decode
// regime (fused router, single-block sort, narrow and wide decode expert kernels), 1 the prefill
// regime (the router's tile-layout copy of the hidden rows, multi-block sort, LDS tile experts).
struct MoeTileConfig {
  int32_t tile_rows;
  uint8_t lds;
};
static_assert(sizeof(MoeTileConfig) == 8);

// Which experts one expert GEMM launch covers (the tile map's `mode`).
enum MoeExpertSet : int32_t {
  kMoeAllExperts = 0,     // all E + 1 buckets, the shared expert stored as expert E
  kMoeRoutedExperts = 1,  // buckets 0..E-1 of a split call
  kMoeSharedExpert = 2,   // bucket `extra` (E) alone, with its own weights
};

// The tile map: the last 64 bytes of every expert kernel's parameter block, passed by value.
struct GroupedGemmTiles {
  const int32_t* sorted_ids;        // workspace slab: the token slot of each sorted row
  const int32_t* tile_expert;       // workspace slab: the expert of each row tile
  const int32_t* sort_meta;         // workspace slab: the sort's 256-byte result block
  int64_t max_tiles;                // T; expert grids take their y dimension from its low 32 bits
  int64_t M;                        // token rows of the call
  int32_t experts;                  // E when hidden_shuffled is given, else -1
  int32_t reserved;                 // zero
  const vk::bf16* hidden_shuffled;  // the router's tile-layout copy (null in the decode regime)
  int32_t mode;                     // MoeExpertSet
  int32_t extra;                    // 0, or E (the shared expert's bucket) in mode 2
};
static_assert(sizeof(GroupedGemmTiles) == 64);
static_assert(offsetof(GroupedGemmTiles, sorted_ids) == 0 &&
              offsetof(GroupedGemmTiles, tile_expert) == 8 &&
              offsetof(GroupedGemmTiles, sort_meta) == 16 &&
              offsetof(GroupedGemmTiles, max_tiles) == 24 && offsetof(GroupedGemmTiles, M) == 32 &&
              offsetof(GroupedGemmTiles, experts) == 40 &&
              offsetof(GroupedGemmTiles, reserved) == 44 &&
              offsetof(GroupedGemmTiles, hidden_shuffled) == 48 &&
              offsetof(GroupedGemmTiles, mode) == 56 && offsetof(GroupedGemmTiles, extra) == 60);

// The MoE shape of a geometry tag, for kernels instantiated per geometry.
template <class G>
struct MoeShape {
  static constexpr int64_t H = G::kHidden, E = G::kMoeExperts, k = G::kMoeTopK, I = G::kMoeInter;
  static constexpr int64_t kSlots = k + 1;  // per token: k routed experts, then the shared one
};

// f(G{}) for the active geometry when it has a MoE layer, else the geometry report.
template <class F>
decltype(auto) with_moe_geometry(F&& f) {
  const int32_t g = active_geometry();
  switch (g) {
    case kQwen36MoeA3B:
      return static_cast<F&&>(f)(Qwen36MoeA3B{});
    case kDeepSeekV4Flash:
      return static_cast<F&&>(f)(DeepSeekV4Flash{});
    case kQwen38FlashNext:
      return static_cast<F&&>(f)(Qwen38FlashNext{});
    default:
      fail_geometry(g);
  }
}

// ---- tile plan -----------------------------------------------------------------------------------

// The forced tile when one is set, else by M: {16, 0} up to 768 (negative M included), {64, 1}
// from 769 to 2048, {128, 1} above.
MoeTileConfig moe_tile_config(int64_t M);
// The M bounds of the automatic choice, 768 and 2048, then 0.
const int64_t* moe_tile_thresholds();
// T = min(M (k + 1), (E + 1) + ceil(M (k + 1) / t)) for the tile rows t of M: the most tiles the
// sort's E + 1 buckets, each padded to whole tiles, can fill.
int64_t moe_max_tiles(int64_t M);
// P = t x T: the rows of every per-row slab of the sorted layout.
int64_t moe_padded_rows(int64_t M);

// The three slab sizes the sort and the router also size their regions by:
// (E + 1) x (device_num_cus + 1) x 4, the counts of the multi-block sort;
int64_t moe_sort_counts_bytes();
// 4 M E rounded up to 256, the router's fp32 logits;
int64_t moe_router_logits_bytes(int64_t M);
// t x ceil(M / t) x H x 2 when the tile config of M has its LDS flag set, else 0: the router's
// tile-layout copy of the hidden rows.
int64_t moe_router_shuffle_bytes(int64_t M);

// ---- workspace -----------------------------------------------------------------------------------

// The twelve slabs, back to back from the workspace base in this order (docs/moe.md).
struct MoeWorkspace {
  float* topk_weights;      // fp32 [M][k + 1]
  int32_t* topk_ids;        // int32 [M][k + 1]
  int32_t* sorted_ids;      // int32 [P]
  int32_t* tile_expert;     // int32 [T]
  int32_t* sort_meta;       // 256 bytes
  int32_t* sort_counts;     // int32 [(E + 1) (device_num_cus + 1)]
  float* router_logits;     // fp32 [M][E]
  vk::bf16* hidden_shuffled;  // bf16 hidden rows in the tile layout (LDS regime only, else null)
  vk::bf16* act;            // bf16 [P][I]
  vk::bf16* down_out;       // bf16 [P][H]
  float* sorted_weights;    // fp32 [P]
  int32_t* slot_index;      // int32 [M][k + 1]
  int64_t total;            // bytes of all twelve
};
inline constexpr int kMoeSlabCount = 12;

// The router's four slabs of the same carve.
struct MoeRouterSlabs {
  float* topk_weights;
  int32_t* topk_ids;
  float* router_logits;
  vk::bf16* hidden_shuffled;
};

// The slabs of a workspace at `ws` for M rows. A null ws gives null pointers and the full total;
// hidden_shuffled is also null when its slab is empty. A pure function of M, ws, the geometry, the
// knobs and the compute-unit count.
MoeWorkspace moe_workspace_carve(int64_t M, void* ws);
MoeRouterSlabs moe_router_slabs(int64_t M, void* ws);
// The workspace a call of M rows needs: the largest carve total at M and at each threshold below M
// (so a workspace sized for M also serves the tile configs of the thresholds it passed).
int64_t moe_workspace_bytes(int64_t M);

// ---- tile map ------------------------------------------------------------------------------------

// The tile map of one expert GEMM call: the three sort slabs, T and M as the driver passes them,
// `experts` E with a hidden_shuffled copy and -1 without, the expert set and its extra id; every
// other byte zero.
GroupedGemmTiles moe_tile_map(const int32_t* sorted_ids, const int32_t* tile_expert,
                              const int32_t* sort_meta, int64_t max_tiles, int64_t M,
                              const vk::bf16* hidden_shuffled, MoeExpertSet mode, int32_t extra);

}  // namespace velkora
