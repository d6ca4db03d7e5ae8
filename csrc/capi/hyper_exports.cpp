// Exports of the hyper-connection operators (geometry 3): the stream operators forward their
// arguments in order, a type flag as a bool (non-zero: bf16); the mix exports insert the
// shuffled-output flag 0; the sublayer exports gather the mix's record and take the caller's mode
// (2: decode, else prefill). Each returns the launch status.
#include <velkora/velkora.h>

#include <cstdint>

#include "capi/linear_attn_args.h"
#include "device/checks.h"
#include "hyper/hyper_qwen4exp.h"
#include "hyper/hyper_qwen4exp_mix.h"
#include "hyper/hyper_qwen4exp_proj.h"

namespace {
// These casts are not checked.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
// Quant planes are read as 32-bit words and meta planes as bytes.
const uint32_t* words(const void* p) { return static_cast<const uint32_t*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The low rank the exported sublayer sizes are asked for: the fused shape's.
constexpr int64_t kExportRank = 320;

// The mix's record from the sublayer exports' arguments 2 to 10; the mix format is checked only
// with a down meta plane (k-quant weights), else 8 is stored.
velkora::HcMixWeights mix_record(const void* norm_weight, const void* down_weight,
                                 const void* down_meta, const void* up_quant, const void* up_meta,
                                 int32_t mix_fmt, int64_t down_width, int64_t lr, float eps) {
  // Value-initialised, so any field not set below is zero.
  velkora::HcMixWeights m{};
  m.norm_w = in(norm_weight);
  // down stays untyped because it holds either bf16 weights or k-quant words, and which one is
  // marked by a non-null down_meta.
  m.down = down_weight;
  m.down_meta = bytes(down_meta);
  // The up plane is a pair of quant words and meta bytes, taken from the caller as given.
  m.up = {words(up_quant), bytes(up_meta)};
  m.fmt = velkora::check_optional_kquant_format(down_meta, mix_fmt);
  m.down_width = down_width;
  m.lr = lr;
  m.eps = eps;
  return m;
}
}  // namespace

extern "C" {

// Forwards the arguments unchanged and adds no checks of its own.
VELKORA_API hipError_t velkora_qwen4exp_hc_norm(const void* x, const void* weight, void* out,
                                                int64_t M, int64_t n_hc, int64_t E, float eps,
                                                hipStream_t stream) {
  velkora::qwen4exp_hc_norm(in(x), in(weight), io(out), M, n_hc, E, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_lowrank_act(const void* in_rows, void* out, int64_t M,
                                                       int64_t lr, int64_t stride,
                                                       int32_t bf16_input, int64_t divisor,
                                                       hipStream_t stream) {
  // in_rows stays untyped because its element type follows bf16_input. Any non-zero flag selects
  // bf16.
  velkora::qwen4exp_hc_lowrank_act(in_rows, io(out), M, lr, stride, bf16_input != 0, divisor,
                                   stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_fold(const void* x, const void* coeff, void* out,
                                                int64_t M, int64_t n_hc, int64_t E,
                                                int64_t stride, int32_t bf16_coeff,
                                                hipStream_t stream) {
  // coeff stays untyped because its element type follows bf16_coeff. x and out are always bf16.
  velkora::qwen4exp_hc_fold(in(x), coeff, io(out), M, n_hc, E, stride, bf16_coeff != 0, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_combine(const void* x, const void* y, const void* coeff,
                                                   void* out, int64_t M, int64_t n_hc, int64_t E,
                                                   int64_t stride, int32_t bf16_coeff,
                                                   hipStream_t stream) {
  // Same coefficient convention as the fold, with a second bf16 input y.
  velkora::qwen4exp_hc_combine(in(x), in(y), coeff, io(out), M, n_hc, E, stride, bf16_coeff != 0,
                               stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_combine_norm(const void* x, const void* y,
                                                        const void* coeff, void* out,
                                                        const void* weight, void* norm_out,
                                                        int64_t M, int64_t n_hc, int64_t E,
                                                        int64_t stride, int32_t bf16_coeff,
                                                        float eps, hipStream_t stream) {
  // Two outputs are written: the combined rows to out and their normalised form to norm_out.
  velkora::qwen4exp_hc_combine_norm(in(x), in(y), coeff, io(out), in(weight), io(norm_out), M,
                                    n_hc, E, stride, bf16_coeff != 0, eps, stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_qwen4exp_hc_mix_ws_bytes(int64_t M, int64_t n_hc, int64_t E,
                                                     int64_t w) {
  // A pure size query forwarded without checks, with w passed as given.
  return velkora::qwen4exp_hc_mix_ws_bytes(M, n_hc, E, w);
}

VELKORA_API hipError_t velkora_qwen4exp_hc_mix(const void* x, const void* norm_weight,
                                               const void* down_weight, const void* up_weight,
                                               void* lo, void* out, int64_t M, int64_t n_hc,
                                               int64_t E, int64_t down_width, int64_t lr, float eps,
                                               void* workspace, const void* norm_rows,
                                               hipStream_t stream) {
  // The 0 fills the shuffled-output parameter between eps and workspace, and norm_rows moves from
  // before the stream to after it.
  velkora::qwen4exp_hc_mix(in(x), in(norm_weight), in(down_weight), in(up_weight), io(lo), io(out),
                           M, n_hc, E, down_width, lr, eps, 0, workspace, stream, in(norm_rows));
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_mix_kquant(
    int32_t fmt, const void* x, const void* norm_weight, const void* down_quant,
    const void* down_meta, const void* up_quant, const void* up_meta, void* lo, void* out, int64_t M,
    int64_t n_hc, int64_t E, int64_t down_width, int64_t lr, float eps, void* workspace,
    const void* norm_rows, hipStream_t stream) {
  // check_kquant_format returns the id it accepts. Because every argument is evaluated before the
  // call, a bad format is reported before anything is enqueued.
  velkora::qwen4exp_hc_mix_kquant(velkora::check_kquant_format(fmt), in(x), in(norm_weight),
                                  words(down_quant), bytes(down_meta), words(up_quant),
                                  bytes(up_meta), io(lo), io(out), M, n_hc, E, down_width, lr, eps,
                                  0, workspace, stream, in(norm_rows));
  return hipGetLastError();
}

VELKORA_API int64_t velkora_qwen4exp_hc_qkv_ws_bytes(int64_t M) {
  // The size is always computed for rank 320, whatever lr a later call passes.
  return velkora::qwen4exp_hc_qkv_ws_bytes(M, kExportRank);
}

VELKORA_API int64_t velkora_qwen4exp_hc_linear_ws_bytes(int64_t M) {
  // Uses the same fixed rank as the qkv query above.
  return velkora::qwen4exp_hc_linear_ws_bytes(M, kExportRank);
}

VELKORA_API hipError_t velkora_qwen4exp_hc_qkv_proj_kquant(
    const void* x, const void* norm_weight, const void* down_weight, const void* down_meta,
    const void* up_quant, const void* up_meta, int32_t mix_fmt, int64_t down_width, int64_t lr,
    float eps, void* lo, const void* norm_rows, int32_t fmt, const void* w_quant,
    const void* w_meta, const void* w_index, void* out_index, void* workspace, void* out,
    int64_t M, int32_t mode, hipStream_t stream) {
  // The projection format is checked before the mix record is built, so a bad fmt is reported
  // before a bad mix_fmt.
  const int32_t qkv_fmt = velkora::check_kquant_format(fmt);
  const velkora::HcMixWeights mix = mix_record(norm_weight, down_weight, down_meta, up_quant,
                                               up_meta, mix_fmt, down_width, lr, eps);
  // The caller's int32 mode is converted here, and the converted value goes to the projection.
  velkora::qwen4exp_hc_qkv_proj_kquant(in(x), &mix, io(lo), in(norm_rows), qkv_fmt, words(w_quant),
                                       bytes(w_meta), in(w_index), io(out_index), workspace,
                                       io(out), M, velkora::mode_from_caller(mode), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_linear_attn(
    const void* x, const void* norm_weight, const void* down_weight, const void* down_meta,
    const void* up_quant, const void* up_meta, int32_t mix_fmt, int64_t down_width, int64_t lr,
    float eps, void* lo, const void* norm_rows, const void* in_proj, const void* conv_weight,
    const float* head_decay, const float* head_bias, const void* norm_weight_la,
    const void* out_proj, const void* qz_fp8, const void* qz_fp8_scales, const void* ba_proj,
    const void* out_proj_scales, const void* qz_quant, const void* qz_meta, const void* out_quant,
    const void* out_meta, int32_t qz_fmt, int32_t out_fmt, const void* qkv_quant,
    const void* qkv_meta, int32_t qkv_fmt, const void* z_quant, const void* z_meta, int32_t z_fmt,
    int32_t grouped, const int32_t* t0, const int32_t* t1, const int32_t* t2, const int32_t* t3,
    void* conv_state, float* ssm_state, const int32_t* ckpt_at, const int32_t* ckpt_slots,
    int64_t ckpt_max, void* conv_ckpt, float* ssm_ckpt, void* workspace, void* out, int64_t B,
    int64_t M, int32_t mode, hipStream_t stream, void* pre_conv_rows, void* post_conv_rows,
    void* ba_rows) {
  // This record is built first, so its format, sequence-count and checkpoint reports come before
  // the mix format check below.
  const LinearAttnWeights w = velkora::capi::linear_attn_weights(
      "velkora_qwen4exp_hc_linear_attn",
      {in_proj, conv_weight, head_decay, head_bias, norm_weight_la, out_proj, qz_fp8,
       qz_fp8_scales, ba_proj, out_proj_scales, qz_quant, qz_meta, out_quant, out_meta, qz_fmt,
       out_fmt, qkv_quant, qkv_meta, qkv_fmt, z_quant, z_meta, z_fmt, grouped},
      {ckpt_at, ckpt_slots, ckpt_max, conv_ckpt, ssm_ckpt}, B, M, mode);
  const velkora::HcMixWeights mix = mix_record(norm_weight, down_weight, down_meta, up_quant,
                                               up_meta, mix_fmt, down_width, lr, eps);
  // The retained-row record is handed on only when pre_conv_rows is non-null. With a null
  // pre_conv_rows, post_conv_rows and ba_rows are ignored even if they are set.
  const LinearAttnRetain rows{pre_conv_rows, post_conv_rows, ba_rows};
  velkora::qwen4exp_hc_linear_attn(
      in(x), &mix, io(lo), in(norm_rows), &w, t0, t1, t2, t3, io(conv_state), ssm_state, ckpt_at,
      ckpt_slots, ckpt_max, io(conv_ckpt), ssm_ckpt, workspace, io(out), B, M,
      velkora::mode_from_caller(mode), stream, pre_conv_rows ? &rows : nullptr);
  // Returns HIP's last error and drops any status from qwen4exp_hc_linear_attn itself.
  return hipGetLastError();
}

}  // extern "C"
