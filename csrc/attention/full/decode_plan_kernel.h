// The paged decode plan kernel. Internal linkage: every unit that plans carries its own copy.
//
// One thread reads the sequence lengths and writes the six plan arrays (cache/kv_layout.h):
// every (request, head) pair gets one work slot, the spare work slots go to the pairs in proportion
// to their page counts, and each pair's pages are cut into contiguous stretches of nearly equal
// page counts, one per work slot, in key order. Work slots left over are marked idle (-1).
#pragma once

#include <velkora/device.h>

#include "cache/kv_layout.h"

namespace velkora {

// Dynamic LDS: two words a pair, its length and its work-slot count.
static __global__ void __launch_bounds__(1024)
    paged_gqa_flash_attn_decode_plan_kernel(const int32_t* seq_lens, int32_t* slot_a,
                                            int32_t* slot_b, int32_t* slot_c, int32_t* slot_d,
                                            int32_t* pair_a, int32_t* pair_b, int32_t requests,
                                            int32_t kv_heads, int32_t num_slots, int32_t plan_param,
                                            int32_t plan_flag) {
  (void)plan_flag;
  if (threadIdx.x != 0) return;
  VK_DYNAMIC_LDS(int32_t, scratch);
  constexpr int32_t kPage = static_cast<int32_t>(kv::kPage);
  const int32_t pairs = requests > 0 && kv_heads > 0 ? requests * kv_heads : 0;
  const int32_t min_pages = plan_param > 1 ? plan_param : 1;

  // Lengths, and the total page count.
  int64_t total_pages = 0;
  for (int32_t r = 0; r < (pairs > 0 ? requests : 0); ++r) {
    const int32_t len = seq_lens[r] > 0 ? seq_lens[r] : 0;
    for (int32_t h = 0; h < kv_heads; ++h) {
      scratch[2 * (r * kv_heads + h)] = len;
      total_pages += (static_cast<int64_t>(len) + kPage - 1) / kPage;
    }
  }

  // Work slots a pair: one, plus its share of the spares, never more stretches than it has
  // min_pages-page pieces.
  const int64_t spare = num_slots > pairs ? static_cast<int64_t>(num_slots) - pairs : 0;
  int64_t used = 0;
  for (int32_t p = 0; p < pairs; ++p) {
    const int64_t pages = (static_cast<int64_t>(scratch[2 * p]) + kPage - 1) / kPage;
    const int64_t cap = pages / min_pages > 1 ? pages / min_pages : 1;
    int64_t n = 1 + (total_pages > 0 ? spare * pages / total_pages : 0);
    n = n < cap ? n : cap;
    scratch[2 * p + 1] = static_cast<int32_t>(n);
    used += n - 1;
  }
  for (int32_t p = 0; p < pairs && used < spare; ++p) {
    const int64_t pages = (static_cast<int64_t>(scratch[2 * p]) + kPage - 1) / kPage;
    const int64_t cap = pages / min_pages > 1 ? pages / min_pages : 1;
    if (scratch[2 * p + 1] < cap) {
      ++scratch[2 * p + 1];
      ++used;
    }
  }

  // Stretches: work slot i of a pair's n covers pages i P / n .. (i + 1) P / n - 1.
  int32_t s = 0;
  for (int32_t p = 0; p < pairs; ++p) {
    const int32_t len = scratch[2 * p];
    const int32_t n = scratch[2 * p + 1];
    const int64_t pages = (static_cast<int64_t>(len) + kPage - 1) / kPage;
    pair_a[p] = s;
    pair_b[p] = n;
    for (int32_t i = 0; i < n; ++i, ++s) {
      const int64_t first = pages * i / n, end = pages * (i + 1) / n;
      slot_a[s] = p / kv_heads;
      slot_b[s] = p % kv_heads;
      slot_c[s] = static_cast<int32_t>(first * kPage);
      slot_d[s] = static_cast<int32_t>(end * kPage < len ? end * kPage : len);
    }
  }
  for (; s < num_slots; ++s) {
    slot_a[s] = kv::kIdleSlot;
    slot_b[s] = 0;
    slot_c[s] = 0;
    slot_d[s] = 0;
  }
}

}  // namespace velkora
