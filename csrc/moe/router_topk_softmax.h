// The first step of a MoE layer (geometries 0, 2 and 3): the router writes, for each of the M token
// rows, k routed (weight, expert id) entries and a last entry k for the shared expert (id E), rows of
// k + 1 entries in `topk_weights` (fp32) and `topk_ids` (int32). docs/moe.md ("Router") has the
// arithmetic of each geometry; in short:
//
//   logits   l_e = sum_h x_h W[e][h], bf16 inputs, fp32 sums, kept fp32
//   rule 0   (geometries 0, 3) p = softmax(l) over all E; key p; weight p_j / (sum of the k chosen p)
//   rule 1   (geometry 2) s = sqrt(softplus(l)); key s + b (the bias only selects);
//            weight 1.5 s_j / (sum of the k chosen s)
//   entry k  geometries 0, 3: sigmoid(g . x), g the shared gate row behind the panel; geometry 2: 1
//
// Entries 0..k-1 are the k largest keys in descending order, ties to the smaller id, NaN keys last,
// the same in both regimes.
//
// Two regimes, chosen by the tile of M (moe_tile_config):
//   decode (LDS flag 0): one launch of moe_decode_router_kernel, grid (E / 8 + 1, ceil(M / rows)):
//     workgroup x < E / 8 computes the logits of experts 8x .. 8x + 7 for `rows` rows (1 at M = 1,
//     else 8); the last of them to finish a row group selects (through a split-K counter slot) and
//     returns its counter to 0; workgroup E / 8 writes the shared expert's gate. Without a slot
//     (M = 0 or more than 4096 row groups) the logits stay in `router_logits` and moe_topk_kernel
//     selects in a second launch.
//   prefill (LDS flag 1): moe_shuffle_hidden copies the rows into `hidden_shuffled` (and writes the
//     shared gate on geometries 0, 3), the WMMA logits GEMM writes `router_logits`, moe_topk_kernel
//     selects.
// The token-id router takes the k ids from a table and computes only their weights, in one launch.
//
// M = 0 runs every check and launches nothing.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "moe/moe_plan.h"

namespace velkora {

// Reports at csrc\moe\router_topk_softmax.
inline constexpr int kShuffleNoWeightLine = 92, kShuffleNoCopyLine = 96, kRouterNoWeightLine = 106,
                     kTid2eidNoWeightLine = 137;

// How the router scores an expert from its logit (docs/moe.md).
enum class MoeScoring : int32_t {
  kSoftmax = 0,       // rule 0: p = softmax(l) over all E, weights renormalised over the k chosen
  kSqrtSoftplus = 1,  // rule 1: s = sqrt(softplus(l)), chosen by s + bias, renormalised, scaled
};

// The routing constants of one MoE geometry: the template arguments of its kernels and the values
// its host calls pass.
//   flag1         carried as a kernel template argument; changes no arithmetic (every geometry's
//                 model renormalises its k weights);
//   shared_gate   the tail of the router panel is the shared expert's gate row: entry k is
//                 sigmoid(g . x), written through the shared column (topk_weights + k, stride k + 1);
//   bias          the tail holds E fp32 selection biases (rule 1), at byte E x H x 2 of the panel;
//                 entry k is then 1.
struct MoeRouterRule {
  int32_t geometry;
  MoeScoring scoring;
  bool flag1, shared_gate, bias;
  float scale;
};
inline constexpr MoeRouterRule kMoeRouterRules[] = {
    {0, MoeScoring::kSoftmax, false, true, false, 1.0f},
    {2, MoeScoring::kSqrtSoftplus, true, false, true, 1.5f},
    {3, MoeScoring::kSoftmax, true, true, false, 1.0f},
};
template <class G>
constexpr MoeRouterRule moe_router_rule() {
  for (const MoeRouterRule& r : kMoeRouterRules)
    if (r.geometry == G::id) return r;
  return {};
}

// The router weight panel's tile (the router shuffle's 128 x 64 blocks) and the kernels' shapes.
inline constexpr int kRouterTileRows = 128, kRouterTileCols = 64;
inline constexpr int kRouterThreads = 256;     // decode router, top-k and token-id router
inline constexpr int kTopkRowsPerBlock = 8;    // one wave a row
inline constexpr int kTid2eidRowsPerBlock = 4;

// Learned router. x: M rows of H bf16 (16-byte aligned); router_w: the panel of
// velkora_moe_shuffle_router. router_logits: M x E fp32 scratch; hidden_shuffled: the tile-layout
// copy (moe_router_shuffle_bytes(M) bytes; used in the prefill regime only). A null router_w stops.
void moe_router(const vk::bf16* x, const vk::bf16* router_w, float* topk_weights, int32_t* topk_ids,
                float* router_logits, vk::bf16* hidden_shuffled, int64_t M, hipStream_t stream);

// Token-id router: the ids of row r are tid2eid[token_ids[r] x k + j], j < k (an int64 table of the
// vocabulary's rows); the weights are sqrt(softplus(l_j)) over those k logits, renormalised, times
// the geometry's scale. An id outside 0..E-1, or a token id outside the vocabulary, gives that slot
// id E and weight 0 and leaves it out of the renormalisation. Entry k as in the learned router.
// A null router_w stops.
void moe_router_tid2eid(const vk::bf16* x, const vk::bf16* router_w, const int64_t* tid2eid,
                        const int32_t* token_ids, float* topk_weights, int32_t* topk_ids,
                        vk::bf16* hidden_shuffled, int64_t M, hipStream_t stream);

// The copy of the hidden rows into `hidden_shuffled` (prefill regime only; does nothing, checks
// nothing, in the decode regime): the activation form of the blk32 layout with panels of t rows (the
// tile rows), t x ceil(M / t) rows, pad rows zero (docs/moe.md). On geometries 0 and 3 the same
// launch writes entry k of `topk_weights` (the shared gate); geometry 2 ignores topk_weights.
void moe_shuffle_hidden(const vk::bf16* x, const vk::bf16* router_w, float* topk_weights,
                        vk::bf16* hidden_shuffled, int64_t M, hipStream_t stream);

// ---- launchers (one per kernel instance; M <= 0 launches nothing) ---------------------------------

// Decode router of geometry G with `Rows` rows a workgroup; asks for a counter slot of
// ceil(M / Rows) row groups and returns whether it got one (the launch then also selected).
template <class G, int Rows>
bool launch_moe_decode_router(const vk::bf16* x, const vk::bf16* router_w, float* router_logits,
                              float* shared_column, const float* bias, float* topk_weights,
                              int32_t* topk_ids, float scale, int64_t M, hipStream_t stream);
template <class G>
void launch_moe_topk(const float* router_logits, const float* bias, float* topk_weights,
                     int32_t* topk_ids, float scale, int64_t M, hipStream_t stream);
template <class G>
void launch_moe_tid2eid_router(const vk::bf16* x, const vk::bf16* router_w, const int64_t* tid2eid,
                               const int32_t* token_ids, float* topk_weights, int32_t* topk_ids,
                               float* shared_column, float scale, int64_t M, hipStream_t stream);

namespace gemm_core {

// The logits GEMM's configuration: router_logits (M x E fp32, row-major) = hidden_shuffled (tile-row
// panels) x router_w^T, one Tile x 128 block of logits a workgroup of 512 threads.
template <int H, int E, int Tile>
struct MoeRouterLogitsConfig {
  struct Sched {
    static constexpr int kThreads = 512;
  };
  static constexpr int kH = H, kE = E, kTile = Tile;
  struct Params {
    const vk::bf16* a;  // hidden_shuffled
    const vk::bf16* w;  // router_w
    float* c;           // router_logits
    int64_t M;
    int64_t N;  // E
  };
  static_assert(sizeof(Params) == 40);
};

// Grid (E / 128, ceil(M / Tile)); M from the tile map.
template <class G, int Tile>
void launch_moe_router_logits(const GroupedGemmTiles& tiles, const vk::bf16* hidden_shuffled,
                              const vk::bf16* router_w, float* router_logits, hipStream_t stream);
// Grid (Tile / 8, ceil(M / Tile)), 512 threads. Shared: also writes sigmoid(gate . x) of each row
// to shared_column[row x stride].
template <int H, int Tile, bool Shared>
void launch_shuffle_gathered_a(const vk::bf16* x, const GroupedGemmTiles& tiles,
                               vk::bf16* hidden_shuffled, const vk::bf16* gate,
                               float* shared_column, int32_t stride, hipStream_t stream);

// The tile switches: 64 and 128, anything else "no compiled variant for %d".
template <class G>
void dispatch_moe_router_logits_by_tile(int32_t tile_rows, const GroupedGemmTiles& tiles,
                                        const vk::bf16* hidden_shuffled, const vk::bf16* router_w,
                                        float* router_logits, hipStream_t stream);
template <class G>
void dispatch_shuffle_gathered_a_by_tile(int32_t tile_rows, const vk::bf16* x,
                                         const GroupedGemmTiles& tiles, vk::bf16* hidden_shuffled,
                                         const vk::bf16* gate, float* shared_column,
                                         int32_t stride, hipStream_t stream);

}  // namespace gemm_core
}  // namespace velkora
