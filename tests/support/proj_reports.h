// What the projection chains' reports print: the unit paths as a holder reaches the shared
// projection headers, and the dense-projection set's refusal.
#pragma once

#include <cstdint>
#include <string>

namespace velkora::test::proj_reports {

inline const std::string kCapi = "csrc\\capi\\velkora_capi";
inline const std::string kLinearCore = "csrc\\attention\\linear\\..\\..\\gemm_core\\gemm_proj_core";
inline const std::string kLinearSet = "csrc\\attention\\linear\\..\\..\\gemm_core\\gemm_entry_proj";
inline const std::string kDraftCore = "csrc\\dflash\\..\\gemm_core\\gemm_proj_core";
inline const std::string kOprojCore = "csrc\\attention\\full\\..\\..\\gemm_core\\gemm_proj_core";
inline const std::string kMlaCore = "csrc\\attention\\mla\\..\\..\\gemm_core\\gemm_proj_core";
inline const std::string kMlaSet = "csrc\\attention\\mla\\..\\..\\gemm_core\\gemm_entry_proj";

// The report of a k-quant format id the dense-projection switch does not hold.
inline std::string set_message(int32_t fmt) {
  return "k-quant format " + std::to_string(fmt) +
         " is not in this build's dense-projection set (kquant_sets)";
}

}  // namespace velkora::test::proj_reports
