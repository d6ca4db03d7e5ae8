// The hyper-connection sublayer entries of geometry 3 (hyper/hyper_qwen4exp_proj.h): the mix into
// the workspace, then the QKV projection or the linear-attention layer on the mixed rows.
#include "hyper/hyper_qwen4exp_proj.h"

#include <cstdint>

#include <velkora/report.h>

#include "attention/full/qkv_proj.h"
#include "attention/linear/fused_linear_attn.h"
#include "attention/linear/linear_attn_workspace.h"
#include "device/checks.h"
#include "device/geometry.h"
#include "gemm/gemm_general.h"
#include "hyper/hyper_qwen4exp_mix.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\hyper\\hyper_qwen4exp_proj";
constexpr int kShuffledModeLine = 55;
constexpr int kNullWorkspaceLine = 56;
constexpr int kRankLine = 57;
constexpr int kNoHcQkvLine = 91;
constexpr int kNoHcLinearLine = 114;

constexpr int64_t kStreams = 4, kE = 2560, kFusedRank = 320;

// Bytes of the mixed rows: the M x 2560 output in the blk32 form (rows padded to 256).
int64_t mixed_rows_bytes(const char* op, int64_t M) {
  check_nonneg(op, "M", M);
  const int64_t b = checked_mul(op, checked_mul(op, M / 256 + (M % 256 != 0), kE), 512);
  return checked_mul(op, b / 256 + (b % 256 != 0), 256);
}
int64_t roundup256(const char* op, int64_t b) {
  return checked_mul(op, b / 256 + (b % 256 != 0), 256);
}

// f() on geometry 3; geometries 0 and 1 stop at `line` with "<op>: this geometry has no
// hyper-connections"; the others go to the geometry report.
template <class F>
void on_hc_geometry(const char* op, int line, F&& f) {
  const int32_t g = active_geometry();
  if (g == kQwen36MoeA3B || g == kQwen3627B)
    fatal(kSrc, line, "%s: this geometry has no hyper-connections", op);
  if (g != kQwen38FlashNext) fail_geometry(g);
  f();
}
// The sizes of geometry 3, 0 on geometries 0 and 1.
template <class F>
int64_t hc_size(F&& f) {
  const int32_t g = active_geometry();
  if (g == kQwen36MoeA3B || g == kQwen3627B) return 0;
  if (g != kQwen38FlashNext) fail_geometry(g);
  return f();
}

// Names of an entry: itself, its size query, the export that sizes its workspace.
struct EntryNames {
  const char* entry;
  const char* query;
  const char* size_export;
};

// Runs the mix into the workspace and returns the mixed rows (the workspace's start); `sub` is the
// sublayer's mode: Decode for a decode, PrefillShuffledA otherwise. The shared region behind the
// mixed rows is free again, on the stream, when it returns.
vk::bf16* hc_mix_prologue(const EntryNames& n, const vk::bf16* streams, const HcMixWeights* mix,
                          vk::bf16* lo, const vk::bf16* normed, void* workspace, int64_t M,
                          ProjMode mode, ProjMode* sub, hipStream_t stream) {
  if (mode == PrefillShuffledA)
    fatal(kSrc, kShuffledModeLine,
          "qwen4exp_hc_*: PrefillShuffledA describes a buffer this entry makes itself");
  if (workspace == nullptr)
    fatal(kSrc, kNullWorkspaceLine, "%s needs workspace of %s(M, lr) (got null)", n.entry,
          n.query);
  check_not_null(n.entry, "mix", mix);
  if (mix->lr > kFusedRank)
    fatal(kSrc, kRankLine,
          "%s: the mix record's lr %lld is above 320, the low rank %s sizes the workspace for",
          n.entry, static_cast<long long>(mix->lr), n.size_export);
  check_nonneg(n.entry, "M", M);
  // The record's weights under the export's names, before the mix launches anything.
  check_not_null(n.entry, "down_weight", mix->down);
  check_not_null(n.entry, "up_quant", mix->up.quant);
  if (mix->down_meta != nullptr) check_not_null(n.entry, "up_meta", mix->up.meta);
  auto* const mixed = static_cast<vk::bf16*>(workspace);
  void* const region = static_cast<uint8_t*>(workspace) + mixed_rows_bytes(n.entry, M);
  const int32_t shuffled = mode != Decode ? 1 : 0;
  if (mix->down_meta != nullptr)
    qwen4exp_hc_mix_kquant(mix->fmt, streams, mix->norm_w, static_cast<const uint32_t*>(mix->down),
                           mix->down_meta, mix->up.quant, mix->up.meta, lo, mixed, M, kStreams, kE,
                           mix->down_width, mix->lr, mix->eps, shuffled, region, stream, normed);
  else
    qwen4exp_hc_mix(streams, mix->norm_w, static_cast<const vk::bf16*>(mix->down),
                    reinterpret_cast<const vk::bf16*>(mix->up.quant), lo, mixed, M, kStreams, kE,
                    mix->down_width, mix->lr, mix->eps, shuffled, region, stream, normed);
  *sub = mode == Decode ? Decode : PrefillShuffledA;
  return mixed;
}

}  // namespace

int64_t qwen4exp_hc_qkv_ws_bytes(int64_t M, int64_t lr) {
  constexpr const char* op = "qwen4exp_hc_qkv_ws_bytes";
  return hc_size([&] {
    check_nonneg(op, "M", M);
    check_nonneg(op, "lr", lr);
    const int64_t scratch = qkv_proj_scratch_bytes(M);
    const int64_t mix = qwen4exp_hc_mix_ws_bytes(M, kStreams, kE, lr);
    return checked_add(op, mixed_rows_bytes(op, M), roundup256(op, scratch > mix ? scratch : mix));
  });
}

int64_t qwen4exp_hc_linear_ws_bytes(int64_t M, int64_t lr) {
  constexpr const char* op = "qwen4exp_hc_linear_ws_bytes";
  return hc_size([&] {
    check_nonneg(op, "M", M);
    check_nonneg(op, "lr", lr);
    int64_t region = qwen4exp_hc_mix_ws_bytes(M, kStreams, kE, lr);
    for (const ProjMode path : {Decode, Prefill}) {
      const int64_t layer = fused_linear_attn_workspace_bytes(M, path);
      region = layer > region ? layer : region;
    }
    return checked_add(op, mixed_rows_bytes(op, M), roundup256(op, region));
  });
}

void qwen4exp_hc_qkv_proj_kquant(const vk::bf16* streams, const HcMixWeights* mix, vk::bf16* lo,
                                 const vk::bf16* normed, int32_t fmt, const uint32_t* w_quant,
                                 const uint8_t* w_meta, const vk::bf16* w_index,
                                 vk::bf16* out_index, void* workspace, vk::bf16* out, int64_t M,
                                 ProjMode mode, hipStream_t stream) {
  static constexpr EntryNames kNames{"qwen4exp_hc_qkv_proj_kquant", "qwen4exp_hc_qkv_ws_bytes",
                                     "velkora_qwen4exp_hc_qkv_ws_bytes"};
  on_hc_geometry(kNames.entry, kNoHcQkvLine, [&] {
    if (M == 0) return;
    ProjMode sub = Decode;
    const vk::bf16* mixed =
        hc_mix_prologue(kNames, streams, mix, lo, normed, workspace, M, mode, &sub, stream);
    void* const scratch = static_cast<uint8_t*>(workspace) + mixed_rows_bytes(kNames.entry, M);
    qkv_proj_kquant(fmt, mixed, nullptr, nullptr, 0.0f, w_quant, w_meta, scratch, out, M, sub,
                    w_index, out_index, stream);
  });
}

void qwen4exp_hc_linear_attn(const vk::bf16* streams, const HcMixWeights* mix, vk::bf16* lo,
                             const vk::bf16* normed, const LinearAttnWeights* weights,
                             const int32_t* table0, const int32_t* table1, const int32_t* table2,
                             const int32_t* table3, vk::bf16* conv_state, float* delta_state,
                             const int32_t* ckpt_at, const int32_t* ckpt_slots, int64_t ckpt_max,
                             vk::bf16* conv_ckpt, float* ckpt_state, void* workspace,
                             vk::bf16* out, int64_t B, int64_t M, ProjMode mode,
                             hipStream_t stream, const LinearAttnRetain* retain) {
  static constexpr EntryNames kNames{"qwen4exp_hc_linear_attn", "qwen4exp_hc_linear_ws_bytes",
                                     "velkora_qwen4exp_hc_linear_ws_bytes"};
  on_hc_geometry(kNames.entry, kNoHcLinearLine, [&] {
    if (M == 0) return;
    ProjMode sub = Decode;
    const vk::bf16* mixed =
        hc_mix_prologue(kNames, streams, mix, lo, normed, workspace, M, mode, &sub, stream);
    void* const region = static_cast<uint8_t*>(workspace) + mixed_rows_bytes(kNames.entry, M);
    (void)fused_linear_attn(mixed, nullptr, nullptr, 0.0f, weights, table0, table1, table2,
                            table3, conv_state, delta_state, ckpt_at, ckpt_slots, ckpt_max,
                            conv_ckpt, ckpt_state, region, out, B, M, sub, stream, retain);
  });
}

}  // namespace velkora
