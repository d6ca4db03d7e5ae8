// The k-quant expert half of the MoE layer, the grouped expert GEMM entry it runs, and the unsplit
// k-quant layer body.
//
//   fused_moe_kquant            router, then moe_experts_kquant (no export)
//   moe_experts_kquant          sort, grouped_expert_gemm_kquant over all E + 1 experts (mode 0),
//                               scatter-reduce
//   grouped_expert_gemm_kquant  the two expert GEMMs over one sorted layout, each role in its own
//                               k-quant format: gate_up (x by the gate|up planes, activated into I
//                               columns of `act`), then down (`act` by the down planes into H
//                               columns of `down_out`)
//
// Weights are the planes of velkora_moe_kquant_shuffle_gate_up / _down for the call's experts
// (docs/kquant_layout.md), dequantised as the k-quant projections dequantise them and rounded to
// bf16; the arithmetic of the expert FFN is otherwise the bf16 member's (docs/moe.md, "Expert
// GEMMs").
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "moe/moe_plan.h"

namespace velkora {

// The expert GEMMs of formats gu_fmt (gate_up) and dn_fmt (down) over the sorted layout
// (sorted_ids, tile_expert, sort_meta) of M token rows, T tiles (the callers pass
// moe_max_tiles(M)). x: M rows of H bf16; act: P rows of I; down_out: P rows of H (P = tile rows x
// T). hidden_shuffled: the router's tile-layout copy of x, or null. mode (MoeExpertSet: 0 all
// buckets, 1 the routed ones, 2 bucket `extra` alone) and extra go into the tile map; mode 2 runs
// the 32-column set of formats 5, 6, 8, 20 and 23. The path (narrow decode up to
// moe_kquant_narrow_max_m rows, wide decode, or LDS tiles) follows the tile config of M. Stops:
// geometry 1 or none first; a gate_up format outside the general-GEMM set before any launch; the
// down format after the gate_up launch (geometry 3, K = 640: only 8 and 20, the ragged-K set).
// Pointers are not tested; the launches' status is left to hipGetLastError.
void grouped_expert_gemm_kquant(int32_t gu_fmt, int32_t dn_fmt, const vk::bf16* x,
                                const uint32_t* gu_quant, const uint8_t* gu_meta,
                                const uint32_t* dn_quant, const uint8_t* dn_meta,
                                const int32_t* sorted_ids, const int32_t* tile_expert,
                                const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                                vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                                hipStream_t stream, int32_t mode, int32_t extra);

// The down role alone, in format dn_fmt, over a tile map the caller built (its M and mode): the
// format check of the geometry's set (the ragged-K set on geometry 3), then the path from the tile
// config of M and moe_kquant_narrow_max_m, the 32-column set for mode 2. grouped_expert_gemm_kquant
// and the low-bit entry with a k-quant down role run their down role through it.
void grouped_expert_gemm_kquant_down(int32_t dn_fmt, const vk::bf16* act, const uint32_t* dn_quant,
                                     const uint8_t* dn_meta, const GroupedGemmTiles& tiles,
                                     vk::bf16* down_out, hipStream_t stream);

// The expert half of the unsplit k-quant layer: carves `ws` for M rows (geometry 1 or none stops
// there), sorts the router's k + 1 slots per token, runs grouped_expert_gemm_kquant with format
// fmt for both roles over all E + 1 experts of the planes (mode 0; the shared expert is expert E)
// and scatter-reduces into out (M rows of H bf16). M = 0 launches nothing.
void moe_experts_kquant(int32_t fmt, const vk::bf16* x, const uint32_t* gu_quant,
                        const uint8_t* gu_meta, const uint32_t* dn_quant, const uint8_t* dn_meta,
                        vk::bf16* out, void* ws, int64_t M, hipStream_t stream);

// The unsplit MoE layer with k-quant experts (one tensor per role holding all E + 1 experts, as
// fused_moe's): geometry check (also at M = 0), M = 0 returns with nothing launched, the workspace
// check, the router, then moe_experts_kquant.
void fused_moe_kquant(int32_t fmt, const vk::bf16* x, const vk::bf16* router_w,
                      const uint32_t* gu_quant, const uint8_t* gu_meta, const uint32_t* dn_quant,
                      const uint8_t* dn_meta, vk::bf16* out, void* ws, int64_t M,
                      hipStream_t stream);

}  // namespace velkora
