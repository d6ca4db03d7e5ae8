// The draft projection table: draft_proj_ops, generated from kDraftProjShapes. Each entry picks the
// active draft's shape and runs the shared chain of that shape (gemm_core/proj_chain_instances.h),
// held by csrc/dflash.
#include "dflash/draft_proj.h"

#include <array>
#include <type_traits>
#include <utility>

#include <velkora/report.h>

#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"
#include "gemm_core/proj_rows.h"

namespace velkora {

using gemm_core::DflashHolder;

int64_t draft_proj_scratch_bytes_at(int64_t N, int64_t K, int64_t M, bool decode, int32_t cus) {
  constexpr const char* op = "draft_proj_scratch_bytes";
  const int sk = gemm_core::select_splitk_rung(N, K, cus);
  const int64_t ws = sk >= 2 ? checked_mul(op, checked_mul(op, M, sk), N * 4) : 0;
  if (decode) return ws;
  const int64_t rows = checked_add(op, M, 255) / 256 * 256;
  const int64_t act = checked_mul(op, rows, K * 2);
  return ws > act ? ws : act;
}

namespace {

template <int32_t Id, int32_t D>
inline constexpr DraftProjShape kShape = kDraftProjShapes[D][Id];

constexpr const char* kSrc = "csrc\\dflash\\draft_proj";
constexpr int kNoProjectionLine = 37;

// A draft this build carries without row `id`.
[[noreturn]] void fail_no_projection(int32_t id, int32_t d) {
  fatal(kSrc, kNoProjectionLine, "draft projection %d (%s): draft %d has no such projection", id,
        kDraftProjNames[id].name, d);
}

// f(integral_constant<D>) for the active draft D when row Id carries it; an unselected draft
// stops through fail_draft, a draft without the row through fail_no_projection.
template <int32_t Id, class F>
decltype(auto) with_draft(F&& f) {
  const int32_t d = active_draft();
  if constexpr (kShape<Id, 0>.N != 0)
    if (d == 0) return static_cast<F&&>(f)(std::integral_constant<int32_t, 0>{});
  if (d == 1) return static_cast<F&&>(f)(std::integral_constant<int32_t, 1>{});
  if (d == 0) fail_no_projection(Id, d);
  fail_draft(d);
}

}  // namespace

// The rows a call of row Id on draft D holds in `mode`: the chain's bound (gemm_core/proj_rows.h),
// refused before anything is enqueued and before a scratch is sized for them. M is not negative
// (the exports check that first).
template <DraftProjId Id, int32_t D>
void check_draft_rows(const char* name, int64_t M, ProjMode mode) {
  constexpr DraftProjShape s = kShape<Id, D>;
  check_range(name, "M", M, 0, gemm_core::proj_max_rows(s.N, s.K, mode));
}

// The five operations of row Id.
template <DraftProjId Id>
void draft_proj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream) {
  with_draft<Id>([&](auto d) {
    constexpr DraftProjShape s = kShape<Id, decltype(d)::value>;
    gemm_core::launch_shuffle_blk32_w<gemm_core::DenseALoader, s.N, s.K>(src, dst, stream);
  });
}

template <DraftProjId Id>
int64_t draft_proj_scratch_bytes(int64_t M, bool decode) {
  return with_draft<Id>([&](auto d) {
    constexpr DraftProjShape s = kShape<Id, decltype(d)::value>;
    check_draft_rows<Id, decltype(d)::value>(kDraftProjNames[Id].name, M,
                                             decode ? Decode : Prefill);
    return draft_proj_scratch_bytes_at(s.N, s.K, M, decode, device_num_cus());
  });
}

template <DraftProjId Id>
void draft_proj(const vk::bf16* x, const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
                ProjMode mode, hipStream_t stream) {
  with_draft<Id>([&](auto d) {
    constexpr DraftProjShape s = kShape<Id, decltype(d)::value>;
    check_draft_rows<Id, decltype(d)::value>(kDraftProjNames[Id].name, M, mode);
    gemm_core::proj_gemm<gemm_core::WDenseBf16, s.N, s.K, DflashHolder>(
        kDraftProjNames[Id].name, x, w, out, M, mode, scratch, stream);
  });
}

template <DraftProjId Id>
void draft_proj_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                 hipStream_t stream) {
  with_draft<Id>([&](auto d) {
    constexpr DraftProjShape s = kShape<Id, decltype(d)::value>;
    (void)gemm_core::dispatch_kquant_shuffle_by_format<s.N, s.K, DRAFT_PROJECTION, DflashHolder>(
        fmt, src, quant, meta, stream);
  });
}

template <DraftProjId Id>
void draft_proj_kquant(int32_t fmt, const vk::bf16* x, const uint32_t* w_quant,
                       const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                       ProjMode mode, hipStream_t stream) {
  with_draft<Id>([&](auto d) {
    constexpr DraftProjShape s = kShape<Id, decltype(d)::value>;
    check_draft_rows<Id, decltype(d)::value>(kDraftProjNames[Id].kquant_name, M, mode);
    gemm_core::dispatch_proj_by_format<s.N, s.K, DRAFT_PROJECTION, DflashHolder>(
        fmt, x, w_quant, w_meta, scratch, out, M, kDraftProjNames[Id].kquant_name, mode, stream);
  });
}

namespace {
template <size_t... I>
constexpr std::array<DraftProjOps, sizeof...(I)> make_draft_proj_ops(std::index_sequence<I...>) {
  return {{DraftProjOps{&draft_proj_shuffle_w<DraftProjId(I)>,
                        &draft_proj_scratch_bytes<DraftProjId(I)>, &draft_proj<DraftProjId(I)>,
                        &draft_proj_shuffle_w_kquant<DraftProjId(I)>,
                        &draft_proj_kquant<DraftProjId(I)>}...}};
}
}  // namespace

const std::array<DraftProjOps, kDraftProjCount> draft_proj_ops =
    make_draft_proj_ops(std::make_index_sequence<kDraftProjCount>{});

}  // namespace velkora
