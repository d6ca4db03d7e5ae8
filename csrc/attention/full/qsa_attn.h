// QSA prefill attention of geometry 3 over the paged key/value cache: each tile of 4 query rows
// attends the cells of its tile axis (the union of its rows' block picks) under its rows' mask.
// Argument roles, the work of a block and the numerics: docs/qsa.md.
#pragma once

#include <hip/hip_runtime_api.h>

#include <velkora/device.h>

#include <cstdint>

#include "attention/full/paged_prefill.h"

namespace velkora {

// Query rows a QSA tile (the answer of the q-tile query).
inline constexpr int64_t kQsaQTile = 4;

// n tiles (query rows 4i .. 4i + 3 of q and out, compact rows of 24 heads x 256): grid (4 n, 2),
// 256 threads. `reserved` is ignored; `aux` (the output gate, as the paged prefill's record) may
// be null.
void qwen4exp_qsa_attn_prefill(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                               vk::bf16* out, const int32_t* in0, const int32_t* in1,
                               const void* reserved, int64_t s0, int64_t n, float scale,
                               const int32_t* in2, const int8_t* mask, int64_t mask_stride,
                               const int32_t* in3, const int32_t* in4, int64_t s1, int64_t page,
                               const PagedPrefillRecord* aux, hipStream_t stream);

// 4 under every selected geometry; none selected stops the process.
int64_t qwen4exp_qsa_q_tile();

}  // namespace velkora
