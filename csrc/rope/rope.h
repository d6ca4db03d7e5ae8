// Rotary position embedding: per-token cos/sin tables and their application to heads.
//
// Layouts (docs/rope.md):
//   - positions: n int64 values; for the multimodal table three streams of n values one after the
//     other (temporal, height, width).
//   - freq: the caller's inverse frequencies, one float per rotary pair (32 for 64 rotated dims).
//   - cos, sin: 32 floats a token, token t at t * 32; entry i belongs to pair i.
//   - a head's rotated dims are its first 64, dim i paired with dim i + 32 (the two halves of the
//     rotated span).
// Arithmetic: angle = position x freq[i], taken exactly (a double and its rounding error), reduced
// by pi/2 in three parts with fused multiply-adds, then cos and sin from polynomials on
// [-pi/4, pi/4]; the table holds them rounded to float. The rotation of a pair (a, b) is
// a' = a cos - b sin, b' = a sin + b cos in fp32 on the bf16 inputs, rounded once to bf16.
#pragma once

#include <velkora/device.h>

#include <cstdint>

namespace velkora {

inline constexpr int kRopePairs = 32;  // 64 rotated dimensions

namespace rope {

struct SinCos {
  float s, c;
};

// cos and sin of position x inv_freq, accurate to a float rounding while the angle stays below
// 2^52 (any position below 2^52 at inverse frequencies up to 1, which rotary frequencies are).
// An angle at or beyond 2^52 in magnitude, infinite or NaN (an infinite or NaN frequency) gives
// NaN for both: the reduction has no exact quadrant there. The same code on both targets; only
// correctly rounded operations.
VK_HD SinCos sincos_of(int64_t position, float inv_freq) {
#pragma clang fp contract(off)
  const double p = static_cast<double>(position);
  const double f = static_cast<double>(inv_freq);
  const double a = p * f;
  if (!(__builtin_fabs(a) < 0x1p52)) return {__builtin_nanf(""), __builtin_nanf("")};
  const double a_err = __builtin_fma(p, f, -a);  // p x f == a + a_err exactly
  // pi/2 = kPio2Hi + kPio2Mid + kPio2Lo (to ~2^-160); 2/pi.
  constexpr double kPio2Hi = 0x1.921fb54442d18p+0;
  constexpr double kPio2Mid = 0x1.1a62633145c07p-54;
  constexpr double kPio2Lo = -0x1.f1976b7ed8fbcp-110;
  constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
  const double k = __builtin_rint(a * kTwoOverPi);
  double r = __builtin_fma(-k, kPio2Hi, a);  // a - k pi/2: each step is exact or tiny
  r = __builtin_fma(-k, kPio2Mid, r);
  r = __builtin_fma(-k, kPio2Lo, r);
  r = r + a_err;
  // Taylor polynomials; on |r| <= pi/4 (+ rounding slack) the truncation is below 1e-13.
  const double z = r * r;
  double ps = 1.0 / 6227020800.0;  // 1/13!
  ps = __builtin_fma(ps, z, -1.0 / 39916800.0);
  ps = __builtin_fma(ps, z, 1.0 / 362880.0);
  ps = __builtin_fma(ps, z, -1.0 / 5040.0);
  ps = __builtin_fma(ps, z, 1.0 / 120.0);
  ps = __builtin_fma(ps, z, -1.0 / 6.0);
  const double sn = __builtin_fma(r * z, ps, r);
  double pc = -1.0 / 87178291200.0;  // -1/14!
  pc = __builtin_fma(pc, z, 1.0 / 479001600.0);
  pc = __builtin_fma(pc, z, -1.0 / 3628800.0);
  pc = __builtin_fma(pc, z, 1.0 / 40320.0);
  pc = __builtin_fma(pc, z, -1.0 / 720.0);
  pc = __builtin_fma(pc, z, 1.0 / 24.0);
  pc = __builtin_fma(pc, z, -0.5);
  const double cs = __builtin_fma(z, pc, 1.0);
  // Quadrant: k mod 4 (two's complement keeps it right for negative k).
  const int64_t q = static_cast<int64_t>(k) & 3;
  double s = sn, c = cs;
  if (q == 1) { s = cs; c = -sn; }
  if (q == 2) { s = -sn; c = -cs; }
  if (q == 3) { s = -cs; c = sn; }
  return {static_cast<float>(s), static_cast<float>(c)};
}

// Rotation of one pair.
VK_HD void rotate(float a, float b, float c, float s, float& ra, float& rb) {
  ra = vk::fmaf_(a, c, -(b * s));
  rb = vk::fmaf_(a, s, b * c);
}

// Position stream of pair `pair` in the interleaved multimodal layout: pairs 1, 4, 7, ... (the
// first S1 of them) take the height stream, pairs 2, 5, 8, ... (the first S2) the width stream,
// all others the temporal stream.
template <int S0, int S1, int S2>
VK_HD int mrope_stream(int pair) {
  if (pair % 3 == 1 && pair < 3 * S1) return 1;
  if (pair % 3 == 2 && pair < 3 * S2) return 2;
  return 0;
}

}  // namespace rope

// One thread per (token, pair). Rot: rotated dims; Mrope: three position streams with section
// sizes S0, S1, S2 (in pairs); Interleaved: the sections are interleaved pair by pair (the only
// multimodal layout built).
template <int Rot, bool Mrope, int S0, int S1, int S2, bool Interleaved>
__global__ void __launch_bounds__(256)
    rope_cos_sin_kernel(const int64_t* positions, const float* freq, float* cos, float* sin,
                        int64_t n) {
  constexpr int kPairs = Rot / 2;
  static_assert(!Mrope || (Interleaved && S0 + S1 + S2 == kPairs));
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= n * kPairs) return;
  const int64_t token = i / kPairs;
  const int pair = static_cast<int>(i % kPairs);
  int stream = 0;
  if constexpr (Mrope) stream = rope::mrope_stream<S0, S1, S2>(pair);
  const rope::SinCos sc = rope::sincos_of(positions[stream * n + token], freq[pair]);
  cos[i] = sc.c;
  sin[i] = sc.s;
}

// Rotates, in place, the first R dims of every head of compact rows of Heads x D values: one wave
// per (token, head), one lane per pair, eight items a block.
template <int Heads, int D, int R>
__global__ void __launch_bounds__(256)
    rope_apply_kernel(vk::bf16* x, const float* cos, const float* sin, int64_t M) {
  static_assert(R / 2 == kRopePairs && R <= D);
  const int64_t item = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (item >= M * Heads) return;
  const int64_t token = item / Heads;
  const int p = static_cast<int>(vk::lane_id());
  vk::bf16* h = x + item * D;
  float ra, rb;
  rope::rotate(h[p].to_float(), h[p + R / 2].to_float(), cos[token * kRopePairs + p],
               sin[token * kRopePairs + p], ra, rb);
  h[p] = vk::to_bf16(ra);
  h[p + R / 2] = vk::to_bf16(rb);
}

template <bool Mrope>
void launch_rope_cos_sin(const int64_t* positions, const float* freq, float* cos, float* sin,
                         int64_t n, hipStream_t stream) {
  const int64_t blocks = (kRopePairs * n + 255) / 256;
  (void)vk::launch<&rope_cos_sin_kernel<2 * kRopePairs, Mrope, 11, 11, 10, true>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream, positions, freq, cos, sin, n);
}

// The tables of heads rotated over Pairs pairs from one position stream (the DFlash drafts: 64
// pairs, the whole 128-value head): Pairs floats a position, entry i for pair i.
template <int Pairs>
void launch_rope_cos_sin_pairs(const int64_t* positions, const float* freq, float* cos, float* sin,
                               int64_t n, hipStream_t stream) {
  const int64_t blocks = (Pairs * n + 255) / 256;
  (void)vk::launch<&rope_cos_sin_kernel<2 * Pairs, false, Pairs, 0, 0, false>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream, positions, freq, cos, sin, n);
}

template <int Heads, int D>
void launch_rope_apply(vk::bf16* x, const float* cos, const float* sin, int64_t M,
                       hipStream_t stream) {
  const int64_t blocks = (M * Heads + 7) / 8;
  (void)vk::launch<&rope_apply_kernel<Heads, D, 2 * kRopePairs>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream, x, cos, sin, M);
}

// Entries. The tables need no geometry; n = 0 launches nothing.
void rope_cos_sin(const int64_t* positions, const float* freq, float* cos, float* sin, int64_t n,
                  hipStream_t stream);
void rope_cos_sin_mrope(const int64_t* positions, const float* freq, float* cos, float* sin,
                        int64_t n, hipStream_t stream);
// In place on compact q (query heads of the active geometry) or k (key heads) rows of 256-value
// heads; M = 0 launches nothing (after the geometry check).
void rope_apply_q(vk::bf16* x, const float* cos, const float* sin, int64_t M, hipStream_t stream);
void rope_apply_k(vk::bf16* x, const float* cos, const float* sin, int64_t M, hipStream_t stream);
// The sparse-attention indexer's keys/queries: 1 or 4 heads of 128 values, first 64 rotated.
void qwen4exp_indexer_rope(vk::bf16* x, const float* cos, const float* sin, int64_t M,
                           int64_t heads, hipStream_t stream);

}  // namespace velkora
