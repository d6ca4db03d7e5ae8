// The shared projection chains (gemm_core/proj_holders.h's table) as explicit instances: declared
// extern template here for every unit that calls them, defined once by the unit of each group
// (dflash/draft_proj_chains_<group>.hip; the groups that only the full-attention QKV projection
// introduced, attention/full/qkv_proj_chains_<group>.hip; the rung groups of its split halves,
// attention/linear/linear_proj_rungs_<group>.hip; the geometry-2 groups,
// attention/mla/dsv4_proj_chains_<group>.hip), and the row-major activation re-layout
// launch_shuffle_blk32_a<DenseALoader, 0> by draft_proj_chains_bf16_k2048.hip.
//
// Per row: the mode switch and the decode entry with the row's holders; the bf16 or fp8 weight
// re-layout and the prefill launcher (fp8: and the plain streams), unless the decode entry is the
// projection core's (OprojCoreHolder; then so are they); per draft-held KQUANT row the two format
// switches over the draft-projection set {4, 6, 8}, per KQUANT_REST row the three format switches
// over the dense-projection set, per KQUANT_DENSE row the two over that set. Per
// depth the core does not compile: the plain streams and the split-K rungs.
#pragma once

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_entry_proj.h"
#include "gemm_core/gemm_entry_proj_decode.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_proj_kquant.h"
#include "gemm_core/gemm_shuffle.h"
#include "gemm_core/proj_holders.h"

namespace velkora::gemm_core {

// M(args..., q) for q in the draft-projection set.
#define VELKORA_DRAFT_EACH_FORMAT(M, ...) M(__VA_ARGS__, 4) M(__VA_ARGS__, 6) M(__VA_ARGS__, 8)
static_assert(DRAFT_PROJECTION::size == 3 && DRAFT_PROJECTION::contains(4) &&
              DRAFT_PROJECTION::contains(6) && DRAFT_PROJECTION::contains(8));
// M(args..., q) for q in the dense-projection set but not the draft-projection set, and for q in
// the whole dense-projection set.
#define VELKORA_REST_EACH_FORMAT(M, ...) \
  M(__VA_ARGS__, 3) M(__VA_ARGS__, 5) M(__VA_ARGS__, 20) M(__VA_ARGS__, 23)
#define VELKORA_DENSE_EACH_FORMAT(M, ...) \
  VELKORA_DRAFT_EACH_FORMAT(M, __VA_ARGS__) VELKORA_REST_EACH_FORMAT(M, __VA_ARGS__)
static_assert(DENSE_PROJECTION::size == DRAFT_PROJECTION::size + 4 &&
              DENSE_PROJECTION::contains(3) && DENSE_PROJECTION::contains(5) &&
              DENSE_PROJECTION::contains(20) && DENSE_PROJECTION::contains(23) &&
              !DRAFT_PROJECTION::contains(3) && !DRAFT_PROJECTION::contains(5) &&
              !DRAFT_PROJECTION::contains(20) && !DRAFT_PROJECTION::contains(23));

// ---- one row's pieces ---------------------------------------------------------------------------

#define VELKORA_CHAIN_SWITCH(EXT, W, N, K, HS)                                                     \
  EXT template void proj_gemm<W, N, K, HS>(const char*, const vk::bf16*, const WeightArgT<W>&,     \
                                           vk::bf16*, int64_t, ProjMode, void*, hipStream_t);
#define VELKORA_CHAIN_DECODE(EXT, W, N, K, HD)                                                     \
  EXT template hipError_t proj_gemm_decode<W, N, K, HD>(const vk::bf16*, const WeightArgT<W>&,     \
                                                        vk::bf16*, int64_t, hipStream_t, float*);
#define VELKORA_CHAIN_PREFILL(EXT, W, N, K)                                                        \
  EXT template hipError_t launch_proj_prefill<W, N, K>(const vk::bf16*, const WeightArgT<W>&,      \
                                                       vk::bf16*, int64_t, hipStream_t);
#define VELKORA_CHAIN_BF16_LAUNCHERS(EXT, N, K) \
  VELKORA_CHAIN_PREFILL(EXT, WDenseBf16, N, K)  \
  EXT template void launch_shuffle_blk32_w<DenseALoader, N, K>(const vk::bf16*, void*, hipStream_t);

// M(args...) when the row's decode holder compiles its launchers here; nothing when they are the
// projection core's.
#define VELKORA_CHAIN_OWN_DflashHolder(M, ...) M(__VA_ARGS__)
#define VELKORA_CHAIN_OWN_AttentionFullHolder(M, ...) M(__VA_ARGS__)
#define VELKORA_CHAIN_OWN_AttentionLinearHolder(M, ...) M(__VA_ARGS__)
#define VELKORA_CHAIN_OWN_AttentionMlaHolder(M, ...) M(__VA_ARGS__)
#define VELKORA_CHAIN_OWN_OprojCoreHolder(M, ...)
#define VELKORA_CHAIN_OWN_MtpHolder(M, ...) M(__VA_ARGS__)
#define VELKORA_CHAIN_OWN_MlpHolder(M, ...) M(__VA_ARGS__)
#define VELKORA_CHAIN_OWN_HyperHolder(M, ...) M(__VA_ARGS__)

// The format switches over the draft-projection set, when the draft unit holds the KQUANT row;
// a KQUANT row of another holder is reached through that holder's dense-projection switches.
#define VELKORA_CHAIN_DRAFT_SWITCHES(EXT, N, K, HS)                                               \
  EXT template void dispatch_proj_by_format<N, K, DRAFT_PROJECTION, HS>(                           \
      int32_t, const vk::bf16*, const uint32_t*, const uint8_t*, void*, vk::bf16*, int64_t,        \
      const char*, int32_t, hipStream_t);                                                          \
  EXT template hipError_t dispatch_kquant_shuffle_by_format<N, K, DRAFT_PROJECTION, HS>(           \
      int32_t, const void*, uint32_t*, uint8_t*, hipStream_t);
#define VELKORA_CHAIN_DRAFT_SWITCHES_DflashHolder(EXT, N, K) \
  VELKORA_CHAIN_DRAFT_SWITCHES(EXT, N, K, DflashHolder)
#define VELKORA_CHAIN_DRAFT_SWITCHES_MlpHolder(EXT, N, K)

#define VELKORA_CHAIN_ROW_BF16(EXT, N, K, HS, HD) \
  VELKORA_CHAIN_SWITCH(EXT, WDenseBf16, N, K, HS) \
  VELKORA_CHAIN_DECODE(EXT, WDenseBf16, N, K, HD) \
  VELKORA_CHAIN_OWN_##HD(VELKORA_CHAIN_BF16_LAUNCHERS, EXT, N, K)

// fp8: the kernels carry N, so the row's launchers include its two plain streams.
#define VELKORA_CHAIN_FP8_LAUNCHERS(EXT, N, K)                                                     \
  VELKORA_CHAIN_PREFILL(EXT, WDenseFp8, N, K)                                                      \
  VELKORA_DECODE_PLAIN(EXT, WDenseFp8, N, K, false)                                                \
  EXT template void launch_shuffle_blk32_w<Fp8ChunkLoader, N, K>(const uint8_t*, void*,           \
                                                                 hipStream_t);
#define VELKORA_CHAIN_ROW_FP8(EXT, N, K, HS, HD)  \
  VELKORA_CHAIN_SWITCH(EXT, WDenseFp8, N, K, HS)  \
  VELKORA_CHAIN_DECODE(EXT, WDenseFp8, N, K, HD)  \
  VELKORA_CHAIN_OWN_##HD(VELKORA_CHAIN_FP8_LAUNCHERS, EXT, N, K)

#define VELKORA_CHAIN_ROW_KQ_FORMAT(EXT, N, K, HS, HD, Q)  \
  VELKORA_CHAIN_SWITCH(EXT, WDenseKQuant<Q>, N, K, HS)     \
  VELKORA_CHAIN_DECODE(EXT, WDenseKQuant<Q>, N, K, HD)     \
  VELKORA_CHAIN_OWN_##HD(VELKORA_CHAIN_PREFILL, EXT, WDenseKQuant<Q>, N, K)
#define VELKORA_CHAIN_ROW_KQUANT(EXT, N, K, HS, HD) \
  VELKORA_CHAIN_DRAFT_SWITCHES_##HS(EXT, N, K)      \
  VELKORA_DRAFT_EACH_FORMAT(VELKORA_CHAIN_ROW_KQ_FORMAT, EXT, N, K, HS, HD)

#define VELKORA_CHAIN_ROW_KQUANT_REST(EXT, N, K, HS, HD)                                           \
  EXT template void dispatch_proj_by_format<N, K, DENSE_PROJECTION, HS>(                           \
      int32_t, const vk::bf16*, const uint32_t*, const uint8_t*, void*, vk::bf16*, int64_t,        \
      const char*, int32_t, hipStream_t);                                                          \
  EXT template hipError_t dispatch_proj_decode_by_format<N, K, HS>(                                \
      int32_t, const vk::bf16*, const uint32_t*, const uint8_t*, vk::bf16*, int64_t, hipStream_t,  \
      float*);                                                                                     \
  EXT template hipError_t dispatch_kquant_shuffle_by_format<N, K, DENSE_PROJECTION, HS>(           \
      int32_t, const void*, uint32_t*, uint8_t*, hipStream_t);                                     \
  VELKORA_REST_EACH_FORMAT(VELKORA_CHAIN_ROW_KQ_FORMAT, EXT, N, K, HS, HD)
#define VELKORA_CHAIN_ROW_KQUANT_DENSE(EXT, N, K, HS, HD)                                          \
  EXT template void dispatch_proj_by_format<N, K, DENSE_PROJECTION, HS>(                           \
      int32_t, const vk::bf16*, const uint32_t*, const uint8_t*, void*, vk::bf16*, int64_t,        \
      const char*, int32_t, hipStream_t);                                                          \
  EXT template hipError_t dispatch_kquant_shuffle_by_format<N, K, DENSE_PROJECTION, HS>(           \
      int32_t, const void*, uint32_t*, uint8_t*, hipStream_t);                                     \
  VELKORA_DENSE_EACH_FORMAT(VELKORA_CHAIN_ROW_KQ_FORMAT, EXT, N, K, HS, HD)

// ---- one depth's launchers ----------------------------------------------------------------------

#define VELKORA_CHAIN_STREAMS_BF16(EXT, K, FLAG) VELKORA_DECODE_PLAIN(EXT, WDenseBf16, 0, K, FLAG)
#define VELKORA_CHAIN_STREAMS_KQ(EXT, K, FLAG, Q) \
  VELKORA_DECODE_PLAIN(EXT, WDenseKQuant<Q>, 0, K, FLAG)
#define VELKORA_CHAIN_STREAMS_KQUANT(EXT, K, FLAG) \
  VELKORA_DRAFT_EACH_FORMAT(VELKORA_CHAIN_STREAMS_KQ, EXT, K, FLAG)
#define VELKORA_CHAIN_STREAMS_KQUANT_REST(EXT, K, FLAG) \
  VELKORA_REST_EACH_FORMAT(VELKORA_CHAIN_STREAMS_KQ, EXT, K, FLAG)

#define VELKORA_CHAIN_RUNGS_BF16(EXT, K) VELKORA_DECODE_SPLITK(EXT, WDenseBf16, 0, K)
#define VELKORA_CHAIN_RUNGS_KQ(EXT, K, Q) VELKORA_DECODE_SPLITK(EXT, WDenseKQuant<Q>, 0, K)
#define VELKORA_CHAIN_RUNGS_KQUANT(EXT, K) VELKORA_DRAFT_EACH_FORMAT(VELKORA_CHAIN_RUNGS_KQ, EXT, K)
#define VELKORA_CHAIN_RUNGS_KQUANT_REST(EXT, K) \
  VELKORA_REST_EACH_FORMAT(VELKORA_CHAIN_RUNGS_KQ, EXT, K)

// ---- the table as declarations and definitions --------------------------------------------------

#define VELKORA_CHAIN_ROW_EXTERN(FORM, N, K, HS, HD) VELKORA_CHAIN_ROW_##FORM(extern, N, K, HS, HD)
#define VELKORA_CHAIN_ROW_DEFINE(FORM, N, K, HS, HD) VELKORA_CHAIN_ROW_##FORM(, N, K, HS, HD)
#define VELKORA_CHAIN_STREAMS_EXTERN(FORM, K, FLAG) VELKORA_CHAIN_STREAMS_##FORM(extern, K, FLAG)
#define VELKORA_CHAIN_STREAMS_DEFINE(FORM, K, FLAG) VELKORA_CHAIN_STREAMS_##FORM(, K, FLAG)
#define VELKORA_CHAIN_RUNGS_EXTERN(FORM, K) VELKORA_CHAIN_RUNGS_##FORM(extern, K)
#define VELKORA_CHAIN_RUNGS_DEFINE(FORM, K) VELKORA_CHAIN_RUNGS_##FORM(, K)

#define VELKORA_CHAIN_GROUP_EXTERN(GROUP)                                                      \
  VELKORA_PROJ_CHAINS_##GROUP(VELKORA_CHAIN_ROW_EXTERN, VELKORA_CHAIN_STREAMS_EXTERN,          \
                              VELKORA_CHAIN_RUNGS_EXTERN)
// Expanded by the group's unit, after this header's declarations.
#define VELKORA_CHAIN_GROUP_DEFINE(GROUP)                                                      \
  VELKORA_PROJ_CHAINS_##GROUP(VELKORA_CHAIN_ROW_DEFINE, VELKORA_CHAIN_STREAMS_DEFINE,          \
                              VELKORA_CHAIN_RUNGS_DEFINE)

#define VELKORA_HELD_ACT_SHUFFLE(EXT)                                                    \
  EXT template void launch_shuffle_blk32_a<DenseALoader, 0, DflashHolder>(              \
      const DenseALoader&, void*, int64_t, int64_t, hipStream_t, int64_t);

VELKORA_HELD_ACT_SHUFFLE(extern)
VELKORA_PROJ_CHAIN_GROUPS(VELKORA_CHAIN_GROUP_EXTERN)

// The depth lines agree with the rows: every row's stream flag has its STREAMS line, every row
// that can split its RUNGS line, and each line appears once.
namespace detail {
struct ChainCheck {
  int form;
  int64_t N, K;
  bool flag;
};
#define VELKORA_CHECK_FORM(F, N, K)                                                       \
  ChainCheck{kProjForm_##F, N, K,                                                         \
             kProjForm_##F == kProjForm_BF16 ? kDecodeFlag<WDenseBf16, N>                 \
                                             : kProjForm_##F == kProjForm_KQUANT ||       \
                                                   kProjForm_##F == kProjForm_KQUANT_REST},
#define VELKORA_CHECK_ROW(FORM, N, K, HS, HD) \
  VELKORA_PROJ_ROW_FORMS_##FORM(VELKORA_CHECK_FORM, N, K)
#define VELKORA_CHECK_STREAMS(FORM, K, FLAG) ChainCheck{kProjForm_##FORM, 0, K, FLAG},
#define VELKORA_CHECK_RUNGS(FORM, K) ChainCheck{kProjForm_##FORM, 0, K, false},
#define VELKORA_CHECK_NONE(...)
#define VELKORA_CHECK_ROWS(GROUP) \
  VELKORA_PROJ_CHAINS_##GROUP(VELKORA_CHECK_ROW, VELKORA_CHECK_NONE, VELKORA_CHECK_NONE)
#define VELKORA_CHECK_DEPTHS(GROUP) \
  VELKORA_PROJ_CHAINS_##GROUP(VELKORA_CHECK_NONE_ROW, VELKORA_CHECK_STREAMS, VELKORA_CHECK_NONE)
#define VELKORA_CHECK_RUNG_DEPTHS(GROUP) \
  VELKORA_PROJ_CHAINS_##GROUP(VELKORA_CHECK_NONE_ROW, VELKORA_CHECK_NONE, VELKORA_CHECK_RUNGS)
#define VELKORA_CHECK_NONE_ROW(FORM, N, K, HS, HD)
inline constexpr ChainCheck kChainRows[] = {VELKORA_PROJ_CHAIN_GROUPS(VELKORA_CHECK_ROWS)};
inline constexpr ChainCheck kChainStreams[] = {VELKORA_PROJ_CHAIN_GROUPS(VELKORA_CHECK_DEPTHS)};
inline constexpr ChainCheck kChainRungs[] = {VELKORA_PROJ_CHAIN_GROUPS(VELKORA_CHECK_RUNG_DEPTHS)};
#undef VELKORA_CHECK_ROW
#undef VELKORA_CHECK_FORM
#undef VELKORA_CHECK_STREAMS
#undef VELKORA_CHECK_RUNGS
#undef VELKORA_CHECK_NONE
#undef VELKORA_CHECK_NONE_ROW
#undef VELKORA_CHECK_ROWS
#undef VELKORA_CHECK_DEPTHS
#undef VELKORA_CHECK_RUNG_DEPTHS

// The core compiles the streams of depths 4096 and 6144 at one flag per form (bf16 false, k-quant
// true: VELKORA_DECODE_DENSE_INSTANCES, VELKORA_KQ_DECODE), and an FP8 row its own streams; every
// other row needs its STREAMS line, and every line serves a row.
constexpr bool core_streams(const ChainCheck& r) {
  return (r.K == 4096 || r.K == 6144) && r.flag == (r.form != kProjForm_BF16);
}
constexpr bool chain_depths_agree() {
  for (const ChainCheck& r : kChainRows) {
    if (core_streams(r) || r.form == kProjForm_FP8) continue;
    bool found = false;
    for (const ChainCheck& s : kChainStreams)
      found = found || (s.form == r.form && s.K == r.K && s.flag == r.flag);
    if (!found) return false;
  }
  for (const ChainCheck& s : kChainStreams) {
    bool used = false;
    for (const ChainCheck& r : kChainRows)
      used = used || (s.form == r.form && s.K == r.K && s.flag == r.flag);
    if (!used) return false;
  }
  return true;
}
static_assert(chain_depths_agree(), "a group's STREAMS lines and its rows' flags disagree");

// The same for the split-K rungs: a row of N up to kSplitkMaxN (outside the core's depths, not
// FP8) needs the RUNGS line of its form and depth, and every line serves such a row.
constexpr bool chain_rungs_agree() {
  auto splits = [](const ChainCheck& r) {
    return r.K != 4096 && r.K != 6144 && r.form != kProjForm_FP8 && r.N <= kSplitkMaxN;
  };
  for (const ChainCheck& r : kChainRows) {
    if (!splits(r)) continue;
    bool found = false;
    for (const ChainCheck& s : kChainRungs) found = found || (s.form == r.form && s.K == r.K);
    if (!found) return false;
  }
  for (const ChainCheck& s : kChainRungs) {
    bool used = false;
    for (const ChainCheck& r : kChainRows)
      used = used || (splits(r) && s.form == r.form && s.K == r.K);
    if (!used) return false;
  }
  return true;
}
static_assert(chain_rungs_agree(), "a group's RUNGS lines and its rows' widths disagree");

// Each depth line is compiled by one unit.
template <size_t L>
constexpr bool lines_unique(const ChainCheck (&lines)[L]) {
  for (size_t i = 0; i < L; ++i)
    for (size_t j = i + 1; j < L; ++j)
      if (lines[i].form == lines[j].form && lines[i].K == lines[j].K &&
          lines[i].flag == lines[j].flag)
        return false;
  return true;
}
static_assert(lines_unique(kChainStreams) && lines_unique(kChainRungs),
              "a STREAMS or RUNGS line appears in two groups");
}  // namespace detail

}  // namespace velkora::gemm_core
