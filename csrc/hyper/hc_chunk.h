// The arithmetic of the hyper-connection kernels on chunks of eight consecutive values of a stream
// row (one 16-byte vector of bf16), shared by every geometry's stream operators (docs/
// hyper_connections.md); the kernels that spend a thread on each value run the same functions
// on chunks of one value:
//
//   fold     out[i] = bf16(sum over s of c[s] x[s][i])           (geometry 2: the weighted sum)
//   combine  new[k][i] = bf16(sum over u of R[u][k] x[u][i] + post[k] y[i])   (geometry 2: expand)
//
// Everything runs in fp32 from the bf16 values and the coefficients (bf16 or fp32, read as fp32),
// with one rounding to bf16 at the end. The order of the terms is fixed here for every caller: the
// stream sum in stream order (the first product, then one fused multiply-add a stream), then the
// post term (one fused multiply-add). The products and sums are the same on both targets (fmaf is
// exact-then-rounded on each).
//
// act(x, inv) = bf16(silu(x) x inv) is the low-rank activation of the mix: the activation kernels
// and the up-fold's A stager both call it, so the mix's two arms activate alike.
#pragma once

#include <velkora/device.h>

#include <cstdint>

#include "device/row_math.h"

namespace velkora::hyper {

// Element i of a row of T (bf16 or float) as fp32: the coefficient read of fold and combine, and
// the input read of the activation.
template <class T>
VK_DEVICE float load_f32(const T* row, int64_t i) {
  if constexpr (sizeof(T) == 2)
    return vk::bits_float(static_cast<uint32_t>(row[i].bits) << 16);
  else
    return row[i];
}

// One eight-value chunk of each of the NS streams of a token: `chunk` points at stream 0's chunk,
// stream s's lies s E elements further.
template <int NS>
VK_DEVICE void load_streams8(const vk::bf16* chunk, int64_t E, float (&x)[NS][8]) {
  for (int s = 0; s < NS; ++s) rows::unpack8(vk::load16(chunk + s * E), x[s]);
}

// acc[i] = sum over s in order of c[s] x[s][i]: c[0] x[0][i], then one fma a stream. N values a
// stream: 8 for a 16-byte chunk, 1 for the kernels that spend a thread on each value (the same
// arithmetic on each value).
template <int NS, int N>
VK_DEVICE void stream_sum(const float (&x)[NS][N], const float (&c)[NS], float (&acc)[N]) {
  for (int i = 0; i < N; ++i) acc[i] = c[0] * x[0][i];
  for (int s = 1; s < NS; ++s)
    for (int i = 0; i < N; ++i) acc[i] = vk::fmaf_(c[s], x[s][i], acc[i]);
}
template <int NS>
VK_DEVICE void stream_sum8(const float (&x)[NS][8], const float (&c)[NS], float (&acc)[8]) {
  stream_sum(x, c, acc);
}

// The post term, after the stream sum: acc[i] = fma(post, y[i], acc[i]).
template <int N>
VK_DEVICE void add_post(float post, const float (&y)[N], float (&acc)[N]) {
  for (int i = 0; i < N; ++i) acc[i] = vk::fmaf_(post, y[i], acc[i]);
}

// New stream k of a stream mix, unrounded: the stream sum with the column k of R (R[u][k] at
// comb[NS u + k], the weight from stream u to stream k), then the post term post y.
template <int NS, int N, class T>
VK_DEVICE void mix(const float (&x)[NS][N], const float (&y)[N], const T* comb, int k, float post,
                   float (&acc)[N]) {
  float col[NS];
  for (int u = 0; u < NS; ++u) col[u] = load_f32(comb, NS * u + k);
  stream_sum(x, col, acc);
  add_post(post, y, acc);
}

// New stream k of a combine, unrounded: the coefficient row holds post[0..NS-1], then R row-major
// (R[u][k] at NS + NS u + k); the post term is (post_scale x post[k]) y.
template <int NS, class T>
VK_DEVICE void combine8(const float (&x)[NS][8], const float (&y)[8], const T* row, int k,
                        float post_scale, float (&acc)[8]) {
  mix(x, y, row + NS, k, post_scale * load_f32(row, k), acc);
}

// The low-rank activation: bf16(silu(x) x inv), fp32 with one rounding.
VK_DEVICE vk::bf16 act(float x, float inv) { return vk::to_bf16(vk::silu(x) * inv); }

}  // namespace velkora::hyper
