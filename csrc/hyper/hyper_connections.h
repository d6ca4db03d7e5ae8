// The hyper-connection operators of geometry 2 (docs/hyper_connections.md, "Geometry 2"): four
// residual streams a token, stored [rows][4][width] bf16. Every operator returns before any check
// when rows is 0 and launches one kernel of 256-thread blocks on the caller's stream.
//   split Sinkhorn  x row r at r s (24 mixes, bf16 or fp32) -> out row r at r 24 fp32:
//                   [pre 4 | post 4 | comb 4 x 4], comb[t][k] the weight from stream t to k;
//                   fa = 3 scales, fb = 24 biases, fparam = eps, iters Sinkhorn rounds
//   gate            out row r at r 4: sigmoid(fa[0] x_k + fb[k]) + fparam
//   broadcast       every stream of out row r is x row r (at r x_stride)
//   weighted sum    out[r][c] = bf16(sum_k w[r s + k] x[r][k][c])
//   expand          out[r][k][c] = bf16(sum_t c2[r s2 + 4 t + k] x[r][t][c] + c1[r s1 + k] y[r][c])
#pragma once

#include <velkora/device.h>

#include <cstdint>

namespace velkora {

void dsv4_hc_split_sinkhorn(const void* x, const float* fa, const float* fb, float* out,
                            int64_t rows, int64_t n_hc, int64_t s, bool bf16_input, int64_t iters,
                            float fparam, hipStream_t stream);
void dsv4_hc_gate(const void* x, const float* fa, const float* fb, float* out, int64_t rows,
                  int64_t n_hc, int64_t s, bool bf16_input, float fparam, hipStream_t stream);
// The 16-byte path when x and out are 16-byte aligned and width and x_stride multiples of 8.
void dsv4_hc_broadcast(const vk::bf16* x, vk::bf16* out, int64_t rows, int64_t n_hc, int64_t width,
                       int64_t x_stride, hipStream_t stream);
void dsv4_hc_weighted_sum(const vk::bf16* x, const float* w, vk::bf16* out, int64_t rows,
                          int64_t n_hc, int64_t width, int64_t s, hipStream_t stream);
// The 16-byte path when width is a multiple of 8 and x, y and out are 16-byte aligned.
void dsv4_hc_expand(const vk::bf16* x, const vk::bf16* y, const float* c1, const float* c2,
                    vk::bf16* out, int64_t rows, int64_t n_hc, int64_t width, int64_t s1,
                    int64_t s2, hipStream_t stream);

}  // namespace velkora
