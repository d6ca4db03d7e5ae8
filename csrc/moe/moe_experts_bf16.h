// The bf16 expert half of the MoE layer and the grouped expert GEMM entry it runs.
//
//   moe_experts_bf16          from the router's outputs in the workspace to the layer output: sort,
//                             gate_up and down expert GEMMs, scatter-reduce
//   grouped_expert_gemm_bf16  the two expert GEMMs over one sorted layout: gate_up (x by the
//                             gate|up weights, activated into I columns of `act`), then down (`act`
//                             by the down weights into H columns of `down_out`)
//
// Weights are bf16 in the expert layouts of docs/moe_expert_layout.md (velkora_moe_shuffle_gate_up,
// velkora_moe_shuffle_gate_up_fused, velkora_moe_shuffle_down). The arithmetic of the expert FFN is
// in docs/moe.md ("Expert GEMMs").
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// The expert half of the bf16 layer for the active geometry: carves `ws` for M rows (geometry 1 or
// none stops there), then sorts the router's k + 1 slots per token (topk_ids, topk_weights of the
// same workspace), runs grouped_expert_gemm_bf16 over all E + 1 experts (mode 0; the shared expert
// is expert E of w_gu and w_dn) and scatter-reduces down_out into out (M rows of H bf16). M = 0
// launches nothing. The workspace check is the caller's (moe_check_workspace).
void moe_experts_bf16(const vk::bf16* x, const vk::bf16* w_gu, const vk::bf16* w_dn, vk::bf16* out,
                      void* ws, int64_t M, hipStream_t stream);

// The expert GEMMs over the sorted layout (sorted_ids, tile_expert, sort_meta) of M token rows, T
// = moe_max_tiles(M) tiles. x: M rows of H bf16; act: P rows of I; down_out: P rows of H
// (P = tile rows x T). hidden_shuffled: the router's tile-layout copy of x, or null (the gate_up
// kernels then read x; both give the same bits). mode (MoeExpertSet) and extra go into the tile
// map: mode 0 all buckets, 1 the routed buckets, 2 bucket `extra` = E alone with one-expert
// weights. The path (narrow decode for M < 5, wide decode, or LDS tiles) follows the tile config of
// M; geometry 1 or none stops. Only real rows of the tiles the mode selects are written.
void grouped_expert_gemm_bf16(const vk::bf16* x, const vk::bf16* w_gu, const vk::bf16* w_dn,
                              const int32_t* sorted_ids, const int32_t* tile_expert,
                              const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                              vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                              hipStream_t stream, int32_t mode, int32_t extra);

}  // namespace velkora
