// Exports of the paged key/value cache (sizing, cache writes, slot resolution, block counts,
// window views) and of the paged decode plan.
#include <velkora/velkora.h>

#include "attention/full/decode_plan.h"
#include "attention/full/window_view.h"
#include "cache/kv_cache.h"
#include "cache/kv_layout.h"
#include "device/checks.h"
#include "device/device_config.h"
#include "device/geometry.h"

namespace {

// These casts only reinterpret the caller's opaque pointers as bf16 for the typed cache entries;
// no data is converted.
const vk::bf16* bf16_in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* bf16_out(void* p) { return static_cast<vk::bf16*>(p); }

}  // namespace

extern "C" {

// The function fills both outputs with the same per-pool byte count, blocks × 2^shift. The page is
// checked first, then the geometry, then the output pointers and blocks. For example, with three
// blocks on kQwen36MoeA3B and int8 nonzero, shift is 13, so each output gets 3 × 8192 = 24576
// bytes.
void velkora_kv_pool_bytes(int64_t blocks, int64_t page, int32_t int8, int64_t* k_bytes,
                           int64_t* v_bytes) {
  if (page != velkora::kKvPageSize) velkora::fail_kv_page(page);
  const int32_t g = velkora::active_geometry();
  int shift = 0;
  // Only these four geometries have a pool size here; any other id goes to fail_geometry.
  switch (static_cast<uint32_t>(g)) {
    case velkora::kQwen36MoeA3B:
    case velkora::kDeepSeekV4Flash:
    case velkora::kQwen38FlashNext:
      shift = 13;
      break;
    case velkora::kQwen3627B:
      shift = 14;
      break;
    default:
      velkora::fail_geometry(g);
  }
  // A bf16 pool needs twice the bytes of an int8 pool, so the shift grows by one. Shift 13 becomes
  // 14, which gives 16384 bytes per block.
  if (int8 == 0) ++shift;
  constexpr const char* op = "velkora_kv_pool_bytes";
  velkora::check_not_null(op, "k_bytes", k_bytes);
  velkora::check_not_null(op, "v_bytes", v_bytes);
  // The shift is at most 15, so 1 << shift always fits. checked_mul guards the product against
  // overflow of int64.
  const int64_t bytes =
      velkora::checked_mul(op, velkora::check_nonneg(op, "blocks", blocks), int64_t{1} << shift);
  *k_bytes = bytes;
  *v_bytes = bytes;
}

// The scale planes are sized per block from fixed per-page counts. For example, two blocks on
// kQwen3627B give 2048 key-scale bytes and 256 value-scale bytes. kDeepSeekV4Flash is not among
// the cases here, so it reaches fail_geometry.
void velkora_kv_scale_bytes(int64_t blocks, int64_t page, int64_t* k_scale_bytes,
                            int64_t* v_scale_bytes) {
  if (page != velkora::kKvPageSize) velkora::fail_kv_page(page);
  const int32_t g = velkora::active_geometry();
  int64_t k_per_page = 0, v_per_page = 0;
  switch (g) {
    case velkora::kQwen36MoeA3B:
    case velkora::kQwen38FlashNext:
      k_per_page = 512;
      v_per_page = 64;
      break;
    case velkora::kQwen3627B:
      k_per_page = 1024;
      v_per_page = 128;
      break;
    default:
      velkora::fail_geometry(g);
  }
  constexpr const char* op = "velkora_kv_scale_bytes";
  velkora::check_not_null(op, "k_scale_bytes", k_scale_bytes);
  velkora::check_not_null(op, "v_scale_bytes", v_scale_bytes);
  velkora::check_nonneg(op, "blocks", blocks);
  *k_scale_bytes = velkora::checked_mul(op, blocks, k_per_page);
  *v_scale_bytes = blocks * v_per_page;  // an eighth of the key bytes
}

// Each row of k and v is written into the bf16 caches at the slot that slot_mapping gives for that
// token. Row strides let the inputs be views into wider tensors.
hipError_t velkora_reshape_and_cache(const void* k, const void* v, int64_t k_row_stride,
                                     int64_t v_row_stride, void* k_cache, void* v_cache,
                                     const int32_t* slot_mapping, int64_t tokens, int64_t page,
                                     hipStream_t stream) {
  velkora::reshape_and_cache(bf16_in(k), bf16_in(v), k_row_stride, v_row_stride, bf16_out(k_cache),
                             bf16_out(v_cache), slot_mapping, tokens, page, stream);
  return hipGetLastError();
}

// This is the int8 variant: besides the int8 key and value caches, it writes a per-row scale into
// the uint16 k_scales and v_scales planes.
hipError_t velkora_reshape_and_cache_int8(const void* k, const void* v, int64_t k_row_stride,
                                          int64_t v_row_stride, int8_t* k_cache, int8_t* v_cache,
                                          uint16_t* k_scales, uint16_t* v_scales,
                                          const int32_t* slot_mapping, int64_t tokens, int64_t page,
                                          hipStream_t stream) {
  velkora::reshape_and_cache_int8(bf16_in(k), bf16_in(v), k_row_stride, v_row_stride, k_cache,
                                  v_cache, k_scales, v_scales, slot_mapping, tokens, page, stream);
  return hipGetLastError();
}

// The slot mapping is derived on the device from each token's block-table row and position. That
// result feeds the slot_mapping argument of the two cache writers above.
hipError_t velkora_resolve_slots(const int32_t* block_table, int64_t block_table_stride,
                                 const int32_t* rows, const int32_t* positions,
                                 int32_t* slot_mapping, int64_t tokens, int64_t page,
                                 hipStream_t stream) {
  velkora::resolve_slots(block_table, block_table_stride, rows, positions, slot_mapping, tokens,
                         page, stream);
  return hipGetLastError();
}

int64_t velkora_kv_blocks_for(int64_t len, int64_t page) {
  return velkora::kv_blocks_for(len, page);
}

// The window view needs room for the pages of both spans, a and b. Each span is passed through
// pages_for on its own, and the sum is overflow-checked. A page of 0 or less is refused before any
// division.
int64_t velkora_paged_window_blocks(int64_t a, int64_t b, int64_t page) {
  constexpr const char* op = "velkora_paged_window_blocks";
  velkora::check_range(op, "page", page, 1, INT64_MAX);
  velkora::check_nonneg(op, "a", a);
  velkora::check_nonneg(op, "b", b);
  return velkora::checked_add(op, velkora::kv::pages_for(a, page), velkora::kv::pages_for(b, page));
}

// For each request, a view table and view lengths are built from the full block table and
// seq_lens, covering the two spans a and b. Its width is what velkora_paged_window_blocks reports.
hipError_t velkora_paged_window_view(const int32_t* block_table, int64_t block_table_stride,
                                     const int32_t* seq_lens, int32_t requests, int64_t a,
                                     int64_t b, int32_t* view_table, int64_t view_stride,
                                     int32_t* view_lens, int64_t page, hipStream_t stream) {
  velkora::paged_window_view(block_table, block_table_stride, seq_lens, requests, a, b, view_table,
                             view_stride, view_lens, page, stream);
  return hipGetLastError();
}

// The device's compute-unit count is passed in, so the slot count depends on the current device as
// well as on requests.
int32_t velkora_paged_decode_num_slots(int32_t requests) {
  return velkora::paged_decode_num_slots(requests, velkora::device_num_cus());
}

// The plan and workspace sizes take the num_slots value that velkora_paged_decode_num_slots
// returned, so the buffers match the plan built below.
int64_t velkora_paged_decode_plan_elems(int64_t requests, int64_t num_slots) {
  return velkora::paged_decode_plan_elems(requests, num_slots);
}

int64_t velkora_paged_decode_workspace_size(int64_t num_slots, int64_t q_rows) {
  return velkora::paged_decode_workspace_size(num_slots, q_rows);
}

// plan_flag becomes a bool (nonzero is true). The operation's return value is discarded, and
// hipGetLastError() is reported.
hipError_t velkora_paged_attn_decode_plan(const int32_t* seq_lens, int32_t* plan, int64_t requests,
                                          int64_t num_slots, int64_t plan_param, int32_t plan_flag,
                                          hipStream_t stream) {
  (void)velkora::paged_attn_decode_plan(seq_lens, plan, requests, num_slots, plan_param,
                                        plan_flag != 0, stream);
  return hipGetLastError();
}

}  // extern "C"
