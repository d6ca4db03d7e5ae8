// Exports of the MoE layer plan: the workspace size queries and the dispatch knobs.
#include <velkora/velkora.h>

#include <cstdint>

#include "capi/checks.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_plan.h"

using namespace velkora;

namespace {
constexpr const char* kUnit = "csrc\\capi\\moe_exports";
constexpr int kRowsLine = 20;
// Row counts a layer call can carry: its grids hold M in 32 bits.
constexpr int64_t kMaxRows = INT32_MAX;
}  // namespace

extern "C" {

VELKORA_API int64_t velkora_moe_workspace_bytes(int64_t M) {
  return moe_workspace_bytes(
      check_count(M, kMaxRows, kUnit, kRowsLine, "velkora_moe_workspace_bytes", "M"));
}

VELKORA_API int64_t velkora_moe_router_shuffle_bytes(int64_t M) {
  return moe_router_shuffle_bytes(
      check_count(M, kMaxRows, kUnit, kRowsLine, "velkora_moe_router_shuffle_bytes", "M"));
}

VELKORA_API void velkora_moe_dispatch_force(int32_t tile_rows, int32_t lds) {
  moe_dispatch_force(tile_rows, lds);
}

VELKORA_API int32_t velkora_moe_variant_count(void) { return moe_variant_count(); }

VELKORA_API void velkora_moe_variant_force(int32_t index) { moe_variant_force(index); }

VELKORA_API const char* velkora_moe_variant_name(int32_t index) { return moe_variant_name(index); }

VELKORA_API void velkora_moe_lowbit_force_split(int32_t flag) { moe_lowbit_force_split(flag); }

VELKORA_API void velkora_moe_lowbit_narrow_force_max_m(int32_t max_m) {
  moe_lowbit_narrow_force_max_m(max_m);
}

VELKORA_API void velkora_moe_kquant_narrow_force_max_m(int32_t max_m) {
  moe_kquant_narrow_force_max_m(max_m);
}

VELKORA_API void velkora_moe_fp8_narrow_force_max_m(int32_t max_m) {
  moe_fp8_narrow_force_max_m(max_m);
}

}  // extern "C"
