// Operators of a vision encoder with one compiled shape: hidden 1152, 16 heads of 72. Layer norm,
// bias-activation-residual over fp32 values, the rotary embedding of the packed query and key
// halves, and attention over all tokens of a call. Each entry checks its shape arguments against
// the compiled shape and stops the process on a mismatch, then launches one kernel.
//
// Packed attention rows: a token-major buffer of 3456 bf16 a row, queries at columns 0..1151, keys
// at 1152..2303, values at 2304..3455; head h of each 1152-value slice (and of the attention output)
// at columns 72 h .. 72 h + 71.
//
// Numerics (fp32 arithmetic, bf16 results rounded once to nearest even):
//   layer norm   mean and mean of squares over the row (sums in a fixed tree, then / 1152),
//                variance = max(mean of squares - mean^2, 0) (the difference can come out below 0
//                when |mean| is large against the spread), out = (x - mean) / sqrt(variance + eps)
//                x scale + shift.
//   activations  0 identity; 1 GELU, tanh form 0.5 x (1 + tanh(0.7978845834 (x + 0.044715 x^3)));
//                2 GELU, erf form 0.5 x (1 + erf(x 0.70710677)); any other id acts as 0.
//   bias-act     out = bf16(act(x + bias) + residual), each term left out when its pointer is null.
//   rope         per token t, query and key slice, head and pair j < 36 with a at column j and b at
//                j + 36 of the head: a' = a cos[t][j] - b sin[t][j], b' = b cos[t][j+36] +
//                a sin[t][j+36], from the old a and b.
//   attention    per head and query: softmax over all `tokens` keys of q.k / sqrt(72), in base 2
//                (scores times log2(e) / sqrt(72), exp2) with a running maximum; QK^T and PV on
//                WMMA with fp32 accumulation, the head padded from 72 to 80 with zeros; the
//                probabilities enter PV rounded to bf16 and the row sum adds those rounded values;
//                the output is rounded once.
// A row count of 0 launches nothing (layer norm, bias-act); rope and attention return for
// tokens < 1 (attention before any shape check).
#pragma once

#include <velkora/device.h>

#include <cstdint>
#include <type_traits>

namespace velkora {

inline constexpr int kVisionHidden = 1152;
inline constexpr int kVisionHeadDim = 72;
inline constexpr int kVisionHeads = kVisionHidden / kVisionHeadDim;
inline constexpr int kVisionPackedRow = 3 * kVisionHidden;

// act(x) of the activation variant Act (0, 1, 2).
template <int Act>
VK_HD float vision_act(float x) {
  if constexpr (Act == 1) {
    const float inner = 0.7978845834f * (x + 0.044715f * x * x * x);
    return 0.5f * x * (1.0f + vk::tanhf_(inner));
  } else if constexpr (Act == 2) {
    return 0.5f * x * (1.0f + vk::erff_(x * 0.70710677f));
  } else {
    return x;
  }
}

template <int H, int Threads>
__global__ void __launch_bounds__(Threads)
    vision_layernorm_kernel(const vk::u32x4* x, const vk::u32x4* scale, const vk::u32x4* shift,
                            vk::u32x4* out, float eps);

template <int Act>
__global__ void __launch_bounds__(256)
    vision_bias_act_kernel(const float* x, const vk::bf16* bias, const vk::bf16* residual,
                           vk::bf16* out, int64_t rows, int64_t cols);

template <int D, int Hidden>
__global__ void __launch_bounds__(256)
    vision_rope_qk_kernel(vk::bf16* qk, const float* cos_table, const float* sin_table,
                          int64_t tokens);

template <int D, int Hidden>
__global__ void __launch_bounds__(512)
    vision_attn_kernel(const vk::bf16* q, const vk::bf16* k, const vk::bf16* v, vk::bf16* out,
                       int64_t tokens);

// Entries.
void vision_layernorm(const vk::bf16* x, const vk::bf16* scale, const vk::bf16* shift,
                      vk::bf16* out, int64_t rows, int64_t H, float eps, hipStream_t stream);
void vision_bias_act(const float* x, const vk::bf16* bias, const vk::bf16* residual, vk::bf16* out,
                     int64_t rows, int64_t cols, int32_t act, hipStream_t stream);
void vision_rope_qk(vk::bf16* qk, const float* cos_table, const float* sin_table, int64_t tokens,
                    int64_t hidden, int64_t heads, int64_t head_dim, hipStream_t stream);
void vision_attn(const vk::bf16* q, const vk::bf16* k, const vk::bf16* v, vk::bf16* out,
                 int64_t tokens, int64_t hidden, int64_t heads, int64_t head_dim,
                 hipStream_t stream);

// Calls f(std::integral_constant<int, A>{}) for act 1 and 2, with 0 for any other id.
template <class F>
decltype(auto) with_vision_act(int32_t act, F&& f) {
  if (act == 2) return f(std::integral_constant<int, 2>{});
  if (act == 1) return f(std::integral_constant<int, 1>{});
  return f(std::integral_constant<int, 0>{});
}

}  // namespace velkora
