// The up-fold GEMM of the hyper-connection mix (geometry 3; docs/hyper_connections.md, "Mix"):
// the up projection of the activated low-rank rows and the fold of its four atoms with the
// normalised streams, in one kernel.
//
//   a[t][k]       = act(lo[t lo_stride + k], 1 / n_hc)            k < lr (bf16, hc_chunk.h)
//   atom_s[t][c]  = sum over k of a[t][k] W[s E + c][k]           fp32 (WMMA, K in 32-column steps)
//   out[t][c]     = bf16(atom_0 xn[t][c] + atom_1 xn[t][E + c] + atom_2 xn[t][2E + c]
//                        + atom_3 xn[t][3E + c])                  fp32, in stream order, one rounding
//
// (the first product, then one fused multiply-add a stream). W is the up weight, N = n_hc E rows
// of K = lr, in the checkpoint's row order (row s E + c is atom s of channel c), re-laid by
// velkora_gemm_bf16_shuffle_b(src, dst, n_hc E, lr) or velkora_gemm_kquant_shuffle_b(fmt, ..., n_hc E,
// lr) (formats 8 and 20). A 128-column tile j (channels 32 j .. 32 j + 31) stages the four 32-row
// bands s E / 32 + j of that layout.
//
// Variants:
//   decode (M <= 32, the flag 0, the fused shape): 32-row tiles of 128 threads; lo (bf16, row-major
//           at lo_stride) is activated while it is staged; xn row-major (M x n_hc E);
//   prefill: qwen4exp_hc_lowrank_act_shuffled(lo) into act (roundup(M, 256) x lr x 2 bytes), then
//           128-row tiles of 256 threads on that blk32 activation; xn is the blk32 output of
//           qwen4exp_hc_norm_shuffled; out row-major (M x E), or, with the flag 1, the blk32
//           activation form of an M x E matrix whose rows M .. roundup(M, 128) - 1 are written as
//           zeros.
// Both variants give the same bits for the same lo and normalised values. M = 0 does nothing.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

#include <velkora/device.h>

namespace velkora {

void qwen4exp_hc_up_fold(const void* lo, const vk::bf16* w, const vk::bf16* xn, vk::bf16* out,
                         int64_t M, int64_t lr, int64_t lo_stride, bool lo_bf16, int64_t n_hc,
                         int64_t E, int32_t shuffled, vk::bf16* act, hipStream_t stream);
// The up weight as k-quant planes of format fmt: 8 (Q8_0) or 20 (IQ4_NL); another id stops the
// process with the ragged-K set's message (after the activation pass, in the prefill variant).
void qwen4exp_hc_up_fold_kquant(int32_t fmt, const void* lo, const uint32_t* quant,
                                const uint8_t* meta, const vk::bf16* xn, vk::bf16* out, int64_t M,
                                int64_t lr, int64_t lo_stride, bool lo_bf16, int64_t n_hc,
                                int64_t E, int32_t shuffled, vk::bf16* act, hipStream_t stream);

}  // namespace velkora
