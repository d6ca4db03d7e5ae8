// The DFlash drafts' per-row operators: the SwiGLU between the draft MLP's gate|up and down
// projections (swiglu.hip), draft 1's dynamic convolution (dyn_conv.hip) and draft 1's candidate
// selector (selector.hip). Every entry reads the active draft first and stops through fail_draft
// when it does not carry the operator, also for a call that would launch nothing. Layouts and
// rounding: docs/dflash.md.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// out (rows x I, dense) = bf16(silu(g) x u) of row r's gate half (elements r x stride + j) and up
// half (r x stride + I + j), I = 6144 (draft 0) or 17408 (draft 1); stride >= 2I.
void draft_swiglu(const vk::bf16* gate_up, int64_t stride, vk::bf16* out, int64_t rows,
                  hipStream_t stream);

// Draft 1: out[t] = in0[t] + in2[site] x (softmax-weighted sum of in0 over the rows of t's block of
// blk rows), the weights per row and head from in1 (16 heads of 320 channels, rows of 5120).
void draft_dyn_conv(const vk::bf16* in0, const vk::bf16* in1, const vk::bf16* in2, vk::bf16* out,
                    int64_t M, int64_t blk, int32_t site, hipStream_t stream);

// Draft 1: n x 128 bytes, the candidate scores then the candidate ids of n pairs.
int64_t draft_select_scratch_bytes(int64_t n);
// Draft 1: the 16 best ids of every pair's V logits, then the selection walk of each of the b rows
// over its c pairs.
void draft_select(const vk::bf16* walk_x, const float* logits, const vk::bf16* walk_y,
                  const vk::bf16* walk_z, const int64_t* walk_in, int64_t* walk_out,
                  void* scratch, int64_t b, int64_t c, int64_t V, hipStream_t stream);

}  // namespace velkora
