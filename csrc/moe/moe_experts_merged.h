// The merged prefill launch of a split MoE layer whose routed experts are i-quant (IQ2_XXS,
// IQ3_XXS, IQ2_S, IQ3_S) and whose separate shared expert is Q5_K or Q6_K: one kernel a role covers
// the routed tiles (expert set 1) and the shared expert's tiles (expert set 2, bucket E) of the
// sorted layout, where the split path launches the routed call and then the shared call. The result
// is the split path's (docs/moe.md, "Merged low-bit and k-quant launch").
//
//   moe_merged_ok               whether a call may take the merged launch
//   grouped_expert_gemm_merged  the two merged launches, gate_up then down
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// True exactly when the low-bit split knob (moe_force_split) is clear, neither routed format
// (ExpertQuantFormat) is MXFP4 (2), both shared k-quant formats are 5 (Q5_K) or 6 (Q6_K), and the
// tile config of M is 128 rows with the LDS flag (M above 2048, or a forced {128, 1} at any M).
// The geometry plays no part. No side effects.
bool moe_merged_ok(int32_t fmt_gu, int32_t fmt_dn, int32_t shared_fmt_gu, int32_t shared_fmt_dn,
                   int64_t M);

// The expert GEMMs of a split call in two merged launches (gate_up into `act`, then down into
// `down_out`) over the sorted layout of M token rows and T tiles: the routed experts 0..E-1 in
// i-quant format fmt_gu / fmt_dn on the low-bit planes (p0, p1, p2, stride: the strides of E
// experts, E 2I + 128 and E H + 128), bucket E on the shared expert's own k-quant planes in
// format shared_fmt_gu / shared_fmt_dn. Always the 128-row LDS kernels: the caller asks
// moe_merged_ok first. Each role first checks its routed code plane (past 2^31 - 1 bytes stops,
// for the down role after the gate_up launch). Geometry 3 has no merged down kernel: its down role
// checks the shared down format against the ragged-K set (8, 20) and stops. Geometry 1 or none
// stops. Pointers are not tested; the launches' status is left to hipGetLastError.
void grouped_expert_gemm_merged(int32_t fmt_gu, int32_t fmt_dn, int32_t shared_fmt_gu,
                                int32_t shared_fmt_dn, const vk::bf16* x, const void* gu_p0,
                                const void* gu_p1, const void* gu_p2, int64_t gu_stride,
                                const void* dn_p0, const void* dn_p1, const void* dn_p2,
                                int64_t dn_stride, const uint32_t* shared_gu_quant,
                                const uint8_t* shared_gu_meta, const uint32_t* shared_dn_quant,
                                const uint8_t* shared_dn_meta, int32_t E,
                                const int32_t* sorted_ids, const int32_t* tile_expert,
                                const int32_t* sort_meta, int64_t T, int64_t M, vk::bf16* act,
                                vk::bf16* down_out, const vk::bf16* hidden_shuffled,
                                hipStream_t stream);

}  // namespace velkora
