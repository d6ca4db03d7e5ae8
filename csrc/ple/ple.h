// The PLE operators of geometry 3: the per-branch context gate over rows of 2560, the dilated
// causal depthwise convolution (widths 1 to 4) with its carried state, and the state checkpoints.
// Definitions, argument roles and layouts: docs/ple.md. None reads the active geometry.
#pragma once

#include <hip/hip_runtime_api.h>

#include <velkora/device.h>

#include <cstdint>

namespace velkora {

inline constexpr int64_t kPleE = 2560;      // the gate's row width
inline constexpr int64_t kPleMaxWidth = 4;  // widest convolution kernel

// out_f[m n + j] = alpha, out_v[(m n + j) E ..] = alpha x in2[m E ..] (fp32), for j < n, with
// alpha = sigmoid((h . k) x rs(h) x rs(k) / sqrt(E)) over h = in0[(m n + j) E ..],
// k = in1[(m n + j) E ..].
void qwen4exp_ple_gate(const vk::bf16* in0, const vk::bf16* in1, const vk::bf16* in2,
                       float* out_f, vk::f32x4* out_v, int64_t M, int32_t n, int64_t E,
                       hipStream_t stream);

// The convolution of every sequence (cu_seqlens, or one row a sequence when null) over its state
// (read slot in0[b], write slot in1[b]) and its rows; then the state update when
// state_mult x (width - 1) != 0.
void qwen4exp_ple_conv(const vk::bf16* x, vk::bf16* state, const int32_t* in0,
                       const int32_t* cu_seqlens, const int32_t* in1, const float* f_in,
                       const vk::bf16* in2, const vk::bf16* in3, vk::bf16* out, int64_t B,
                       int64_t rows, int64_t C, int64_t width, int32_t state_mult,
                       hipStream_t stream);

// Checkpoint j < in6[b] of sequence b: the state after row in4[b count + j] into slot
// in5[b count + j] of out, read from the state pool in0 at read slot in3[b] and the rows in1.
void qwen4exp_ple_state_checkpoint(const vk::bf16* in0, const vk::bf16* in1, const int32_t* in2,
                                   const int32_t* in3, const int32_t* in4, const int32_t* in5,
                                   const int32_t* in6, int64_t B, vk::bf16* out, int64_t count,
                                   int64_t C, int32_t width, int32_t state_mult,
                                   hipStream_t stream);

}  // namespace velkora
