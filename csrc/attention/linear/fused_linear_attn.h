// The linear-attention layer (geometries 0, 1 and 3): the entry, the records it takes
// (LinearAttnWeights, LinearAttnRetain: include/velkora/velkora.h) and the sizes of a roll-forward
// decode's retained row blocks. docs/linear_attention.md, "The layer" and "The layer's records",
// is the contract.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>
#include <velkora/velkora.h>

#include <cstdint>

#include "device/checks.h"

namespace velkora {

// One layer over M rows on `stream`: input RMS norm (input_norm_w set; with the residual form when
// residual is set) or the blk32 re-layout of x, the input projection in the form the weights
// select, the causal conv, the gated delta rule (chunked or one-pass prefill, or the recurrent
// decode), the gated norm and the output projection into out (M x H bf16). Everything between
// lives in `workspace` (fused_linear_attn_workspace_bytes(M, mode)); the states live in the
// caller's pools conv_state and delta_state. Tables: prefill t0 / t1 / t2
// (docs/linear_attention.md, "Tables"), decode t2 (read slots) and t3 (write slots). A decode with
// `retain` is a roll-forward decode: both pools stay unchanged and the three row blocks are filled.
// M = 0 returns at once. Returns hipSuccess, or the status of the first launch that failed: no step
// that writes a state pool runs after a failed launch, so the pools then hold what they held before
// the call.
hipError_t fused_linear_attn(const vk::bf16* x, vk::bf16* residual, const vk::bf16* input_norm_w,
                             float eps, const LinearAttnWeights* weights, const int32_t* table0,
                             const int32_t* table1, const int32_t* table2, const int32_t* table3,
                             vk::bf16* conv_state, float* delta_state, const int32_t* ckpt_at,
                             const int32_t* ckpt_slots, int64_t ckpt_max, vk::bf16* conv_ckpt,
                             float* ckpt_state, void* workspace, vk::bf16* out, int64_t B,
                             int64_t M, ProjMode mode, hipStream_t stream,
                             const LinearAttnRetain* retain);

// The retained blocks of a roll-forward decode of M rows: M x C x 2 bytes each for the pre-conv
// and the post-conv qkv rows, M x HV x 4 for the b|a rows, stored through the non-null pointers;
// returns HV. Geometry 2 or none stops the process; so do a negative M and a size beyond int64.
int32_t linear_attn_retain_bytes(int64_t M, int64_t* qkv_bytes, int64_t* conv_bytes,
                                 int64_t* ba_bytes);

}  // namespace velkora
