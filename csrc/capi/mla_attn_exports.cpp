// Latent paged attention exports of geometry 2: each forwards its arguments unchanged (the
// compressed one moves the page before the selection, as its entry takes it) and returns
// hipGetLastError(); the entries run their own checks.
#include <velkora/velkora.h>

#include "attention/mla/mla_attn.h"

namespace {
// This reinterprets opaque caller pointers as bf16; no data is converted.
const vk::bf16* bf16_in(const void* p) { return static_cast<const vk::bf16*>(p); }
}  // namespace

extern "C" {

// q, the caches and out are passed as bf16. Every other argument, including the window, sink and
// q_block_map, reaches the entry as given.
VELKORA_API hipError_t velkora_dsv4_mla_attn_prefill(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int32_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    int64_t page, hipStream_t stream) {
  velkora::dsv4_mla_attn_prefill(bf16_in(q), bf16_in(k_cache), bf16_in(v_cache),
                                 static_cast<vk::bf16*>(out), block_table, kv_lens, q_start,
                                 requests, block_table_stride, rows, scale, q_block_map, sink,
                                 window, page, stream);
  return hipGetLastError();
}

// This has the same argument list as the prefill above and forwards in the same order; only the
// entry called differs.
VELKORA_API hipError_t velkora_dsv4_mla_attn_prefill_block(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int32_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    int64_t page, hipStream_t stream) {
  velkora::dsv4_mla_attn_prefill_block(bf16_in(q), bf16_in(k_cache), bf16_in(v_cache),
                                       static_cast<vk::bf16*>(out), block_table, kv_lens, q_start,
                                       requests, block_table_stride, rows, scale, q_block_map, sink,
                                       window, page, stream);
  return hipGetLastError();
}

// The compressed entry takes page before sel, sel_cnt and sel_stride, so page moves ahead of them
// here although the export lists it last. The compressed caches are cast to bf16 like the others.
VELKORA_API hipError_t velkora_dsv4_mla_attn_prefill_compressed(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int32_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    const void* ck_cache, const void* cv_cache, const int32_t* c_table, const int32_t* c_mask_rows,
    const int8_t* c_mask, int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel,
    const int32_t* sel_cnt, int64_t sel_stride, int64_t page, hipStream_t stream) {
  velkora::dsv4_mla_attn_prefill_compressed(
      bf16_in(q), bf16_in(k_cache), bf16_in(v_cache), static_cast<vk::bf16*>(out), block_table,
      kv_lens, q_start, requests, block_table_stride, rows, scale, q_block_map, sink, window,
      bf16_in(ck_cache), bf16_in(cv_cache), c_table, c_mask_rows, c_mask, c_table_stride,
      c_mask_stride, page, sel, sel_cnt, sel_stride, stream);
  return hipGetLastError();
}

// Unlike the compressed prefill, the split entry keeps page after workspace, matching the export's
// order. It takes rows as int64, where the prefill exports take int32. It also needs a float
// workspace.
VELKORA_API hipError_t velkora_dsv4_mla_attn_split_compressed(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* block_table,
    const int32_t* kv_lens, const int32_t* q_start, int64_t requests, int64_t block_table_stride,
    int64_t rows, float scale, const int32_t* q_block_map, const float* sink, int32_t window,
    const void* ck_cache, const void* cv_cache, const int32_t* c_table, const int32_t* c_mask_rows,
    const int8_t* c_mask, int64_t c_table_stride, int64_t c_mask_stride, const int32_t* sel,
    const int32_t* sel_cnt, int64_t sel_stride, float* workspace, int64_t page,
    hipStream_t stream) {
  velkora::dsv4_mla_attn_split_compressed(
      bf16_in(q), bf16_in(k_cache), bf16_in(v_cache), static_cast<vk::bf16*>(out), block_table,
      kv_lens, q_start, requests, block_table_stride, rows, scale, q_block_map, sink, window,
      bf16_in(ck_cache), bf16_in(cv_cache), c_table, c_mask_rows, c_mask, c_table_stride,
      c_mask_stride, sel, sel_cnt, sel_stride, workspace, page, stream);
  return hipGetLastError();
}

// rows is forwarded as given, and the entry's int32 answer is returned unchanged.
VELKORA_API int32_t velkora_dsv4_mla_split_worth(int64_t rows) {
  return velkora::dsv4_mla_split_worth(rows);
}

// This takes no arguments, so the workspace size it reports does not depend on any per-call value
// such as rows or requests.
VELKORA_API int64_t velkora_dsv4_mla_split_workspace_bytes(void) {
  return velkora::dsv4_mla_split_workspace_bytes();
}

// The three arguments are forwarded unchanged, and the block count computed by the entry is
// returned.
VELKORA_API int64_t velkora_dsv4_mla_raw_ring_blocks(int64_t a, int64_t b, int64_t c) {
  return velkora::dsv4_mla_raw_ring_blocks(a, b, c);
}

}  // extern "C"
