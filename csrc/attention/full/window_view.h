// Window views of block tables: a shorter table holding the pages of two token windows of each
// request (the first a tokens and the last b tokens, in whole pages; docs/kv_cache.md).
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace velkora {

// Row i of view_table and view_lens[i] from request i's block-table row and seq_lens[i].
void paged_window_view(const int32_t* block_table, int64_t block_table_stride,
                       const int32_t* seq_lens, int32_t requests, int64_t a, int64_t b,
                       int32_t* view_table, int64_t view_stride, int32_t* view_lens, int64_t page,
                       hipStream_t stream);

}  // namespace velkora
