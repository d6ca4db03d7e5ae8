// Format switches of the projection entries and the per-shape k-quant weight shuffle.
//
// Reports carry the path of the projection entry header, gemm_entry_proj, as the calling unit
// reaches it (the unit's directory is a default argument, taken at the call site), or as the
// holder reaches it for the per-shape switches (proj_holders.h).
#pragma once

#include <cstdint>

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_shuffle_kquant.h"
#include "gemm_core/proj_holders.h"

namespace velkora::gemm_core {

inline constexpr int kDenseProjectionSwitchLine = 126;
inline constexpr int kDraftProjectionSwitchLine = 132;

// The line of a projection set's switch.
template <class Set>
inline constexpr int kProjectionSwitchLine = 0;
template <>
inline constexpr int kProjectionSwitchLine<DENSE_PROJECTION> = kDenseProjectionSwitchLine;
template <>
inline constexpr int kProjectionSwitchLine<DRAFT_PROJECTION> = kDraftProjectionSwitchLine;

// f(KQ<fmt>{}) for fmt in the projection set Set (DENSE_PROJECTION or DRAFT_PROJECTION), else the
// set's report.
template <class Set, class F>
decltype(auto) projection_switch(int32_t fmt, F&& f, const char* unit_dir = VELKORA_UNIT_DIR) {
  static_assert(kProjectionSwitchLine<Set> != 0, "a projection set");
  return Set::dispatch(
      fmt, KQuantReportSite{unit_dir, "csrc/gemm_core/gemm_entry_proj", kProjectionSwitchLine<Set>},
      static_cast<F&&>(f));
}

// f(KQ<fmt>{}) for fmt in the dense-projection set, else the set's report.
template <class F>
decltype(auto) dense_projection_switch(int32_t fmt, F&& f, const char* unit_dir = VELKORA_UNIT_DIR) {
  return projection_switch<DENSE_PROJECTION>(fmt, static_cast<F&&>(f), unit_dir);
}

// f(KQ<fmt>{}) for fmt in the draft-projection set, else the set's report.
template <class F>
decltype(auto) draft_projection_switch(int32_t fmt, F&& f, const char* unit_dir = VELKORA_UNIT_DIR) {
  return projection_switch<DRAFT_PROJECTION>(fmt, static_cast<F&&>(f), unit_dir);
}

// Re-lays one N x K dense weight given as GGUF blocks into its quant and meta planes, for the
// formats of the projection set Set; H holds the reports (proj_holders.h).
template <int64_t N, int64_t K, class Set = DENSE_PROJECTION, class H = IncludingUnit>
hipError_t dispatch_kquant_shuffle_by_format(int32_t fmt, const void* src, uint32_t* quant,
                                             uint8_t* meta, hipStream_t stream) {
  return projection_switch<Set>(
      fmt,
      [&](auto q) {
        constexpr int32_t bytes = KQuantTraits<decltype(q)::value>::gguf_bytes;
        const KQuantDenseSrc rec{src, K * bytes / 256, 0, bytes};
        return launch_kquant_shuffle<decltype(q)::value>(rec, quant, meta, N, K, 1, stream,
                                                         H::kDir);
      },
      H::kDir);
}

}  // namespace velkora::gemm_core
