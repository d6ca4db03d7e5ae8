// The last step of every MoE layer: each token's output row is the weighted sum of the k + 1
// down-projection rows that hold its slots (k routed experts, then the shared expert):
//
//   out[t][c] = bf16( sum over j = 0..k of sorted_weights[r_j] * down_out[r_j][c] ),
//   r_j = slot_index[t (k + 1) + j],
//
// products and sum in fp32, in slot order (the shared slot last), one rounding to nearest even.
// down_out ([P][H] bf16) and out ([M][H] bf16) keep 16-byte alignment; rows move as 16-byte
// vectors of 8 values.
//
// One launch, grid (M, s): s blocks share a row, each of H / 8 / s threads, one thread per vector
// of the row. s is the smallest of 1, 2, 4 and 8 with s M >= the compute-unit count, else 8, so
// small M still fills the device.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

namespace velkora {

// Enqueues the scatter-reduce for the active geometry (0, 2 or 3; any other stops, also at M = 0).
// M = 0 launches nothing.
void moe_scatter_reduce(const vk::bf16* down_out, const float* sorted_weights,
                        const int32_t* slot_index, vk::bf16* out, int64_t M, hipStream_t stream);

// The column split s of M rows at the current compute-unit count.
int32_t moe_scatter_split(int64_t M);

}  // namespace velkora
