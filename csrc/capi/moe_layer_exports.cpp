// Exports of the whole MoE layer: velkora_fused_moe (bf16 experts).
#include <velkora/velkora.h>

#include <cstdint>

#include "device/checks.h"
#include "device/geometry.h"
#include "moe/fused_moe.h"
#include "moe/moe_rows.h"

using namespace velkora;

namespace {
constexpr int64_t kMaxRows = INT32_MAX;  // a 32-bit count; the grids hold moe_max_rows()
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_fused_moe(const void* x, const void* router_w, const void* w_gate_up,
                                         const void* w_down, void* out, void* workspace, int64_t M,
                                         hipStream_t stream) {
  constexpr const char* op = "velkora_fused_moe";
  MoeDims dims;
  moe_dims(&dims);  // the geometry report comes first
  check_moe_rows(op, M, kMaxRows);
  // A null router_w and a null workspace are the layer's own reports; M = 0 reads no buffer.
  if (M > 0) {
    check_not_null(op, "x", x);
    check_not_null(op, "w_gate_up", w_gate_up);
    check_not_null(op, "w_down", w_down);
    check_not_null(op, "out", out);
    check_aligned16(op, "x", x);
    check_aligned16(op, "router_w", router_w);
    check_aligned16(op, "w_gate_up", w_gate_up);
    check_aligned16(op, "w_down", w_down);
    check_aligned16(op, "out", out);
    check_aligned16(op, "workspace", workspace);
  }
  fused_moe(static_cast<const vk::bf16*>(x), static_cast<const vk::bf16*>(router_w),
            static_cast<const vk::bf16*>(w_gate_up), static_cast<const vk::bf16*>(w_down),
            static_cast<vk::bf16*>(out), workspace, M, stream);
  return M == 0 ? hipSuccess : hipGetLastError();
}

}  // extern "C"
