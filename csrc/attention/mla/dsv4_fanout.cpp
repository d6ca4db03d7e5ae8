// The fan-out, the q projection and the norm projections of geometry 2 (docs/dsv4_layer.md): each
// a norm into the scratch, then projections on the normalised rows, all on the caller's stream in
// the order below (the projections of one call share the workspace after the rows one after the
// other). The scratch queries add up the queries of the steps they size.
#include "attention/mla/dsv4_fanout.h"

#include <velkora/report.h>

#include <algorithm>

#include "attention/mla/dsv4_narrow_proj.h"
#include "attention/mla/dsv4_proj.h"
#include "device/geometry.h"
#include "gemm/gemm_general.h"
#include "norm/rmsnorm_dsv4.h"

namespace velkora {

namespace {

constexpr const char* kSrc = "csrc\\attention\\mla\\dsv4_fanout";
constexpr int kFanoutScratchLine = 55;
constexpr int kFanoutIndexerLine = 58;
constexpr int kFanoutWidthLine = 60;
constexpr int kQProjScratchLine = 99;
constexpr int kNormProjBf16ScratchLine = 142;
constexpr int kNormProjKQuantScratchLine = 177;

constexpr int32_t kQDown = static_cast<int32_t>(Dsv4Proj::QDown);
constexpr int32_t kQUp = static_cast<int32_t>(Dsv4Proj::QUp);
constexpr int32_t kIndexQUp = static_cast<int32_t>(Dsv4Proj::IndexQUp);
constexpr int32_t kIndexProj = static_cast<int32_t>(Dsv4Proj::IndexProj);
// The key/value ids the fan-out's query names; its size covers every other id of input width
// 4096 too (their projection scratch is at most QDown's or Kv3072's).
constexpr int32_t kFanoutSized[] = {kQDown, static_cast<int32_t>(Dsv4Proj::Kv512),
                                    static_cast<int32_t>(Dsv4Proj::Kv1536),
                                    static_cast<int32_t>(Dsv4Proj::Kv3072)};
constexpr int64_t kHidden = 4096;   // the fan-out's norm width
constexpr int64_t kQLatent = 1024;  // the q projection's

void check_geometry() {
  with_geometry_of<DeepSeekV4Flash>([](auto) {});
}

int64_t padded_rows(int64_t M) { return (M + 255) / 256 * 256; }

// The larger of two sizes, compared unsigned (both are non-negative here).
int64_t larger(int64_t a, int64_t b) {
  return static_cast<uint64_t>(a) > static_cast<uint64_t>(b) ? a : b;
}

// M x K x 2 (or Mp x K x 2): the normalised rows at the scratch start.
int64_t row_bytes(const char* op, int64_t rows, int64_t K) {
  return checked_mul(op, checked_mul(op, rows, K), 2);
}

// The row count of a call: not negative and within the grids of the projections it runs.
int64_t check_rows(const char* op, int64_t M, int64_t max_rows) {
  return check_range(op, "M", M, 0, max_rows);
}

}  // namespace

int64_t dsv4_layer_max_rows(int32_t which, ProjMode mode, bool narrow) {
  const int64_t rows = dsv4_proj_max_rows(which, mode);
  return narrow && mode == Decode && kDsv4GridY < rows ? kDsv4GridY : rows;
}

// ---- the attention fan-out -------------------------------------------------------------------

int64_t dsv4_attn_fanout_scratch_bytes(int64_t M, ProjMode mode) {
  constexpr const char* op = "dsv4_attn_fanout_scratch_bytes";
  check_geometry();
  check_rows(op, M, dsv4_layer_max_rows(kQDown, mode));
  if (mode == Decode) {
    int64_t ws = dsv4_narrow_proj_partials_bytes(kIndexProj, M);
    for (int32_t id : kFanoutSized) ws = larger(ws, dsv4_proj_scratch_bytes(id, M));
    return checked_add(op, row_bytes(op, M, kHidden), ws);
  }
  const int64_t Mp = padded_rows(M);
  return checked_add(op, row_bytes(op, Mp, kHidden),
                     gemm_bf16_splitk_ws_bytes(Mp, dsv4_proj_n(kIndexProj), kHidden));
}

void dsv4_attn_fanout(const Dsv4AttnFanoutArgs* args, int64_t M, ProjMode mode,
                      hipStream_t stream) {
  constexpr const char* op = "dsv4_attn_fanout";
  const Dsv4AttnFanoutArgs& a = *args;
  check_geometry();
  if (a.scratch == nullptr)
    fatal(kSrc, kFanoutScratchLine,
          "dsv4_attn_fanout needs scratch of dsv4_attn_fanout_scratch_bytes(%lld) (got null)",
          static_cast<long long>(M));
  const int present =
      (a.index_w_prefill != nullptr) + (a.index_w_decode != nullptr) + (a.index_out != nullptr);
  if (present != 0 && present != 3)
    fatal(kSrc, kFanoutIndexerLine,
          "dsv4_attn_fanout: indexer.proj needs both of its weights and its output, or none of "
          "them");
  // The projections read K(which) columns of the normalised rows and of their weight planes:
  // only ids of input width 4096 fit.
  const int64_t K = dsv4_proj_k(a.which);
  if (K != kHidden)
    fatal(kSrc, kFanoutWidthLine,
          "dsv4_attn_fanout: projection %d reads %lld input columns; the fan-out feeds it the 4096 "
          "normalised ones",
          a.which, static_cast<long long>(K));
  const bool indexer = a.index_out != nullptr;
  const int64_t max_rows =
      std::min(dsv4_layer_max_rows(a.which, mode, indexer), dsv4_layer_max_rows(kQDown, mode));
  if (check_rows(op, M, max_rows) > 0) {
    check_not_null(op, "x", a.x);
    check_not_null(op, "w_quant", a.w.quant);
    check_not_null(op, "w_meta", a.w.meta);
    check_not_null(op, "q_down_quant", a.q_down_w.quant);
    check_not_null(op, "q_down_meta", a.q_down_w.meta);
    // Prefill: the two-arm GEMM refuses a missing output itself.
    if (mode == Decode) {
      check_not_null(op, "out", a.out);
      check_not_null(op, "q_down_out", a.q_down_out);
    }
  }
  auto* rows = static_cast<vk::bf16*>(a.scratch);
  if (mode == Decode) {
    // The normalised rows, then the workspace the three projections use in turn.
    void* ws = static_cast<char*>(a.scratch) + M * kHidden * 2;
    dsv4_rmsnorm(a.x, a.norm_weight, rows, kHidden, M, a.eps, 0, false, stream);
    dsv4_proj_kquant(a.which, a.fmt, rows, a.w.quant, a.w.meta, ws, static_cast<vk::bf16*>(a.out),
                     M, Decode, stream);
    dsv4_proj_kquant(kQDown, a.q_down_fmt, rows, a.q_down_w.quant, a.q_down_w.meta, ws,
                     a.q_down_out, M, Decode, stream);
    if (indexer)
      (void)dsv4_narrow_proj_bf16(kIndexProj, rows, a.index_w_decode, static_cast<float*>(ws),
                                  static_cast<vk::bf16*>(a.index_out), M, stream);
    return;
  }
  // Prefill: the rows once in the blk32 layout, then `which` (fp32) and QDown (bf16) in one launch
  // and the indexer's bf16 GEMM with its split-K workspace after the rows.
  const int64_t Mp = padded_rows(M);
  dsv4_rmsnorm_shuffled(a.x, a.norm_weight, rows, kHidden, M, Mp, a.eps, stream);
  const GemmSegArm arms[2] = {{a.fmt, a.w, a.out, dsv4_proj_n(a.which)},
                              {a.q_down_fmt, a.q_down_w, a.q_down_out, dsv4_proj_n(kQDown)}};
  if (M > 0) (void)gemm_seg2(rows, arms, M, kHidden, stream);
  if (indexer)
    (void)gemm_bf16<float>(
        rows, a.index_w_prefill, static_cast<float*>(a.index_out), M, dsv4_proj_n(kIndexProj),
        kHidden, stream,
        reinterpret_cast<float*>(static_cast<char*>(a.scratch) + Mp * kHidden * 2));
}

// ---- the q projection ------------------------------------------------------------------------

int64_t dsv4_q_proj_scratch_bytes(int64_t M, ProjMode mode) {
  constexpr const char* op = "dsv4_q_proj_scratch_bytes";
  check_geometry();
  check_rows(op, M, dsv4_layer_max_rows(kQUp, mode));
  if (mode == Decode)
    return checked_add(
        op, row_bytes(op, M, kQLatent),
        larger(dsv4_proj_scratch_bytes(kIndexQUp, M), dsv4_proj_scratch_bytes(kQUp, M)));
  return row_bytes(op, padded_rows(M), kQLatent);
}

void dsv4_q_proj_kquant(const Dsv4QProjArgs* args, int64_t M, ProjMode mode, hipStream_t stream) {
  constexpr const char* op = "dsv4_q_proj_kquant";
  const Dsv4QProjArgs& a = *args;
  check_geometry();
  if (a.scratch == nullptr)
    fatal(kSrc, kQProjScratchLine,
          "dsv4_q_proj_kquant needs scratch of dsv4_q_proj_scratch_bytes(%lld) (got null)",
          static_cast<long long>(M));
  const bool indexer = a.index_q_up_out != nullptr;
  if (check_rows(op, M, dsv4_layer_max_rows(kQUp, mode)) > 0) {
    check_not_null(op, "x", a.x);
    check_not_null(op, "q_quant", a.q_up_w.quant);
    check_not_null(op, "q_meta", a.q_up_w.meta);
    check_not_null(op, "q_out", a.q_up_out);
    if (indexer) {
      check_not_null(op, "index_q_quant", a.index_q_up_w.quant);
      check_not_null(op, "index_q_meta", a.index_q_up_w.meta);
    }
  }
  auto* rows = static_cast<vk::bf16*>(a.scratch);
  if (mode == Decode) {
    void* ws = static_cast<char*>(a.scratch) + M * kQLatent * 2;
    dsv4_rmsnorm(a.x, a.norm_weight, rows, kQLatent, M, a.eps, 0, false, stream);
    dsv4_proj_kquant(kQUp, a.q_up_fmt, rows, a.q_up_w.quant, a.q_up_w.meta, ws, a.q_up_out, M,
                     Decode, stream);
    if (indexer)
      dsv4_proj_kquant(kIndexQUp, a.index_q_up_fmt, rows, a.index_q_up_w.quant, a.index_q_up_w.meta,
                       ws, a.index_q_up_out, M, Decode, stream);
    return;
  }
  dsv4_rmsnorm_shuffled(a.x, a.norm_weight, rows, kQLatent, M, padded_rows(M), a.eps, stream);
  (void)gemm_kquant<vk::bf16>(a.q_up_fmt, rows, a.q_up_w.quant, a.q_up_w.meta, a.q_up_out, M,
                              dsv4_proj_n(kQUp), kQLatent, stream, nullptr);
  if (indexer)
    (void)gemm_kquant<vk::bf16>(a.index_q_up_fmt, rows, a.index_q_up_w.quant, a.index_q_up_w.meta,
                                a.index_q_up_out, M, dsv4_proj_n(kIndexQUp), kQLatent, stream,
                                nullptr);
}

// ---- the norm projections --------------------------------------------------------------------

int64_t dsv4_norm_proj_kquant_scratch_bytes(int32_t which, int64_t M, ProjMode mode) {
  constexpr const char* op = "dsv4_norm_proj_kquant_scratch_bytes";
  const int64_t K = dsv4_proj_k(which);  // the geometry, then the id
  check_rows(op, M, dsv4_layer_max_rows(which, mode));
  if (mode == Decode)
    return checked_add(op, dsv4_proj_scratch_bytes(which, M), row_bytes(op, M, K));
  return row_bytes(op, padded_rows(M), K);
}

void dsv4_norm_proj_kquant(int32_t which, const vk::bf16* x, const vk::bf16* norm_weight, float eps,
                           int32_t fmt, const uint32_t* w_quant, const uint8_t* w_meta, void* out,
                           void* scratch, int64_t M, ProjMode mode, hipStream_t stream) {
  constexpr const char* op = "dsv4_norm_proj_kquant";
  if (scratch == nullptr)
    fatal(kSrc, kNormProjKQuantScratchLine,
          "dsv4_norm_proj_kquant needs scratch of dsv4_norm_proj_kquant_scratch_bytes(%d, %lld) "
          "(got null)",
          which, static_cast<long long>(M));
  const int64_t K = dsv4_proj_k(which);  // the geometry, then the id
  if (check_rows(op, M, dsv4_layer_max_rows(which, mode)) > 0) {
    check_not_null(op, "x", x);
    check_not_null(op, "w_quant", w_quant);
    check_not_null(op, "w_meta", w_meta);
    check_not_null(op, "out", out);
  }
  auto* rows = static_cast<vk::bf16*>(scratch);
  if (mode == Decode) {
    dsv4_rmsnorm(x, norm_weight, rows, K, M, eps, 0, false, stream);
    dsv4_proj_kquant(which, fmt, rows, w_quant, w_meta, static_cast<char*>(scratch) + M * K * 2,
                     static_cast<vk::bf16*>(out), M, Decode, stream);
    return;
  }
  dsv4_rmsnorm_shuffled(x, norm_weight, rows, K, M, padded_rows(M), eps, stream);
  (void)gemm_kquant<float>(fmt, rows, w_quant, w_meta, static_cast<float*>(out), M,
                           dsv4_proj_n(which), K, stream, nullptr);
}

int64_t dsv4_norm_proj_scratch_bytes(int32_t which, int64_t M, ProjMode mode) {
  constexpr const char* op = "dsv4_norm_proj_scratch_bytes";
  const int64_t K = dsv4_proj_k(which);  // the geometry, then the id
  check_rows(op, M, dsv4_layer_max_rows(which, mode));
  if (mode == Decode) {
    // The narrow query first: it stops for an id without a narrow form.
    const int64_t narrow = dsv4_narrow_proj_partials_bytes(which, M);
    return checked_add(op, row_bytes(op, M, K), larger(narrow, dsv4_proj_scratch_bytes(which, M)));
  }
  const int64_t Mp = padded_rows(M);
  return checked_add(op, row_bytes(op, Mp, K),
                     gemm_bf16_splitk_ws_bytes(Mp, dsv4_proj_n(which), K));
}

void dsv4_norm_proj_bf16(int32_t which, const vk::bf16* x, const vk::bf16* norm_weight, float eps,
                         const vk::bf16* w, const vk::bf16* w_narrow, void* out, void* scratch,
                         int64_t M, ProjMode mode, hipStream_t stream) {
  constexpr const char* op = "dsv4_norm_proj_bf16";
  if (scratch == nullptr)
    fatal(kSrc, kNormProjBf16ScratchLine,
          "dsv4_norm_proj_bf16 needs scratch of dsv4_norm_proj_scratch_bytes(%d, %lld) (got null)",
          which, static_cast<long long>(M));
  const int64_t K = dsv4_proj_k(which);  // the geometry, then the id
  const bool narrow = mode == Decode && w_narrow != nullptr;
  if (check_rows(op, M, dsv4_layer_max_rows(which, mode, narrow)) > 0) {
    check_not_null(op, "x", x);
    if (!narrow) check_not_null(op, "w", w);
    check_not_null(op, "out", out);
  }
  auto* rows = static_cast<vk::bf16*>(scratch);
  if (mode == Decode) {
    void* ws = static_cast<char*>(scratch) + M * K * 2;
    dsv4_rmsnorm(x, norm_weight, rows, K, M, eps, 0, false, stream);
    if (narrow)
      (void)dsv4_narrow_proj_bf16(which, rows, w_narrow, static_cast<float*>(ws),
                                  static_cast<vk::bf16*>(out), M, stream);
    else
      dsv4_proj_bf16(which, rows, w, ws, static_cast<vk::bf16*>(out), M, Decode, stream);
    return;
  }
  const int64_t Mp = padded_rows(M);
  dsv4_rmsnorm_shuffled(x, norm_weight, rows, K, M, Mp, eps, stream);
  (void)gemm_bf16<float>(rows, w, static_cast<float*>(out), M, dsv4_proj_n(which), K, stream,
                         reinterpret_cast<float*>(static_cast<char*>(scratch) + Mp * K * 2));
}

}  // namespace velkora
