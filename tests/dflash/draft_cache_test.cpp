// The drafts' cache write: against a plain reference scatter (both pools and keys only), a capped
// grid that still lands every token, the launch record, and the checks in their order.
#include <velkora/device.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "dflash/draft_proj_test_util.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace velkora::test::draft_cache_test {
namespace {

using draft::fake;
using draft::select_draft;
constexpr int64_t HKV = 8, D = 128, kRow = HKV * D;

// Where element d of head h of the token in slot s lives (docs/kv_cache.md).
int64_t key_at(int64_t s, int64_t h, int64_t d) { return (((s / 16) * HKV + h) * 16 + s % 16) * D + d; }
int64_t value_at(int64_t s, int64_t h, int64_t d) {
  return (((s / 16) * HKV + h) * D + d) * 16 + s % 16;
}

// Source words that differ from one element to the next.
std::vector<uint16_t> words(size_t n, uint32_t seed) {
  std::vector<uint16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>(((i + seed) * 2654435761u) >> 9);
  return v;
}

struct Write {
  int64_t tokens, pages, stride;  // rows of keys at 0 and values at kRow + 8, stride elements apart
  std::vector<int32_t> slots;
};

// Runs the write and compares both pools with the reference (untouched words keep 0xBEEF).
void expect_scatter(const Write& w, bool keys_only) {
  const auto src = words(w.tokens * w.stride + 2 * kRow + 8, 7);
  DeviceBuffer<uint16_t> d_src(src), kc(w.pages * 16 * kRow), vc(w.pages * 16 * kRow);
  DeviceBuffer<int32_t> d_slots(w.slots);
  kc.fill(0xBEEF);
  vc.fill(0xBEEF);
  std::vector<uint16_t> want_k(kc.size(), 0xBEEF), want_v(vc.size(), 0xBEEF);
  for (int64_t t = 0; t < w.tokens; ++t) {
    if (w.slots[t] < 0) continue;
    for (int64_t h = 0; h < HKV; ++h)
      for (int64_t d = 0; d < D; ++d) {
        want_k[key_at(w.slots[t], h, d)] = src[t * w.stride + h * D + d];
        if (!keys_only) want_v[value_at(w.slots[t], h, d)] = src[t * w.stride + kRow + 8 + h * D + d];
      }
  }
  {
    vkrt::ScopedOptions o({.record = true});
    EXPECT_EQ(velkora_draft_reshape_and_cache(d_src.get(), keys_only ? nullptr : d_src.get() + kRow + 8,
                                              w.stride, keys_only ? 0 : w.stride, kc.get(),
                                              keys_only ? nullptr : vc.get(), d_slots.get(),
                                              w.tokens, 16, nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, std::string("velkora::reshape_and_cache_kernel<8, 128, 16, 256, ") +
                                  (keys_only ? "true>" : "false>"));
    EXPECT_EQ(recs[0].grid.x, std::min<int64_t>((w.tokens * 128 + 255) / 256, 4096));
    EXPECT_EQ(recs[0].block.x, 256u);
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
  }
  EXPECT_TRUE(kc.host() == want_k);
  EXPECT_TRUE(vc.host() == want_v) << "the value pool holds its canary when keys only";
}

TEST(DraftCache, ScatterMatchesTheReference) {
  select_draft(1);
  // 37 tokens over 5 pages in random order; every 7th token is padding.
  Write w{37, 5, 2 * kRow + 24, {}};
  std::vector<int32_t> all(w.pages * 16);
  std::iota(all.begin(), all.end(), 0);
  std::shuffle(all.begin(), all.end(), std::mt19937(5));
  for (int64_t t = 0; t < w.tokens; ++t) w.slots.push_back(t % 7 == 3 ? -1 : all[t]);
  for (bool keys_only : {false, true}) {
    SCOPED_TRACE(keys_only ? "keys only" : "keys and values");
    expect_scatter(w, keys_only);
  }
}

// 9000 tokens are 1,152,000 vectors: the grid stops at 4096 blocks and each block loops. Rows
// overlap (stride 8) so the source stays small yet every token's row differs.
TEST(DraftCache, CappedGridLandsEveryToken) {
  select_draft(0);
  Write w{9000, 563, 8, std::vector<int32_t>(9000)};
  std::iota(w.slots.begin(), w.slots.end(), 0);
  std::shuffle(w.slots.begin(), w.slots.end(), std::mt19937(3));
  expect_scatter(w, false);
}

TEST(DraftCacheDeathTest, ChecksInOrder) {
  auto* p = fake<vk::bf16>(0x10000);
  const auto* slots = fake<const int32_t>(0x20000);
  const std::string none =
      "no DFlash draft is selected; call velkora_select_draft with the shape the checkpoint "
      "declares before any draft entry point";
  const std::string page32 =
      "KV page 32: this build has no paged instantiation for it (see velkora_kv_block_sizes)";
  const std::string strides = "reshape_and_cache row strides must be multiples of 8; got ";
  const std::string dflash = "csrc\\dflash\\..\\cache\\kv_cache_paged";
  // The page before the draft, the draft before the row count.
  EXPECT_DEATH((void)velkora_draft_reshape_and_cache(p, p, 8, 8, p, p, slots, 0, 32, nullptr),
               fatal_regex("csrc\\device\\geometry", 31, page32));
  EXPECT_DEATH((void)velkora_draft_reshape_and_cache(p, p, 8, 8, p, p, slots, 0, 16, nullptr),
               fatal_regex("csrc\\device\\geometry", 145, none));
  select_draft(0);
  EXPECT_EQ(velkora_draft_reshape_and_cache(p, p, 3, 5, p, p, slots, 0, 16, nullptr), hipSuccess);
  EXPECT_DEATH((void)velkora_draft_reshape_and_cache(p, p, 3, 5, p, p, slots, 1, 16, nullptr),
               fatal_regex(dflash, 209, strides + "3 / 5"));
  // The value stride counts also without a value cache; 0 then runs the key-only write.
  EXPECT_DEATH((void)velkora_draft_reshape_and_cache(p, nullptr, 8, 4, p, nullptr, slots, 1, 16,
                                                     nullptr),
               fatal_regex(dflash, 209, strides + "8 / 4"));
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ(velkora_draft_reshape_and_cache(p, nullptr, 8, 0, p, nullptr, slots, 1, 16, nullptr),
            hipSuccess);
  EXPECT_EQ(vkrt::take_launches().size(), 1u);
}

}  // namespace
}  // namespace velkora::test::draft_cache_test
