// The 28 by-value arguments of paged_gqa_flash_attn_prefill_kernel (the full-attention and the
// latent instances alike), read back in order from a launch record, which concatenates them
// without padding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velkora::test {

struct PrefillKernelParams {
  const void *q, *k_cache, *v_cache;
  const uint16_t *k_scales, *v_scales;
  void* out;
  const int32_t *block_table, *kv_lens, *q_start;
  int64_t requests, block_table_stride;
  float scale;
  const int32_t* map;
  const float* aux_f;  // latent: the sink
  int32_t aux_i;       // latent: the raw window
  const void *ck_cache, *cv_cache;
  const int32_t *c_table, *c_mask_rows;
  const int8_t* c_mask;
  int64_t c_table_stride, c_mask_stride;
  const int32_t *sel, *sel_cnt;
  int64_t sel_stride;
  const void* extra;
  int64_t extra_a, extra_b;
};
// 26 eight-byte values, a float, an int32
inline constexpr size_t kPrefillParamBytes = 26 * 8 + 4 + 4;

inline PrefillKernelParams unpack_prefill_params(const std::vector<unsigned char>& bytes) {
  PrefillKernelParams p{};
  EXPECT_EQ(bytes.size(), kPrefillParamBytes);
  if (bytes.size() != kPrefillParamBytes) return p;
  size_t at = 0;
  auto get = [&](auto&... fields) {
    ((std::memcpy(&fields, bytes.data() + at, sizeof fields), at += sizeof fields), ...);
  };
  get(p.q, p.k_cache, p.v_cache, p.k_scales, p.v_scales, p.out, p.block_table, p.kv_lens,
      p.q_start, p.requests, p.block_table_stride, p.scale, p.map, p.aux_f, p.aux_i, p.ck_cache,
      p.cv_cache, p.c_table, p.c_mask_rows, p.c_mask, p.c_table_stride, p.c_mask_stride, p.sel,
      p.sel_cnt, p.sel_stride, p.extra, p.extra_a, p.extra_b);
  return p;
}

}  // namespace velkora::test
