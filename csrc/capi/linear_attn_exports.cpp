// Exports of the linear-attention layer's pieces: the read-only decode and the advance of the
// recurrent gated delta rule, the roll-forward's advance of both states, the slot map and the pool
// size, the workspace and retained-row sizes, and the output projection's weight re-layouts.
// Besides the operations' own checks (geometry first, then ba_stride; the advance's retained
// blocks before the geometry), they refuse negative or oversized counts, null pointers a launch
// would read or write, and misaligned row buffers, before anything is enqueued.
#include <velkora/velkora.h>

#include <cstdint>
#include <limits>

#include "attention/linear/causal_conv1d.h"
#include "attention/linear/fused_linear_attn.h"
#include "attention/linear/gated_delta_rule_recurrent.h"
#include "attention/linear/linear_attn_advance.h"
#include "attention/linear/linear_attn_workspace.h"
#include "attention/linear/linear_out_proj.h"
#include "attention/linear/linear_state_slots.h"
#include "device/checks.h"
#include <velkora/report.h>

namespace {

// These are the unit name and line tags passed to each check, so a refusal reports where it came
// from. They are labels, not lines of this text.
constexpr const char* kUnit = "csrc\\capi\\linear_attn_exports";
constexpr int kCountLine = 24;
constexpr int kNullLine = 25;
constexpr int kAlignLine = 26;
constexpr int kSlotsLine = 30;
constexpr int kPoolLine = 31;
constexpr int kPoolOverflowLine = 32;

// B is capped at the conv kernels' sequence limit because it becomes a grid y dimension. T is
// limited only by int64.
constexpr int64_t kMaxSequences = velkora::kConvMaxSequences;  // a grid y dimension
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// This reinterprets opaque bf16 inputs; no conversion happens.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }

// The checks both delta-rule exports share; `dst` names the argument that receives results (out,
// or the write slots) and is checked like the rest.
struct GdrOperands {
  // These are the pointers that both delta-rule exports pass to check_gdr. dst is the result
  // argument of the calling export, and out is aligned-checked only when it is non-null.
  const void *qkv, *b, *a, *head_decay, *head_bias, *read_slots, *state, *dst, *out;
};
// The checks run in a fixed order: the ba_stride check (which reads the geometry through
// gdr_value_heads), then the counts B and T, and only then the pointers. So a zero-length call
// with null buffers is still accepted.
void check_gdr(const char* fn, int64_t ba_stride, int64_t B, int64_t T, const char* dst_name,
               const GdrOperands& o) {
  velkora::check_ba_stride(ba_stride, velkora::gdr_value_heads());
  velkora::check_count(B, kMaxSequences, kUnit, kCountLine, fn, "B");
  velkora::check_count(T, kMaxInt64, kUnit, kCountLine, fn, "T");
  if (B == 0 || T == 0) return;  // nothing is launched
  const std::pair<const void*, const char*> used[] = {{o.qkv, "qkv"},
                                                      {o.b, "b"},
                                                      {o.a, "a"},
                                                      {o.head_decay, "head_decay"},
                                                      {o.head_bias, "head_bias"},
                                                      {o.read_slots, "read_slots"},
                                                      {o.state, "state"},
                                                      {o.dst, dst_name}};
  for (const auto& [p, name] : used) velkora::check_not_null(p, kUnit, kNullLine, fn, name);
  // Only qkv, state and out are checked for 16-byte alignment; b, a and the slot arrays are only
  // checked for null.
  velkora::check_aligned16(o.qkv, kUnit, kAlignLine, fn, "qkv");
  velkora::check_aligned16(o.state, kUnit, kAlignLine, fn, "state");
  if (o.out) velkora::check_aligned16(o.out, kUnit, kAlignLine, fn, "out");
}

}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_gated_delta_rule_decode_readonly(
    const void* qkv, const void* b, const void* a, int64_t ba_stride, const float* head_decay,
    const float* head_bias, const int32_t* read_slots, const float* state, void* out, int64_t B,
    int64_t T, hipStream_t stream) {
  // out is passed both as dst, for the null check, and as out, for the alignment check.
  check_gdr("velkora_gated_delta_rule_decode_readonly", ba_stride, B, T, "out",
            {qkv, b, a, head_decay, head_bias, read_slots, state, out, out});
  velkora::gated_delta_rule_decode_readonly(in(qkv), in(b), in(a), ba_stride, head_decay, head_bias,
                                            read_slots, state, static_cast<vk::bf16*>(out), B, T,
                                            stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_gated_delta_rule_advance(
    const void* qkv, const void* b, const void* a, int64_t ba_stride, const float* head_decay,
    const float* head_bias, const int32_t* read_slots, const int32_t* write_slots, float* state,
    int64_t B, int64_t T, hipStream_t stream) {
  // The advance has no bf16 output. write_slots stands in as dst, and out is null, so only qkv and
  // state are alignment-checked.
  check_gdr("velkora_gated_delta_rule_advance", ba_stride, B, T, "write_slots",
            {qkv, b, a, head_decay, head_bias, read_slots, state, write_slots, nullptr});
  velkora::gated_delta_rule_advance(in(qkv), in(b), in(a), ba_stride, head_decay, head_bias,
                                    read_slots, write_slots, state, B, T, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_linear_attn_advance(const void* pre_conv_rows,
                                                   const void* post_conv_rows, const void* ba_rows,
                                                   const float* head_decay, const float* head_bias,
                                                   const int32_t* read_slots,
                                                   const int32_t* write_slots, void* conv_state,
                                                   float* ssm_state, int64_t B, int64_t T,
                                                   hipStream_t stream) {
  constexpr const char* fn = "velkora_linear_attn_advance";
  // The blocks are only read; the record's pointers are mutable because a decode writes them.
  const LinearAttnRetain retain{const_cast<void*>(pre_conv_rows), const_cast<void*>(post_conv_rows),
                                const_cast<void*>(ba_rows)};
  // The record is value-initialized, so every weight pointer is null except head_decay and
  // head_bias. All four plane format ids are set to 8, and grouping is off.
  LinearAttnWeights weights{};
  weights.head_decay = head_decay;
  weights.head_bias = head_bias;
  weights.qz_fmt = weights.qkv_fmt = weights.z_fmt = weights.out_fmt = 8;
  weights.grouped = false;
  // The operation's own checks come first: the retained blocks, then the geometry.
  velkora::check_retained_rows(&retain);
  (void)velkora::gdr_value_heads();
  velkora::check_count(B, kMaxSequences, kUnit, kCountLine, fn, "B");
  velkora::check_count(T, kMaxInt64, kUnit, kCountLine, fn, "T");
  // Pointer checks are skipped when nothing would be launched (B or T zero), just as in check_gdr.
  if (B != 0 && T != 0) {
    const std::pair<const void*, const char*> used[] = {
        {head_decay, "head_decay"},   {head_bias, "head_bias"},   {read_slots, "read_slots"},
        {write_slots, "write_slots"}, {conv_state, "conv_state"}, {ssm_state, "ssm_state"}};
    for (const auto& [p, name] : used) velkora::check_not_null(p, kUnit, kNullLine, fn, name);
    // The two conv row blocks and both states must be 16-byte aligned; ba_rows is not among the
    // vectors checked here.
    const std::pair<const void*, const char*> vectors[] = {{pre_conv_rows, "pre_conv_rows"},
                                                           {post_conv_rows, "post_conv_rows"},
                                                           {conv_state, "conv_state"},
                                                           {ssm_state, "ssm_state"}};
    for (const auto& [p, name] : vectors) velkora::check_aligned16(p, kUnit, kAlignLine, fn, name);
  }
  // Unlike the other exports, the status comes from the operation's own result through
  // launch_status, not from hipGetLastError().
  return velkora::launch_status(velkora::linear_attn_advance(&retain, &weights, read_slots,
                                                             write_slots,
                                                             static_cast<vk::bf16*>(conv_state),
                                                             ssm_state, B, T, stream));
}

// The pool holds one slot more than the usable count. For example, n_seqs 4 and per_seq 3 give 13
// slots and 12 usable. A null output is skipped.
VELKORA_API void velkora_linear_state_pool(int64_t n_seqs, int64_t per_seq, int64_t* slots,
                                           int64_t* usable) {
  constexpr const char* fn = "velkora_linear_state_pool";
  velkora::check_count(n_seqs, kMaxInt64, kUnit, kPoolLine, fn, "n_seqs");
  velkora::check_count(per_seq, kMaxInt64, kUnit, kPoolLine, fn, "per_seq");
  // The test n_seqs > (max − 1) / per_seq makes sure that n_seqs × per_seq + 1 still fits in
  // int64. When per_seq is 0 the test is skipped, which gives 1 slot and 0 usable.
  if (per_seq != 0 && n_seqs > (kMaxInt64 - 1) / per_seq)
    velkora::fatal(kUnit, kPoolOverflowLine,
                   "%s: a pool of %lld x %lld slots overflows a 64-bit count", fn,
                   static_cast<long long>(n_seqs), static_cast<long long>(per_seq));
  if (slots) *slots = n_seqs * per_seq + 1;
  if (usable) *usable = n_seqs * per_seq;
}

VELKORA_API int32_t* velkora_linear_state_slots(int64_t seq, int64_t first, int64_t n,
                                                int64_t per_seq, int32_t* out) {
  // out is required only when at least one slot is written; with n below 1 it may be null.
  if (n >= 1) velkora::check_not_null(out, kUnit, kSlotsLine, "velkora_linear_state_slots", "out");
  return velkora::linear_state_slots(seq, first, n, per_seq, out);
}

VELKORA_API int64_t velkora_fused_linear_attn_workspace_bytes(int64_t M, int32_t mode) {
  // The caller's int32 mode is first converted by mode_from_caller before the workspace is sized.
  return velkora::fused_linear_attn_workspace_bytes(M, velkora::mode_from_caller(mode));
}

// All three retained-row sizes are computed, and only the one selected by which is returned; which
// outside 0 to 2 gives -1. The operation's own return value is discarded.
VELKORA_API int64_t velkora_linear_attn_retain_bytes(int64_t M, int32_t which) {
  int64_t bytes[3];
  (void)velkora::linear_attn_retain_bytes(M, &bytes[0], &bytes[1], &bytes[2]);
  return which >= 0 && which < 3 ? bytes[which] : -1;
}

VELKORA_API hipError_t velkora_linear_out_proj_shuffle_w(const void* src, void* dst,
                                                         hipStream_t stream) {
  // The bf16 output-projection weights are re-laid from src into dst on the stream; the status is
  // hipGetLastError().
  velkora::linear_out_proj_shuffle_w(in(src), static_cast<vk::bf16*>(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_linear_out_proj_shuffle_w_fp8(const void* src, void* dst,
                                                             hipStream_t stream) {
  // This fp8 variant handles the weights as raw bytes, so no cast to a float type is made.
  velkora::linear_out_proj_shuffle_w_fp8(static_cast<const uint8_t*>(src),
                                         static_cast<uint8_t*>(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_linear_out_proj_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                void* quant, void* meta,
                                                                hipStream_t stream) {
  // The format id is checked against the k-quant ids before anything is enqueued. The re-layout
  // then writes separate quant and meta planes.
  velkora::linear_out_proj_shuffle_w_kquant(velkora::check_kquant_format(fmt), src,
                                            static_cast<uint32_t*>(quant),
                                            static_cast<uint8_t*>(meta), stream);
  return hipGetLastError();
}

}  // extern "C"
