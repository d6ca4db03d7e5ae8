// Operators of a vision encoder with one compiled shape: hidden 1152, 16 heads of 72. Layer norm,
// the GEMM with bias, activation and residual (on the general-GEMM tile engine), the same
// bias-activation-residual over fp32 values, the rotary embedding of the packed query and key
// halves, and attention over all tokens of a call. Each entry checks its shape arguments against
// the compiled shape and stops the process on a mismatch, then launches one kernel (the GEMM: the
// re-layout of its activation, then the GEMM).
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
//   GEMM         the same with x = y[m][n], the fp32 sum of the bf16 products x[m][k] w[n][k]:
//                out = bf16(act(y + bias[n]) + residual[m][n]), one rounding.
//   rope         per token t, query and key slice, head and pair j < 36 with a at column j and b at
//                j + 36 of the head: a' = a cos[t][j] - b sin[t][j], b' = b cos[t][j+36] +
//                a sin[t][j+36], from the old a and b.
//   attention    per head and query: softmax over all `tokens` keys of q.k / sqrt(72), in base 2
//                (scores times log2(e) / sqrt(72), exp2) with a running maximum; QK^T and PV on
//                WMMA with fp32 accumulation, the head padded from 72 to 80 with zeros; the
//                probabilities enter PV rounded to bf16 and the row sum adds those rounded values;
//                the output is rounded once.
// A row count of 0 launches nothing (layer norm, bias-act, GEMM at M or N 0, after its checks of
// a_scratch and N); rope and attention return for tokens < 1 (attention before any shape check).
#pragma once

#include <velkora/device.h>
#include <velkora/dispatch.h>
#include <velkora/report.h>

#include <cstdint>
#include <type_traits>

namespace velkora {

inline constexpr int kVisionHidden = 1152;
inline constexpr int kVisionHeadDim = 72;
inline constexpr int kVisionHeads = kVisionHidden / kVisionHeadDim;
inline constexpr int kVisionPackedRow = 3 * kVisionHidden;

// A run-time width (hidden, head_dim) as the int32 value of a variant table: a width beyond int32
// has no variant either, and stops with dispatch_variant's report, its value printed whole (a cast
// would take 72 + 2^32 for 72).
inline int32_t vision_variant_value(int64_t v) {
  if (v != static_cast<int32_t>(v))
    fatal(header_path(VELKORA_UNIT_DIR, "include/velkora/dispatch"), kNoVariantLine,
          "no compiled variant for %lld", static_cast<long long>(v));
  return static_cast<int32_t>(v);
}

// Values one bias-act launch holds: 1024 a block (256 threads of four), 2^31 - 1 blocks in grid x.
inline constexpr int64_t kVisionBiasActMaxValues = int64_t{2147483647} * 1024;

// heads x head_dim == hidden, without overflow (a wrapped product could equal hidden).
inline bool vision_heads_fill_hidden(int64_t heads, int64_t head_dim, int64_t hidden) {
  int64_t product;
  return !__builtin_mul_overflow(heads, head_dim, &product) && product == hidden;
}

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

// bf16(act(x + bias) + residual), the arithmetic of the bias-act pass and of the GEMM epilogue. An
// absent term enters as kVisionNoTerm, -0.0f, which adds exactly nothing (x + -0 is x for every x,
// signed zeros and NaN included), so it leaves the term out bit for bit.
inline constexpr float kVisionNoTerm = -0.0f;
inline constexpr uint32_t kVisionNoTermPair = 0x80008000u;  // two bf16 -0.0
template <int Act>
VK_HD vk::bf16 vision_bias_act_value(float x, float bias, float residual) {
  return vk::to_bf16(vision_act<Act>(x + bias) + residual);
}

// Element e (0..3) of four bf16 packed in two words, as a float.
VK_HD float vision_bf16_of(vk::u32x2 v, int e) {
  const uint32_t w = v[e / 2];
  return vk::bits_float((e & 1) ? (w & 0xffff0000u) : (w << 16));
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
// out = bf16(act(x w^T + bias) + residual) for an M x K row-major x and the N x K weight w in the
// weight form of the blk32 layout (velkora_gemm_bf16_shuffle_b), x re-laid into a_scratch first
// (ceil(M/256) x K x 512 bytes). Stops for a null a_scratch, then for N not a multiple of 128, and
// (when it launches) for K not a multiple of 32.
void vision_gemm_bias_act(const vk::bf16* x, const vk::bf16* w, void* a_scratch, vk::bf16* out,
                          const vk::bf16* bias, const vk::bf16* residual, int64_t M, int64_t N,
                          int64_t K, int32_t act, hipStream_t stream);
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
