// The arithmetic of the hyper-connection kernels on chunks of eight consecutive values of a stream
// row (one 16-byte vector of bf16), shared by every geometry's stream operators (docs/
// hyper_connections.md):
//
//   fold     out[i] = bf16(sum over s of c[s] x[s][i])
//   combine  new[k][i] = bf16(sum over u of R[u][k] x[u][i] + post[k] y[i])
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

#include "norm/norm_math.h"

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
  for (int s = 0; s < NS; ++s) norm::unpack8(vk::load16(chunk + s * E), x[s]);
}

// acc[i] = sum over s in order of c[s] x[s][i]: c[0] x[0][i], then one fma a stream.
template <int NS>
VK_DEVICE void stream_sum8(const float (&x)[NS][8], const float (&c)[NS], float (&acc)[8]) {
  for (int i = 0; i < 8; ++i) acc[i] = c[0] * x[0][i];
  for (int s = 1; s < NS; ++s)
    for (int i = 0; i < 8; ++i) acc[i] = vk::fmaf_(c[s], x[s][i], acc[i]);
}

// The post term, after the stream sum: acc[i] = fma(post, y[i], acc[i]).
VK_DEVICE void add_post8(float post, const float (&y)[8], float (&acc)[8]) {
  for (int i = 0; i < 8; ++i) acc[i] = vk::fmaf_(post, y[i], acc[i]);
}

// New stream k of a combine, unrounded: the coefficient row holds post[0..NS-1], then R row-major
// (R[u][k] at NS + NS u + k, the weight from stream u to stream k); the post term is
// (post_scale x post[k]) y.
template <int NS, class T>
VK_DEVICE void combine8(const float (&x)[NS][8], const float (&y)[8], const T* row, int k,
                        float post_scale, float (&acc)[8]) {
  float col[NS];
  for (int u = 0; u < NS; ++u) col[u] = load_f32(row, NS + NS * u + k);
  stream_sum8(x, col, acc);
  add_post8(post_scale * load_f32(row, k), y, acc);
}

// The low-rank activation: bf16(silu(x) x inv), fp32 with one rounding.
VK_DEVICE vk::bf16 act(float x, float inv) { return vk::to_bf16(vk::silu(x) * inv); }

}  // namespace velkora::hyper
