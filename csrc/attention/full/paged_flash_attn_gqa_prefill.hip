// Paged prefill attention: the two entries that launch the full-attention instances of the
// flash-attention kernel template (paged_prefill_kernel.h). docs/paged_prefill.md describes the
// arguments, the work of a thread block and the numerics; docs/kv_cache.md the page layout.
#include <velkora/device.h>
#include <velkora/report.h>

#include "attention/full/paged_prefill.h"
#include "attention/full/paged_prefill_kernel.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

namespace {

using prefill::KvElem;
using prefill::kThreads;

template <int HQ, int HKV, int D, bool INT8, bool GATE>
void launch_prefill(const vk::bf16* q, const KvElem<INT8>* k_cache, const KvElem<INT8>* v_cache,
                    const uint16_t* k_scales, const uint16_t* v_scales, vk::bf16* out,
                    const int32_t* block_table, const int32_t* kv_lens, const int32_t* q_start,
                    int64_t requests, int64_t block_table_stride, int32_t q_blocks, float scale,
                    const int32_t* q_block_map, const PagedPrefillRecord* record,
                    hipStream_t stream) {
  constexpr auto kernel =
      &paged_gqa_flash_attn_prefill_kernel<HQ, HKV, D, 16, INT8, false, false, false, false, false,
                                           false, false, false, GATE>;
  using E = KvElem<INT8>;
  const vk::bf16* extra = nullptr;
  int64_t extra_a = 0, extra_b = 0;
  if (GATE && record) {
    extra = record->extra;
    extra_a = record->extra_a;
    extra_b = record->extra_b;
  }
  (void)vk::launch<kernel>(
      dim3(static_cast<uint32_t>(q_blocks), HKV, 1), dim3(kThreads, 1, 1), 0, stream, q, k_cache,
      v_cache, k_scales, v_scales, out, block_table, kv_lens, q_start, requests, block_table_stride,
      scale, q_block_map, static_cast<const float*>(nullptr), int32_t{0},
      static_cast<const E*>(nullptr), static_cast<const E*>(nullptr),
      static_cast<const int32_t*>(nullptr), static_cast<const int32_t*>(nullptr),
      static_cast<const int8_t*>(nullptr), int64_t{0}, int64_t{0},
      static_cast<const int32_t*>(nullptr), static_cast<const int32_t*>(nullptr), int64_t{0}, extra,
      extra_a, extra_b);
}

// What both entries launch with, after the page, the geometry and q_blocks = 0: the counts and
// strides and every array the kernel reads or writes (the scales only with an int8 cache; q and
// the pools are loaded as 16-byte vectors).
template <class Cache>
void check_prefill_args(const char* op, const vk::bf16* q, const Cache* k_cache,
                        const Cache* v_cache, const uint16_t* k_scales, const uint16_t* v_scales,
                        bool int8, const vk::bf16* out, const int32_t* block_table,
                        const int32_t* kv_lens, const int32_t* q_start, int64_t requests,
                        int64_t block_table_stride, int32_t q_blocks, const int32_t* q_block_map) {
  check_range(op, "q_blocks", q_blocks, 1, INT32_MAX);
  check_nonneg(op, "requests", requests);
  check_nonneg(op, "block_table_stride", block_table_stride);
  check_not_null(op, "q", q);
  check_aligned16(op, "q", q);
  check_not_null(op, "k_cache", k_cache);
  check_not_null(op, "v_cache", v_cache);
  if (int8) {
    check_not_null(op, "k_scales", k_scales);
    check_not_null(op, "v_scales", v_scales);
  } else {
    check_aligned16(op, "k_cache", k_cache);
    check_aligned16(op, "v_cache", v_cache);
  }
  check_not_null(op, "out", out);
  check_aligned16(op, "out", out);
  check_not_null(op, "block_table", block_table);
  check_not_null(op, "kv_lens", kv_lens);
  check_not_null(op, "q_start", q_start);
  check_not_null(op, "q_block_map", q_block_map);
}

}  // namespace

void paged_attn_prefill(const vk::bf16* q, const vk::bf16* k_cache, const vk::bf16* v_cache,
                        vk::bf16* out, const int32_t* block_table, const int32_t* kv_lens,
                        const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                        int32_t q_blocks, int64_t page, float scale, const int32_t* q_block_map,
                        const PagedPrefillRecord* record, hipStream_t stream) {
  if (page != kKvPageSize) fail_kv_page(page);
  const int32_t g = active_geometry();
  if (g != kQwen36MoeA3B && g != kQwen3627B && g != kQwen38FlashNext) fail_geometry(g);
  if (q_blocks == 0) return;  // nothing to attend: an empty grid is not a launch
  check_prefill_args("paged_attn_prefill", q, k_cache, v_cache,
                     static_cast<const uint16_t*>(nullptr), static_cast<const uint16_t*>(nullptr),
                     false, out, block_table, kv_lens, q_start, requests, block_table_stride,
                     q_blocks, q_block_map);
  if (record) {
    check_nonneg("paged_attn_prefill", "extra_a", record->extra_a);
    check_nonneg("paged_attn_prefill", "extra_b", record->extra_b);
  }
#define VELKORA_PREFILL_LAUNCH(HQ_, HKV_)                                                         \
  (record ? launch_prefill<HQ_, HKV_, 256, false, true>                                           \
          : launch_prefill<HQ_, HKV_, 256, false, false>)(q, k_cache, v_cache, nullptr, nullptr,  \
                                                          out, block_table, kv_lens, q_start,     \
                                                          requests, block_table_stride, q_blocks, \
                                                          scale, q_block_map, record, stream)
  switch (g) {
    case kQwen36MoeA3B:
      VELKORA_PREFILL_LAUNCH(16, 2);
      break;
    case kQwen3627B:
      VELKORA_PREFILL_LAUNCH(24, 4);
      break;
    default:
      VELKORA_PREFILL_LAUNCH(24, 2);
      break;
  }
#undef VELKORA_PREFILL_LAUNCH
}

void paged_attn_prefill_int8(const vk::bf16* q, const int8_t* k_cache, const int8_t* v_cache,
                             const uint16_t* k_scales, const uint16_t* v_scales, vk::bf16* out,
                             const int32_t* block_table, const int32_t* kv_lens,
                             const int32_t* q_start, int64_t requests, int64_t block_table_stride,
                             int32_t q_blocks, int64_t page, float scale,
                             const int32_t* q_block_map, hipStream_t stream) {
  if (page != kKvPageSize) fail_kv_page(page);
  const int32_t g = active_geometry();
  if (g != kQwen36MoeA3B && g != kQwen3627B && g != kQwen38FlashNext) fail_geometry(g);
  if (q_blocks == 0) return;
  check_prefill_args("paged_attn_prefill_int8", q, k_cache, v_cache, k_scales, v_scales, true, out,
                     block_table, kv_lens, q_start, requests, block_table_stride, q_blocks,
                     q_block_map);
#define VELKORA_PREFILL_LAUNCH(HQ_, HKV_)                                                    \
  launch_prefill<HQ_, HKV_, 256, true, false>(                                               \
      q, k_cache, v_cache, k_scales, v_scales, out, block_table, kv_lens, q_start, requests, \
      block_table_stride, q_blocks, scale, q_block_map, nullptr, stream)
  switch (g) {
    case kQwen36MoeA3B:
      VELKORA_PREFILL_LAUNCH(16, 2);
      break;
    case kQwen3627B:
      VELKORA_PREFILL_LAUNCH(24, 4);
      break;
    default:
      VELKORA_PREFILL_LAUNCH(24, 2);
      break;
  }
#undef VELKORA_PREFILL_LAUNCH
}

}  // namespace velkora
