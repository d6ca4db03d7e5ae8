// Format switches of the projection entries and the per-shape k-quant weight shuffle.
//
// Reports carry the path of the projection entry header, gemm_entry_proj, as the calling unit
// reaches it (the unit's directory is a default argument, taken at the call site).
#pragma once

#include <cstdint>

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_shuffle_kquant.h"

namespace velkora::gemm_core {

inline constexpr int kDenseProjectionSwitchLine = 126;
inline constexpr int kDraftProjectionSwitchLine = 132;

// f(KQ<fmt>{}) for fmt in the dense-projection set, else the set's report.
template <class F>
decltype(auto) dense_projection_switch(int32_t fmt, F&& f, const char* unit_dir = VELKORA_UNIT_DIR) {
  return DENSE_PROJECTION::dispatch(
      fmt, KQuantReportSite{unit_dir, "csrc/gemm_core/gemm_entry_proj", kDenseProjectionSwitchLine},
      static_cast<F&&>(f));
}

// f(KQ<fmt>{}) for fmt in the draft-projection set, else the set's report.
template <class F>
decltype(auto) draft_projection_switch(int32_t fmt, F&& f, const char* unit_dir = VELKORA_UNIT_DIR) {
  return DRAFT_PROJECTION::dispatch(
      fmt, KQuantReportSite{unit_dir, "csrc/gemm_core/gemm_entry_proj", kDraftProjectionSwitchLine},
      static_cast<F&&>(f));
}

// Re-lays one N x K dense weight given as GGUF blocks into its quant and meta planes, for the
// formats of the dense-projection set.
template <int64_t N, int64_t K>
hipError_t dispatch_kquant_shuffle_by_format(int32_t fmt, const void* src, uint32_t* quant,
                                             uint8_t* meta, hipStream_t stream,
                                             const char* unit_dir = VELKORA_UNIT_DIR) {
  return dense_projection_switch(
      fmt,
      [&](auto q) {
        constexpr int32_t bytes = KQuantTraits<decltype(q)::value>::gguf_bytes;
        const KQuantDenseSrc rec{src, K * bytes / 256, 0, bytes};
        return launch_kquant_shuffle<decltype(q)::value>(rec, quant, meta, N, K, 1, stream,
                                                         unit_dir);
      },
      unit_dir);
}

}  // namespace velkora::gemm_core
