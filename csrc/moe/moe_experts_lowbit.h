// The low-bit expert half of the MoE layer and the grouped expert GEMM entry it runs.
//
//   moe_experts_lowbit          from the router's outputs in the workspace to the layer output:
//                               sort, gate_up and down expert GEMMs over all E + 1 experts,
//                               scatter-reduce
//   grouped_expert_gemm_lowbit  the two expert GEMMs over one sorted layout, each in its low-bit
//                               format (ExpertQuantFormat: 0 IQ2_XXS, 1 IQ3_XXS, 2 MXFP4, 3 IQ2_S,
//                               4 IQ3_S)
//
// Weights are the planes p0, p1, p2 of the low-bit shuffles (velkora_moe_lowbit_shuffle_gate_up,
// _gate_up_fused, _down; docs/moe_expert_layout.md, "Low-bit experts") with their panel stride;
// MXFP4 ignores p2. Values and arithmetic: docs/moe.md ("Low-bit experts").
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// The expert GEMMs of the low-bit formats over the sorted layout of M token rows, as
// grouped_expert_gemm_bf16 (moe_experts_bf16.h) with the planes and strides of each role. The path
// is chosen once for both roles: narrow when the tile config's LDS flag is clear and M is at most
// moe_lowbit_narrow_max_m(); each i-quant role first checks its code plane (a stride whose p0
// plane passes 2^31 - 1 bytes stops the process, at the down role after the gate_up launch). A
// format outside 0..4 launches nothing for its role; geometry 1 or none stops.
void grouped_expert_gemm_lowbit(int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x,
                                const void* gu_p0, const void* gu_p1, const void* gu_p2,
                                int64_t gu_stride, const void* dn_p0, const void* dn_p1,
                                const void* dn_p2, int64_t dn_stride, const int32_t* sorted_ids,
                                const int32_t* tile_expert, const int32_t* sort_meta, int64_t T,
                                int64_t M, vk::bf16* act, vk::bf16* down_out,
                                const vk::bf16* hidden_shuffled, hipStream_t stream, int32_t mode,
                                int32_t extra);

// Low-bit gate_up, k-quant down: the gate_up role as in grouped_expert_gemm_lowbit (its narrow flag
// from moe_lowbit_narrow_max_m), then the down role in k-quant format fmt_dn on the planes of
// velkora_moe_kquant_shuffle_down (moe_kquant_down_role: narrow up to
// moe_kquant_narrow_max_m rows; the 32-column set in mode 2). The down format is checked only
// then, after the gate_up launch: geometries 0 and 2 take the general-GEMM set, geometry 3 the
// ragged-K set (8, 20); another id stops the process.
void grouped_expert_gemm_lowbit_kquant_down(
    int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x, const void* gu_p0, const void* gu_p1,
    const void* gu_p2, int64_t gu_stride, const uint32_t* dn_quant, const uint8_t* dn_meta,
    const int32_t* sorted_ids, const int32_t* tile_expert, const int32_t* sort_meta, int64_t T,
    int64_t M, vk::bf16* act, vk::bf16* down_out, const vk::bf16* hidden_shuffled,
    hipStream_t stream, int32_t mode, int32_t extra);

// The expert half of the unsplit low-bit layer on the active geometry: carves `ws` for M rows,
// sorts the router's k + 1 slots per token, runs grouped_expert_gemm_lowbit over all E + 1
// experts (mode 0; the tensors hold the shared expert as expert E, so the strides are those of
// E + 1 experts: (E + 1) 2I + 128 for gate_up, (E + 1) H + 128 for down) and scatter-reduces into
// out. M = 0 launches nothing.
void moe_experts_lowbit(int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x, const void* gu_p0,
                        const void* gu_p1, const void* gu_p2, const void* dn_p0,
                        const void* dn_p1, const void* dn_p2, vk::bf16* out, void* ws, int64_t M,
                        hipStream_t stream);

}  // namespace velkora
