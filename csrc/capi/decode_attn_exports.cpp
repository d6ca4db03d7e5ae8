// Exports of paged decode attention.
#include <velkora/velkora.h>

#include "attention/full/paged_decode_attn.h"

extern "C" {

// A constant limit, answered without touching the device or a stream.
VELKORA_API int32_t velkora_paged_decode_max_q_tokens(void) { return 8; }

// Here page comes after q_rows, but it goes to the entry right after block_table_stride. The
// entry's return value is dropped, and the status comes only from hipGetLastError.
VELKORA_API hipError_t velkora_paged_attn_decode(
    const void* q, const int32_t* block_table, const void* k_cache, const void* v_cache, void* out,
    const int32_t* seq_lens, const int32_t* plan, int64_t requests, int64_t block_table_stride,
    int64_t num_slots, float* workspace, float scale, int64_t q_rows, int64_t page,
    int64_t q_row_stride, int64_t q_row_offset, hipStream_t stream) {
  (void)velkora::paged_attn_decode(static_cast<const vk::bf16*>(q), block_table,
                                   static_cast<const vk::bf16*>(k_cache),
                                   static_cast<const vk::bf16*>(v_cache),
                                   static_cast<vk::bf16*>(out), seq_lens, plan, requests,
                                   block_table_stride, page, num_slots, workspace, scale, q_rows,
                                   q_row_stride, q_row_offset, stream);
  // Reports launch errors recorded on this thread, not the dropped return value of the entry.
  return hipGetLastError();
}

// Same argument order and the same move of page as the bf16 export. K and V are int8 caches, each
// with its own uint16 scale array, and both pass uncast.
VELKORA_API hipError_t velkora_paged_attn_decode_int8(
    const void* q, const int32_t* block_table, const int8_t* k_cache, const int8_t* v_cache,
    const uint16_t* k_scales, const uint16_t* v_scales, void* out, const int32_t* seq_lens,
    const int32_t* plan, int64_t requests, int64_t block_table_stride, int64_t num_slots,
    float* workspace, float scale, int64_t q_rows, int64_t page, int64_t q_row_stride,
    int64_t q_row_offset, hipStream_t stream) {
  (void)velkora::paged_attn_decode_int8(static_cast<const vk::bf16*>(q), block_table, k_cache,
                                        v_cache, k_scales, v_scales, static_cast<vk::bf16*>(out),
                                        seq_lens, plan, requests, block_table_stride, page,
                                        num_slots, workspace, scale, q_rows, q_row_stride,
                                        q_row_offset, stream);
  return hipGetLastError();
}

}  // extern "C"
