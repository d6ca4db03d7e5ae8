// Slot resolution and window views against plain references, with dispatch and fatal checks.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <random>
#include <vector>

#include "attention/full/window_view.h"
#include "cache/kv_cache.h"
#include "kv_test_util.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::fatal_regex;
using velkora::test::DeviceBuffer;

// Position 17 falls in block 17 / 16 = 1 of the row, which is page 3, offset 1, so the slot is 3 x
// 16 + 1 = 49. Positions 0 and 15 use page 7, giving 112 and 127.
TEST(ResolveSlots, PositionSeventeenOfPagesSevenThreeIsSlot49) {
  DeviceBuffer<int32_t> table(std::vector<int32_t>{7, 3});
  DeviceBuffer<int32_t> rows(std::vector<int32_t>{0, 0, 0}), pos(std::vector<int32_t>{17, 0, 15});
  DeviceBuffer<int32_t> out(3);
  ASSERT_EQ(velkora_resolve_slots(table.get(), 2, rows.get(), pos.get(), out.get(), 3, 16, nullptr),
            hipSuccess);
  EXPECT_EQ(out.host(), (std::vector<int32_t>{49, 112, 127}));
}

// Page 5 checks that the page need not be a power of two. The reference is table[row x stride +
// pos / page] x page + pos % page, and a negative row or position gives -1.
TEST(ResolveSlots, MatchesReferenceWithPaddingAndAnyPage) {
  for (int64_t page : {16, 5}) {
    SCOPED_TRACE(page);
    const int64_t requests = 4, stride = 40, tokens = 700;
    std::mt19937 rng(17);
    std::vector<int32_t> table(requests * stride);
    for (auto& e : table) e = static_cast<int32_t>(rng() % 5000);
    std::vector<int32_t> rows(tokens), pos(tokens);
    for (int64_t t = 0; t < tokens; ++t) {
      rows[t] = static_cast<int32_t>(rng() % requests);
      pos[t] = static_cast<int32_t>(rng() % (stride * page));
      // Padding is marked by either a negative row or a negative position, at different token
      // periods so both cases and their overlap occur.
      if (t % 11 == 4) rows[t] = -1;  // padding tokens
      if (t % 13 == 6) pos[t] = -1;
    }
    DeviceBuffer<int32_t> d_table(table), d_rows(rows), d_pos(pos), out(tokens);
    vkrt::ScopedOptions o({.record = true});
    velkora::resolve_slots(d_table.get(), stride, d_rows.get(), d_pos.get(), out.get(), tokens,
                           page, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::resolve_slots_kernel");
    // One thread per token: ceil(700 / 256) = 3 blocks.
    EXPECT_EQ(recs[0].grid.x, 3u);
    EXPECT_EQ(recs[0].block.x, 256u);
    const auto got = out.host();
    for (int64_t t = 0; t < tokens; ++t) {
      const int64_t want = rows[t] < 0 || pos[t] < 0
                               ? -1
                               : table[rows[t] * stride + pos[t] / page] * page + pos[t] % page;
      ASSERT_EQ(got[t], want) << "token " << t;
    }
  }
}

// With zero tokens and a valid page nothing is launched, but a page of 0 is rejected before the
// token count is looked at.
TEST(ResolveSlotsDeath, PageTestedBeforeTokens) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  velkora::resolve_slots(nullptr, 0, nullptr, nullptr, nullptr, 0, 16, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
  EXPECT_DEATH(velkora::resolve_slots(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr),
               fatal_regex("csrc\\cache\\resolve_slots", 47,
                      "resolve_slots: a KV page is a positive number of slots (got 0)"));
}

// Slots resolved from a block table feed the cache write: reading each request's keys and values
// back through its block-table row gives the source rows, position by position.
TEST(ResolveSlots, FeedTheCacheWrite) {
  velkora::test::ScopedGeometry geo(0);
  // Each row is 2 heads of 256 elements. The two requests take 40 and 33 positions, 3 pages each,
  // which together use all 6 pages in the table.
  const int64_t row = 512, stride = 3;  // two requests, up to 3 pages each
  const std::vector<int32_t> table = {4, 0, 2, 5, 1, 3};
  std::vector<int32_t> rows, pos;
  for (int32_t p = 0; p < 40; ++p) rows.push_back(0), pos.push_back(p);
  for (int32_t p = 0; p < 33; ++p) rows.push_back(1), pos.push_back(p);
  const int64_t tokens = static_cast<int64_t>(rows.size());
  std::vector<uint16_t> k(tokens * row), v(tokens * row);
  for (size_t i = 0; i < k.size(); ++i) {
    // The products wrap in uint16, giving each element a varied pattern without a random
    // generator.
    k[i] = static_cast<uint16_t>(i * 7919u);
    v[i] = static_cast<uint16_t>(i * 104729u + 1);
  }
  DeviceBuffer<int32_t> d_table(table), d_rows(rows), d_pos(pos), slots(tokens);
  DeviceBuffer<uint16_t> dk(k), dv(v), kc(6 * 16 * row), vc(6 * 16 * row);
  (void)velkora_resolve_slots(d_table.get(), stride, d_rows.get(), d_pos.get(), slots.get(), tokens,
                              16, nullptr);
  (void)velkora_reshape_and_cache(dk.get(), dv.get(), row, row, kc.get(), vc.get(), slots.get(),
                                  tokens, 16, nullptr);
  const auto hk = kc.host(), hv = vc.host();
  for (int64_t t = 0; t < tokens; ++t) {
    const int64_t page = table[rows[t] * stride + pos[t] / 16], off = pos[t] % 16;
    for (int64_t h = 0; h < 2; ++h)
      for (int64_t d = 0; d < 256; ++d) {
        // Keys are laid out page, head, slot in page, element. Values are laid out page, head,
        // element, slot in page, so the slot offset is innermost for values.
        ASSERT_EQ(hk[((page * 2 + h) * 16 + off) * 256 + d], k[t * row + h * 256 + d]);
        ASSERT_EQ(hv[((page * 2 + h) * 256 + d) * 16 + off], v[t * row + h * 256 + d]);
      }
  }
}

// The view rule written out: all pages when they fit, else the first ca and the last cb pages.
struct View {
  std::vector<int32_t> pages;
  int32_t len;
};
// Negative lengths count as 0. Example: len 300, a 20, b 40, page 16 gives ca 2, cb 3 and n 19
// blocks. The view is pages 0, 1, 16, 17, 18 and its length is 2 x 16 + (300 - 16 x 16) = 76.
View reference_view(const std::vector<int32_t>& row, int64_t len, int64_t a, int64_t b,
                    int64_t page) {
  len = std::max<int64_t>(len, 0);
  const int64_t ca = (a + page - 1) / page, cb = (b + page - 1) / page;
  const int64_t n = (len + page - 1) / page;
  // Entries past the copied pages stay 0 when fewer than ca + cb blocks exist.
  View v{std::vector<int32_t>(ca + cb, 0), static_cast<int32_t>(len)};
  if (n <= ca + cb) {
    for (int64_t j = 0; j < n; ++j) v.pages[j] = row[j];
    return v;
  }
  for (int64_t j = 0; j < ca; ++j) v.pages[j] = row[j];
  for (int64_t j = 0; j < cb; ++j) v.pages[ca + j] = row[n - cb + j];
  // With cb zero only the head pages remain, so the length is ca x page. Otherwise the tail keeps
  // every token after block n - cb.
  v.len = static_cast<int32_t>(ca * page + (cb ? len - (n - cb) * page : 0));
  return v;
}

TEST(WindowView, MatchesReference) {
  // The lengths cover empty, single, exact-page, one-over, long, negative and mid-page cases.
  const std::vector<int32_t> lens = {0, 1, 15, 16, 17, 100, 300, -5, 64, 47};
  const int32_t requests = static_cast<int32_t>(lens.size());
  const int64_t stride = 50;
  std::vector<int32_t> table(requests * stride);
  // Table entries 1000 + i are all distinct, so a page copied from the wrong place shows up.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<int32_t>(1000 + i);
  DeviceBuffer<int32_t> d_table(table), d_lens(lens);
  struct Case {
    int64_t a, b, page;
  };
  for (const Case c : {Case{17, 0, 16}, Case{0, 33, 16}, Case{64, 64, 16}, Case{1, 1, 16},
                       Case{20, 40, 16}, Case{10, 12, 7}}) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.page);
    const int64_t entries = velkora_paged_window_blocks(c.a, c.b, c.page);
    // Three spare entries per view row, filled with -7, catch any write beyond the window width.
    const int64_t view_stride = entries + 3;
    DeviceBuffer<int32_t> view(requests * view_stride), view_lens(requests);
    view.fill(-7);
    vkrt::ScopedOptions o({.record = true});
    ASSERT_EQ(velkora_paged_window_view(d_table.get(), stride, d_lens.get(), requests, c.a, c.b,
                                        view.get(), view_stride, view_lens.get(), c.page, nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::window_view_kernel");
    // One block per request.
    EXPECT_EQ(recs[0].grid.x, static_cast<uint32_t>(requests));
    EXPECT_EQ(recs[0].block.x, 256u);
    const auto got = view.host(), got_lens = view_lens.host();
    for (int32_t i = 0; i < requests; ++i) {
      const std::vector<int32_t> row(table.begin() + i * stride, table.begin() + (i + 1) * stride);
      const View want = reference_view(row, lens[i], c.a, c.b, c.page);
      const std::vector<int32_t> have(got.begin() + i * view_stride,
                                      got.begin() + i * view_stride + entries);
      EXPECT_EQ(have, want.pages) << "request " << i;
      EXPECT_EQ(got_lens[i], want.len) << "request " << i;
      for (int64_t j = entries; j < view_stride; ++j) EXPECT_EQ(got[i * view_stride + j], -7);
    }
  }
}

// A page of 0 is rejected before any pointer is read, since all the pointers are null.
TEST(WindowViewDeath, NeedsAPositivePage) {
  EXPECT_DEATH((void)velkora_paged_window_view(nullptr, 0, nullptr, 1, 4, 4, nullptr, 0, nullptr, 0,
                                               nullptr),
               fatal_regex("csrc\\attention\\full\\window_view", 65,
                           "paged_window_view: a KV page is a positive number of slots (got 0)"));
}

}  // namespace
