// The MoE layer body with fp8 experts.
#include "moe/fused_moe.h"
#include "moe/moe_experts_fp8.h"

namespace velkora {

// Routes, then runs the fp8 expert half; both pass data through ws in stream order.
void fused_moe_fp8(const vk::bf16* x, const vk::bf16* router_w, const uint8_t* w_gu,
                   const uint8_t* w_dn, const vk::bf16* gu_scale, const vk::bf16* dn_scale,
                   vk::bf16* out, void* ws, int64_t M, hipStream_t stream) {
  // False at M = 0: the expert half is then skipped.
  if (moe_route_layer("fused_moe_fp8", x, router_w, ws, M, stream))
    moe_experts_fp8(x, w_gu, w_dn, gu_scale, dn_scale, out, ws, M, stream);
}

}  // namespace velkora
