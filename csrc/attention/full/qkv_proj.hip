// Full-attention input projection: the fused entries, the activation preparation, the scratch
// queries, the halves of the split-half forms and the weight re-layouts (qkv_proj.h has the shapes
// and the scratch layout).
//
// One call: the preparation (norm and/or re-layout of x into the scratch, or x as it is), the
// fused projection through the shared chain of the geometry's shape (gemm_core/proj_holders.h,
// held here: its reports print this directory's path), and on geometry 3 the indexer projection on
// the same prepared rows. The fused widths never split K in decode; the indexer (5 column tiles)
// does from 10 compute units, with the scratch's fp32 region as its workspace.
//
// The halves (qk, v, q, kv) each run one projection through the chain of their own width, a row
// of the projection table like the fused shapes (gemm_core/proj_holders_qkv_half.h). The
// split-half forms (qk|v, q|kv) run both halves of one call: in Decode with 1 to 32 rows as one
// segmented pair (attention/full/qkv_pair_instances.h), else as the two half projections.
#include "attention/full/qkv_proj.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include <algorithm>
#include <initializer_list>
#include <type_traits>

#include "attention/full/qkv_pair_instances.h"
#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"
#include "gemm/gemm_general.h"
#include "gemm_core/proj_rows.h"
#include "norm/rmsnorm.h"

namespace velkora {
namespace {

using gemm_core::AttentionFullHolder;
using gemm_core::WDenseBf16;
using gemm_core::WDenseFp8;

constexpr const char* kSrc = "csrc\\attention\\full\\qkv_proj";
constexpr int kIndexShuffleLine = 76;
constexpr int kNoIndexerLine = 85;
constexpr int kIndexOutLine = 86;
constexpr int kNoScratchLine = 137;

// M rounded up to whole 256-row tiles. A size query's M is any count: M + 255 is checked before
// the rounding, so an M near INT64_MAX stops instead of wrapping.
int64_t padded_rows(const char* op, int64_t M, Here at = Here::current()) {
  return checked_add(op, M, 255, at) / 256 * 256;
}

// The weights of an entry: up to four planes (bf16: one; fp8: data and scales; k-quant: quant and
// meta; the split-half forms: both halves), by the names the caller knows them.
struct WeightPlanes {
  struct Plane {
    const char* name = nullptr;
    const void* p = nullptr;
  };
  Plane planes[4];
  WeightPlanes(std::initializer_list<Plane> list) { std::copy(list.begin(), list.end(), planes); }
};

// What a call of M > 0 rows reads and writes, before anything is enqueued. Rows, the norm weight
// and the residual are read as 16-byte vectors.
template <class S>
void check_qkv_args(const char* name, const vk::bf16* x, const vk::bf16* residual,
                    const vk::bf16* norm_w, const WeightPlanes& w, const vk::bf16* out, int64_t M,
                    ProjMode mode, const vk::bf16* w_index, const vk::bf16* out_index) {
  if (S::kIndexN != 0 && w_index != nullptr && out_index == nullptr)
    fatal(kSrc, kIndexOutLine, "qkv_proj: w_index needs out_index (got null)");
  check_range(name, "M", M, 1, gemm_core::proj_max_rows(S::N, S::K, mode));
  check_not_null(name, "x", x);
  check_aligned16(name, "x", x);
  if (norm_w != nullptr) {
    check_aligned16(name, "norm_w", norm_w);
    if (residual != nullptr) check_aligned16(name, "residual", residual);
  }
  for (const WeightPlanes::Plane& plane : w.planes)
    if (plane.name != nullptr) check_not_null(name, plane.name, plane.p);
  check_not_null(name, "out", out);
}

// The body of the fused entries: geometry, preparation, the main projection `project` (called
// with the geometry tag, the A operand, the scratch and the mode the preparation leaves), the
// indexer on geometry 3, and the refusal of an indexer weight elsewhere.
template <class Project>
void qkv_entry(const char* name, const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w,
               float eps, const WeightPlanes& w, void* scratch, vk::bf16* out, int64_t M,
               ProjMode mode, const vk::bf16* w_index, vk::bf16* out_index, hipStream_t stream,
               Project&& project) {
  with_qkv_geometry([&](auto g) {
    using S = QkvShape<decltype(g)>;
    if (M != 0) check_qkv_args<S>(name, x, residual, norm_w, w, out, M, mode, w_index, out_index);
    const vk::bf16* a = prepare_qkv_a<S::K>(x, residual, norm_w, eps, &scratch, M, &mode, stream);
    project(g, a, scratch, mode);
    if constexpr (S::kIndexN != 0) {
      if (w_index != nullptr)
        gemm_core::proj_gemm<WDenseBf16, S::kIndexN, S::K, AttentionFullHolder>(
            "qkv_proj_index", a, w_index, out_index, M, mode, scratch, stream);
    } else if (w_index != nullptr) {
      fatal(kSrc, kNoIndexerLine, "qkv_proj: this geometry has no indexer projection to run");
    }
  });
}

// ---- the halves of the split-half forms ---------------------------------------------------------

// qk|v cuts the fused row after the keys, q|kv after the queries (qkv_proj.h's table).
enum class QkvHalf { kQk, kV, kQ, kKv };

// A half of the geometry shape S: its width, its weight form (k-quant planes; bf16 for kv), the op
// name its projections report, and the holder of its chain as the projection table gives it for
// the half's width and depth (the full-attention directory, but the linear attention's for the
// geometry-0 q half).
template <class S, QkvHalf h>
struct HalfChain {
  static constexpr int64_t N = h == QkvHalf::kQk  ? S::QK
                               : h == QkvHalf::kV ? S::V
                               : h == QkvHalf::kQ ? S::Q
                                                  : S::KV;
  static constexpr bool kBf16 = h == QkvHalf::kKv;
  static constexpr const char* kOp = h == QkvHalf::kQk  ? "qkv_proj_qk_kquant"
                                     : h == QkvHalf::kV ? "qkv_proj_v_kquant"
                                     : h == QkvHalf::kQ ? "qkv_proj_q_kquant"
                                                        : "qkv_proj_kv";
  template <gemm_core::ProjForm F>
  using TableHolder = typename gemm_core::TableSwitchHolder<F, N, S::K>::type;
  using Holder = TableHolder<kBf16 ? gemm_core::kProjForm_BF16 : gemm_core::kProjForm_KQUANT_REST>;
  static_assert(!std::is_void_v<Holder>, "every half is a row of the projection table");
  static_assert(kBf16 || std::is_same_v<Holder, TableHolder<gemm_core::kProjForm_KQUANT>>,
                "a k-quant half's row covers the whole dense-projection set");
};

// One k-quant half through its format switch, and the bf16 kv half: the calls of the
// single-projection entries and of the split-half operators' two-launch road.
template <class S, QkvHalf h>
void kquant_half(int32_t fmt, const vk::bf16* a, const uint32_t* quant, const uint8_t* meta,
                 void* scratch, vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream) {
  using C = HalfChain<S, h>;
  static_assert(!C::kBf16);
  gemm_core::dispatch_proj_by_format<C::N, S::K, DENSE_PROJECTION, typename C::Holder>(
      fmt, a, quant, meta, scratch, out, M, C::kOp, mode, stream);
}
template <class S>
void kv_half(const vk::bf16* a, const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
             ProjMode mode, hipStream_t stream) {
  using C = HalfChain<S, QkvHalf::kKv>;
  gemm_core::proj_gemm<WDenseBf16, C::N, S::K, typename C::Holder>(C::kOp, a, w, out, M, mode,
                                                                   scratch, stream);
}

// A k-quant half's single-projection entry, on the active geometry's shapes.
template <QkvHalf h>
void kquant_half_entry(int32_t fmt, const vk::bf16* a, const uint32_t* quant, const uint8_t* meta,
                       void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
                       hipStream_t stream) {
  with_qkv_geometry([&](auto g) {
    kquant_half<QkvShape<decltype(g)>, h>(fmt, a, quant, meta, scratch, out, M, mode, stream);
  });
}

// M x sk x 4 x N: the split-K partials of a decode projection of width N at depth K for M rows
// on `cus` compute units, sk being the chain's own split factor (0 where it does not split).
int64_t decode_partials_bytes(const char* op, int64_t M, int64_t N, int64_t K, int64_t cus) {
  return checked_mul(op, M, gemm_core::select_splitk_rung(N, K, cus) * N * 4);
}

// The scratch of half h run alone: a_scratch in Prefill or splitk_ws in Decode, whichever is
// larger.
template <QkvHalf h>
int64_t half_scratch_bytes(const char* op, int64_t M) {
  return with_qkv_geometry([&](auto g) -> int64_t {
    using S = QkvShape<decltype(g)>;
    check_nonneg(op, "M", M);
    return std::max(checked_mul(op, padded_rows(op, M), S::K * 2),
                    decode_partials_bytes(op, M, HalfChain<S, h>::N, S::K, device_num_cus()));
  });
}

// The source and the destination of a weight re-layout (bf16 moves 16-byte vectors, fp8 8-byte
// ones).
void check_shuffle_buffers(const char* op, const void* src, const void* dst, bool vec16) {
  check_not_null(op, "src", src);
  check_not_null(op, "dst", dst);
  if (vec16) {
    check_aligned16(op, "src", src);
    check_aligned16(op, "dst", dst);
  }
}

// A k-quant re-layout of the N x K weight through the format switch held by H: the planes and the
// source are checked once the format is known to be in the set (else the switch reports the id).
template <int64_t N, int64_t K, class H>
hipError_t kquant_shuffle(const char* op, int32_t fmt, const void* src, uint32_t* quant,
                          uint8_t* meta, hipStream_t stream) {
  if (DENSE_PROJECTION::contains(fmt)) {
    check_not_null(op, "src", src);
    check_not_null(op, "quant", quant);
    check_not_null(op, "meta", meta);
  }
  return gemm_core::dispatch_kquant_shuffle_by_format<N, K, DENSE_PROJECTION, H>(fmt, src, quant,
                                                                                meta, stream);
}

// The k-quant re-layout of half h's weight, by the holder of the half's chain.
template <QkvHalf h>
hipError_t half_kquant_shuffle(const char* op, int32_t fmt, const void* src, uint32_t* quant,
                               uint8_t* meta, hipStream_t stream) {
  return with_qkv_geometry([&](auto g) {
    using S = QkvShape<decltype(g)>;
    using C = HalfChain<S, h>;
    return kquant_shuffle<C::N, S::K, typename C::Holder>(op, fmt, src, quant, meta, stream);
  });
}

}  // namespace

template <int64_t K>
const vk::bf16* prepare_qkv_a(const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w,
                              float eps, void** scratch, int64_t M, ProjMode* mode,
                              hipStream_t stream) {
  if (M == 0) return x;
  if (norm_w == nullptr && (*mode == Decode || *mode == PrefillShuffledA)) return x;
  if (*scratch == nullptr) fatal(kSrc, kNoScratchLine, "qkv_proj needs qkv_proj_scratch_bytes(M)");
  auto* a = static_cast<vk::bf16*>(*scratch);
  *scratch = static_cast<char*>(*scratch) + padded_rows("qkv_proj", M) * K * 2;
  if (*mode == Decode) {
    if (residual != nullptr)
      rmsnorm_residual(x, residual, norm_w, a, M, eps, stream);
    else
      rmsnorm(x, norm_w, a, M, eps, stream);
    return a;
  }
  if (norm_w == nullptr)
    shuffle_a_blk32_padded(x, a, M, K, stream);
  else if (residual != nullptr)
    rmsnorm_residual_shuffled(x, residual, norm_w, a, M, eps, stream);
  else
    rmsnorm_shuffled(x, norm_w, a, M, eps, stream);
  *mode = PrefillShuffledA;
  return a;
}

#define VELKORA_QKV_PREPARE(G)                                                                    \
  template const vk::bf16* prepare_qkv_a<QkvShape<G>::K>(const vk::bf16*, vk::bf16*,              \
                                                         const vk::bf16*, float, void**, int64_t, \
                                                         ProjMode*, hipStream_t);
VELKORA_QKV_PREPARE(Qwen36MoeA3B)
VELKORA_QKV_PREPARE(Qwen3627B)
VELKORA_QKV_PREPARE(Qwen38FlashNext)
#undef VELKORA_QKV_PREPARE

void qkv_proj(const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w, float eps,
              const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
              const vk::bf16* w_index, vk::bf16* out_index, hipStream_t stream) {
  qkv_entry("qkv_proj", x, residual, norm_w, eps, {{"w", w}}, scratch, out, M, mode, w_index,
            out_index, stream, [&](auto g, const vk::bf16* a, void* s, ProjMode m) {
              using S = QkvShape<decltype(g)>;
              gemm_core::proj_gemm<WDenseBf16, S::N, S::K, AttentionFullHolder>("qkv_proj", a, w,
                                                                                out, M, m, s,
                                                                                stream);
            });
}

void qkv_proj_fp8(const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w, float eps,
                  const uint8_t* w_data, const vk::bf16* w_scales, void* scratch, vk::bf16* out,
                  int64_t M, ProjMode mode, const vk::bf16* w_index, vk::bf16* out_index,
                  hipStream_t stream) {
  qkv_entry("qkv_proj_fp8", x, residual, norm_w, eps,
            {{"w_data", w_data}, {"w_scales", w_scales}}, scratch, out, M, mode, w_index,
            out_index, stream, [&](auto g, const vk::bf16* a, void* s, ProjMode m) {
              using S = QkvShape<decltype(g)>;
              gemm_core::proj_gemm<WDenseFp8, S::N, S::K, AttentionFullHolder>(
                  "qkv_proj_fp8", a, gemm_core::Fp8Weight{w_data, w_scales}, out, M, m, s, stream);
            });
}

void qkv_proj_kquant(int32_t fmt, const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w,
                     float eps, const uint32_t* w_quant, const uint8_t* w_meta, void* scratch,
                     vk::bf16* out, int64_t M, ProjMode mode, const vk::bf16* w_index,
                     vk::bf16* out_index, hipStream_t stream) {
  qkv_entry("qkv_proj_kquant", x, residual, norm_w, eps,
            {{"w_quant", w_quant}, {"w_meta", w_meta}}, scratch, out, M, mode, w_index,
            out_index, stream, [&](auto g, const vk::bf16* a, void* s, ProjMode m) {
              using S = QkvShape<decltype(g)>;
              gemm_core::dispatch_proj_by_format<S::N, S::K, DENSE_PROJECTION, AttentionFullHolder>(
                  fmt, a, w_quant, w_meta, s, out, M, "qkv_proj_kquant", m, stream);
            });
}

// The split-half forms: the body of the fused entries (geometry, the argument checks with the
// refusal of w_index without out_index, preparation, indexer, the refusal of w_index where there
// is no indexer) around both halves, except that M = 0 returns right after the geometry,
// whatever w_index. In Decode with 1 to 32 rows the pair projects both
// halves (its partials in the scratch's fp32 region, as the preparation leaves it); otherwise the
// first half, then the second at out + M x N1.
namespace {
template <QkvPairKind kind, class Project>
void split_half_entry(const char* name, const vk::bf16* x, vk::bf16* residual,
                      const vk::bf16* norm_w, float eps, const WeightPlanes& w, void* scratch,
                      vk::bf16* out, int64_t M, ProjMode mode, const vk::bf16* w_index,
                      vk::bf16* out_index, hipStream_t stream, Project&& project) {
  if (M == 0) return with_qkv_geometry([](auto) {});
  qkv_entry(name, x, residual, norm_w, eps, w, scratch, out, M, mode, w_index, out_index, stream,
            [&](auto g, const vk::bf16* a, void* s, ProjMode m) {
              using Pair = QkvPair<decltype(g), kind>;
              project(Pair{}, a, s, m, m == Decode && M <= 32, out + M * Pair::N1);
            });
}
}  // namespace

void qkv_proj_pair_kquant(int32_t qk_fmt, int32_t v_fmt, const vk::bf16* x, vk::bf16* residual,
                          const vk::bf16* norm_w, float eps, const uint32_t* wqk_quant,
                          const uint8_t* wqk_meta, const uint32_t* wv_quant,
                          const uint8_t* wv_meta, void* scratch, vk::bf16* out, int64_t M,
                          ProjMode mode, const vk::bf16* w_index, vk::bf16* out_index,
                          hipStream_t stream) {
  split_half_entry<QkvPairKind::kQkV>(
      "qkv_proj_pair_kquant", x, residual, norm_w, eps,
      {{"wqk_quant", wqk_quant},
       {"wqk_meta", wqk_meta},
       {"wv_quant", wv_quant},
       {"wv_meta", wv_meta}},
      scratch, out, M, mode, w_index, out_index, stream,
      [&](auto pair, const vk::bf16* a, void* s, ProjMode m, bool as_pair, vk::bf16* out2) {
        using Pair = decltype(pair);
        using S = typename Pair::Shape;
        if (as_pair) {
          const gemm_core::KQuantPairArgs args{
              a, wqk_quant, wqk_meta, wv_quant, wv_meta, out, M, stream, static_cast<float*>(s)};
          Pair::dispatch(qk_fmt, {args, v_fmt});
        } else {
          kquant_half<S, QkvHalf::kQk>(qk_fmt, a, wqk_quant, wqk_meta, s, out, M, m, stream);
          kquant_half<S, QkvHalf::kV>(v_fmt, a, wv_quant, wv_meta, s, out2, M, m, stream);
        }
      });
}

void qkv_proj_q_kv_kquant(int32_t q_fmt, const vk::bf16* x, vk::bf16* residual,
                          const vk::bf16* norm_w, float eps, const uint32_t* wq_quant,
                          const uint8_t* wq_meta, const vk::bf16* wkv, void* scratch,
                          vk::bf16* out, int64_t M, ProjMode mode, const vk::bf16* w_index,
                          vk::bf16* out_index, hipStream_t stream) {
  split_half_entry<QkvPairKind::kQKv>(
      "qkv_proj_q_kv_kquant", x, residual, norm_w, eps,
      {{"wq_quant", wq_quant}, {"wq_meta", wq_meta}, {"wkv", wkv}}, scratch, out, M, mode, w_index,
      out_index, stream,
      [&](auto pair, const vk::bf16* a, void* s, ProjMode m, bool as_pair, vk::bf16* out2) {
        using Pair = decltype(pair);
        using S = typename Pair::Shape;
        if (as_pair) {
          Pair::dispatch(q_fmt,
                         {a, wq_quant, wq_meta, wkv, out, static_cast<float*>(s), M, stream});
        } else {
          kquant_half<S, QkvHalf::kQ>(q_fmt, a, wq_quant, wq_meta, s, out, M, m, stream);
          kv_half<S>(a, wkv, s, out2, M, m, stream);
        }
      });
}

// bytes = Mp x K x 2 (A region) + the largest fp32 need of any path:
//   1. the segmented pair's partials for min(M, 32) rows (the larger second half, kv);
//   2. geometry 3: the indexer's decode partials, M x sk x 640 x 4;
//   3. M > 32: the half projections run one by one (v, kv, q), M x sk x N x 4 each;
// sk being the decode chain's own split factor for that width at this compute-unit count.
int64_t qkv_proj_scratch_bytes(int64_t M) {
  return with_qkv_geometry([&](auto g) -> int64_t {
    using S = QkvShape<decltype(g)>;
    constexpr const char* op = "qkv_proj_scratch_bytes";
    check_nonneg(op, "M", M);
    if (M == 0) return 0;
    const int64_t cus = device_num_cus();
    int64_t f = std::min<int64_t>(M, 32) * qkv_pair_split(S::K) * S::KV * 4;
    if (S::kIndexN != 0) f = std::max(f, decode_partials_bytes(op, M, S::kIndexN, S::K, cus));
    if (M > 32)
      for (int64_t N : {S::V, S::KV, S::Q})
        f = std::max(f, decode_partials_bytes(op, M, N, S::K, cus));
    return checked_add(op, checked_mul(op, padded_rows(op, M), S::K * 2), f);
  });
}

int64_t qkv_proj_v_scratch_bytes(int64_t M) {
  return half_scratch_bytes<QkvHalf::kV>("qkv_proj_v_scratch_bytes", M);
}

int64_t qkv_proj_kv_scratch_bytes(int64_t M) {
  return half_scratch_bytes<QkvHalf::kKv>("qkv_proj_kv_scratch_bytes", M);
}

// ---- the halves on their own ---------------------------------------------------------------------

void qkv_proj_qk_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                        const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                        ProjMode mode, hipStream_t stream) {
  kquant_half_entry<QkvHalf::kQk>(fmt, a, w_quant, w_meta, scratch, out, M, mode, stream);
}

void qkv_proj_v_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                       const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                       ProjMode mode, hipStream_t stream) {
  kquant_half_entry<QkvHalf::kV>(fmt, a, w_quant, w_meta, scratch, out, M, mode, stream);
}

void qkv_proj_q_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                       const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                       ProjMode mode, hipStream_t stream) {
  kquant_half_entry<QkvHalf::kQ>(fmt, a, w_quant, w_meta, scratch, out, M, mode, stream);
}

void qkv_proj_kv(const vk::bf16* a, const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
                 ProjMode mode, hipStream_t stream) {
  with_qkv_geometry(
      [&](auto g) { kv_half<QkvShape<decltype(g)>>(a, w, scratch, out, M, mode, stream); });
}

// ---- weight re-layouts ---------------------------------------------------------------------------

void qkv_proj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  with_qkv_geometry([&](auto g) {
    using S = QkvShape<decltype(g)>;
    check_shuffle_buffers("qkv_proj_shuffle_w", src, dst, true);
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::N, S::K>(src, dst, stream);
  });
}

void qkv_proj_index_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  with_qkv_geometry([&](auto g) {
    using S = QkvShape<decltype(g)>;
    if constexpr (S::kIndexN == 0) {
      fatal(kSrc, kIndexShuffleLine, "qkv_proj_index_shuffle_w: this geometry has no indexer");
    } else {
      check_shuffle_buffers("qkv_proj_index_shuffle_w", src, dst, true);
      gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::kIndexN, S::K>(src, dst,
                                                                                    stream);
    }
  });
}

void qkv_proj_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream) {
  with_qkv_geometry([&](auto g) {
    using S = QkvShape<decltype(g)>;
    check_shuffle_buffers("qkv_proj_shuffle_w_fp8", src, dst, false);
    gemm_core::launch_shuffle_blk32_w<gemm_core::Fp8ChunkLoader, S::N, S::K>(src, dst, stream);
  });
}

void qkv_proj_kv_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  with_qkv_geometry([&](auto g) {
    using S = QkvShape<decltype(g)>;
    check_shuffle_buffers("qkv_proj_kv_shuffle_w", src, dst, true);
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, S::KV, S::K>(src, dst, stream);
  });
}

hipError_t qkv_proj_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                     hipStream_t stream) {
  return with_qkv_geometry([&](auto g) {
    using S = QkvShape<decltype(g)>;
    return kquant_shuffle<S::N, S::K, AttentionFullHolder>("qkv_proj_shuffle_w_kquant", fmt, src,
                                                           quant, meta, stream);
  });
}

hipError_t qkv_proj_qk_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                        uint8_t* meta, hipStream_t stream) {
  return half_kquant_shuffle<QkvHalf::kQk>("qkv_proj_qk_shuffle_w_kquant", fmt, src, quant, meta,
                                           stream);
}

hipError_t qkv_proj_v_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                       uint8_t* meta, hipStream_t stream) {
  return half_kquant_shuffle<QkvHalf::kV>("qkv_proj_v_shuffle_w_kquant", fmt, src, quant, meta,
                                          stream);
}

// The q half of geometry 0 (8192 x 2048) has the shape of a linear-attention projection, whose
// directory holds its chain and re-layout (the table's holder).
hipError_t qkv_proj_q_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                       uint8_t* meta, hipStream_t stream) {
  return half_kquant_shuffle<QkvHalf::kQ>("qkv_proj_q_shuffle_w_kquant", fmt, src, quant, meta,
                                          stream);
}

}  // namespace velkora
