// The linear-attention layer's export: builds the weight record (and the retained-row record of a
// roll-forward decode) from the flat argument list and runs the layer. Its own checks are the
// format ids of the k-quant planes present, in the order qkv|z, qkv, z, out, and a prefill's
// sequence and checkpoint counts and checkpoint pointers; the layer checks the rest.
#include <velkora/velkora.h>

#include <cstdint>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/fused_linear_attn.h"
#include "device/checks.h"

namespace {

const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* inout(void* p) { return static_cast<vk::bf16*>(p); }

}  // namespace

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
  LinearAttnWeights w{};
  w.in_proj = in_proj;
  w.conv_weight = conv_weight;
  w.head_decay = head_decay;
  w.head_bias = head_bias;
  w.norm_weight = norm_weight;
  w.out_proj = out_proj;
  w.qz_fp8 = qz_fp8;
  w.qz_fp8_scales = qz_fp8_scales;
  w.ba_proj = ba_proj;
  w.out_proj_scales = out_proj_scales;
  w.qz_quant = qz_quant;
  w.qz_meta = qz_meta;
  w.qkv_quant = qkv_quant;
  w.qkv_meta = qkv_meta;
  w.z_quant = z_quant;
  w.z_meta = z_meta;
  w.out_quant = out_quant;
  w.out_meta = out_meta;
  w.qz_fmt = velkora::check_optional_kquant_format(qz_quant, qz_fmt);
  w.qkv_fmt = velkora::check_optional_kquant_format(qkv_quant, qkv_fmt);
  w.z_fmt = velkora::check_optional_kquant_format(z_quant, z_fmt);
  w.out_fmt = velkora::check_optional_kquant_format(out_quant, out_fmt);
  w.grouped = grouped != 0;
  // A prefill's sequence and checkpoint counts are grid y and z dimensions of its conv and
  // delta-rule launches (a decode's B is the layer's own check, and a decode takes no checkpoints):
  // both, and the checkpoint tables and buffers, are checked before the input projection is
  // enqueued.
  if (M != 0 && velkora::mode_from_caller(mode) == velkora::Prefill) {
    constexpr const char* op = "velkora_fused_linear_attn";
    velkora::check_range(op, "B", B, 0, velkora::kConvMaxSequences);
    velkora::check_range(op, "ckpt_max", ckpt_max, 0, velkora::kConvMaxSequences);
    if (ckpt_max != 0) {
      velkora::check_not_null(op, "ckpt_at", ckpt_at);
      velkora::check_not_null(op, "ckpt_slots", ckpt_slots);
      velkora::check_not_null(op, "conv_ckpt", conv_ckpt);
      velkora::check_not_null(op, "ssm_ckpt", ssm_ckpt);
    }
  }
  const LinearAttnRetain rows{pre_conv_rows, post_conv_rows, ba_rows};
  const hipError_t launched = velkora::fused_linear_attn(
      in(x), inout(residual), in(input_norm_weight), eps, &w, t0, t1, t2, t3, inout(conv_state),
      ssm_state, ckpt_at, ckpt_slots, ckpt_max, inout(conv_ckpt), ssm_ckpt, workspace, inout(out),
      B, M, velkora::mode_from_caller(mode), stream, pre_conv_rows ? &rows : nullptr);
  return velkora::launch_status(launched);
}

}  // extern "C"
