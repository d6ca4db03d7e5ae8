// The split MoE layers: routed experts in a k-quant or low-bit format (E experts per tensor) and
// the shared expert stored apart, k-quant (both meta planes given) or bf16 (both null).
//
//   fused_moe_kquant_split              router, then moe_experts_kquant_split
//   fused_moe_lowbit_split              router, then moe_experts_lowbit_split
//   fused_moe_lowbit_kquant_down_split  router, then moe_experts_lowbit_kquant_down_split
//
// Each expert half: carve the workspace, sort the router's k + 1 slots per token, check that the
// shared expert has meta planes for both roles or for neither, run the routed experts (expert set
// 1, buckets 0..E-1) and then the shared expert (expert set 2, bucket E) on the same sorted layout,
// and scatter-reduce into out. Two combined launches take the place of the two calls where they
// apply (they give the same output): the dual-format decode launch (k-quant routed experts, a Q8_0
// shared expert, moe_dual_ok) and the merged prefill launch (i-quant routed experts, a Q5_K or Q6_K
// shared expert, moe_merged_ok). docs/moe.md, "Split layers".
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// The expert half of the k-quant split layer. Routed gate_up and down: E experts of the k-quant
// formats gu_fmt and dn_fmt. Shared expert: with both metas, k-quant planes (shared_gu, shared_dn)
// in formats shared_gu_fmt and shared_dn_fmt; with both metas null, the bf16 tensors of
// velkora_moe_shuffle_gate_up / _down for one expert (the formats play no part). M = 0 launches
// nothing. Stops: geometry 1 or none; one shared meta null (after the sort is enqueued); the
// expert entries' format sets.
void moe_experts_kquant_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                              int32_t shared_dn_fmt, const vk::bf16* x, const uint32_t* gu_quant,
                              const uint8_t* gu_meta, const uint32_t* dn_quant,
                              const uint8_t* dn_meta, const void* shared_gu,
                              const uint8_t* shared_gu_meta, const void* shared_dn,
                              const uint8_t* shared_dn_meta, vk::bf16* out, void* ws, int64_t M,
                              hipStream_t stream);

// The expert half of the low-bit split layer: routed gate_up and down planes (p0, p1, p2) of E
// experts in the ExpertQuantFormats gu_fmt and dn_fmt, with the panel strides of E experts; the
// shared expert as in moe_experts_kquant_split.
void moe_experts_lowbit_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                              int32_t shared_dn_fmt, const vk::bf16* x, const void* gu_p0,
                              const void* gu_p1, const void* gu_p2, const void* dn_p0,
                              const void* dn_p1, const void* dn_p2, const void* shared_gu,
                              const uint8_t* shared_gu_meta, const void* shared_dn,
                              const uint8_t* shared_dn_meta, vk::bf16* out, void* ws, int64_t M,
                              hipStream_t stream);

// The expert half of the low-bit gate_up, k-quant down split layer: routed gate_up planes of E
// experts in ExpertQuantFormat gu_fmt, routed down planes in k-quant format dn_fmt; the shared
// expert as in moe_experts_kquant_split. No combined launch.
void moe_experts_lowbit_kquant_down_split(
    int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt, int32_t shared_dn_fmt,
    const vk::bf16* x, const void* gu_p0, const void* gu_p1, const void* gu_p2,
    const uint32_t* dn_quant, const uint8_t* dn_meta, const void* shared_gu,
    const uint8_t* shared_gu_meta, const void* shared_dn, const uint8_t* shared_dn_meta,
    vk::bf16* out, void* ws, int64_t M, hipStream_t stream);

// The layer bodies: the geometry (also at M = 0), M = 0 returns with nothing launched, the
// workspace check (naming the body), the router into the workspace, then the expert half.
void fused_moe_kquant_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                            int32_t shared_dn_fmt, const vk::bf16* x, const vk::bf16* router_w,
                            const uint32_t* gu_quant, const uint8_t* gu_meta,
                            const uint32_t* dn_quant, const uint8_t* dn_meta,
                            const void* shared_gu, const uint8_t* shared_gu_meta,
                            const void* shared_dn, const uint8_t* shared_dn_meta, vk::bf16* out,
                            void* ws, int64_t M, hipStream_t stream);
void fused_moe_lowbit_split(int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt,
                            int32_t shared_dn_fmt, const vk::bf16* x, const vk::bf16* router_w,
                            const void* gu_p0, const void* gu_p1, const void* gu_p2,
                            const void* dn_p0, const void* dn_p1, const void* dn_p2,
                            const void* shared_gu, const uint8_t* shared_gu_meta,
                            const void* shared_dn, const uint8_t* shared_dn_meta, vk::bf16* out,
                            void* ws, int64_t M, hipStream_t stream);
void fused_moe_lowbit_kquant_down_split(
    int32_t gu_fmt, int32_t dn_fmt, int32_t shared_gu_fmt, int32_t shared_dn_fmt,
    const vk::bf16* x, const vk::bf16* router_w, const void* gu_p0, const void* gu_p1,
    const void* gu_p2, const uint32_t* dn_quant, const uint8_t* dn_meta, const void* shared_gu,
    const uint8_t* shared_gu_meta, const void* shared_dn, const uint8_t* shared_dn_meta,
    vk::bf16* out, void* ws, int64_t M, hipStream_t stream);

}  // namespace velkora
