// The segmented pair: two projections of one activation in one decode launch (gemm_decode_proj.h's
// multi-arm kernels), for 1 to 32 rows: the first half a k-quant stream arm, the second half a
// stream arm or a split arm (k-quant, or bf16 in the blk32 weight form).
//
// The dense MLP's gate|up pairs take the pair rule below:
//   dispatch_proj_pair_by_format<N1, N2, K>      switch on the first (gate) format
//   dispatch_proj_pair_by_format<Wg, N1, N2, K>  switch on the second (up) format: equal formats
//                                                stop, a split pair goes to proj_pair_decode,
//                                                an unsplit one to its launch at S 16 or 32
//   ProjPairLaunch<Split, G, U, N1, N2, K, S>     the pair's launcher as one class (below)
// The full-attention pairs (qk|v: two k-quant halves; q|kv: a k-quant half and a bf16 half) always
// split their narrow second half into a fixed Sk slices of K, whatever the formats:
//   dispatch_proj_pair_by_format<N1, N2, K, Sk>      qk|v: switch on the first format, then
//   dispatch_proj_pair_by_format<Wg, N1, N2, K, Sk>  on the second (equal formats stop);
//                                                    q|kv: one switch on the first format
// Both kinds end in
//   proj_pair_decode<Ws, Wp, K, N1, H, Sk>        the partials test and the choice of S, then
//                                                launch_proj_decode_pair_splitk at S 16 or 32
//
// The pair rule, from the formats' code bits per weight (kquant_sets): the second arm is split
// along K exactly when its format has more bits than the first's, into 4 slices when more than
// twice as many, else 2; the first arm always streams. Both ids pass their switch before anything
// is launched.
//
// Reports carry this header's path as the calling unit reaches it ("gemm_entry_proj": the format
// switches, line 126, and the equal-format stop, line 284; "gemm_proj_core": null partials, line
// 947). The launchers check nothing: the MLP's are one class per (family, formats, shape, S),
// instantiated in a unit of its kernel family (VELKORA_KQUANT_PAIRS) and declared extern template
// for the callers; the full-attention pairs are compiled with their entry, one unit per entry
// (attention/full/qkv_pair_instances.h).
#pragma once

#include <cstdint>
#include <type_traits>

#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_proj_core.h"

// ---- the ordered format pairs of the dense-projection set ----------------------------------------
// VELKORA_KQUANT_PAIRS(CELL) is CELL(g, u) for every g and u of VELKORA_KQUANT_SET_DENSE_PROJECTION
// (g == u included). The set is turned into a list once and walked by two copies of one walker,
// so that the walk over u can run inside the walk over g.
#define VELKORA_PP_LIST_ITEM(id) , id
#define VELKORA_PP_DROP_FIRST(first, ...) __VA_ARGS__
#define VELKORA_PP_LIST(...) VELKORA_PP_DROP_FIRST(__VA_ARGS__)
#define VELKORA_KQUANT_DENSE_PROJECTION_LIST \
  VELKORA_PP_LIST(VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_PP_LIST_ITEM))
#define VELKORA_PP_PICK8(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
// M(a, x) for each x of a list of up to 8.
#define VELKORA_PP_EACH_A(M, a, ...)                                                              \
  VELKORA_PP_PICK8(__VA_ARGS__, VELKORA_PP_A8, VELKORA_PP_A7, VELKORA_PP_A6, VELKORA_PP_A5,       \
                   VELKORA_PP_A4, VELKORA_PP_A3, VELKORA_PP_A2, VELKORA_PP_A1)(M, a, __VA_ARGS__)
#define VELKORA_PP_A1(M, a, x) M(a, x)
#define VELKORA_PP_A2(M, a, x, ...) M(a, x) VELKORA_PP_A1(M, a, __VA_ARGS__)
#define VELKORA_PP_A3(M, a, x, ...) M(a, x) VELKORA_PP_A2(M, a, __VA_ARGS__)
#define VELKORA_PP_A4(M, a, x, ...) M(a, x) VELKORA_PP_A3(M, a, __VA_ARGS__)
#define VELKORA_PP_A5(M, a, x, ...) M(a, x) VELKORA_PP_A4(M, a, __VA_ARGS__)
#define VELKORA_PP_A6(M, a, x, ...) M(a, x) VELKORA_PP_A5(M, a, __VA_ARGS__)
#define VELKORA_PP_A7(M, a, x, ...) M(a, x) VELKORA_PP_A6(M, a, __VA_ARGS__)
#define VELKORA_PP_A8(M, a, x, ...) M(a, x) VELKORA_PP_A7(M, a, __VA_ARGS__)
#define VELKORA_PP_EACH_B(M, a, ...)                                                              \
  VELKORA_PP_PICK8(__VA_ARGS__, VELKORA_PP_B8, VELKORA_PP_B7, VELKORA_PP_B6, VELKORA_PP_B5,       \
                   VELKORA_PP_B4, VELKORA_PP_B3, VELKORA_PP_B2, VELKORA_PP_B1)(M, a, __VA_ARGS__)
#define VELKORA_PP_B1(M, a, x) M(a, x)
#define VELKORA_PP_B2(M, a, x, ...) M(a, x) VELKORA_PP_B1(M, a, __VA_ARGS__)
#define VELKORA_PP_B3(M, a, x, ...) M(a, x) VELKORA_PP_B2(M, a, __VA_ARGS__)
#define VELKORA_PP_B4(M, a, x, ...) M(a, x) VELKORA_PP_B3(M, a, __VA_ARGS__)
#define VELKORA_PP_B5(M, a, x, ...) M(a, x) VELKORA_PP_B4(M, a, __VA_ARGS__)
#define VELKORA_PP_B6(M, a, x, ...) M(a, x) VELKORA_PP_B5(M, a, __VA_ARGS__)
#define VELKORA_PP_B7(M, a, x, ...) M(a, x) VELKORA_PP_B6(M, a, __VA_ARGS__)
#define VELKORA_PP_B8(M, a, x, ...) M(a, x) VELKORA_PP_B7(M, a, __VA_ARGS__)
#define VELKORA_KQUANT_PAIRS_ROW(CELL, g) \
  VELKORA_PP_EACH_B(CELL, g, VELKORA_KQUANT_DENSE_PROJECTION_LIST)
#define VELKORA_KQUANT_PAIRS(CELL) \
  VELKORA_PP_EACH_A(VELKORA_KQUANT_PAIRS_ROW, CELL, VELKORA_KQUANT_DENSE_PROJECTION_LIST)

namespace velkora::gemm_core {

// ---- the pair rule -------------------------------------------------------------------------------

// The second arm's split factor from the two formats' code bits: 0 for two stream arms.
constexpr int pair_split(int32_t first_bits, int32_t second_bits) {
  return second_bits <= first_bits ? 0 : second_bits > 2 * first_bits ? 4 : 2;
}
template <int G, int U>
inline constexpr int kPairSplit = pair_split(KQuantTraits<G>::bits, KQuantTraits<U>::bits);

// The launch of the pair (G, U) at S rows, if it is of family Split (true: a stream arm and a
// split arm, then the reduction; false: two stream arms). Other cells of the table, equal formats
// among them, are never called and launch nothing. One class per cell, so that an instance unit
// compiles its launcher and kernel once and every caller links to it (extern template).
template <bool Split, int G, int U, int64_t N1, int64_t N2, int64_t K, int S>
struct ProjPairLaunch {
  static constexpr bool kLaunches = G != U && (kPairSplit<G, U> != 0) == Split;
  static hipError_t launch(const vk::bf16* a, const KQuantWeight& wg, const KQuantWeight& wu,
                           vk::bf16* out, float* partials, int64_t M, hipStream_t stream);
};

template <bool Split, int G, int U, int64_t N1, int64_t N2, int64_t K, int S>
hipError_t ProjPairLaunch<Split, G, U, N1, N2, K, S>::launch(const vk::bf16* a,
                                                            const KQuantWeight& wg,
                                                            const KQuantWeight& wu, vk::bf16* out,
                                                            float* partials, int64_t M,
                                                            hipStream_t stream) {
  if constexpr (!kLaunches) {
    return hipErrorInvalidValue;
  } else if constexpr (Split) {
    static_assert(N2 % 128 == 0);
    return launch_proj_decode_pair_splitk<WDenseKQuantShifted<G>,
                                          WDenseKQuantPairSplit<U, static_cast<int>(N2 / 128)>, K,
                                          kPairSplit<G, U>, S, N1>(a, wg, wu, out, partials, M,
                                                                   stream);
  } else {
    return launch_proj_decode_pair<WDenseKQuantShifted<G>, WDenseKQuantShifted<U>, K, S, N1, N2>(
        a, wg, wu, out, M, stream);
  }
}

// The pair launches of one shape: CELL(g, u) declares (EXT extern) or defines the launch of
// family SPLIT at rows S.
#define VELKORA_PAIR_LAUNCH(EXT, SPLIT, G, U, N1, N2, K, S) \
  EXT template struct ProjPairLaunch<SPLIT, G, U, N1, N2, K, S>;

// ---- host: the checks and switches ---------------------------------------------------------------

namespace detail {
inline constexpr int kPairEqualFormatsLine = 284;
inline constexpr int kPairPartialsLine = 947;
}  // namespace detail

// The stop of a segmented pair (or the triple) whose two k-quant halves arrived in one format.
template <class H>
[[noreturn]] void equal_formats_stop(int32_t fmt) {
  fatal(header_path(H::kDir, "csrc/gemm_core/gemm_entry_proj"), detail::kPairEqualFormatsLine,
        "the segmented pair is for halves stored at DIFFERENT widths; both arrived at k-quant %d, "
        "which is the fused weight's job",
        fmt);
}

// A split pair: refuses null partials, then launches at S 16 (M <= 16) or 32. The split arm's K
// is cut into Sk slices, or by the pair rule when Sk is 0 (the MLP's pairs, whose launchers are
// the ProjPairLaunch cells). Returns the launcher's status.
template <class Ws, class Wp, int64_t K, int64_t N1, class H = IncludingUnit, int Sk = 0>
hipError_t proj_pair_decode(const vk::bf16* a, const WeightArgT<Ws>& ws, const WeightArgT<Wp>& wp,
                            vk::bf16* out, float* partials, int64_t M, hipStream_t stream) {
  if (partials == nullptr)
    fatal(header_path(H::kDir, "csrc/gemm_core/gemm_proj_core"), detail::kPairPartialsLine,
          "the segmented pair's split arm needs its fp32 partials (got null)");
  check_chain_rows<H>("proj_pair_decode", M, proj_decode_max_rows(N1 + 128 * int64_t{Wp::kTiles}));
  auto launch = [&](auto s) {
    constexpr int S = decltype(s)::value;
    if constexpr (Sk == 0) {
      return ProjPairLaunch<true, Ws::kFormat, Wp::kFormat, N1, 128 * int64_t{Wp::kTiles}, K,
                            S>::launch(a, ws, wp, out, partials, M, stream);
    } else {
      return launch_proj_decode_pair_splitk<Ws, Wp, K, Sk, S, N1>(a, ws, wp, out, partials, M,
                                                                  stream);
    }
  };
  if (M <= 16) return launch(std::integral_constant<int, 16>{});
  return launch(std::integral_constant<int, 32>{});
}

// The switch on the second format for the first format of Wg. Returns the launcher's status.
template <class Wg, int64_t N1, int64_t N2, int64_t K, class H = IncludingUnit>
hipError_t dispatch_proj_pair_by_format(int32_t up_fmt, const vk::bf16* a, const KQuantWeight& wg,
                                  const KQuantWeight& wu, vk::bf16* out, int64_t M,
                                  hipStream_t stream, float* partials) {
  constexpr int G = Wg::kFormat;
  return dense_projection_switch(
      up_fmt,
      [&](auto u) -> hipError_t {
        constexpr int U = decltype(u)::value;
        if constexpr (U == G) {
          equal_formats_stop<H>(U);
        } else if constexpr (kPairSplit<G, U> != 0) {
          return proj_pair_decode<Wg, WDenseKQuantPairSplit<U, static_cast<int>(N2 / 128)>, K,
                                  N1, H>(a, wg, wu, out, partials, M, stream);
        } else if (M <= 16) {
          return ProjPairLaunch<false, G, U, N1, N2, K, 16>::launch(a, wg, wu, out, partials, M,
                                                                   stream);
        } else {
          return ProjPairLaunch<false, G, U, N1, N2, K, 32>::launch(a, wg, wu, out, partials, M,
                                                                   stream);
        }
      },
      H::kDir);
}

// The pair of (gate_fmt, up_fmt) on A (M x K, 1 <= M <= 32): out gets the M x N1 plane of the
// first weight, then the M x N2 plane of the second; a split pair takes Sk x M x N2 floats of
// partials. Returns the status of the last launch.
template <int64_t N1, int64_t N2, int64_t K, class H = IncludingUnit>
hipError_t dispatch_proj_pair_by_format(int32_t gate_fmt, int32_t up_fmt, const vk::bf16* a,
                                  const KQuantWeight& wg, const KQuantWeight& wu, vk::bf16* out,
                                  int64_t M, hipStream_t stream, float* partials) {
  return dense_projection_switch(
      gate_fmt,
      [&](auto g) {
        return dispatch_proj_pair_by_format<WDenseKQuantShifted<decltype(g)::value>, N1, N2, K, H>(
            up_fmt, a, wg, wu, out, M, stream, partials);
      },
      H::kDir);
}

// ---- the full-attention pairs --------------------------------------------------------------------
// A qk|v pair (two k-quant halves) or a q|kv pair (a k-quant half and a bf16 half in the blk32
// weight form) on A (M x K, 1 <= M <= 32): out gets the M x N1 plane of the first half, then the
// M x N2 plane of the second at out + M x N1; partials holds Sk planes of M x N2 floats. One pair
// launch over N1/128 + (N2/128) x Sk blocks a row block, then the reduction. Launch results are
// not inspected (the operators return the runtime's last error).

// The operands of a qk|v pair.
struct KQuantPairArgs {
  const vk::bf16* a;
  const uint32_t* quant1;  // first half
  const uint8_t* meta1;
  const uint32_t* quant2;  // second half
  const uint8_t* meta2;
  vk::bf16* out;
  int64_t M;
  hipStream_t stream;
  float* partials;
};
// A qk|v call: the operands and the second half's format.
struct KQuantPairCall {
  const KQuantPairArgs& args;
  int32_t second_fmt;
};
// The operands of a q|kv pair.
struct KQuantBf16PairArgs {
  const vk::bf16* a;
  const uint32_t* quant1;  // first half
  const uint8_t* meta1;
  const vk::bf16* w2;  // second half
  vk::bf16* out;
  float* partials;
  int64_t M;
  hipStream_t stream;
};

// qk|v, the switch on the second format for the first format of Wg.
template <class Wg, int64_t N1, int64_t N2, int64_t K, int Sk, class H = IncludingUnit>
void dispatch_proj_pair_by_format(int32_t second_fmt, const KQuantPairArgs& p) {
  static_assert(N2 % 128 == 0 && Sk > 0);
  constexpr int G = Wg::kFormat;
  dense_projection_switch(
      second_fmt,
      [&](auto u) {
        constexpr int U = decltype(u)::value;
        if constexpr (U == G) {
          equal_formats_stop<H>(U);
        } else {
          (void)proj_pair_decode<Wg, WDenseKQuantPairSplit<U, static_cast<int>(N2 / 128)>, K, N1,
                                 H, Sk>(p.a, KQuantWeight{p.quant1, p.meta1},
                                        KQuantWeight{p.quant2, p.meta2}, p.out, p.partials, p.M,
                                        p.stream);
        }
      },
      H::kDir);
}

// qk|v: the switch on the first format (the second is not read before the first passes).
template <int64_t N1, int64_t N2, int64_t K, int Sk, class H = IncludingUnit>
void dispatch_proj_pair_by_format(int32_t first_fmt, const KQuantPairCall& call) {
  dense_projection_switch(
      first_fmt,
      [&](auto g) {
        dispatch_proj_pair_by_format<WDenseKQuantShifted<decltype(g)::value>, N1, N2, K, Sk, H>(
            call.second_fmt, call.args);
      },
      H::kDir);
}

// q|kv: the switch on the first format; the bf16 half has no format to switch on.
template <int64_t N1, int64_t N2, int64_t K, int Sk, class H = IncludingUnit>
void dispatch_proj_pair_by_format(int32_t first_fmt, const KQuantBf16PairArgs& p) {
  static_assert(N2 % 128 == 0 && Sk > 0);
  dense_projection_switch(
      first_fmt,
      [&](auto q) {
        (void)proj_pair_decode<WDenseKQuantShifted<decltype(q)::value>,
                               WDenseBf16PairSplit<static_cast<int>(N2 / 128)>, K, N1, H, Sk>(
            p.a, KQuantWeight{p.quant1, p.meta1}, p.w2, p.out, p.partials, p.M, p.stream);
      },
      H::kDir);
}

}  // namespace velkora::gemm_core
