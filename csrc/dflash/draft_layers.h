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

// Builds the decode plan of `requests` requests (8 key/value heads each) over num_slots work slots
// from the device array seq_lens: plan_arg is the smallest stretch in pages, plan_flag is not read
// (the attention core's plan, docs/kv_cache.md). num_slots >= 8 x requests; requests <= 1024.
hipError_t draft_paged_attn_plan(const int32_t* seq_lens, int32_t* plan, int64_t requests,
                                 int64_t num_slots, int32_t plan_arg, bool plan_flag,
                                 hipStream_t stream);
// Attention of request i's block_rows query rows (rows i x block_rows .., 4096 bf16 each) over its
// seq_lens[i] cached keys, every row seeing all of them; block_rows 1, 4, 8 or 16. requests,
// num_slots and plan as the plan was built; workspace draft_paged_attn_workspace_size bytes.
hipError_t draft_paged_attn(const vk::bf16* q, const int32_t* block_table, const vk::bf16* k_cache,
                            const vk::bf16* v_cache, vk::bf16* out, const int32_t* seq_lens,
                            const int32_t* plan, int64_t requests, int64_t block_table_stride,
                            int64_t page, int64_t num_slots, float* workspace, float scale,
                            int64_t block_rows, hipStream_t stream);
// max(8 x requests, cus), at least 1.
int32_t draft_paged_attn_num_slots(int32_t requests, int32_t cus);
// 4 x num_slots + 16 x requests int32 entries.
int64_t draft_paged_attn_plan_elems(int64_t requests, int64_t num_slots);
// num_slots x block_rows x 2080 bytes.
int64_t draft_paged_attn_workspace_size(int64_t num_slots, int64_t block_rows);

}  // namespace velkora
