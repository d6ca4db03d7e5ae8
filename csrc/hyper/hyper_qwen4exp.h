// The hyper-connection stream operators of geometry 3 (docs/hyper_connections.md, "Geometry 3").
//
// A token carries n_hc = 4 residual streams of E = 2560 bf16 values, stored as one row of 10240
// values, stream after stream; M tokens are an M x 10240 row-major matrix (the stream rows).
//
//   qwen4exp_hc_norm                 RMS norm of each (token, stream) row of E values, with stream s
//                                    scaled by weight[s E ..] (a weight of n_hc x E bf16 values).
//                                    The output has the layout of the stream rows.
//   qwen4exp_hc_norm_shuffled        the same values in the activation form of the blk32 layout
//                                    (docs/blk32.md) of an M x 10240 matrix; the third pointer is
//                                    unused (callers pass null). Rows from M to the end of the last
//                                    group of 4 tokens are written as zeros.
//   qwen4exp_hc_lowrank_act          out[t][j] = bf16(silu(in[t stride + j]) x (1 / divisor)),
//                                    j < lr, out compact (lr a row); in is bf16 when the flag is
//                                    set, else float.
//   qwen4exp_hc_lowrank_act_shuffled the same values in the blk32 activation form of an M x lr
//                                    matrix, whole 32-row blocks: rows M .. roundup(M, 32) - 1 are
//                                    written as zeros without reading the input.
//   qwen4exp_hc_fold                 out[t][c] = bf16(sum over s of coeff[t stride + s] x[t][s E + c])
//   qwen4exp_hc_combine              new[t][k E + c] = bf16(sum over u of R[u][k] x[t][u E + c]
//                                    + 0.25 p[k] y[t E + c]), p[k] = coeff[t stride + k],
//                                    R[u][k] = coeff[t stride + 4 + 4 u + k]; y compact (E a row).
//   qwen4exp_hc_combine_norm         the combine, then qwen4exp_hc_norm of the rounded new streams:
//                                    the same bits as the two calls.
//
// Coefficients are bf16 when the flag is set, else float; strides count elements. All arithmetic is
// fp32 with one rounding to bf16 (hyper/hc_chunk.h fixes the order of the terms; the norm's
// statistic is that of velkora_rmsnorm on a 2560-value row, device/row_math.h). The norms take
// n_hc 4 and E 2560 only; fold and combine n_hc 4 and any E that is a multiple of 8. M = 0 launches
// nothing and checks nothing. The stream rows, sublayer rows, norm weight and every bf16 output but
// the row-major activation's are read and written as 16-byte vectors and must be 16-byte aligned.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

#include <velkora/device.h>

namespace velkora {

void qwen4exp_hc_norm(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M,
                      int64_t n_hc, int64_t E, float eps, hipStream_t stream);
void qwen4exp_hc_norm_shuffled(const vk::bf16* x, const vk::bf16* weight, vk::bf16* unused,
                               vk::bf16* out, int64_t M, int64_t n_hc, int64_t E, float eps,
                               hipStream_t stream);
void qwen4exp_hc_lowrank_act(const void* in, vk::bf16* out, int64_t M, int64_t lr, int64_t stride,
                             bool bf16_input, int64_t divisor, hipStream_t stream);
void qwen4exp_hc_lowrank_act_shuffled(const void* in, vk::bf16* out, int64_t M, int64_t lr,
                                      int64_t stride, bool bf16_input, int64_t divisor,
                                      hipStream_t stream);
void qwen4exp_hc_fold(const vk::bf16* x, const void* coeff, vk::bf16* out, int64_t M, int64_t n_hc,
                      int64_t E, int64_t stride, bool bf16_coeff, hipStream_t stream);
void qwen4exp_hc_combine(const vk::bf16* x, const vk::bf16* y, const void* coeff, vk::bf16* out,
                         int64_t M, int64_t n_hc, int64_t E, int64_t stride, bool bf16_coeff,
                         hipStream_t stream);
void qwen4exp_hc_combine_norm(const vk::bf16* x, const vk::bf16* y, const void* coeff,
                              vk::bf16* out, const vk::bf16* weight, vk::bf16* norm_out, int64_t M,
                              int64_t n_hc, int64_t E, int64_t stride, bool bf16_coeff, float eps,
                              hipStream_t stream);

}  // namespace velkora
