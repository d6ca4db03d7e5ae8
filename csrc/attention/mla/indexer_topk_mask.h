// The indexer's top-k: per query row, the highest-scoring compressed positions as a selection
// (sel, sel_cnt) and/or a mask plane. Candidates, ties and the outputs: docs/dsv4_indexer.md.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace velkora {

// Row r: scores at r * scores_stride; candidates j < min((pos[r] + 1) / ratio,
// n_entries[req[r]], scores_stride). A mask is present when mask and mask_stride are non-zero,
// a selection when sel is non-null.
void dsv4_indexer_topk_mask(const float* scores, int8_t* mask, int32_t* sel, int32_t* sel_cnt,
                            const int64_t* pos, const int32_t* req, const int32_t* n_entries,
                            int64_t rows, int64_t scores_stride, int64_t mask_stride,
                            int64_t sel_stride, int64_t ratio, int64_t topk, hipStream_t stream);

}  // namespace velkora
