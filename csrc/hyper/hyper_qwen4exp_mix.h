// The hyper-connection mix of geometry 3 (docs/hyper_connections.md, "Mix"): the one input row of
// E values a sublayer reads, from a token's n_hc = 4 streams.
//
//   xn     = qwen4exp_hc_norm(streams)                          M x n_hc E
//   lo     = bf16(xn W_down^T)                                  M x down width (row stride)
//   a      = act(lo[:, :lr], 1 / n_hc)                          bf16
//   atom_s = a W_up[s E + c]^T                                  fp32
//   out[c] = bf16(sum over s = 0..3 of atom_s[c] xn[s E + c])   fp32 in stream order, one rounding
//
// Weights (no shuffle export of their own; the layouts of hyper/hyper_up_fold.h):
//   down: N = down width rows of K = n_hc E, re-laid by velkora_gemm_bf16_shuffle_b(src, dst,
//         down width, n_hc E) or velkora_gemm_kquant_shuffle_b(fmt, ..., down width, n_hc E);
//   up:   N = n_hc E rows of K = lr in the checkpoint's row order (row s E + c is atom s of channel
//         c), re-laid by velkora_gemm_bf16_shuffle_b(src, dst, 10240, 320) or
//         velkora_gemm_kquant_shuffle_b(fmt, ..., 10240, 320).
// The k-quant forms take formats 8 (Q8_0) and 20 (IQ4_NL); one id serves both weights.
//
// Arms. The decode arm (M <= 32, the shuffled-output flag clear, hc_fused_shape) normalises
// row-major (or takes the caller's normalised rows, e.g. qwen4exp_hc_combine_norm's), runs the
// down projection's decode chain (hyper_qwen4exp_down.h) and the decode up-fold, which activates lo
// while it stages it. The prefill arm normalises into the blk32 layout, runs the general GEMM
// (split-K into the scratch), the activation pass into the scratch and a 128-row up-fold; it
// ignores the caller's normalised rows. Both arms give the same out for the same xn and lo. With
// the flag set the output is the blk32 activation form of an M x E matrix (rows padded to 256,
// rows M .. roundup(M, 128) - 1 written as zeros), else row-major M x E.
//
// Workspace, from its start:
//   decode arm:  the normalised rows (M x n_hc E x 2 bytes; skipped, not reused, when the caller
//                passes them), then the down projection's split-K partials;
//   prefill arm: the blk32 normalised rows (roundup(M, 256) x n_hc E x 2 bytes), then the general
//                GEMM's split-K partials, then, on the same stream, the blk32 activation.
// qwen4exp_hc_mix_ws_bytes(M, n_hc, E, lr) covers both arms. A null workspace or lo stops the
// process (M = 0 returns first).
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

#include <velkora/device.h>

namespace velkora {

// False on geometries 0 and 1; on geometry 3 true exactly for (4, 2560, 384, 320); any other
// geometry, or none, stops the process.
bool hc_fused_shape(int64_t n_hc, int64_t E, int64_t down_width, int64_t lr);
// M <= 32, the flag clear and hc_fused_shape (the geometry read only when the first two hold).
bool hc_mix_decode_arm(int64_t M, int64_t n_hc, int64_t E, int64_t down_width, int64_t lr,
                       int32_t shuffled);

// The larger of the two arms' sizes:
//   decode:  max(hc_down_ws_bytes(M), roundup(M, 256) lr 2) + M n_hc E 2
//   prefill: roundup(M, 256) n_hc E 2 + max(gemm_splitk_ws_cap_bytes(), roundup(M, 256) lr 2)
int64_t qwen4exp_hc_mix_ws_bytes(int64_t M, int64_t n_hc, int64_t E, int64_t lr);

void qwen4exp_hc_mix(const vk::bf16* streams, const vk::bf16* norm_w, const vk::bf16* down_w,
                     const vk::bf16* up_w, vk::bf16* lo, vk::bf16* out, int64_t M, int64_t n_hc,
                     int64_t E, int64_t down_width, int64_t lr, float eps, int32_t shuffled,
                     void* ws, hipStream_t stream, const vk::bf16* normed);
void qwen4exp_hc_mix_kquant(int32_t fmt, const vk::bf16* streams, const vk::bf16* norm_w,
                            const uint32_t* down_quant, const uint8_t* down_meta,
                            const uint32_t* up_quant, const uint8_t* up_meta, vk::bf16* lo,
                            vk::bf16* out, int64_t M, int64_t n_hc, int64_t E,
                            int64_t down_width, int64_t lr, float eps, int32_t shuffled, void* ws,
                            hipStream_t stream, const vk::bf16* normed);

}  // namespace velkora
