// Export of the whole MoE layer with fp8 experts: velkora_fused_moe_fp8.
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

VELKORA_API hipError_t velkora_fused_moe_fp8(const void* x, const void* router_w,
                                             const void* w_gate_up, const void* w_down,
                                             const void* gate_up_scales, const void* down_scales,
                                             void* out, void* workspace, int64_t M,
                                             hipStream_t stream) {
  constexpr const char* op = "velkora_fused_moe_fp8";
  MoeDims dims;
  moe_dims(&dims);  // the geometry report comes first
  check_moe_rows(op, M, kMaxRows);
  // A null router_w and a null workspace are the layer's own reports; M = 0 reads no buffer.
  if (M > 0) {
    check_not_null(op, "x", x);
    check_not_null(op, "w_gate_up", w_gate_up);
    check_not_null(op, "w_down", w_down);
    check_not_null(op, "gate_up_scales", gate_up_scales);
    check_not_null(op, "down_scales", down_scales);
    check_not_null(op, "out", out);
    check_aligned16(op, "x", x);
    check_aligned16(op, "router_w", router_w);
    check_aligned16(op, "w_gate_up", w_gate_up);
    check_aligned16(op, "w_down", w_down);
    check_aligned16(op, "out", out);
    check_aligned16(op, "workspace", workspace);
  }
  fused_moe_fp8(static_cast<const vk::bf16*>(x), static_cast<const vk::bf16*>(router_w),
                static_cast<const uint8_t*>(w_gate_up), static_cast<const uint8_t*>(w_down),
                static_cast<const vk::bf16*>(gate_up_scales),
                static_cast<const vk::bf16*>(down_scales), static_cast<vk::bf16*>(out), workspace,
                M, stream);
  return M == 0 ? hipSuccess : hipGetLastError();
}

}  // extern "C"
