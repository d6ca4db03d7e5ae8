// Holders of the projection chain's reporting host functions, and the table of projection chains
// the library holds once and shares by shape.
//
// A fatal check inside a shared header prints the header's path as a unit reaches it
// ("csrc\dflash\..\gemm_core\gemm_proj_core"). Which unit that is, is the function's holder, a
// compile-time tag carrying the unit's directory:
//   - IncludingUnit (the default) is the unit that includes the header. It is declared in an
//     unnamed namespace, so every unit's instance is its own copy and prints that unit's path.
//   - A named holder (DflashHolder, AttentionFullHolder, AttentionMlaHolder, MlpHolder) fixes the
//     path whoever calls: its instances are compiled once, in the units that hold them, and every
//     other unit links to them (declared extern template where the table says so).
#pragma once

#include <cstdint>
#include <type_traits>

#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "gemm_core/proj_rows_dsv4.h"
#include "gemm_core/proj_rows_linear_in.h"
#include "gemm_core/proj_rows_linear_out.h"
#include "gemm_core/proj_holders_qkv_half.h"

namespace velkora::gemm_core {

namespace {
struct IncludingUnit {
  static constexpr const char* kDir = VELKORA_UNIT_DIR;
};
}  // namespace

struct DflashHolder {
  static constexpr const char* kDir = "csrc/dflash";
};
struct AttentionFullHolder {
  static constexpr const char* kDir = "csrc/attention/full";
};
struct AttentionLinearHolder {
  static constexpr const char* kDir = "csrc/attention/linear";
};
struct AttentionMlaHolder {
  static constexpr const char* kDir = "csrc/attention/mla";
};

// The output projection's rows (its three shapes): the attention/full path, with the launchers
// below the decode entry compiled by the projection core (gemm_entry_proj.h) rather than by the
// group.
using OprojCoreHolder = AttentionFullHolder;
struct MtpHolder {
  static constexpr const char* kDir = "csrc/mtp";
};
struct MlpHolder {
  static constexpr const char* kDir = "csrc/mlp";
};
// The hyper-connection down projection of geometry 3 (csrc/hyper/hyper_qwen4exp_down): its bf16
// row is compiled with the MTP head's group BF16_K10240, on the same split-K rungs.
struct HyperHolder {
  static constexpr const char* kDir = "csrc/hyper";
};

struct WDenseBf16;
struct WDenseFp8;
template <int Q>
struct WDenseKQuant;

// The weight forms of the table's rows. KQUANT is the draft-projection set {4, 6, 8}; KQUANT_REST
// the rest of the dense-projection set, {3, 5, 20, 23}. A KQUANT_DENSE row (the whole
// dense-projection set) is both: a KQUANT and a KQUANT_REST row of the same holders
// (VELKORA_PROJ_ROW_FORMS below).
enum ProjForm : int {
  kProjForm_BF16,
  kProjForm_KQUANT,
  kProjForm_KQUANT_REST,
  kProjForm_FP8,
  kProjForm_OTHER
};
template <class W>
inline constexpr ProjForm kProjFormOf = kProjForm_OTHER;
template <>
inline constexpr ProjForm kProjFormOf<WDenseBf16> = kProjForm_BF16;
template <>
inline constexpr ProjForm kProjFormOf<WDenseFp8> = kProjForm_FP8;
template <int Q>
inline constexpr ProjForm kProjFormOf<WDenseKQuant<Q>> =
    DRAFT_PROJECTION::contains(Q) ? kProjForm_KQUANT : kProjForm_KQUANT_REST;

// The holder of the decode entry that the mode switch of (form, N, K) held by H calls: H itself,
// unless the table below gives the decode entry to another unit.
template <ProjForm F, int64_t N, int64_t K, class H>
struct DecodeEntryHolder {
  using type = H;
};
template <class W, int64_t N, int64_t K, class H>
using DecodeEntryHolderT = typename DecodeEntryHolder<kProjFormOf<W>, N, K, H>::type;

// The holder of the mode switch of (form, N, K) in the table below, void when the table has no
// such row.
template <ProjForm F, int64_t N, int64_t K>
struct TableSwitchHolder {
  using type = void;
};

// The chain of W at (N, K) that a format switch held by H calls: the table's row when it has one
// (a shape shared by holders runs one chain), else H's own. A unit-local switch (IncludingUnit)
// keeps its own chains, whose reports print its path.
template <class W, int64_t N, int64_t K, class H>
using ChainHolderT =
    std::conditional_t<std::is_void_v<typename TableSwitchHolder<kProjFormOf<W>, N, K>::type> ||
                           std::is_same_v<H, IncludingUnit>,
                       H, typename TableSwitchHolder<kProjFormOf<W>, N, K>::type>;
// The decode entry of that chain.
template <class W, int64_t N, int64_t K, class H>
using ChainDecodeHolderT = DecodeEntryHolderT<W, N, K, ChainHolderT<W, N, K, H>>;

// ---- the shared projection chains ----------------------------------------------------------------
// One row per (weight form, N, K): BF16 rows are WDenseBf16 chains, FP8 rows WDenseFp8 chains,
// KQUANT rows the WDenseKQuant<q> chains of every format of the draft-projection set
// (kquant_sets), KQUANT_REST rows those of the other formats of the dense-projection set,
// KQUANT_DENSE rows those of the whole dense-projection set. A row names the holder of its mode
// switch (proj_gemm, and for k-quant rows its format switches: dispatch_proj_by_format, for
// KQUANT_REST the decode switch dispatch_proj_decode_by_format, and the weight re-layout
// dispatch_kquant_shuffle_by_format) and of its decode entry (proj_gemm_decode, the row streams
// and the rung switch). The format switches of a KQUANT row are over the draft-projection set
// when the draft unit holds it; a KQUANT_REST or KQUANT_DENSE row's are over the dense-projection
// set, reaching each format's chain through ChainHolderT. The weight re-layout (bf16, fp8), the
// prefill launcher, the plain-stream and split-K launchers check nothing and are compiled once
// wherever the row's decode entry is held (by the group's unit; OprojCoreHolder rows leave them to
// the core). fp8 kernels carry N, so an FP8 row also compiles its own plain streams, and its rungs
// come with its decode entry.
//
// Rows are grouped by the unit that compiles them, one group per weight form and depth K (the
// kernels of a depth take N at run time, so a group compiles each of its kernels once). The
// depth-4096 and depth-6144 kernels and launchers are the projection core's
// (gemm_entry_proj_decode.h); so are the whole 2048 x 4096 rows below the mode switch.
//
// ROW(FORM, N, K, SWITCH_HOLDER, DECODE_HOLDER). At a depth the core does not compile, the group
// also lists its depth's launchers, each once: STREAMS(FORM, K, FLAG) the plain streams of each
// decode-stream flag (kDecodeFlag) its rows use, RUNGS(FORM, K) the split-K launchers of the rungs
// splitk_rung_compiled gives K (when a row of the depth splits). FP8 rows list no
// depth lines (above).
#define VELKORA_PROJ_CHAINS_BF16_K2048(ROW, STREAMS, RUNGS)            \
  STREAMS(BF16, 2048, false)                                           \
  RUNGS(BF16, 2048)                                                    \
  ROW(BF16, 12288, 2048, DflashHolder, DflashHolder)                   \
  ROW(BF16, 6144, 2048, DflashHolder, DflashHolder)                    \
  ROW(BF16, 9216, 2048, AttentionFullHolder, AttentionFullHolder)      \
  VELKORA_QKV_HALF_ROWS_BF16_K2048(ROW)                                \
  VELKORA_LINEAR_IN_ROWS_BF16_K2048(ROW, STREAMS)
#define VELKORA_PROJ_CHAINS_BF16_K4096(ROW, STREAMS, RUNGS)            \
  ROW(BF16, 2048, 4096, DflashHolder, OprojCoreHolder)                 \
  ROW(BF16, 5120, 4096, DflashHolder, DflashHolder)
#define VELKORA_PROJ_CHAINS_BF16_K5120(ROW, STREAMS, RUNGS)            \
  STREAMS(BF16, 5120, false)                                           \
  RUNGS(BF16, 5120)                                                    \
  STREAMS(BF16, 5120, true)                                            \
  ROW(BF16, 10240, 5120, DflashHolder, DflashHolder)                   \
  ROW(BF16, 6144, 5120, DflashHolder, DflashHolder)                    \
  ROW(BF16, 34816, 5120, DflashHolder, DflashHolder)                   \
  ROW(BF16, 1280, 5120, DflashHolder, DflashHolder)                    \
  ROW(BF16, 256, 5120, DflashHolder, DflashHolder)                     \
  ROW(BF16, 14336, 5120, AttentionFullHolder, AttentionFullHolder)     \
  ROW(BF16, 2560, 5120, MtpHolder, MtpHolder)                          \
  VELKORA_QKV_HALF_ROWS_BF16_K5120(ROW)                                \
  VELKORA_LINEAR_IN_ROWS_BF16_K5120(ROW, STREAMS)
#define VELKORA_PROJ_CHAINS_BF16_K2560(ROW, STREAMS, RUNGS)            \
  STREAMS(BF16, 2560, false)                                           \
  RUNGS(BF16, 2560)                                                    \
  ROW(BF16, 13312, 2560, AttentionFullHolder, AttentionFullHolder)     \
  ROW(BF16, 640, 2560, AttentionFullHolder, AttentionFullHolder)       \
  VELKORA_QKV_HALF_ROWS_BF16_K2560(ROW)                                \
  VELKORA_LINEAR_IN_ROWS_BF16_K2560(ROW, STREAMS)
#define VELKORA_PROJ_CHAINS_BF16_K6144(ROW, STREAMS, RUNGS)            \
  ROW(BF16, 2048, 6144, DflashHolder, DflashHolder)
#define VELKORA_PROJ_CHAINS_BF16_K10240(ROW, STREAMS, RUNGS)           \
  STREAMS(BF16, 10240, false)                                          \
  RUNGS(BF16, 10240)                                                   \
  STREAMS(BF16, 10240, true)                                           \
  ROW(BF16, 384, 10240, HyperHolder, HyperHolder)                      \
  ROW(BF16, 5120, 10240, MtpHolder, MtpHolder)
#define VELKORA_PROJ_CHAINS_BF16_K16384(ROW, STREAMS, RUNGS)           \
  STREAMS(BF16, 16384, false)                                          \
  RUNGS(BF16, 16384)                                                   \
  ROW(BF16, 2048, 16384, DflashHolder, DflashHolder)                   \
  VELKORA_DSV4_ROWS_BF16_K16384(ROW)
#define VELKORA_PROJ_CHAINS_BF16_K17408(ROW, STREAMS, RUNGS)           \
  STREAMS(BF16, 17408, false)                                          \
  RUNGS(BF16, 17408)                                                   \
  ROW(BF16, 5120, 17408, DflashHolder, DflashHolder)
#define VELKORA_PROJ_CHAINS_BF16_K25600(ROW, STREAMS, RUNGS)           \
  STREAMS(BF16, 25600, false)                                          \
  RUNGS(BF16, 25600)                                                   \
  ROW(BF16, 5120, 25600, DflashHolder, DflashHolder)

#define VELKORA_PROJ_CHAINS_KQUANT_K2048(ROW, STREAMS, RUNGS)          \
  STREAMS(KQUANT, 2048, true)                                          \
  RUNGS(KQUANT, 2048)                                                  \
  STREAMS(KQUANT_REST, 2048, true)                                     \
  ROW(KQUANT, 12288, 2048, DflashHolder, DflashHolder)                 \
  ROW(KQUANT, 6144, 2048, DflashHolder, DflashHolder)                  \
  ROW(KQUANT_DENSE, 9216, 2048, AttentionFullHolder, AttentionFullHolder) \
  VELKORA_QKV_HALF_ROWS_KQUANT_K2048(ROW)                              \
  VELKORA_LINEAR_IN_ROWS_KQUANT_K2048(ROW, STREAMS)
#define VELKORA_PROJ_CHAINS_KQUANT_K4096(ROW, STREAMS, RUNGS)          \
  ROW(KQUANT, 2048, 4096, DflashHolder, OprojCoreHolder)               \
  ROW(KQUANT, 5120, 4096, DflashHolder, DflashHolder)
#define VELKORA_PROJ_CHAINS_KQUANT_K5120(ROW, STREAMS, RUNGS)          \
  STREAMS(KQUANT, 5120, true)                                          \
  RUNGS(KQUANT, 5120)                                                  \
  ROW(KQUANT, 10240, 5120, DflashHolder, DflashHolder)                 \
  ROW(KQUANT, 6144, 5120, DflashHolder, DflashHolder)                  \
  ROW(KQUANT, 34816, 5120, DflashHolder, DflashHolder)                 \
  ROW(KQUANT, 1280, 5120, DflashHolder, DflashHolder)                  \
  ROW(KQUANT, 256, 5120, DflashHolder, DflashHolder)                   \
  ROW(KQUANT, 17408, 5120, MlpHolder, MlpHolder)                       \
  STREAMS(KQUANT_REST, 5120, true)                                     \
  ROW(KQUANT_DENSE, 14336, 5120, AttentionFullHolder, AttentionFullHolder) \
  ROW(KQUANT_REST, 34816, 5120, MlpHolder, MlpHolder)                  \
  ROW(KQUANT_REST, 17408, 5120, MlpHolder, MlpHolder)                  \
  VELKORA_QKV_HALF_ROWS_KQUANT_K5120(ROW)                              \
  VELKORA_LINEAR_IN_ROWS_KQUANT_K5120(ROW, STREAMS)
#define VELKORA_PROJ_CHAINS_KQUANT_K2560(ROW, STREAMS, RUNGS)          \
  STREAMS(KQUANT, 2560, true)                                          \
  STREAMS(KQUANT_REST, 2560, true)                                     \
  ROW(KQUANT_DENSE, 13312, 2560, AttentionFullHolder, AttentionFullHolder) \
  VELKORA_QKV_HALF_ROWS_KQUANT_K2560(ROW)                              \
  VELKORA_LINEAR_IN_ROWS_KQUANT_K2560(ROW, STREAMS)
#define VELKORA_PROJ_CHAINS_KQUANT_K6144(ROW, STREAMS, RUNGS)          \
  ROW(KQUANT, 2048, 6144, DflashHolder, DflashHolder)
#define VELKORA_PROJ_CHAINS_KQUANT_K16384(ROW, STREAMS, RUNGS)         \
  STREAMS(KQUANT, 16384, true)                                         \
  RUNGS(KQUANT, 16384)                                                 \
  ROW(KQUANT, 2048, 16384, DflashHolder, DflashHolder)                 \
  VELKORA_DSV4_ROWS_KQUANT_K16384(ROW)
#define VELKORA_PROJ_CHAINS_KQUANT_K17408(ROW, STREAMS, RUNGS)         \
  STREAMS(KQUANT, 17408, true)                                         \
  RUNGS(KQUANT, 17408)                                                 \
  ROW(KQUANT, 5120, 17408, DflashHolder, DflashHolder)
#define VELKORA_PROJ_CHAINS_KQUANT_K25600(ROW, STREAMS, RUNGS)         \
  STREAMS(KQUANT, 25600, true)                                         \
  RUNGS(KQUANT, 25600)                                                 \
  ROW(KQUANT, 5120, 25600, DflashHolder, DflashHolder)

#define VELKORA_PROJ_CHAINS_FP8_K2048(ROW, STREAMS, RUNGS)             \
  ROW(FP8, 9216, 2048, AttentionFullHolder, AttentionFullHolder)
#define VELKORA_PROJ_CHAINS_FP8_K5120(ROW, STREAMS, RUNGS)             \
  ROW(FP8, 14336, 5120, AttentionFullHolder, AttentionFullHolder)      \
  ROW(FP8, 34816, 5120, MlpHolder, MlpHolder)
#define VELKORA_PROJ_CHAINS_FP8_K2560(ROW, STREAMS, RUNGS)             \
  ROW(FP8, 13312, 2560, AttentionFullHolder, AttentionFullHolder)
#define VELKORA_PROJ_CHAINS_FP8_K17408(ROW, STREAMS, RUNGS)            \
  ROW(FP8, 5120, 17408, MlpHolder, MlpHolder)

// The dense MLP's down projection in formats 3, 5, 20 and 23 (csrc/mlp/mlp_chains_<group>.hip);
// its gate|up rows of those formats are the KQUANT_K5120 group's, beside the QKV row whose depth
// launchers they share.
#define VELKORA_PROJ_CHAINS_KQUANT_REST_K17408(ROW, STREAMS, RUNGS)    \
  STREAMS(KQUANT_REST, 17408, true)                                    \
  RUNGS(KQUANT_REST, 17408)                                            \
  ROW(KQUANT_REST, 5120, 17408, MlpHolder, MlpHolder)

// G(group): every group, each compiled by its own unit (the MTP head's BF16_K10240 by
// mtp/mtp_chains_bf16_k10240.hip, the dense MLP's FP8_K17408 and KQUANT_REST_K17408 by
// mlp/mlp_chains_<group>.hip, the linear attention's LINEAR_OUT_PROJ (proj_rows_linear_out.h) by
// attention/linear/linear_out_proj_chains.hip, the rung groups of proj_holders_qkv_half.h by
// attention/linear/linear_proj_rungs_<group>.hip, the fp8 groups of proj_rows_linear_in.h by
// attention/linear/linear_in_proj_chains_<group>.hip, the geometry-2 groups of proj_rows_dsv4.h by
// attention/mla/dsv4_proj_chains_<group>.hip).
#define VELKORA_PROJ_CHAIN_GROUPS(G)                                                              \
  G(BF16_K2048) G(BF16_K4096) G(BF16_K5120) G(BF16_K6144) G(BF16_K16384) G(BF16_K17408)          \
  G(BF16_K25600) G(KQUANT_K2048) G(KQUANT_K4096) G(KQUANT_K5120) G(KQUANT_K6144)                 \
  G(KQUANT_K16384) G(KQUANT_K17408) G(KQUANT_K25600) G(BF16_K2560) G(FP8_K2048) G(FP8_K5120)      \
  G(FP8_K2560) G(KQUANT_K2560) G(BF16_K10240) G(KQUANT_REST_K17408) G(FP8_K17408)                 \
  G(LINEAR_OUT_PROJ) VELKORA_QKV_HALF_GROUPS(G) VELKORA_LINEAR_IN_GROUPS(G) VELKORA_DSV4_GROUPS(G)

// M(F, args...) for each form F whose chains a row of form FORM holds.
#define VELKORA_PROJ_ROW_FORMS_BF16(M, ...) M(BF16, __VA_ARGS__)
#define VELKORA_PROJ_ROW_FORMS_FP8(M, ...) M(FP8, __VA_ARGS__)
#define VELKORA_PROJ_ROW_FORMS_KQUANT(M, ...) M(KQUANT, __VA_ARGS__)
#define VELKORA_PROJ_ROW_FORMS_KQUANT_REST(M, ...) M(KQUANT_REST, __VA_ARGS__)
#define VELKORA_PROJ_ROW_FORMS_KQUANT_DENSE(M, ...) \
  M(KQUANT, __VA_ARGS__) M(KQUANT_REST, __VA_ARGS__)

// The holders of every row (one row per form and shape).
#define VELKORA_PROJ_FORM_HOLDERS(F, N, K, SWITCH_HOLDER, DECODE_HOLDER) \
  template <>                                                            \
  struct DecodeEntryHolder<kProjForm_##F, N, K, SWITCH_HOLDER> {         \
    using type = DECODE_HOLDER;                                          \
  };                                                                     \
  template <>                                                            \
  struct TableSwitchHolder<kProjForm_##F, N, K> {                        \
    using type = SWITCH_HOLDER;                                          \
  };
#define VELKORA_PROJ_DECODE_HOLDER(FORM, N, K, SWITCH_HOLDER, DECODE_HOLDER)          \
  VELKORA_PROJ_ROW_FORMS_##FORM(VELKORA_PROJ_FORM_HOLDERS, N, K, SWITCH_HOLDER, \
                                DECODE_HOLDER)
#define VELKORA_PROJ_NO_DEPTH(...)
#define VELKORA_PROJ_GROUP_HOLDERS(GROUP) \
  VELKORA_PROJ_CHAINS_##GROUP(VELKORA_PROJ_DECODE_HOLDER, VELKORA_PROJ_NO_DEPTH, VELKORA_PROJ_NO_DEPTH)
VELKORA_PROJ_CHAIN_GROUPS(VELKORA_PROJ_GROUP_HOLDERS)
#undef VELKORA_PROJ_GROUP_HOLDERS
#undef VELKORA_PROJ_NO_DEPTH
#undef VELKORA_PROJ_DECODE_HOLDER
#undef VELKORA_PROJ_FORM_HOLDERS

}  // namespace velkora::gemm_core
