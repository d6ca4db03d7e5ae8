// Exports of paged prefill attention: query-block planning and the bf16 and int8 attention calls.
#include <velkora/velkora.h>

#include "attention/full/paged_prefill.h"

namespace {
const vk::bf16* bf16_in(const void* p) { return static_cast<const vk::bf16*>(p); }
}  // namespace

extern "C" {

// Takes no arguments and no stream; it forwards the callee's value unchanged.
int64_t velkora_paged_prefill_max_tokens(void) { return velkora::paged_prefill_max_tokens(); }

// seq_lens holds n entries, and both are forwarded without any check here.
int64_t velkora_prefill_q_blocks(const int32_t* seq_lens, int64_t n) {
  return velkora::prefill_q_blocks(seq_lens, n);
}

// The caller provides q_block_map, and this export forwards n and the pointer unchanged.
void velkora_prefill_q_block_map(const int32_t* seq_lens, int64_t n, int32_t* q_block_map) {
  velkora::prefill_q_block_map(seq_lens, n, q_block_map);
}

hipError_t velkora_paged_attn_prefill(const void* q, const void* k_cache, const void* v_cache,
                                      void* out, const int32_t* block_table, const int32_t* kv_lens,
                                      const int32_t* q_start, int64_t requests,
                                      int64_t block_table_stride, int32_t q_blocks, float scale,
                                      int64_t page, hipStream_t stream, const int32_t* q_block_map,
                                      const void* extra, int64_t extra_a, int64_t extra_b) {
  // The record is built on every call, but its address is passed only when extra is non-null;
  // otherwise extra_a and extra_b are ignored.
  const velkora::PagedPrefillRecord record{bf16_in(extra), extra_a, extra_b};
  // The export takes scale before page, but the callee takes page before scale, so the two are
  // swapped here.
  velkora::paged_attn_prefill(bf16_in(q), bf16_in(k_cache), bf16_in(v_cache),
                              static_cast<vk::bf16*>(out), block_table, kv_lens, q_start, requests,
                              block_table_stride, q_blocks, page, scale, q_block_map,
                              extra ? &record : nullptr, stream);
  return hipGetLastError();
}

hipError_t velkora_paged_attn_prefill_int8(
    const void* q, const int8_t* k_cache, const int8_t* v_cache, const uint16_t* k_scales,
    const uint16_t* v_scales, void* out, const int32_t* block_table, const int32_t* kv_lens,
    const int32_t* q_start, int64_t requests, int64_t block_table_stride, int32_t q_blocks,
    float scale, int64_t page, hipStream_t stream, const int32_t* q_block_map) {
  // This form has no extra record, and page and scale are swapped as in the bf16 form. The int8
  // caches and the uint16 scales go on untouched.
  velkora::paged_attn_prefill_int8(
      bf16_in(q), k_cache, v_cache, k_scales, v_scales, static_cast<vk::bf16*>(out), block_table,
      kv_lens, q_start, requests, block_table_stride, q_blocks, page, scale, q_block_map, stream);
  return hipGetLastError();
}

}  // extern "C"
