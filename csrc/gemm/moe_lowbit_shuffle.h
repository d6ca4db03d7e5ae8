// MoE low-bit experts (i-quant and MXFP4): plane sizes, panel strides and the re-lays of all
// experts of a layer into the three K-block-major planes (docs/moe_expert_layout.md). Shapes come
// from the active geometry's MoeDims (H = hidden, I = expert_inter): gate|up has N = 2I rows of
// K = H weights per expert, down N = H rows of K = I. Format ids are ExpertQuantFormat values; an
// id outside 0..4 sizes to 0 and shuffles nothing.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace velkora {

int64_t moe_lowbit_gate_up_p0_bytes(int32_t fmt, int64_t experts);
int64_t moe_lowbit_gate_up_p1_bytes(int32_t fmt, int64_t experts);
int64_t moe_lowbit_gate_up_p2_bytes(int32_t fmt, int64_t experts);
int64_t moe_lowbit_down_p0_bytes(int32_t fmt, int64_t experts);
int64_t moe_lowbit_down_p1_bytes(int32_t fmt, int64_t experts);
int64_t moe_lowbit_down_p2_bytes(int32_t fmt, int64_t experts);
// Panel rows: experts x 2I + 128 and experts x H + 128.
int64_t moe_lowbit_gate_up_stride(int64_t experts);
int64_t moe_lowbit_down_stride(int64_t experts);

// p2 is not used for MXFP4 (id 2) and may be null then.
void moe_lowbit_shuffle_gate_up(int32_t fmt, const void* gate, const void* up, void* p0, void* p1,
                                void* p2, int64_t experts, hipStream_t stream);
void moe_lowbit_shuffle_gate_up_fused(int32_t fmt, const void* src, void* p0, void* p1, void* p2,
                                      int64_t experts, hipStream_t stream);
void moe_lowbit_shuffle_down(int32_t fmt, const void* src, void* p0, void* p1, void* p2,
                             int64_t experts, hipStream_t stream);

}  // namespace velkora
