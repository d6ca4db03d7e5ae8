// Paged prefill attention: query-block planning and the attention entries (bf16 and int8 caches).
// Argument roles, row order and numerics: docs/paged_prefill.md.
#pragma once

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// Query tokens a query block and the most query tokens one call may carry, by geometry id 0..3.
// The token limit is the largest T with T x HQ x D x 2 bytes <= 2^31.
inline constexpr int64_t kPrefillQBlock[4] = {16, 32, 1, 16};
inline constexpr int64_t kPagedPrefillMaxTokens[4] = {262144, 174762, 32768, 174762};

// The query-block size of a head shape (the kernel template's view of the table above).
constexpr int prefill_q_block_of(int hq, int hkv, int d) {
  return hq == 16 && hkv == 2 && d == 256   ? 16
         : hq == 24 && hkv == 4 && d == 256 ? 32
         : hq == 24 && hkv == 2 && d == 256 ? 16
         : hq == 64 && hkv == 1 && d == 512 ? 1
                                            : 0;
}

// Host planning over the requests' query lengths (host memory). Each reads the active geometry
// first (none selected stops); lengths below 1 contribute no block.
// Number of query blocks: sum of ceil(len / qb), 0 when n < 1.
int64_t prefill_q_blocks(const int32_t* seq_lens, int64_t n);
// Writes the (request, block) int32 pairs, request by request, block by block.
void prefill_q_block_map(const int32_t* seq_lens, int64_t n, int32_t* q_block_map);
int64_t paged_prefill_max_tokens();

// The optional record of the bf16 entry: the output gate (docs/paged_prefill.md).
struct PagedPrefillRecord {
  const vk::bf16* extra;
  int64_t extra_a;
  int64_t extra_b;
};

// One launch: grid (q_blocks, HKV), 512 threads. page must be 16 (checked first), then the
// geometry must be 0, 1 or 3. q_blocks = 0 launches nothing.
void paged_attn_prefill(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                        vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                        const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                        int32_t q_blocks, int64_t page, float scale, const int32_t* q_block_map,
                        const PagedPrefillRecord* record, hipStream_t stream);
void paged_attn_prefill_int8(const vk::bf16* q, const int8_t* k_cache, const int8_t* v_cache,
                             const uint16_t* k_scales, const uint16_t* v_scales, vk::bf16* out,
                             const int32_t* block_table, const int32_t* kv_lens,
                             const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                             int32_t q_blocks, int64_t page, float scale,
                             const int32_t* q_block_map, hipStream_t stream);

}  // namespace velkora
