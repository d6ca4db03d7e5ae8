// The MoE token sort: the router's M rows of k + 1 (weight, expert id) slots become the sorted
// layout of moe_sorted_layout.h (expert-pure tiles of the row tile of M), on the caller's stream.
//
// Decode regime (tile config without the LDS flag): one launch of one workgroup sorts everything,
// at any tile rows; `sort_counts` is not touched. Prefill regime: three launches over C =
// device_num_cus workgroups, the tile rows (64 or 128) picked from a variant table:
//   count      (C, 1): workgroup w counts its share of the slots per bucket into row w of
//                      sort_counts;
//   prefix     (1, 1): every bucket's tile-padded start, the tile experts and the meta record;
//                      row w of sort_counts becomes where workgroup w's rows of each bucket start,
//                      row C where each bucket's real rows end;
//   place+pad  (C, 1): workgroup w places its share (split as count split it) and pads the buckets
//                      it owns.
// Every workgroup has E + 1 threads rounded up to whole waves (288, or 544 on geometry 3).
// sort_counts holds (E + 1) (C + 1) int32 (moe_sort_counts_bytes). The slot count M (k + 1) and M
// travel to the kernels as int32.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>

namespace velkora {

// Enqueues the sort of M token rows for the active geometry (0, 2 or 3; any other stops, also at
// M = 0). Buffers are the workspace slabs of moe_workspace_carve(M) or regions of their sizes.
// M = 0 still runs the one-stage kernel (one workgroup), which writes an empty plan.
void moe_sort(const int32_t* topk_ids, const float* topk_weights, int32_t* sorted_ids,
              int32_t* tile_expert, int32_t* sort_meta, float* sorted_weights, int32_t* slot_index,
              int32_t* sort_counts, int64_t M, hipStream_t stream);

}  // namespace velkora
