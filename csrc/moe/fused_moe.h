// The MoE layer bodies: every one carves the caller's workspace (moe_plan.h) and runs router,
// sort, expert GEMMs and scatter-reduce on the caller's stream.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// Every layer body calls this before routing: M > 0 rows need a workspace of
// moe_workspace_bytes(M) bytes; a null one stops the process (naming the body).
void moe_check_workspace(const char* name, int64_t M, const void* workspace);

// The routing step every layer body starts with: the geometry check (also at M = 0), then for
// M > 0 the workspace check under `name` and the router into the workspace's router slabs.
// Returns false at M = 0, where nothing is launched and the body returns.
bool moe_route_layer(const char* name, const vk::bf16* x, const vk::bf16* router_w, void* ws,
                     int64_t M, hipStream_t stream);

// The MoE layer with bf16 experts on the active geometry (0, 2 or 3; any other stops): routes the
// M rows of x (router_w: the panel of velkora_moe_shuffle_router), then runs the expert half
// (moe_experts_bf16: sort, gate_up and down over all E + 1 experts of w_gu and w_dn, the shared
// expert being expert E, and the scatter-reduce into out). Every step carves the workspace `ws`
// afresh for M; the steps pass data only through it, in stream order. M = 0 returns after the
// geometry check with nothing launched; M > 0 with a null workspace stops.
void fused_moe(const vk::bf16* x, const vk::bf16* router_w, const vk::bf16* w_gu,
               const vk::bf16* w_dn, vk::bf16* out, void* ws, int64_t M, hipStream_t stream);

// The MoE layer with fp8 experts (fused_moe_fp8.cpp): as fused_moe, with the expert half
// moe_experts_fp8 (e4m3 weights w_gu, w_dn with their bf16 block scales gu_scale, dn_scale).
void fused_moe_fp8(const vk::bf16* x, const vk::bf16* router_w, const uint8_t* w_gu,
                   const uint8_t* w_dn, const vk::bf16* gu_scale, const vk::bf16* dn_scale,
                   vk::bf16* out, void* ws, int64_t M, hipStream_t stream);

// The unsplit MoE layer with low-bit experts (no export): as fused_moe, with the expert half
// moe_experts_lowbit over the planes of all E + 1 experts (the shared expert is expert E of each
// tensor), gate_up in format fmt_gu and down in fmt_dn (ExpertQuantFormat 0..4; another format
// launches nothing for its role).
void fused_moe_lowbit(int32_t fmt_gu, int32_t fmt_dn, const vk::bf16* x, const vk::bf16* router_w,
                      const void* gu_p0, const void* gu_p1, const void* gu_p2, const void* dn_p0,
                      const void* dn_p1, const void* dn_p2, vk::bf16* out, void* ws, int64_t M,
                      hipStream_t stream);

}  // namespace velkora
