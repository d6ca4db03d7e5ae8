// Key/value compressor of geometry 2 (docs/dsv4_compressor.md): n_work items, each pooling a
// window of fp32 kv rows (softmax over score rows plus a positional bias) into D values, then
// RMSNorm, the rotary tail and the fp8 round trip of the leading values; the result goes to `out`
// and/or a pool of bf16 rows of D values (row s at pool + s D; the paged pool is the single-head
// key layout of docs/kv_cache.md, which addresses the same). Roles:
//   input_a, input_b  kv and score rows, row stride coff D (or the split source's halves)
//   input_c           bias [value_g][coff D], null = 0;  input_e  norm weight [D], null = 1
//   array_f           the cos/sin row of each item, null = the item's index
//   value_g           rows of a window;  value_h  the norm's eps
#pragma once

#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// page_size must be 16 (checked first, also when n_work is 0); n_work = 0 returns.
void dsv4_compressor_pool(const float* input_a, const float* input_b, const float* input_c,
                          const float* input_e, vk::bf16* out, const int32_t* cur_row,
                          const int32_t* prev_row, const int32_t* array_f, int64_t D, int64_t coff,
                          int64_t value_g, int64_t n_work, float value_h, int64_t page_size,
                          const float* cos, const float* sin, int64_t rope_dims, void* pool,
                          const int32_t* slots, bool paged, const float* split_half0,
                          const float* split_half1, const int32_t* split_rows,
                          int64_t split_row_stride, hipStream_t stream);

}  // namespace velkora
