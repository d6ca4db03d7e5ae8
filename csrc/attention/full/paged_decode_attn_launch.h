// The paged decode attention launcher's definition and the instances of one geometry and cache
// type (VK_DECODE_LAUNCHERS: 1..8 query rows), for the units paged_decode_attn_hq*_kv*_*.hip. Each
// unit holds one row of the table the entries dispatch on (paged_decode_attn.hip), so the units
// compile side by side. The DFlash drafts' attention (dflash/attention.hip) instantiates it for
// its own heads and query blocks.
#pragma once

#include "attention/full/paged_decode_attn.h"

namespace velkora {

template <int64_t HQ, int64_t HKV, int64_t D, int64_t ROWS, bool INT8, bool ALL_ROWS,
          int64_t REDUCE_THREADS>
hipError_t launch_paged_gqa_flash_attn_decode(
    const vk::bf16* q, const int32_t* block_table,
    const std::conditional_t<INT8, int8_t, vk::bf16>* k_cache,
    const std::conditional_t<INT8, int8_t, vk::bf16>* v_cache, const uint16_t* k_scales,
    const uint16_t* v_scales, vk::bf16* out, const int32_t* seq_lens, const int32_t* plan,
    int64_t requests, int64_t block_table_stride, int64_t num_slots, float* workspace, float scale,
    int64_t q_row_stride, int64_t q_row_offset, hipStream_t stream) {
  constexpr int64_t G = HQ / HKV;
  const int64_t off = q_row_offset * HQ * D;
  const vk::bf16* q_at = q + off;
  vk::bf16* out_at = out + off;

  const int32_t* slot_a = plan + kv::plan_slot_a(num_slots);
  const int32_t* slot_b = plan + kv::plan_slot_b(num_slots);
  const int32_t* slot_c = plan + kv::plan_slot_c(num_slots);
  const int32_t* slot_d = plan + kv::plan_slot_d(num_slots);
  const int32_t* pair_a = plan + kv::plan_pair_a(num_slots);
  const int32_t* pair_b = plan + kv::plan_pair_b(num_slots, requests * HKV);

  const int64_t head_rows = num_slots * ROWS * G;
  float* ws_max = workspace;
  float* ws_sum = workspace + head_rows;
  float* ws_out = workspace + 2 * head_rows;

  (void)vk::launch<&paged_gqa_flash_attn_decode_partition_kernel<HQ, HKV, D, 16, 128, 8, true, ROWS,
                                                                 INT8, ALL_ROWS, 1>>(
      dim3(static_cast<uint32_t>(num_slots), 1, 1), dim3(256, 1, 1), 0, stream, q_at, block_table,
      k_cache, v_cache, k_scales, v_scales, seq_lens, slot_a, slot_b, slot_c, slot_d, ws_max,
      ws_sum, ws_out, block_table_stride, q_row_stride, scale);

  // The reduce runs whatever happened to the partition launch.
  (void)vk::launch<&paged_gqa_flash_attn_decode_reduce_kernel<HQ, HKV, D, REDUCE_THREADS, ROWS>>(
      dim3(static_cast<uint32_t>(requests), static_cast<uint32_t>(HKV),
           static_cast<uint32_t>(G * ROWS)),
      dim3(static_cast<uint32_t>(REDUCE_THREADS), 1, 1), 0, stream, static_cast<const float*>(ws_max),
      static_cast<const float*>(ws_sum), static_cast<const float*>(ws_out), out_at, pair_a, pair_b,
      q_row_stride);
  return hipPeekAtLastError();
}

// The launchers of one geometry (HQ, HKV) and cache type, 1..8 query rows.
#define VK_DECODE_INSTANCE(HQ, HKV, INT8, R)                                                    \
  template hipError_t launch_paged_gqa_flash_attn_decode<HQ, HKV, 256, R, INT8>(               \
      const vk::bf16*, const int32_t*, const std::conditional_t<INT8, int8_t, vk::bf16>*,       \
      const std::conditional_t<INT8, int8_t, vk::bf16>*, const uint16_t*, const uint16_t*,      \
      vk::bf16*, const int32_t*, const int32_t*, int64_t, int64_t, int64_t, float*, float,      \
      int64_t, int64_t, hipStream_t);
#define VK_DECODE_LAUNCHERS(HQ, HKV, INT8) \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 1)     \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 2)     \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 3)     \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 4)     \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 5)     \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 6)     \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 7)     \
  VK_DECODE_INSTANCE(HQ, HKV, INT8, 8)

}  // namespace velkora
