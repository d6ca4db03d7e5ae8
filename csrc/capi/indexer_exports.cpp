// Sparse-attention indexer exports: each forwards its arguments unchanged (the weights flag
// becomes a bool) and returns hipGetLastError(). The operations run their own checks and the
// boundary refusals.
#include <velkora/velkora.h>

#include "attention/mla/indexer_scores.h"
#include "attention/mla/indexer_topk_mask.h"
#include "device/checks.h"

extern "C" {

VELKORA_API hipError_t velkora_dsv4_indexer_weights(const void* x, float* out, int64_t rows,
                                                    int64_t n, int64_t stride, int32_t x_bf16,
                                                    float scale, hipStream_t stream) {
  velkora::dsv4_indexer_weights(x, out, rows, n, stride, x_bf16 != 0, scale, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_indexer_scores(
    const void* q, const void* keys, const int32_t* block_table, const float* head_w, float* out,
    const int32_t* n_comp, const int32_t* req, const int64_t* req_off, int32_t req0, int64_t B,
    int64_t rows, int64_t max_n_comp, int64_t out_stride, int64_t table_stride, int64_t heads,
    int64_t head_size, int64_t page, hipStream_t stream) {
  // With more than one request the kernels step through the block table by table_stride; a call
  // without scores (rows or max_n_comp 0) reads nothing.
  if (rows != 0 && max_n_comp != 0 && B > 1)
    velkora::check_nonneg("dsv4_indexer_scores", "table_stride", table_stride);
  velkora::dsv4_indexer_scores(static_cast<const uint16_t*>(q), static_cast<const uint16_t*>(keys),
                               block_table, head_w, out, n_comp, req, req_off, req0, B, rows,
                               max_n_comp, out_stride, table_stride, heads, head_size, page,
                               stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_indexer_topk_mask(
    const float* scores, int8_t* mask, int32_t* sel, int32_t* sel_cnt, const int64_t* pos,
    const int32_t* req, const int32_t* n_entries, int64_t rows, int64_t scores_stride,
    int64_t mask_stride, int64_t sel_stride, int64_t ratio, int64_t topk, hipStream_t stream) {
  velkora::dsv4_indexer_topk_mask(scores, mask, sel, sel_cnt, pos, req, n_entries, rows,
                                  scores_stride, mask_stride, sel_stride, ratio, topk, stream);
  return hipGetLastError();
}

}  // extern "C"
