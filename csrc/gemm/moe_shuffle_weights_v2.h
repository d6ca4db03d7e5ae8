// MoE bf16 and fp8 expert weights, the router panel and the fp8 expert block scales: the one-time
// re-lays into the layouts the MoE layer reads (docs/moe_expert_layout.md). Shapes are compiled per
// geometry and picked from the active one; geometry 1 or none stops the process. The entries check
// nothing else and only enqueue work on `stream`.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace velkora {

// Experts: gate and up (I x H each per expert) or one fused gate|up tensor (2I x H per expert: the
// gate rows, then the up rows) into one 2I x H matrix per expert, band-interleaved, in the blk32
// weight form; down (H x I per expert) likewise. bf16, or fp8 bytes for the _fp8 entries.
void moe_shuffle_gate_up(const void* gate, const void* up, void* out, int32_t experts,
                         hipStream_t stream);
void moe_shuffle_gate_up_fused(const void* src, void* out, int32_t experts, hipStream_t stream);
void moe_shuffle_down(const void* src, void* out, int32_t experts, hipStream_t stream);
void moe_shuffle_gate_up_fp8(const void* gate, const void* up, void* out, int32_t experts,
                             hipStream_t stream);
void moe_shuffle_down_fp8(const void* src, void* out, int32_t experts, hipStream_t stream);

// The router weight: (E + 1) x H x 2 bytes, the E x H panel and a one-row tail.
int64_t moe_shuffle_router_bytes();
// src holds E rows of H bf16 values and, on geometries 0 and 3, the shared expert's gate row after
// them (copied into the tail). On geometry 2 the tail starts with the E fp32 biases: copied from
// `bias`, or zeros when it is null.
void moe_shuffle_router(const void* src, const void* bias, void* dst, hipStream_t stream);

// fp8 expert block scales (bf16, one per 128 x 128 block). gate_up: (I/128) x (H/128) gate and as
// many up scales per expert into pairs (gate, up) of each block; down: (H/128) x (I/128) per
// expert, kept in order. The outputs have the inputs' total size.
void moe_scale_shuffle_gate_up_fp8(const void* gate, const void* up, void* out, int32_t experts,
                                   hipStream_t stream);
void moe_scale_shuffle_down_fp8(const void* src, void* dst, int32_t experts, hipStream_t stream);

}  // namespace velkora
