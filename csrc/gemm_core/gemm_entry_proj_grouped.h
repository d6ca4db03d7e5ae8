// The grouped decode projection: G = 8 k-quant projections of one shape N x K in one launch.
// Group g multiplies its own activation block (M rows of K at x + g x M x K) by its own weight
// into columns g x N .. g x N + N - 1 of a shared output whose rows are G x N wide.
//
//   dispatch_proj_grouped_by_format<N, K, H>       the format switch over the dense-projection set
//                                                   (the report of gemm_entry_proj line 126 as H
//                                                   reaches it); S = 16 up to M = 16, else 32
//   launch_proj_decode_grouped<WDenseKQuantShifted<q>, N, K, S>
//                                                   one launch of proj_decode_grouped_kernel,
//                                                   grid (G x N/128, ceil(M/S)), 16 x S threads
//
// The records are ProjGroupedArgs of the stream records (gemm_proj_core.h), group g's with
// first_block g x N/128 and row_stride G x N. M = 0 launches nothing. The geometry-2 instances
// (N 1024, K 4096, AttentionMlaHolder) are compiled once, by
// attention/mla/dsv4_proj_grouped.hip.
#pragma once

#include <cstdint>

#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_proj_core.h"

namespace velkora::gemm_core {

inline constexpr int kProjGroups = 8;

// One launch; returns its status (the push's when the push fails).
template <class W, int64_t N, int64_t K, int S>
hipError_t launch_proj_decode_grouped(const vk::bf16* x, const KQuantWeight (&w)[kProjGroups],
                                      vk::bf16* out, int64_t M, hipStream_t stream) {
  static_assert(N % 128 == 0 && K % 128 == 0);
  constexpr int T = static_cast<int>(N / 128);
  using Cfg = ProjConfigFor<W, 0, static_cast<int>(K), ProjDecodeGroupedStream<S>, true>;
  if (M <= 0) return hipSuccess;  // an empty grid would be a launch error: nothing to do
  ProjGroupedArgs<typename Cfg::Params, kProjGroups> args{};
  for (int g = 0; g < kProjGroups; ++g) {
    auto& r = args.rec[g];
    r.a = x + g * M * K;
    r.w = w[g];
    r.c = out + g * N;
    r.M = M;
    r.N = N;
    r.K = K;
    r.first_block = g * T;
    r.row_stride = kProjGroups * N;
  }
  return vk::launch<&proj_decode_grouped_kernel<Cfg, kProjGroups, T>>(
      dim3(static_cast<uint32_t>(kProjGroups * T), static_cast<uint32_t>((M + S - 1) / S), 1),
      dim3(16 * S, 1, 1), 0, stream, args);
}

// The format switch: the eight (quant, meta) pairs from the two host arrays, then the launcher of
// (fmt, S). Returns the launcher's status.
template <int64_t N, int64_t K, class H = IncludingUnit>
hipError_t dispatch_proj_grouped_by_format(int32_t fmt, const vk::bf16* x,
                                           const uint32_t* const* w_quant,
                                           const uint8_t* const* w_meta, vk::bf16* out, int64_t M,
                                           hipStream_t stream) {
  return dense_projection_switch(
      fmt,
      [&](auto q) -> hipError_t {
        using W = WDenseKQuantShifted<decltype(q)::value>;
        KQuantWeight w[kProjGroups];
        for (int g = 0; g < kProjGroups; ++g) w[g] = {w_quant[g], w_meta[g]};
        if (M > 0)
          check_chain_rows<H>("proj_grouped_decode", M, proj_decode_max_rows(kProjGroups * N));
        if (M > 16) return launch_proj_decode_grouped<W, N, K, 32>(x, w, out, M, stream);
        return launch_proj_decode_grouped<W, N, K, 16>(x, w, out, M, stream);
      },
      H::kDir);
}

// The geometry-2 instance: declared here, defined by attention/mla/dsv4_proj_grouped.hip.
#define VELKORA_PROJ_GROUPED_DSV4(EXT)                                                         \
  EXT template hipError_t dispatch_proj_grouped_by_format<1024, 4096, AttentionMlaHolder>(     \
      int32_t, const vk::bf16*, const uint32_t* const*, const uint8_t* const*, vk::bf16*,      \
      int64_t, hipStream_t);
#if !defined(VELKORA_PROJ_GROUPED_INSTANCES)
VELKORA_PROJ_GROUPED_DSV4(extern)
#endif

}  // namespace velkora::gemm_core
