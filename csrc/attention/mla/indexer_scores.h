// The sparse-attention indexer of geometries 2 and 3: the head weights and the score of every
// compressed key position per query row. Formulas, bookkeeping arrays and the key pool layout are
// in docs/dsv4_indexer.md.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace velkora {

// out[r * n + c] = scale * x[r * stride + c] in fp32, x bf16 (x_bf16) or fp32. Nothing runs when
// rows * n is 0.
void dsv4_indexer_weights(const void* x, float* out, int64_t rows, int64_t n, int64_t stride,
                          bool x_bf16, float scale, hipStream_t stream);

// score[r][p] = sum_h w[r * heads + h] * max(0, q[r][h] . k_p) for p < n_comp[r], -inf for
// n_comp[r] <= p < max_n_comp; out row r at r * out_stride, columns from max_n_comp on untouched.
//   n_comp   int32 [rows], every shape (clamped to 0..max_n_comp)
//   req      int32 [rows], the plain shapes: row r's table row is table + req[r] * table_stride
//   req_off  int64 [requests], the tiled shape: the table row of request `req0` is
//            table + req_off[req0] (every row of the call belongs to req0)
void dsv4_indexer_scores(const uint16_t* q, const uint16_t* keys, const int32_t* table,
                         const float* head_w, float* out, const int32_t* n_comp,
                         const int32_t* req, const int64_t* req_off, int32_t req0, int64_t B,
                         int64_t rows, int64_t max_n_comp, int64_t out_stride,
                         int64_t table_stride, int64_t heads, int64_t head_size, int64_t page,
                         hipStream_t stream);

}  // namespace velkora
