// The MoE layer bodies.
#include "moe/fused_moe.h"

#include <velkora/report.h>

#include "moe/moe_experts_bf16.h"
#include "moe/moe_experts_lowbit.h"
#include "moe/moe_plan.h"
#include "moe/router_topk_softmax.h"

namespace velkora {
namespace {
constexpr const char* kSrc = "csrc\\moe\\fused_moe";
constexpr int kNoWorkspaceLine = 61;
}  // namespace

void moe_check_workspace(const char* name, int64_t M, const void* workspace) {
  if (M > 0 && workspace == nullptr)
    fatal(kSrc, kNoWorkspaceLine, "%s needs moe_workspace_bytes(M)", name);
}

bool moe_route_layer(const char* name, const vk::bf16* x, const vk::bf16* router_w, void* ws,
                     int64_t M, hipStream_t stream) {
  MoeDims dims;
  moe_dims(&dims);  // geometry 1 or none stops here, also at M = 0
  // An empty call launches nothing: a zero-row grid is not a valid launch.
  if (M == 0) return false;
  moe_check_workspace(name, M, ws);
  const MoeRouterSlabs r = moe_router_slabs(M, ws);
  moe_router(x, router_w, r.topk_weights, r.topk_ids, r.router_logits, r.hidden_shuffled, M,
             stream);
  return true;
}

void fused_moe(const vk::bf16* x, const vk::bf16* router_w, const vk::bf16* w_gu,
               const vk::bf16* w_dn, vk::bf16* out, void* ws, int64_t M, hipStream_t stream) {
  if (moe_route_layer("fused_moe", x, router_w, ws, M, stream))
    moe_experts_bf16(x, w_gu, w_dn, out, ws, M, stream);
}

void fused_moe_lowbit(int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x, const vk::bf16* router_w,
                      const void* gu_p0, const void* gu_p1, const void* gu_p2, const void* dn_p0,
                      const void* dn_p1, const void* dn_p2, vk::bf16* out, void* ws, int64_t M,
                      hipStream_t stream) {
  if (moe_route_layer("fused_moe_lowbit", x, router_w, ws, M, stream))
    moe_experts_lowbit(fmt_gu, fmt_dn, x, gu_p0, gu_p1, gu_p2, dn_p0, dn_p1, dn_p2, out, ws, M,
                       stream);
}

}  // namespace velkora
