// The hyper-connection down projection of geometry 3 (docs/hyper_connections.md, "Down
// projection"): C (M x 384 bf16) = A (M x 10240 bf16, the normalised stream rows) x W^T for the
// 384 x 10240 down weight, through the projection core's decode chain at (N, K) = (384, 10240):
// row streams of 16 rows (M <= 16) or 32, split over K from 6 compute units (rung sk = the largest
// compiled rung in {2, 4, 8, 10, 20} with 3 sk <= the count), numerics as docs/decode_splitk.md.
// The bf16 chain is a row of gemm_core/proj_holders.h's table (held by csrc/hyper, compiled with
// the MTP head's depth-10240 group); the Q8_0 and IQ4_NL chains are this unit's own.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

#include <velkora/device.h>

namespace velkora {

// Bytes of split-K workspace the decode needs for M rows: M x sk x 1536 when the rung splits, else
// 0; 0 on geometries 0 and 1. Another geometry, or none, stops the process.
int64_t hc_down_ws_bytes(int64_t M);

// Geometry 3 only (0 and 1: "qwen4exp_hc_down_decode: this geometry has no hyper-connections";
// others: the geometry report). A split with a null splitk_ws stops the process.
void qwen4exp_hc_down_decode(const vk::bf16* a, const vk::bf16* w, vk::bf16* c, int64_t M,
                             float* splitk_ws, hipStream_t stream);
// The weight as k-quant planes of format fmt, 8 (Q8_0) or 20 (IQ4_NL); another id stops the
// process with the ragged-K set's message.
void qwen4exp_hc_down_decode_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* quant,
                                    const uint8_t* meta, vk::bf16* c, int64_t M, float* splitk_ws,
                                    hipStream_t stream);

}  // namespace velkora
