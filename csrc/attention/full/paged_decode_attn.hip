// Paged decode attention: the entries and their dispatch. The 48 launchers (geometries 0, 1 and 3,
// 1..8 query rows, bf16 and int8 caches) are instantiated in paged_decode_attn_hq*_kv*_*.hip, one
// unit per geometry and cache type, so that they compile side by side.
#include <velkora/report.h>

#include "attention/full/paged_decode_attn.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

namespace {

// Checks of the entries report the unit that also holds the decode plan.
constexpr const char* kSrc = "csrc\\attention\\full\\paged_flash_attn_gqa_decode";
constexpr int64_t kMaxQRows = 8;

// Static LDS of the partition instances: (head rows G x ROWS, bf16 bytes, int8 bytes). From 36
// head rows on (three or four groups a pass) the pass's query rows take 8192 bytes a group.
constexpr int64_t kLdsTable[][3] = {{6, 5312, 13504},   {8, 5312, 13504},   {12, 5312, 13504},
                                    {16, 5312, 13504},  {18, 10624, 14720}, {24, 10624, 14720},
                                    {30, 10624, 14720}, {32, 10624, 14720}, {36, 40512, 40512},
                                    {40, 40512, 40512}, {42, 40512, 40512}, {48, 40512, 40512},
                                    {56, 54016, 54016}, {60, 54016, 54016}, {64, 54016, 54016},
                                    {72, 51136, 55232}, {84, 56448, 56448}, {96, 56448, 56448}};
constexpr bool lds_table_holds() {
  for (const auto& row : kLdsTable)
    if (decode_attn::partition_lds_bytes(row[0], false, 256) != row[1] ||
        decode_attn::partition_lds_bytes(row[0], true, 256) != row[2])
      return false;
  return true;
}
static_assert(lds_table_holds());

}  // namespace

namespace {

template <int64_t HQ, int64_t HKV, bool INT8, class Cache>
hipError_t dispatch_rows(int64_t q_rows, const vk::bf16* q, const int32_t* block_table,
                         const Cache* k_cache, const Cache* v_cache, const uint16_t* k_scales,
                         const uint16_t* v_scales, vk::bf16* out, const int32_t* seq_lens,
                         const int32_t* plan, int64_t requests, int64_t block_table_stride,
                         int64_t num_slots, float* workspace, float scale, int64_t q_row_stride,
                         int64_t q_row_offset, hipStream_t stream) {
#define VK_DECODE_ROWS(R)                                                                    \
  case R:                                                                                    \
    return launch_paged_gqa_flash_attn_decode<HQ, HKV, 256, R, INT8>(                        \
        q, block_table, k_cache, v_cache, k_scales, v_scales, out, seq_lens, plan, requests, \
        block_table_stride, num_slots, workspace, scale, q_row_stride, q_row_offset, stream);
  switch (q_rows) {
    VK_DECODE_ROWS(1)
    VK_DECODE_ROWS(2)
    VK_DECODE_ROWS(3)
    VK_DECODE_ROWS(4)
    VK_DECODE_ROWS(5)
    VK_DECODE_ROWS(6)
    VK_DECODE_ROWS(7)
    default:
      return launch_paged_gqa_flash_attn_decode<HQ, HKV, 256, 8, INT8>(
          q, block_table, k_cache, v_cache, k_scales, v_scales, out, seq_lens, plan, requests,
          block_table_stride, num_slots, workspace, scale, q_row_stride, q_row_offset, stream);
  }
#undef VK_DECODE_ROWS
}

// The checks both entries make, in order; returns the resolved q_row_stride.
int64_t check_decode_call(int64_t page, int32_t* geometry, int64_t q_rows, int64_t q_row_stride) {
  if (page != kv::kPage) fail_kv_page(page);
  const int32_t id = active_geometry();
  if (id != kQwen36MoeA3B && id != kQwen3627B && id != kQwen38FlashNext) fail_geometry(id);
  *geometry = id;
  if (static_cast<uint64_t>(q_rows - 1) > static_cast<uint64_t>(kMaxQRows - 1))
    fatal(kSrc, 65, "paged decode takes 1..%lld query rows (got %lld)",
          static_cast<long long>(kMaxQRows), static_cast<long long>(q_rows));
  return q_row_stride == 0 ? q_rows : q_row_stride;
}

// The buffers and counts of a call with requests != 0, after the checks above: the grids (reduce:
// one block row a request; partition: one block a work slot), the vector-loaded q and bf16 pools,
// and every array the kernels read or write (the scales only with an int8 cache).
template <class Cache>
void check_decode_buffers(const char* op, const vk::bf16* q, const int32_t* block_table,
                          const Cache* k_cache, const Cache* v_cache, const uint16_t* k_scales,
                          const uint16_t* v_scales, bool int8, const vk::bf16* out,
                          const int32_t* seq_lens, const int32_t* plan, int64_t requests,
                          int64_t block_table_stride, int64_t num_slots, const float* workspace,
                          int64_t q_row_stride, int64_t q_row_offset) {
  check_range(op, "requests", requests, 1, kMaxGridX);
  check_range(op, "num_slots", num_slots, 1, kMaxGridX);
  check_nonneg(op, "block_table_stride", block_table_stride);
  check_nonneg(op, "q_row_stride", q_row_stride);
  check_nonneg(op, "q_row_offset", q_row_offset);
  check_not_null(op, "q", q);
  check_aligned16(op, "q", q);
  check_not_null(op, "block_table", block_table);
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
  check_not_null(op, "seq_lens", seq_lens);
  check_not_null(op, "plan", plan);
  check_not_null(op, "workspace", workspace);
}

template <bool INT8, class Cache>
hipError_t dispatch(int32_t geometry, int64_t q_rows, const vk::bf16* q, const int32_t* block_table,
                    const Cache* k_cache, const Cache* v_cache, const uint16_t* k_scales,
                    const uint16_t* v_scales, vk::bf16* out, const int32_t* seq_lens,
                    const int32_t* plan, int64_t requests, int64_t block_table_stride,
                    int64_t num_slots, float* workspace, float scale, int64_t q_row_stride,
                    int64_t q_row_offset, hipStream_t stream) {
  switch (geometry) {
    case kQwen36MoeA3B:
      return dispatch_rows<16, 2, INT8>(q_rows, q, block_table, k_cache, v_cache, k_scales,
                                        v_scales, out, seq_lens, plan, requests, block_table_stride,
                                        num_slots, workspace, scale, q_row_stride, q_row_offset,
                                        stream);
    case kQwen3627B:
      return dispatch_rows<24, 4, INT8>(q_rows, q, block_table, k_cache, v_cache, k_scales,
                                        v_scales, out, seq_lens, plan, requests, block_table_stride,
                                        num_slots, workspace, scale, q_row_stride, q_row_offset,
                                        stream);
    default:
      return dispatch_rows<24, 2, INT8>(q_rows, q, block_table, k_cache, v_cache, k_scales,
                                        v_scales, out, seq_lens, plan, requests, block_table_stride,
                                        num_slots, workspace, scale, q_row_stride, q_row_offset,
                                        stream);
  }
}

}  // namespace

hipError_t paged_attn_decode(const vk::bf16* q, const int32_t* block_table, const vk::bf16* k_cache,
                             const vk::bf16* v_cache, vk::bf16* out, const int32_t* seq_lens,
                             const int32_t* plan, int64_t requests, int64_t block_table_stride,
                             int64_t page, int64_t num_slots, float* workspace, float scale,
                             int64_t q_rows, int64_t q_row_stride, int64_t q_row_offset,
                             hipStream_t stream) {
  int32_t geometry = 0;
  const int64_t stride = check_decode_call(page, &geometry, q_rows, q_row_stride);
  if (requests == 0)
    return hipSuccess;  // nothing to attend; a reduce grid without blocks would
                        // be reported as an invalid launch
  check_decode_buffers("paged_attn_decode", q, block_table, k_cache, v_cache,
                       static_cast<const uint16_t*>(nullptr), static_cast<const uint16_t*>(nullptr),
                       false, out, seq_lens, plan, requests, block_table_stride, num_slots,
                       workspace, q_row_stride, q_row_offset);
  return dispatch<false>(geometry, q_rows, q, block_table, k_cache, v_cache, nullptr, nullptr, out,
                         seq_lens, plan, requests, block_table_stride, num_slots, workspace, scale,
                         stride, q_row_offset, stream);
}

hipError_t paged_attn_decode_int8(const vk::bf16* q, const int32_t* block_table,
                                  const int8_t* k_cache, const int8_t* v_cache,
                                  const uint16_t* k_scales, const uint16_t* v_scales, vk::bf16* out,
                                  const int32_t* seq_lens, const int32_t* plan, int64_t requests,
                                  int64_t block_table_stride, int64_t page, int64_t num_slots,
                                  float* workspace, float scale, int64_t q_rows,
                                  int64_t q_row_stride, int64_t q_row_offset, hipStream_t stream) {
  int32_t geometry = 0;
  const int64_t stride = check_decode_call(page, &geometry, q_rows, q_row_stride);
  if (requests == 0)
    return hipSuccess;  // nothing to attend; a reduce grid without blocks would
                        // be reported as an invalid launch
  check_decode_buffers("paged_attn_decode_int8", q, block_table, k_cache, v_cache, k_scales,
                       v_scales, true, out, seq_lens, plan, requests, block_table_stride,
                       num_slots, workspace, q_row_stride, q_row_offset);
  return dispatch<true>(geometry, q_rows, q, block_table, k_cache, v_cache, k_scales, v_scales, out,
                        seq_lens, plan, requests, block_table_stride, num_slots, workspace, scale,
                        stride, q_row_offset, stream);
}

}  // namespace velkora
