// The linear-attention layer's export: builds the weight record (and the retained-row record of a
// roll-forward decode) from the flat argument list and runs the layer. Its own checks are the
// format ids of the k-quant planes present, in the order qkv|z, qkv, z, out, and a prefill's
// sequence and checkpoint counts and checkpoint pointers (linear_attn_weights, shared with the
// hyper-connection layer export); the layer checks the rest.
#include <velkora/velkora.h>

#include <cstdint>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/fused_linear_attn.h"
#include "capi/linear_attn_args.h"
#include "device/checks.h"

namespace {

const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* inout(void* p) { return static_cast<vk::bf16*>(p); }

}  // namespace

namespace velkora::capi {

LinearAttnWeights linear_attn_weights(const char* op, const LinearAttnWeightArgs& a,
                                      const LinearAttnCkptArgs& ckpt, int64_t B, int64_t M,
                                      int32_t mode) {
  LinearAttnWeights w{};
  w.in_proj = a.in_proj;
  w.conv_weight = a.conv_weight;
  w.head_decay = a.head_decay;
  w.head_bias = a.head_bias;
  w.norm_weight = a.norm_weight;
  w.out_proj = a.out_proj;
  w.qz_fp8 = a.qz_fp8;
  w.qz_fp8_scales = a.qz_fp8_scales;
  w.ba_proj = a.ba_proj;
  w.out_proj_scales = a.out_proj_scales;
  w.qz_quant = a.qz_quant;
  w.qz_meta = a.qz_meta;
  w.qkv_quant = a.qkv_quant;
  w.qkv_meta = a.qkv_meta;
  w.z_quant = a.z_quant;
  w.z_meta = a.z_meta;
  w.out_quant = a.out_quant;
  w.out_meta = a.out_meta;
  w.qz_fmt = check_optional_kquant_format(a.qz_quant, a.qz_fmt);
  w.qkv_fmt = check_optional_kquant_format(a.qkv_quant, a.qkv_fmt);
  w.z_fmt = check_optional_kquant_format(a.z_quant, a.z_fmt);
  w.out_fmt = check_optional_kquant_format(a.out_quant, a.out_fmt);
  w.grouped = a.grouped != 0;
  // A prefill's sequence and checkpoint counts are grid y and z dimensions of its conv and
  // delta-rule launches (a decode's B is the layer's own check, and a decode takes no checkpoints):
  // both, and the checkpoint tables and buffers, are checked before the input projection is
  // enqueued.
  if (M != 0 && mode_from_caller(mode) == Prefill) {
    check_range(op, "B", B, 0, kConvMaxSequences);
    check_range(op, "ckpt_max", ckpt.ckpt_max, 0, kConvMaxSequences);
    if (ckpt.ckpt_max != 0) {
      check_not_null(op, "ckpt_at", ckpt.ckpt_at);
      check_not_null(op, "ckpt_slots", ckpt.ckpt_slots);
      check_not_null(op, "conv_ckpt", ckpt.conv_ckpt);
      check_not_null(op, "ssm_ckpt", ckpt.ssm_ckpt);
    }
  }
  return w;
}

}  // namespace velkora::capi

extern "C" {

VELKORA_API hipError_t velkora_fused_linear_attn(
    const void* x, void* residual, const void* input_norm_weight, float eps, const void* in_proj,
    const void* conv_weight, const float* head_decay, const float* head_bias,
    const void* norm_weight, const void* out_proj, const void* qz_fp8, const void* qz_fp8_scales,
    const void* ba_proj, const void* out_proj_scales, const void* qz_quant, const void* qz_meta,
    const void* out_quant, const void* out_meta, int32_t qz_fmt, int32_t out_fmt,
    const void* qkv_quant, const void* qkv_meta, int32_t qkv_fmt, const void* z_quant,
    const void* z_meta, int32_t z_fmt, int32_t grouped, const int32_t* t0, const int32_t* t1,
    const int32_t* t2, const int32_t* t3, void* conv_state, float* ssm_state,
    const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max, void* conv_ckpt,
    float* ssm_ckpt, void* workspace, void* out, int64_t B, int64_t M, int32_t mode,
    hipStream_t stream, void* pre_conv_rows, void* post_conv_rows, void* ba_rows) {
  const LinearAttnWeights w = velkora::capi::linear_attn_weights(
      "velkora_fused_linear_attn",
      {in_proj, conv_weight, head_decay, head_bias, norm_weight, out_proj, qz_fp8, qz_fp8_scales,
       ba_proj, out_proj_scales, qz_quant, qz_meta, out_quant, out_meta, qz_fmt, out_fmt,
       qkv_quant, qkv_meta, qkv_fmt, z_quant, z_meta, z_fmt, grouped},
      {ckpt_at, ckpt_slots, ckpt_max, conv_ckpt, ssm_ckpt}, B, M, mode);
  const LinearAttnRetain rows{pre_conv_rows, post_conv_rows, ba_rows};
  const hipError_t launched = velkora::fused_linear_attn(
      in(x), inout(residual), in(input_norm_weight), eps, &w, t0, t1, t2, t3, inout(conv_state),
      ssm_state, ckpt_at, ckpt_slots, ckpt_max, inout(conv_ckpt), ssm_ckpt, workspace, inout(out),
      B, M, velkora::mode_from_caller(mode), stream, pre_conv_rows ? &rows : nullptr);
  return velkora::launch_status(launched);
}

}  // extern "C"
