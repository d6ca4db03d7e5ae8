// The linear-attention layer's weight arguments as the exports take them, and the one function
// that turns them into the layer's record with the exports' own checks (velkora_fused_linear_attn
// and velkora_qwen4exp_hc_linear_attn).
#pragma once

#include <velkora/velkora.h>

#include <cstdint>

namespace velkora::capi {

// The 23 weight arguments of velkora_fused_linear_attn, in its order.
struct LinearAttnWeightArgs {
  const void* in_proj;
  const void* conv_weight;
  const float* head_decay;
  const float* head_bias;
  const void* norm_weight;
  const void* out_proj;
  const void* qz_fp8;
  const void* qz_fp8_scales;
  const void* ba_proj;
  const void* out_proj_scales;
  const void* qz_quant;
  const void* qz_meta;
  const void* out_quant;
  const void* out_meta;
  int32_t qz_fmt;
  int32_t out_fmt;
  const void* qkv_quant;
  const void* qkv_meta;
  int32_t qkv_fmt;
  const void* z_quant;
  const void* z_meta;
  int32_t z_fmt;
  int32_t grouped;
};

// A prefill's checkpoint arguments, checked with the sequence count.
struct LinearAttnCkptArgs {
  const int32_t* ckpt_at;
  const int32_t* ckpt_slots;
  int64_t ckpt_max;
  const void* conv_ckpt;
  const float* ssm_ckpt;
};

// The record, after the format ids of the k-quant planes present (qkv|z, qkv, z, out); then, for a
// prefill of M > 0 (mode as the caller gives it), B and ckpt_max within the conv kernels' sequence
// grid and, with checkpoints, their four pointers, each report naming `op`.
LinearAttnWeights linear_attn_weights(const char* op, const LinearAttnWeightArgs& a,
                                      const LinearAttnCkptArgs& ckpt, int64_t B, int64_t M,
                                      int32_t mode);

}  // namespace velkora::capi
