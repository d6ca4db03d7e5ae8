// Causal conv1d of the linear-attention layer, with each sequence's conv state in a caller-owned
// slot pool: a depthwise convolution of width 4 over the C conv channels (the q|k|v columns of the
// input projection, C = 8192 on geometry 0, 10240 on geometries 1 and 3), followed by SiLU.
// docs/linear_attention.md is the contract: the weight layout and arithmetic, the tables, the slot
// layout, checkpoints, and the zero-state and skip rules.
//
//   operation                  kernels (one block: 2048 channels of one sequence, 256 threads)
//   causal_conv1d_prefill      conv1d_prefill_kernel<C, 4, 32, 256>  grid (C/2048, ceil(M/32), B)
//                              conv1d_state_write_kernel<C, 4, 256>  grid (C/2048, B, 1)
//   causal_conv1d_state_ckpt   conv1d_state_ckpt_kernel<C, 4, 256>   grid (C/2048, B, ckpt_max)
//   causal_conv1d_decode       conv1d_decode_kernel<C, 4, 256, false> grid (C/2048, B, 1)
//   causal_conv1d_decode_readonly  conv1d_decode_kernel<C, 4, 256, true>: the pool only read
//   causal_conv1d_advance      conv1d_advance_kernel<C, 4, 256>      grid (C/2048, B, 1)
//
// Every operation first takes C from the active geometry (any geometry without linear attention
// stops the process), then, except the checkpoint, requires qkv_stride >= C (also when nothing is
// to be launched). Nothing is launched for M = 0 (prefill), B = 0 or T = 0 (decode forms, advance),
// ckpt_max = 0 or B = 0 (checkpoint). The prefill's state write is launched only when the
// convolution's launch succeeded. qkv rows, the weights, the pool and out keep 16-byte alignment
// (qkv_stride a multiple of 8). HIP statuses stay for the caller's hipGetLastError().
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// What the conv's grids hold: sequences (B) and checkpoints (ckpt_max) are grid y and z dimensions,
// 65535 each; the prefill puts ceil(M / 32) row blocks in grid y.
inline constexpr int64_t kConvMaxSequences = 65535;
inline constexpr int64_t kConvPrefillMaxRows = 65535 * 32;

void causal_conv1d_prefill(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                           const int32_t* t0, const int32_t* t1, const int32_t* t2,
                           vk::bf16* conv_state, vk::bf16* out, int64_t B, int64_t M,
                           hipStream_t stream);

// ckpt_max = 0 returns at once; otherwise ckpt_at, ckpt_slots and ckpt must be given and ckpt_max
// must be positive. Runs after the prefill with the same qkv, tables, pool and B; checkpoints at
// positions 0 and 1 read rows of the initial state from the read slot.
void causal_conv1d_state_ckpt(const vk::bf16* qkv, int64_t qkv_stride, const int32_t* t0,
                              const int32_t* t1, const int32_t* t2, const vk::bf16* conv_state,
                              const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                              vk::bf16* ckpt, int64_t B, hipStream_t stream);

void causal_conv1d_decode(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                          const int32_t* src_slots, const int32_t* dst_slots, vk::bf16* conv_state,
                          vk::bf16* out, int64_t B, int64_t T, hipStream_t stream);

void causal_conv1d_decode_readonly(const vk::bf16* qkv, int64_t qkv_stride, const vk::bf16* conv_w,
                                   const int32_t* src_slots, const vk::bf16* conv_state,
                                   vk::bf16* out, int64_t B, int64_t T, hipStream_t stream);

void causal_conv1d_advance(const vk::bf16* qkv, int64_t qkv_stride, const int32_t* src_slots,
                           const int32_t* dst_slots, vk::bf16* conv_state, int64_t B, int64_t T,
                           hipStream_t stream);

// Stops unless qkv_stride >= C.
void check_conv_qkv_stride(int64_t qkv_stride, int64_t C);

}  // namespace velkora
