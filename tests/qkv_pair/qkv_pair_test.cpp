// The full-attention segmented pairs through their entries: every launch of the six entries in
// record-only mode (kernel, grid, block, both records and the reduction, decoded from the bytes),
// and the fatal reports with where they stop.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qkv_pair_test_util.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_records.h"

namespace qkv_pair_test {

namespace {

using namespace qkv_pair_test;
using velkora::test::fake;
using velkora::test::fatal_regex;

const vk::bf16* const kA = fake<vk::bf16>(0x1000);
const uint32_t* const kQuant1 = fake<uint32_t>(0x2000);
const uint8_t* const kMeta1 = fake<uint8_t>(0x3000);
const uint32_t* const kQuant2 = fake<uint32_t>(0x5000);
const uint8_t* const kMeta2 = fake<uint8_t>(0x6000);
const vk::bf16* const kW2 = fake<vk::bf16>(0x7000);
vk::bf16* const kOut = fake<vk::bf16>(0x40000000);
float* const kPartials = fake<float>(0x80000000);

// The entry of e with first format f1 (and second format f2 for qk|v), on fake buffers.
void call(const Entry& e, int32_t f1, int32_t f2, int64_t M, float* partials = kPartials) {
  if (e.qk_v)
    call_qk_v(e, f1, f2, {kA, kQuant1, kMeta1, kQuant2, kMeta2, kOut, M, nullptr, partials});
  else
    call_q_kv(e, f1, {kA, kQuant1, kMeta1, kW2, kOut, partials, M, nullptr});
}

using velkora::test::field;
using velkora::test::zeros;

// The pair launch and the reduction of one call, from their records.
void expect_launches(const Entry& e, int32_t f1, int32_t f2, int64_t M) {
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  const int S = M <= 16 ? 16 : 32;
  const std::string ns = "velkora::gemm_core::";
  const std::string k = std::to_string(e.K), s = std::to_string(S), nb = std::to_string(e.NB);
  const std::string split_w = e.qk_v
                                  ? "WDenseKQuantPairSplit<" + std::to_string(f2) + ", " + nb + ">"
                                  : "WDenseBf16PairSplit<" + nb + ">";
  EXPECT_EQ(recs[0].kernel,
            ns + "proj_decode_pair_splitk_kernel<" + ns + "ProjConfigFor<" + ns +
                "WDenseKQuantShifted<" + std::to_string(f1) + ">, 0l, " + k + ", " + ns +
                "ProjDecodePairStream<" + s + ">, true>, " + ns + "ProjPairSplitKConfig<" + ns +
                split_w + ", " + k + ", " + std::to_string(e.SK) + ", " + s + ", " + nb + ">, " +
                nb + ">");
  EXPECT_EQ(recs[0].grid.x, e.grid_x);
  EXPECT_EQ(recs[0].grid.y, 1u);
  EXPECT_EQ(recs[0].grid.z, 1u);
  EXPECT_EQ(recs[0].block.x, 16u * S);
  EXPECT_EQ(recs[0].dynamic_lds, 0u);
  const auto& p = recs[0].params;
  const size_t w2 = e.qk_v ? 16 : 8;  // the split arm's weight bytes
  ASSERT_EQ(p.size(), 72u + 64 + w2);
  // The stream arm: A, W1, C, M, N1, K, first block 0, 12 zero bytes.
  EXPECT_EQ(field<const void*>(p, 0), kA);
  EXPECT_EQ(field<const void*>(p, 8), kQuant1);
  EXPECT_EQ(field<const void*>(p, 16), kMeta1);
  EXPECT_EQ(field<const void*>(p, 24), kOut);
  EXPECT_EQ(field<int64_t>(p, 32), M);
  EXPECT_EQ(field<int64_t>(p, 40), e.N1);
  EXPECT_EQ(field<int64_t>(p, 48), e.K);
  EXPECT_EQ(field<int32_t>(p, 56), 0);
  EXPECT_TRUE(zeros(p, 60, 12));
  // The split arm: the same A, W2, partials, C2 = C + M N1, the same M and K, N2, N1/128.
  const size_t at = 72 + 8 + w2;
  EXPECT_EQ(field<const void*>(p, 72), field<const void*>(p, 0));
  if (e.qk_v) {
    EXPECT_EQ(field<const void*>(p, 80), kQuant2);
    EXPECT_EQ(field<const void*>(p, 88), kMeta2);
  } else {
    EXPECT_EQ(field<const void*>(p, 80), kW2);
  }
  EXPECT_EQ(field<const void*>(p, at), kPartials);
  EXPECT_EQ(field<const void*>(p, at + 8), kOut + M * e.N1);
  EXPECT_EQ(field<int64_t>(p, at + 16), field<int64_t>(p, 32));
  EXPECT_EQ(field<int64_t>(p, at + 24), e.N2);
  EXPECT_EQ(field<int64_t>(p, at + 32), field<int64_t>(p, 48));
  EXPECT_EQ(field<int32_t>(p, at + 40), e.N1 / 128);
  EXPECT_TRUE(zeros(p, at + 44, 12));
  // The reduction: (partials, C2, M N2, SK) over M N2 / 256 blocks, the split record's partials
  // and output first.
  EXPECT_EQ(recs[1].kernel, ns + "splitk_reduce_kernel<vk::bf16>");
  EXPECT_EQ(recs[1].grid.x, static_cast<uint32_t>(M * e.N2 / 256));
  EXPECT_EQ(recs[1].block.x, 256u);
  const auto& r = recs[1].params;
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(field<const void*>(r, 0), field<const void*>(p, at));
  EXPECT_EQ(field<const void*>(r, 8), field<const void*>(p, at + 8));
  EXPECT_EQ(field<int64_t>(r, 16), M * e.N2);
  EXPECT_EQ(field<int32_t>(r, 24), e.SK);
}

// Every ordered pair of different formats (qk|v) and every q format (q|kv), at each row count.
TEST(QkvPair, EveryInstanceInRecordOnlyMode) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  int calls = 0;
  for (const Entry& e : kEntries)
    for (int32_t f1 : kFormats)
      for (int32_t f2 : kFormats) {
        if (e.qk_v ? f1 == f2 : f2 != kFormats[0]) continue;  // q|kv: f2 unused
        for (int64_t M : {1, 5, 16, 17, 20, 32}) {
          SCOPED_TRACE(testing::Message() << "K " << e.K << (e.qk_v ? " qk|v " : " q|kv ") << f1
                                          << "," << f2 << " M=" << M);
          call(e, f1, f2, M);
          expect_launches(e, f1, f2, M);
          ++calls;
        }
      }
  EXPECT_EQ(calls, (3 * 42 + 3 * 7) * 6);  // every kernel at S 16 and 32
}

// The worked examples: M 5 at K 2048, M 20 on q|kv at K 5120, M 32 at K 2560.
TEST(QkvPair, Examples) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  struct Example {
    const Entry& e;
    int64_t M;
    uint32_t grid_x, threads, reduce_blocks;
    int64_t c2;  // elements from C
  } examples[] = {{kEntries[0], 5, 100, 256, 10, 5 * 8704},
                  {kEntries[4], 20, 224, 512, 160, 20 * 12288},
                  {kEntries[2], 32, 116, 512, 64, 32 * 12800}};
  for (const Example& x : examples) {
    call(x.e, 3, 23, x.M);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].grid.x, x.grid_x);
    EXPECT_EQ(recs[0].grid.y, 1u);
    EXPECT_EQ(recs[0].block.x, x.threads);
    EXPECT_EQ(recs[1].grid.x, x.reduce_blocks);
    EXPECT_EQ(field<const void*>(recs[1].params, 8), kOut + x.c2);
  }
}

// ---- fatal reports ------------------------------------------------------------------------------

const std::string kEntryPath = "csrc\\attention\\full\\..\\..\\gemm_core\\gemm_entry_proj";
std::string not_dense(int32_t f) {
  return "k-quant format " + std::to_string(f) +
         " is not in this build's dense-projection set (kquant_sets)";
}

// Every launch prints "launch" as it starts (and runs no block), so a child's report shows what
// was enqueued before it stopped.
void announce_launches() {
  vkrt::options().block_filter = [](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) std::fprintf(stderr, "launch\n");
    return false;
  };
}

TEST(QkvPairDeath, Formats) {
  struct Case {
    const Entry& e;
    int32_t f1, f2, line, printed;
  } cases[] = {
      // the first format decides first: the second is not read
      {kEntries[0], 2, 4, 126, 2},   {kEntries[1], 7, 4, 126, 7},  {kEntries[2], 0, 4, 126, 0},
      {kEntries[0], -1, 4, 126, -1}, {kEntries[1], 24, 24, 126, 24},
      {kEntries[2], 3, 2, 126, 2},   {kEntries[0], 8, 8, 284, 8},  {kEntries[1], 23, 23, 284, 23},
      // q|kv: one switch
      {kEntries[3], 2, 0, 126, 2},   {kEntries[4], 7, 0, 126, 7},  {kEntries[5], 22, 0, 126, 22},
      {kEntries[3], 0, 0, 126, 0},   {kEntries[4], -1, 0, 126, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "K " << c.e.K << " " << c.f1 << "," << c.f2);
    const std::string message =
        c.line == 126 ? not_dense(c.printed)
                      : "the segmented pair is for halves stored at DIFFERENT widths; both "
                        "arrived at k-quant " + std::to_string(c.printed) +
                            ", which is the fused weight's job";
    EXPECT_DEATH((announce_launches(), call(c.e, c.f1, c.f2, 5)),
                 fatal_regex(kEntryPath, c.line, message));
  }
}

TEST(QkvPairDeath, NullPartialsBeforeAnyLaunch) {
  for (const Entry& e : kEntries)
    for (int64_t M : {1, 32})
      EXPECT_DEATH(
          (announce_launches(), call(e, 4, 8, M, nullptr)),
          fatal_regex("csrc\\attention\\full\\..\\..\\gemm_core\\gemm_proj_core", 947,
                      "the segmented pair's split arm needs its fp32 partials (got null)"));
}

}  // namespace

}  // namespace qkv_pair_test
