// The paged decode plan kernel and its launcher. Internal linkage: every unit that plans carries
// its own copy (the attention core's, paged_flash_attn_gqa_decode.hip, and the DFlash drafts',
// dflash/attention.hip).
//
// One thread reads the sequence lengths and writes the six plan arrays (cache/kv_layout.h):
// every (request, head) pair gets one work slot, the spare work slots go to the pairs in proportion
// to their page counts, up to what each can use, and each pair's pages are cut into contiguous
// stretches of nearly equal page counts, one per work slot, in key order. Work slots nobody can use
// are marked idle (-1).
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

  // Lengths (an empty or negative one holds no key).
  for (int32_t r = 0; r < (pairs > 0 ? requests : 0); ++r) {
    const int32_t len = seq_lens[r] > 0 ? seq_lens[r] : 0;
    for (int32_t h = 0; h < kv_heads; ++h) scratch[2 * (r * kv_heads + h)] = len;
  }

  // Work slots a pair: one, plus its share of the spares, never more stretches than it has
  // min_pages-page pieces (its cap). The spares are filled like water: a pair below its cap gets
  // floor(F x its pages / O) more, where F is what the capped pairs leave of the spares and O the
  // pages of the pairs below their caps; a pair whose share would reach its cap takes the cap
  // instead, which leaves more for the others, so the sweeps repeat until no pair reaches its cap
  // (a few sweeps in practice). The fractions left over go one each to pairs with room, in order.
  // Exact integer arithmetic, so the counts never add up past num_slots. The second word of a pair
  // holds its count once capped, 0 while it is open.
  const int64_t spare = num_slots > pairs ? static_cast<int64_t>(num_slots) - pairs : 0;
  auto pages_of = [&](int32_t p) {
    return (static_cast<int64_t>(scratch[2 * p]) + kPage - 1) / kPage;
  };
  auto cap_of = [&](int64_t pages) {
    return pages / min_pages > 1 ? pages / min_pages : int64_t{1};
  };
  for (int32_t p = 0; p < pairs; ++p) scratch[2 * p + 1] = 0;
  int64_t free_spares = spare, open_pages = 0;
  for (bool capped = true; capped;) {
    capped = false;
    free_spares = spare;
    open_pages = 0;
    for (int32_t p = 0; p < pairs; ++p) {
      if (scratch[2 * p + 1] != 0)
        free_spares -= scratch[2 * p + 1] - 1;
      else
        open_pages += pages_of(p);
    }
    for (int32_t p = 0; p < pairs; ++p) {
      if (scratch[2 * p + 1] != 0) continue;
      const int64_t pages = pages_of(p), cap = cap_of(pages);
      // share >= cap - 1, i.e. F x pages >= (cap - 1) x O (128-bit: O reaches 2^40).
      if (static_cast<__int128>(free_spares) * pages >=
          static_cast<__int128>(cap - 1) * open_pages) {
        scratch[2 * p + 1] = static_cast<int32_t>(cap);
        capped = true;
      }
    }
  }
  int64_t used = 0;
  for (int32_t p = 0; p < pairs; ++p) {
    if (scratch[2 * p + 1] == 0)
      scratch[2 * p + 1] = static_cast<int32_t>(1 + free_spares * pages_of(p) / open_pages);
    used += scratch[2 * p + 1] - 1;
  }
  for (int32_t p = 0; p < pairs && used < spare; ++p) {
    if (scratch[2 * p + 1] < cap_of(pages_of(p))) {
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

// One launch of the plan kernel for HKV key/value heads: one thread, two words of dynamic LDS a
// (request, head) pair. Internal linkage, like the kernel: every planning unit instantiates its
// own. Returns the status of the launch step.
template <int HKV>
static hipError_t launch_paged_gqa_flash_attn_decode_plan(const int32_t* seq_lens, int32_t* plan,
                                                          int64_t requests, int64_t num_slots,
                                                          int64_t plan_param, bool plan_flag,
                                                          hipStream_t stream) {
  const int64_t pairs = requests * HKV;
  int32_t* slot_a = plan + kv::plan_slot_a(num_slots);
  int32_t* slot_b = plan + kv::plan_slot_b(num_slots);
  int32_t* slot_c = plan + kv::plan_slot_c(num_slots);
  int32_t* slot_d = plan + kv::plan_slot_d(num_slots);
  int32_t* pair_a = plan + kv::plan_pair_a(num_slots);
  int32_t* pair_b = plan + kv::plan_pair_b(num_slots, pairs);
  (void)vk::launch<&paged_gqa_flash_attn_decode_plan_kernel>(
      dim3(1), dim3(1), static_cast<size_t>(pairs * 8), stream, seq_lens, slot_a, slot_b, slot_c,
      slot_d, pair_a, pair_b, static_cast<int32_t>(requests), int32_t{HKV},
      static_cast<int32_t>(num_slots), static_cast<int32_t>(plan_param),
      int32_t{plan_flag ? 1 : 0});
  return hipPeekAtLastError();
}

}  // namespace velkora
