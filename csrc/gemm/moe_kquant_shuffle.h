// MoE k-quant experts: plane sizes and the gate|up and down re-lays of all experts of a layer.
// Shapes come from the active geometry's MoeDims (H = hidden, I = expert_inter): the gate|up
// planes hold one 2I x H matrix per expert (gate and up interleaved by 32-row bands, see
// docs/kquant_layout.md), the down planes one H x I matrix per expert.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace velkora {

namespace gemm_core {
// rows x cols x bits / 8 (the quant plane of one matrix, without the pad word).
int64_t kquant_packed_bytes(int32_t fmt, int64_t rows, int64_t cols);
// cols x (GGUF bytes per 256 weights) / 256: one GGUF row of cols weights.
int64_t kquant_gguf_row_bytes(int32_t fmt, int64_t cols);
}  // namespace gemm_core

int64_t moe_kquant_gate_up_quant_bytes(int32_t fmt, int64_t experts);
int64_t moe_kquant_gate_up_meta_bytes(int32_t fmt, int64_t experts);
int64_t moe_kquant_down_quant_bytes(int32_t fmt, int64_t experts);
int64_t moe_kquant_down_meta_bytes(int32_t fmt, int64_t experts);

hipError_t moe_kquant_shuffle_gate_up(int32_t fmt, const void* gate, const void* up,
                                      uint32_t* quant, uint8_t* meta, int64_t experts,
                                      hipStream_t stream);
hipError_t moe_kquant_shuffle_down(int32_t fmt, const void* down, uint32_t* quant, uint8_t* meta,
                                   int64_t experts, hipStream_t stream);

}  // namespace velkora
