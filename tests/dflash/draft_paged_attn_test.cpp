// The drafts' paged attention: the plan, partition and reduce through the exports against a dense
// double attention of the gathered cache (query head h on key/value head h / 4, every row of a block
// seeing all the request's keys), the launch records, the size queries and the checks in order.
#include <velkora/device.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "attention/attention_reference.h"
#include "dflash/draft_layers.h"
#include "dflash/draft_proj_test_util.h"
#include "kv/kv_test_util.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/sizes_by_cus.h"

namespace velkora::test::draft_paged_attn_test {
namespace {

using draft::fake;
using draft::select_draft;
// HQ query heads over HKV key/value heads gives 4 query heads per key/value head, the h / 4 of the
// reference; kRow is one query row across all heads (32 x 128 = 4096 elements), kSlot one token's
// keys across all key/value heads (8 x 128 = 1024), and kTableStride the table entries kept per
// request, room for 24 x 16 = 384 tokens.
constexpr int64_t HQ = 32, HKV = 8, D = 128, kRow = HQ * D, kSlot = HKV * D, kTableStride = 24;
// The same 1/sqrt(D) scale goes to the kernel and to the reference scores, so both sides scale
// alike.
const float kScale = static_cast<float>(1.0 / std::sqrt(128.0));
// The lengths cover an empty request, one token, one short of a 16-token page, exactly a page, one
// past it, and 300 tokens spread over (300 + 15) / 16 = 19 pages.
const std::vector<int32_t> kLens = {0, 1, 15, 16, 17, 300};

using kvtest::to_bf16;
// Widens a bf16 bit pattern to double so the reference sums run in double.
double bf(uint16_t b) { return kvtest::from_bf16(b); }
// Draws n zero-mean normal values of deviation sd and rounds each to bf16; the fixed seed makes
// every vector repeatable between runs.
std::vector<uint16_t> normal_bf16(size_t n, uint32_t seed, float sd) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, sd);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = to_bf16(dist(rng));
  return v;
}

// A cache of the requests' keys and values on randomly ordered pages, filled on the host through
// the page layout (docs/kv_cache.md), and the queries of blocks of r rows.
struct Step {
  // pages starts at 0 and the constructor adds each request's page count, so it ends as the
  // cache's total page count.
  int64_t r, requests, pages = 0;
  // lens holds tokens per request; table holds kTableStride page ids per request, -1 where a
  // request uses no page.
  std::vector<int32_t> lens, table;
  std::vector<uint16_t> q, kc, vc;
  std::vector<std::vector<uint16_t>> keys, values;  // per request, len x 1024 dense

  // requests is taken from the size of lens_, so each length is one request.
  Step(int64_t r_, const std::vector<int32_t>& lens_) : r(r_), requests(lens_.size()), lens(lens_) {
    // Ceiling division by the 16-token page: 17 tokens take 2 pages and 0 take none, so kLens
    // needs 0 + 1 + 1 + 1 + 2 + 19 = 24 pages.
    for (int32_t l : lens) pages += (l + 15) / 16;
    std::vector<int32_t> order(pages);
    std::iota(order.begin(), order.end(), 0);
    // Page ids are dealt in a shuffled order from a fixed seed, so a request's pages are not
    // adjacent in the cache and a kernel that ignored the table would read another request's keys.
    std::shuffle(order.begin(), order.end(), std::mt19937(9));
    table.assign(requests * kTableStride, -1);
    kc.assign(pages * 16 * kSlot, 0x7fc0);  // NaN where no key lies: a stray read shows
    vc.assign(pages * 16 * kSlot, 0x7fc0);
    int64_t next = 0;
    for (int64_t i = 0; i < requests; ++i) {
      keys.push_back(normal_bf16(lens[i] * kSlot, 100 + i, 1.0f));
      values.push_back(normal_bf16(lens[i] * kSlot, 200 + i, 1.0f));
      // Request i takes the next ceil(len / 16) shuffled ids, so no two requests share a page.
      for (int64_t p = 0; p < (lens[i] + 15) / 16; ++p) table[i * kTableStride + p] = order[next++];
      for (int64_t t = 0; t < lens[i]; ++t) {
        // Token t sits in the request's (t / 16)-th table entry at slot t % 16; token 17, for
        // example, is slot 1 of the second page.
        const int64_t page = table[i * kTableStride + t / 16], slot = t % 16;
        for (int64_t h = 0; h < HKV; ++h)
          for (int64_t d = 0; d < D; ++d) {
            // Keys go page, head, slot, dimension, so each head's 16 keys on a page are contiguous
            // rows of D values.
            kc[((page * HKV + h) * 16 + slot) * D + d] = keys[i][t * kSlot + h * D + d];
            // Values are transposed within a page: page, head, dimension, slot, so each
            // dimension's 16 slots lie together.
            vc[((page * HKV + h) * D + d) * 16 + slot] = values[i][t * kSlot + h * D + d];
          }
      }
    }
    // The queries take their own seed and a wider deviation of 1.5, drawing requests x r rows of
    // kRow values.
    q = normal_bf16(requests * r * kRow, 7, 1.5f);
  }

  // The plan and the attention through the exports (num_slots from the query when 0); returns out.
  std::vector<uint16_t> run(int64_t num_slots = 0) const {
    // With no slot count given, the count comes from the size query for these requests and 40, as
    // a caller would get it.
    if (num_slots == 0) num_slots = draft_paged_attn_num_slots(static_cast<int32_t>(requests), 40);
    DeviceBuffer<int32_t> d_lens(lens), d_table(table);
    // The plan buffer and workspace are sized through the exports from the same num_slots the
    // launches receive, so a run at 77 slots gets sizes to match.
    DeviceBuffer<int32_t> plan(velkora_draft_paged_attn_plan_elems(requests, num_slots));
    DeviceBuffer<uint16_t> d_q(q), d_kc(kc), d_vc(vc), out(requests * r * kRow);
    // The workspace size is in bytes; dividing by 4 gives the float count the buffer takes.
    DeviceBuffer<float> ws(velkora_draft_paged_attn_workspace_size(num_slots, r) / 4);
    // The plan is built before the attention that reads it, both on the null stream, so they run
    // in that order.
    EXPECT_EQ(velkora_draft_paged_attn_plan(d_lens.get(), plan.get(), requests, num_slots, 1, 0,
                                            nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_draft_paged_attn(d_q.get(), d_table.get(), d_kc.get(), d_vc.get(), out.get(),
                                       d_lens.get(), plan.get(), requests, kTableStride, num_slots,
                                       ws.get(), kScale, r, 16, nullptr),
              hipSuccess);
    return out.host();
  }

  // Every output element against the dense double attention.
  void expect_reference(const std::vector<uint16_t>& out) const {
    // Each row of a request's block attends to every key of that request; no row is masked from
    // the others.
    for (int64_t i = 0; i < requests; ++i)
      for (int64_t j = 0; j < r; ++j)
        for (int64_t h = 0; h < HQ; ++h) {
          // row is the offset of this head's D values in both the query and the output; kvh sends
          // query heads 4 to 7, for example, to key/value head 1.
          const int64_t row = (i * r + j) * kRow + h * D, kvh = h / 4;
          // For a length-0 request scores stays empty and attend gets no keys.
          std::vector<double> scores(lens[i]);
          for (int64_t t = 0; t < lens[i]; ++t) {
            double s = 0;
            // The dot product runs in double over the same bf16 inputs the kernel reads.
            for (int64_t d = 0; d < D; ++d) s += bf(q[row + d]) * bf(keys[i][t * kSlot + kvh * D + d]);
            scores[t] = s * kScale;
          }
          // attend gives the expected value and a tolerance for each dimension from the scaled
          // scores and the value at token t, dimension d.
          const auto want = attend(scores, D, [&](int64_t t, int64_t d) {
            return bf(values[i][t * kSlot + kvh * D + d]);
          });
          // The extra 1e-6 keeps a tolerance of zero from demanding exact equality; the message
          // names the block size, request, row, head and dimension that failed.
          for (int64_t d = 0; d < D; ++d)
            ASSERT_NEAR(bf(out[row + d]), want.out[d], want.tol[d] + 1e-6)
                << "r " << r << " request " << i << " row " << j << " head " << h << " dim " << d;
        }
  }
};

TEST(DraftPagedAttn, BlocksMatchTheDenseAttention) {
  select_draft(0);
  // Each block size the kernels accept, 1, 4, 8 and 16, runs over all the kLens requests at the
  // queried slot count.
  for (int64_t r : {1, 4, 8, 16}) {
    const Step step(r, kLens);
    step.expect_reference(step.run());
  }
}

// More slots than the query gives spread the pairs over more stretches: the same attention (the
// partial sums combine in another order); draft 1 runs the same kernels, bit for bit.
TEST(DraftPagedAttn, MoreSlotsAndTheOtherDraftGiveTheSameResult) {
  select_draft(0);
  // One 300-token request and one 17-token request, so the two requests carry very different
  // amounts of key work.
  const Step step(8, {300, 17});
  const auto base = step.run(), wide = step.run(77);
  step.expect_reference(wide);
  // The two slot counts must give different bits, or matching the reference at 77 would not show
  // that the pairs were split another way.
  EXPECT_NE(wide, base) << "77 slots split the pairs differently";
  select_draft(1);
  // Draft 1 must reproduce draft 0 bit for bit at both slot counts.
  EXPECT_EQ(step.run(), base);
  EXPECT_EQ(step.run(77), wide);
}

// The record is reinterpreted as this struct, so the field order and types must match the plan
// kernel's arguments exactly; only the counts and pa and pb are checked.
struct PlanArgs {
  const int32_t* seq_lens;
  int32_t *a, *b, *c, *d, *pa, *pb;
  int32_t requests, kv_heads, num_slots, plan_arg, plan_flag;
};

TEST(DraftPagedAttnLaunch, Records) {
  select_draft(1);
  auto* p = fake<uint16_t>(0x100000);
  auto* i32 = fake<int32_t>(0x200000);
  auto* f = fake<float>(0x300000);
  // With record_only set, the launches are recorded and not run, so the fake addresses above are
  // never read.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (int64_t r : {1, 4, 8, 16}) {
    EXPECT_EQ(velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, 3, 24, 40, f, kScale, r, 16,
                                       nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    const std::string rs = std::to_string(r);
    // The partition kernel's template names HQ, HKV, D, the 16-token page and the block size r;
    // the reduce kernel's names r as well.
    EXPECT_EQ(recs[0].kernel, "velkora::paged_gqa_flash_attn_decode_partition_kernel<32l, 8l, 128l, "
                              "16l, 128l, 8l, true, " + rs + "l, false, true, 1l>");
    EXPECT_EQ(recs[1].kernel,
              "velkora::paged_gqa_flash_attn_decode_reduce_kernel<32l, 8l, 128l, 128l, " + rs + "l>");
    // The partition grid is one workgroup per slot, 40 here, flat in y and z.
    EXPECT_EQ(recs[0].grid.x, 40u);
    EXPECT_EQ(recs[0].grid.y * recs[0].grid.z, 1u);
    EXPECT_EQ(recs[0].block.x, 256u);
    // The reduce grid is 3 requests by 8 key/value heads by 4 x r, 4 being HQ / HKV; r = 8 gives a
    // z of 32.
    EXPECT_EQ(recs[1].grid.x, 3u);
    EXPECT_EQ(recs[1].grid.y, 8u);
    EXPECT_EQ(recs[1].grid.z, static_cast<uint32_t>(4 * r));
    EXPECT_EQ(recs[1].block.x, 128u);
    for (const auto& rec : recs) EXPECT_EQ(rec.dynamic_lds, 0u);
  }
  // No requests: nothing to attend.
  EXPECT_EQ(velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, 0, 24, 40, f, kScale, 4, 16,
                                     nullptr),
            hipSuccess);
  // Zero requests records no launch at all, not even an empty one.
  EXPECT_TRUE(vkrt::take_launches().empty());
  // The plan: one thread, 64 bytes of LDS a request; none for no requests.
  for (int64_t n : {5, 0}) {
    EXPECT_EQ(velkora_draft_paged_attn_plan(i32, i32, n, 48, 3, 7, nullptr), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::paged_gqa_flash_attn_decode_plan_kernel");
    EXPECT_EQ(recs[0].grid.x * recs[0].grid.y * recs[0].grid.z, 1u);
    EXPECT_EQ(recs[0].block.x * recs[0].block.y * recs[0].block.z, 1u);
    // LDS is 64 bytes per request: 320 for 5 requests and 0 for none.
    EXPECT_EQ(recs[0].dynamic_lds, static_cast<size_t>(64 * n));
    const auto a = recs[0].as<PlanArgs>();
    EXPECT_EQ(a.requests, n);
    EXPECT_EQ(a.kv_heads, 8);
    EXPECT_EQ(a.num_slots, 48);
    EXPECT_EQ(a.plan_arg, 3);
    EXPECT_EQ(a.plan_flag, 1);
    // pa lies 4 x num_slots ints into the plan, 192 for 48 slots, and pb a further 8 x requests,
    // 40 for 5.
    EXPECT_EQ(a.pa, i32 + 4 * 48);
    EXPECT_EQ(a.pb, i32 + 4 * 48 + 8 * n);
  }
}

TEST(DraftPagedAttnSizes, ByComputeUnits) {
  // The lambda selects draft 0 before each query so the slot count always has a draft to read.
  auto slots = [](int64_t requests) -> int64_t {
    select_draft(0);
    return velkora_draft_paged_attn_num_slots(static_cast<int32_t>(requests));
  };
  // Under "40" the count holds at 40 up to 5 requests, then grows by 8 per request: 6 give 48, 10
  // give 80; under "1", one request already gives 8.
  expect_sizes_by_cus({{"40", {{0, 0, 40}, {0, 1, 40}, {0, 5, 40}, {0, 6, 48}, {0, 10, 80}}},
                       {"1", {{0, 0, 1}, {0, 1, 8}}}},
                      slots);
  select_draft(1);
  EXPECT_EQ(velkora_draft_paged_attn_plan_elems(10, 80), 480);
  EXPECT_EQ(velkora_draft_paged_attn_workspace_size(80, 4), 665600);
  // A slot count of zero needs no workspace at any block size.
  EXPECT_EQ(velkora_draft_paged_attn_workspace_size(0, 16), 0);
  EXPECT_EQ(draft_paged_attn_num_slots(2, 40), 40);
}

// Unit paths as the fatal reports print them, matched by fatal_regex together with the report's
// line.
const std::string kUnit = "csrc\\dflash\\attention";
const std::string kGeo = "csrc\\device\\geometry";
const std::string kNoDraft =
    "no DFlash draft is selected; call velkora_select_draft with the shape the checkpoint declares "
    "before any draft entry point";

TEST(DraftPagedAttnDeathTest, BlockSlotsAndRequestLimits) {
  auto* p = fake<uint16_t>(0x100000);
  auto* i32 = fake<int32_t>(0x200000);
  auto* f = fake<float>(0x300000);
  select_draft(0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  auto attn = [&](int64_t r) {
    return velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, 2, 24, 16, f, kScale, r, 16,
                                    nullptr);
  };
  // Block sizes 2, 0, 3 and 32 each lie outside 1, 4, 8 and 16 and stop with the block-size
  // report.
  for (int64_t r : {2, 0, 3, 32})
    EXPECT_DEATH((void)attn(r), fatal_regex(kUnit, 84,
                                            "draft attention takes a block of 1, 4, 8 or 16 query "
                                            "rows (got " + std::to_string(r) + ")"));
  EXPECT_EQ(attn(16), hipSuccess);
  // Two requests need at least 16 slots, 8 per request as in the size table: 16 passes and 15
  // stops.
  EXPECT_EQ(velkora_draft_paged_attn_plan(i32, i32, 2, 16, 1, 0, nullptr), hipSuccess);
  EXPECT_DEATH((void)velkora_draft_paged_attn_plan(i32, i32, 2, 15, 1, 0, nullptr),
               fatal_regex(kUnit, 99,
                           "draft decode plan needs num_slots >= 16 for 2 requests (got 15)"));
  // 1024 requests is the most one plan call takes; 1025 stops even with 8200 slots, which would
  // give 8 per request.
  EXPECT_EQ(velkora_draft_paged_attn_plan(i32, i32, 1024, 8192, 1, 0, nullptr), hipSuccess);
  EXPECT_DEATH((void)velkora_draft_paged_attn_plan(i32, i32, 1025, 8200, 1, 0, nullptr),
               fatal_regex(kUnit, 100,
                           "draft decode plan takes at most 1024 requests in one call (got 1025)"));
}

TEST(DraftPagedAttnDeathTest, PageThenDraftInEveryEntry) {
  auto* p = fake<uint16_t>(0x100000);
  auto* i32 = fake<int32_t>(0x200000);
  auto* f = fake<float>(0x300000);
  const std::string page32 = fatal_regex(
      kGeo, 31, "KV page 32: this build has no paged instantiation for it (see velkora_kv_block_sizes)");
  // No draft is selected in this test, yet the report names page 32, so the page-size check runs
  // before the draft check.
  EXPECT_DEATH((void)velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, 0, 24, 16, f, kScale, 2,
                                              32, nullptr),
               page32);
  const std::string none = fatal_regex(kGeo, 145, kNoDraft);
  select_geometry_id(1);  // a geometry does not stand in for a draft
  EXPECT_DEATH((void)velkora_draft_paged_attn(p, i32, p, p, p, i32, i32, 0, 24, 16, f, kScale, 2,
                                              16, nullptr),
               none);
  // Every draft entry point stops on the missing draft, size queries and reshape_and_cache
  // included.
  EXPECT_DEATH((void)velkora_draft_paged_attn_plan(i32, i32, 0, 0, 1, 0, nullptr), none);
  EXPECT_DEATH((void)velkora_draft_paged_attn_plan_elems(0, 0), none);
  EXPECT_DEATH((void)velkora_draft_paged_attn_workspace_size(0, 1), none);
  EXPECT_DEATH((void)velkora_draft_paged_attn_num_slots(0), none);
  EXPECT_DEATH((void)velkora_draft_reshape_and_cache(p, p, 8, 8, p, p, i32, 0, 16, nullptr), none);
}

TEST(DraftPagedAttnDeathTest, SlotCountResolvesTheComputeUnitsFirst) {
  // The environment change happens inside the death statement, so only the child sees it; the
  // report about the hexadecimal count shows the compute units are read before the draft is
  // checked.
  EXPECT_DEATH(
      {
        setenv("VELKORA_NUM_CUS", "0x10", 1);
        (void)velkora_draft_paged_attn_num_slots(1);
      },
      fatal_regex("csrc\\device\\device_config", 24,
                  "VELKORA_NUM_CUS must be a positive integer <= 1024 (got \"0x10\")"));
}

}  // namespace
}  // namespace velkora::test::draft_paged_attn_test
