// The hyper-connection sublayer entries of geometry 3 (docs/hyper_connections.md, "Sublayer
// entries"): the mix (hyper_qwen4exp_mix.h) in front of the k-quant QKV projection or the whole
// linear-attention layer, sharing one workspace.
//
// Workspace, from its start: the mixed rows, roundup(gemm_kquant_a_ws_bytes(M, 2560), 256) bytes
// (the mix's M x 2560 output: row-major in Decode, the blk32 activation form in a prefill); then the
// shared region, first the mix's workspace, then, on the same stream, the sublayer's scratch
// (qkv_proj_kquant) or workspace (fused_linear_attn). A decode of up to 32 tokens takes the mix's
// decode arm, a longer one its prefill arm with row-major output; a prefill always the prefill arm
// with the blk32 output, and the sublayer runs in PrefillShuffledA on it. The sublayer gets no norm
// weight and no residual.
//
// The size queries take (M, lr) and are sized for that lr; the exports ask for lr 320, the fused
// shape's low rank, so the entries refuse a record whose lr is above 320. A null workspace stops the
// process as well, and so does mode PrefillShuffledA (the entries make that buffer themselves).
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/velkora.h>

#include <cstdint>

#include <velkora/device.h>

#include "device/checks.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

// The mix's weights and shape, passed by pointer. The weights are k-quant (format fmt, 8 or 20)
// exactly when down_meta is not null; then down is the quant plane. A bf16 record uses up.quant
// as the bf16 up weight and ignores fmt.
struct HcMixWeights {
  const vk::bf16* norm_w;
  const void* down;
  const uint8_t* down_meta;
  gemm_core::KQuantWeight up;
  int32_t fmt;
  int64_t down_width;
  int64_t lr;
  float eps;
};

// Bytes of the workspace at M rows and low rank lr; 0 on geometries 0 and 1; another geometry, or
// none, stops the process.
//   qkv:    mixed rows + roundup(max(qkv_proj_scratch_bytes(M), qwen4exp_hc_mix_ws_bytes(M, 4,
//           2560, lr)), 256)
//   linear: mixed rows + roundup(max(fused_linear_attn_workspace_bytes(M, Decode), (M, Prefill),
//           qwen4exp_hc_mix_ws_bytes(M, 4, 2560, lr)), 256)
int64_t qwen4exp_hc_qkv_ws_bytes(int64_t M, int64_t lr);
int64_t qwen4exp_hc_linear_ws_bytes(int64_t M, int64_t lr);

void qwen4exp_hc_qkv_proj_kquant(const vk::bf16* streams, const HcMixWeights* mix, vk::bf16* lo,
                                 const vk::bf16* normed, int32_t fmt, const uint32_t* w_quant,
                                 const uint8_t* w_meta, const vk::bf16* w_index,
                                 vk::bf16* out_index, void* workspace, vk::bf16* out, int64_t M,
                                 ProjMode mode, hipStream_t stream);

void qwen4exp_hc_linear_attn(const vk::bf16* streams, const HcMixWeights* mix, vk::bf16* lo,
                             const vk::bf16* normed, const LinearAttnWeights* weights,
                             const int32_t* table0, const int32_t* table1, const int32_t* table2,
                             const int32_t* table3, vk::bf16* conv_state, float* delta_state,
                             const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                             vk::bf16* conv_ckpt, float* ckpt_state, void* workspace,
                             vk::bf16* out, int64_t B, int64_t M, ProjMode mode,
                             hipStream_t stream, const LinearAttnRetain* retain);

}  // namespace velkora
