// The fp8 expert half of the MoE layer and the grouped expert GEMM entry it runs.
//
//   moe_experts_fp8           from the router's outputs in the workspace to the layer output: sort,
//                             gate_up and down expert GEMMs, scatter-reduce
//   grouped_expert_gemm_fp8   the two expert GEMMs over one sorted layout: gate_up (x by the
//                             gate|up weights, activated into I columns of `act`), then down (`act`
//                             by the down weights into H columns of `down_out`)
//
// Weights are e4m3 bytes in the expert layouts of docs/moe_expert_layout.md
// (velkora_moe_shuffle_gate_up_fp8, velkora_moe_shuffle_down_fp8) with bf16 128 x 128 block scales
// (velkora_moe_scale_shuffle_gate_up_fp8, velkora_moe_scale_shuffle_down_fp8). Each weight enters
// the GEMM as bf16_rne(value x scale); no activation limit applies on any geometry. The arithmetic
// of the expert FFN is in docs/moe.md ("Expert GEMMs").
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// The expert half of the fp8 layer for the active geometry: carves `ws` for M rows (geometry 1 or
// none stops there), then sorts the router's k + 1 slots per token, runs grouped_expert_gemm_fp8
// over all E + 1 experts (the shared expert is expert E of every weight and scale tensor) and
// scatter-reduces down_out into out (M rows of H bf16). M = 0 launches nothing. The workspace check
// is the caller's (moe_check_workspace).
void moe_experts_fp8(const vk::bf16* x, const uint8_t* w_gu, const uint8_t* w_dn,
                     const vk::bf16* gu_scale, const vk::bf16* dn_scale, vk::bf16* out, void* ws,
                     int64_t M, hipStream_t stream);

// The expert GEMMs over the sorted layout (sorted_ids, tile_expert, sort_meta) of M token rows, T
// = moe_max_tiles(M) tiles, all experts (mode 0, extra 0 in the tile map). The gate_up weight is
// {w_gu, gu_scale}, the down weight {w_dn, dn_scale}. x: M rows of H bf16; act: P rows of I;
// down_out: P rows of H (P = tile rows x T). hidden_shuffled: the router's tile-layout copy of x,
// or null (the gate_up kernels then read x; both give the same bits). The path follows the tile
// config of M: narrow decode when the LDS flag is clear and M <= moe_fp8_narrow_max_m(), LDS tiles
// when it is set, else wide decode; geometry 1 or none stops. No pointer or size is checked.
void grouped_expert_gemm_fp8(const vk::bf16* x, const uint8_t* w_gu, const uint8_t* w_dn,
                             const vk::bf16* gu_scale, const vk::bf16* dn_scale,
                             const int32_t* sorted_ids, const int32_t* tile_expert,
                             const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                             vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                             hipStream_t stream);

}  // namespace velkora
