// The decode plan through a validator: over random request lengths every (request, head) pair has
// work slots, every key position lies in exactly one stretch, spare slots follow the lengths and
// idle slots are inert. Dispatch through the launch record.
#include "attention/full/decode_plan.h"

#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kv_test_util.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::ScopedGeometry;
using velkora::test::DeviceBuffer;

// Checks a plan read back from the device; returns the number of work slots in use.
int64_t validate_plan(const std::vector<int32_t>& plan, const std::vector<int32_t>& lens,
                      int64_t hkv, int64_t num_slots, int64_t plan_param) {
  const int64_t requests = static_cast<int64_t>(lens.size()), pairs = requests * hkv;
  EXPECT_EQ(static_cast<int64_t>(plan.size()), 4 * num_slots + 2 * pairs);
  const int32_t* slot_a = plan.data();
  const int32_t* slot_b = slot_a + num_slots;
  const int32_t* slot_c = slot_b + num_slots;
  const int32_t* slot_d = slot_c + num_slots;
  const int32_t* pair_a = slot_a + 4 * num_slots;
  const int32_t* pair_b = pair_a + pairs;
  const int64_t min_pages = std::max<int64_t>(plan_param, 1);

  int64_t capacity = 0;

  std::vector<int64_t> owner(num_slots, -1);
  int64_t used = 0;
  int64_t lo_num = 0, lo_den = 1, hi_num = 1, hi_den = 0;  // max (e - 1) / pages, min (e + 1) / pages
  for (int64_t p = 0; p < pairs; ++p) {
    SCOPED_TRACE(testing::Message() << "pair " << p);
    const int64_t r = p / hkv, h = p % hkv, len = std::max(lens[r], 0);
    const int64_t pages = (len + 15) / 16, cap = std::max<int64_t>(pages / min_pages, 1);
    const int64_t first = pair_a[p], n = pair_b[p];
    capacity += cap;
    EXPECT_GE(n, 1);
    EXPECT_LE(n, cap);
    EXPECT_GE(first, 0);
    EXPECT_LE(first + n, num_slots);
    if (n < 1 || first < 0 || first + n > num_slots) return -1;
    used += n;
    // Spares in proportion to the page counts: with e = n - 1 extra work slots, some level L has
    // e - 1 <= L x pages for every pair and L x pages < e + 1 for every pair below its cap.
    if (n > 1 && (n - 2) * lo_den > lo_num * pages) lo_num = n - 2, lo_den = pages;
    if (n < cap && n * hi_den < hi_num * pages) hi_num = n, hi_den = pages;
    int64_t covered = 0;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t s = first + i;
      EXPECT_EQ(owner[s], -1) << "work slot " << s << " serves two pairs";
      owner[s] = p;
      EXPECT_EQ(slot_a[s], r);
      EXPECT_EQ(slot_b[s], h);
      EXPECT_EQ(slot_c[s], covered) << "stretches must follow each other";
      EXPECT_TRUE(slot_d[s] > slot_c[s] || (len == 0 && slot_d[s] == 0));
      EXPECT_EQ(slot_c[s] % 16, 0);
      EXPECT_TRUE(slot_d[s] % 16 == 0 || slot_d[s] == len);
      if (n > 1) EXPECT_GE((slot_d[s] - slot_c[s] + 15) / 16, min_pages);
      covered = slot_d[s];
    }
    EXPECT_EQ(covered, len) << "every key position exactly once";
  }
  EXPECT_LT(lo_num * hi_den, hi_num * lo_den) << "a pair took more than its share of the spares";
  // Spare slots stay idle only when no pair can take one more.
  EXPECT_EQ(used, std::min(num_slots, capacity));
  for (int64_t s = 0; s < num_slots; ++s) {
    if (owner[s] >= 0) continue;
    EXPECT_EQ(slot_a[s], -1) << "idle work slot " << s;
    EXPECT_EQ(slot_b[s], 0);
    EXPECT_EQ(slot_c[s], 0);
    EXPECT_EQ(slot_d[s], 0);
  }
  return used;
}

std::vector<int32_t> random_lens(int64_t requests, std::mt19937& rng) {
  const int32_t picks[] = {0, 1, 15, 16, 17, 31, 33, 4096};
  std::vector<int32_t> lens(requests);
  for (auto& l : lens)
    l = rng() % 4 == 0 ? static_cast<int32_t>(1000 + rng() % 60000) : picks[rng() % 8];
  return lens;
}

TEST(DecodePlan, ValidOverRandomLengths) {
  std::mt19937 rng(2024);
  for (int geometry : {0, 1, 3}) {
    ScopedGeometry geo(geometry);
    const int64_t hkv = geometry == 1 ? 4 : 2;
    for (int64_t requests : {1, 3, 37, 300}) {
      const int64_t pairs = requests * hkv;
      for (int64_t num_slots :
           {pairs, std::max<int64_t>(pairs, 80), 3 * pairs + 5, pairs + 1024, 40 * pairs + 7}) {
        for (int64_t plan_param : {0, 1, 4, 64}) {
          SCOPED_TRACE(testing::Message() << "geometry " << geometry << " requests " << requests
                                          << " slots " << num_slots << " param " << plan_param);
          const auto lens = random_lens(requests, rng);
          const int64_t elems = velkora_paged_decode_plan_elems(requests, num_slots);
          DeviceBuffer<int32_t> d_lens(lens), plan(elems);
          plan.fill(0x7f7f7f7f);
          ASSERT_EQ(velkora_paged_attn_decode_plan(d_lens.get(), plan.get(), requests, num_slots,
                                                   plan_param, 0, nullptr),
                    hipSuccess);
          validate_plan(plan.host(), lens, hkv, num_slots, plan_param);
        }
      }
    }
  }
}

// A single long request spreads over every work slot; equal requests share them evenly.
TEST(DecodePlan, SpreadsSparesByLength) {
  ScopedGeometry geo(0);
  {
    const std::vector<int32_t> lens = {10000};
    DeviceBuffer<int32_t> d_lens(lens), plan(velkora_paged_decode_plan_elems(1, 80));
    (void)velkora_paged_attn_decode_plan(d_lens.get(), plan.get(), 1, 80, 1, 0, nullptr);
    const auto h = plan.host();
    EXPECT_EQ(validate_plan(h, lens, 2, 80, 1), 80);
    EXPECT_EQ(h[320], 0);  // pair (0, 0): slots 0..39
    EXPECT_EQ(h[322], 40);
    EXPECT_EQ(h[323], 40);  // pair (0, 1): slots 40..79
  }
  {
    const std::vector<int32_t> lens = {160, 1600, 0, 1};
    DeviceBuffer<int32_t> d_lens(lens), plan(velkora_paged_decode_plan_elems(4, 64));
    (void)velkora_paged_attn_decode_plan(d_lens.get(), plan.get(), 4, 64, 1, 0, nullptr);
    const auto h = plan.host();
    EXPECT_EQ(validate_plan(h, lens, 2, 64, 1), 64);
    const int32_t* count = h.data() + 4 * 64 + 8;
    EXPECT_GT(count[2], 4 * count[0]);  // 100 pages against 10
    EXPECT_EQ(count[4], 1);             // empty request: one work slot, empty stretch
    EXPECT_EQ(count[6], 1);
  }
}

// Spares short pairs cannot use go to the pairs that can: one long request beside 2047 one-page
// requests takes every spare work slot (2048 per key/value head), none stays idle.
TEST(DecodePlan, SparesShortPairsCannotUseGoToTheOthers) {
  ScopedGeometry geo(0);
  std::vector<int32_t> lens(2048, 16);
  lens[0] = 4095 * 16;
  const int64_t slots = 8192;
  DeviceBuffer<int32_t> d_lens(lens), plan(velkora_paged_decode_plan_elems(2048, slots));
  ASSERT_EQ(velkora_paged_attn_decode_plan(d_lens.get(), plan.get(), 2048, slots, 1, 0, nullptr),
            hipSuccess);
  const auto h = plan.host();
  EXPECT_EQ(validate_plan(h, lens, 2, slots, 1), slots);
  const int32_t* count = h.data() + 4 * slots + 2 * 2048;
  EXPECT_EQ(count[0], 2049);
  EXPECT_EQ(count[1], 2049);
}

TEST(DecodePlan, DispatchAndNoRequests) {
  struct Params {
    const int32_t* seq_lens;
    int32_t *slot_a, *slot_b, *slot_c, *slot_d, *pair_a, *pair_b;
    int32_t requests, kv_heads, num_slots, plan_param, plan_flag;
  };
  {
    ScopedGeometry geo(1);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    auto* base = reinterpret_cast<int32_t*>(uintptr_t{1} << 20);
    const auto* seq_lens = reinterpret_cast<const int32_t*>(uintptr_t{1} << 21);
    (void)velkora_paged_attn_decode_plan(seq_lens, base, 3, 50, 9, 5, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::paged_gqa_flash_attn_decode_plan_kernel");
    EXPECT_EQ(recs[0].grid.x * recs[0].grid.y * recs[0].grid.z, 1u);
    EXPECT_EQ(recs[0].block.x * recs[0].block.y * recs[0].block.z, 1u);
    EXPECT_EQ(recs[0].dynamic_lds, 3u * 4 * 8);
    Params p;
    ASSERT_EQ(recs[0].params.size(), 7 * sizeof(void*) + 5 * sizeof(int32_t));
    std::memcpy(&p, recs[0].params.data(), recs[0].params.size());
    EXPECT_EQ(p.seq_lens, seq_lens);
    EXPECT_EQ(p.slot_a, base);
    EXPECT_EQ(p.slot_b, base + 50);
    EXPECT_EQ(p.slot_c, base + 100);
    EXPECT_EQ(p.slot_d, base + 150);
    EXPECT_EQ(p.pair_a, base + 200);
    EXPECT_EQ(p.pair_b, base + 212);
    EXPECT_EQ(p.requests, 3);
    EXPECT_EQ(p.kv_heads, 4);
    EXPECT_EQ(p.num_slots, 50);
    EXPECT_EQ(p.plan_param, 9);
    EXPECT_EQ(p.plan_flag, 1);
  }
  // No requests: the kernel runs without dynamic LDS and leaves every work slot idle.
  ScopedGeometry geo(0);
  DeviceBuffer<int32_t> plan(velkora_paged_decode_plan_elems(0, 6));
  plan.fill(123);
  vkrt::ScopedOptions o({.record = true});
  EXPECT_EQ(velkora_paged_attn_decode_plan(nullptr, plan.get(), 0, 6, 0, 0, nullptr), hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].dynamic_lds, 0u);
  EXPECT_EQ(validate_plan(plan.host(), {}, 2, 6, 0), 0);
  // Exactly requests x HKV work slots is enough.
  const std::vector<int32_t> lens = {40, 7};
  DeviceBuffer<int32_t> d_lens(lens), plan4(velkora_paged_decode_plan_elems(2, 4));
  EXPECT_EQ(velkora_paged_attn_decode_plan(d_lens.get(), plan4.get(), 2, 4, 0, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(validate_plan(plan4.host(), lens, 2, 4, 0), 4);
}

}  // namespace
