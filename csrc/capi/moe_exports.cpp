// Exports of the MoE layer: the workspace size queries, the dispatch knobs and the token-id router.
#include <velkora/velkora.h>

#include <cstdint>

#include "device/checks.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_plan.h"
#include "moe/moe_rows.h"
#include "moe/router_topk_softmax.h"

using namespace velkora;

namespace {
// kUnit and kRowsLine are the report location that check_count receives for the two size queries.
constexpr const char* kUnit = "csrc\\capi\\moe_exports";
constexpr int kRowsLine = 20;
constexpr int64_t kMaxRows = INT32_MAX;  // a 32-bit count; the grids hold moe_max_rows()
}  // namespace

extern "C" {

// check_count refuses a negative M or one above kMaxRows and returns the count it accepts, which
// then sizes the workspace. For example, M = 2147483648 (INT32_MAX + 1) is reported and M = 0
// passes.
VELKORA_API int64_t velkora_moe_workspace_bytes(int64_t M) {
  return moe_workspace_bytes(
      check_count(M, kMaxRows, kUnit, kRowsLine, "velkora_moe_workspace_bytes", "M"));
}

// This takes the same count test as the workspace query, with its own function name in the report.
VELKORA_API int64_t velkora_moe_router_shuffle_bytes(int64_t M) {
  return moe_router_shuffle_bytes(
      check_count(M, kMaxRows, kUnit, kRowsLine, "velkora_moe_router_shuffle_bytes", "M"));
}

VELKORA_API hipError_t velkora_moe_router_tid2eid(const void* x, const void* router_w,
                                                  const int64_t* tid2eid, const int32_t* token_ids,
                                                  float* topk_weights, int32_t* topk_ids,
                                                  void* hidden_shuffled, int64_t M,
                                                  hipStream_t stream) {
  constexpr const char* op = "velkora_moe_router_tid2eid";
  MoeDims dims;
  moe_dims(&dims);  // the geometry report comes first
  // The row count is tested before any pointer, so a bad M is reported even when every buffer is
  // null.
  check_moe_rows(op, M, kMaxRows);
  // A null router_w is the router's own report; M = 0 reads no other buffer.
  if (M > 0 && router_w != nullptr) {
    // Five pointers are tested for null and then three for 16-byte alignment. hidden_shuffled is
    // only tested for alignment, and the top-k outputs only for null.
    check_not_null(op, "x", x);
    check_not_null(op, "tid2eid", tid2eid);
    check_not_null(op, "token_ids", token_ids);
    check_not_null(op, "topk_weights", topk_weights);
    check_not_null(op, "topk_ids", topk_ids);
    check_aligned16(op, "x", x);
    check_aligned16(op, "router_w", router_w);
    check_aligned16(op, "hidden_shuffled", hidden_shuffled);
  }
  moe_router_tid2eid(static_cast<const vk::bf16*>(x), static_cast<const vk::bf16*>(router_w),
                     tid2eid, token_ids, topk_weights, topk_ids,
                     static_cast<vk::bf16*>(hidden_shuffled), M, stream);
  return hipGetLastError();
}

// The dispatch and variant knobs forward their arguments unchanged. No range test of tile_rows,
// lds or index happens in these exports.
VELKORA_API void velkora_moe_dispatch_force(int32_t tile_rows, int32_t lds) {
  moe_dispatch_force(tile_rows, lds);
}

VELKORA_API int32_t velkora_moe_variant_count(void) { return moe_variant_count(); }

VELKORA_API void velkora_moe_variant_force(int32_t index) { moe_variant_force(index); }

VELKORA_API const char* velkora_moe_variant_name(int32_t index) { return moe_variant_name(index); }

// The low-bit split flag and the three narrow max_m limits pass straight to their moe_* setters.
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
