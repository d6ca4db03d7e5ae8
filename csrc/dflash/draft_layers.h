// The DFlash drafts' attention layers: rotary tables, per-head q/k RMS norms with the rotation
// (draft_rope_norm.hip), the paged key/value cache write, the decode plan and paged attention in
// query blocks of 1, 4, 8 or 16 rows (attention.hip). Both drafts have 32 query heads, 8 key/value
// heads and 128-value heads, so one set of kernels serves either; every entry requires that some
// draft is selected (require_draft) and needs no geometry. Layouts and rounding: docs/dflash.md.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

#include "device/geometry.h"

namespace velkora {

namespace draft {
inline constexpr int64_t kQHeads = 32, kKvHeads = 8, kHeadDim = 128;
inline constexpr int64_t kGroup = kQHeads / kKvHeads;  // query heads a key/value head
inline constexpr int64_t kPairs = kHeadDim / 2;        // rotary pairs: the whole head rotates
inline constexpr int64_t kQWidth = kQHeads * kHeadDim;  // 4096: where a fused row's keys start
inline constexpr int64_t kKvWidth = kKvHeads * kHeadDim;
}  // namespace draft

// Stops through fail_draft unless draft 0 or 1 is active.
inline void require_draft() {
  const int32_t d = active_draft();
  if (d != 0 && d != 1) fail_draft(d);
}

// ---- rotary tables and q/k norms (draft_rope_norm.hip) ----------------------------------------
// cos[t x 64 + i], sin[t x 64 + i] = cos, sin of positions[t] x freq[i] (rope::sincos_of).
void draft_rope_cos_sin(const int64_t* positions, const float* freq, float* cos, float* sin,
                        int64_t n, hipStream_t stream);
// Row t of qk holds the 32 query heads (elements h x 128 ..) and, 4096 elements in, the 8 key
// heads; q_out gets n dense rows of 4096, k_out n dense rows of 1024, each head RMS-normed with its
// kind's weight and rotated with row t of the tables.
void draft_qk_norm_rope(const vk::bf16* qk, int64_t row_stride, const vk::bf16* q_weight,
                        const vk::bf16* k_weight, const float* cos, const float* sin,
                        vk::bf16* q_out, vk::bf16* k_out, int64_t n, float eps,
                        hipStream_t stream);
// The same for the 8 key heads of rows that carry no queries (k: key head h at h x 128).
void draft_k_norm_rope(const vk::bf16* k, int64_t row_stride, const vk::bf16* k_weight,
                       const float* cos, const float* sin, vk::bf16* k_out, int64_t n, float eps,
                       hipStream_t stream);

// ---- paged key/value cache and attention (attention.hip) ---------------------------------------
// Token t's 8 key heads (1024 bf16 at k + t x k_stride) and value heads into slot slot_mapping[t]
// of the pools (docs/kv_cache.md, HKV 8, D 128); a negative slot id is skipped. A null v_cache
// writes keys only (v is not read). page must be 16.
void draft_reshape_and_cache(const vk::bf16* k, const vk::bf16* v, int64_t k_stride,
                             int64_t v_stride, vk::bf16* k_cache, vk::bf16* v_cache,
                             const int32_t* slot_mapping, int64_t tokens, int64_t page,
                             hipStream_t stream);

}  // namespace velkora
