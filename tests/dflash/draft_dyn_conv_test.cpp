// Draft 1's dynamic convolution through its export: against a double reference of the block
// softmax mix, the launch, and the checks in their order.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dflash/draft_proj_test_util.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"

namespace velkora::test::draft_dyn_conv_test {
namespace {

using draft::fake;
using draft::select_draft;
// 16 heads of 320 channels make up the 5120 channels, so channel c belongs to head c / 320.
constexpr int64_t H = 5120, kHeads = 16, kHeadW = 320;

// out[t][c] = x[t][c] + g[site][c] sum_u softmax_u(l[t][h][.]) x[b blk + u][c], in double.
double reference(const std::vector<vk::bf16>& x, const std::vector<vk::bf16>& l,
                 const std::vector<vk::bf16>& g, int64_t t, int64_t c, int64_t blk, int site) {
  // first is the first row of t's block, and h is c's head. For example, t = 6, blk = 4 gives
  // first = 4, and c = 700 gives h = 2.
  const int64_t first = t - t % blk, h = c / kHeadW;
  // The largest logit is subtracted before each exp so that no term overflows. Starting at
  // -INFINITY lets the first logit replace it.
  double mx = -INFINITY, sum = 0, acc = 0;
  for (int64_t u = 0; u < blk; ++u) mx = std::max(mx, dbl(l[(t * kHeads + h) * blk + u]));
  for (int64_t u = 0; u < blk; ++u) sum += std::exp(dbl(l[(t * kHeads + h) * blk + u]) - mx);
  for (int64_t u = 0; u < blk; ++u)
    acc += std::exp(dbl(l[(t * kHeads + h) * blk + u]) - mx) / sum * dbl(x[(first + u) * H + c]);
  // site picks one of g's two H-wide rows of gains.
  return dbl(x[t * H + c]) + dbl(g[site * H + c]) * acc;
}

TEST(DraftDynConv, MatchesTheDoubleReference) {
  select_draft(1);
  for (int64_t blk : {1, 4, 16})
    for (int site : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "blk " << blk << " site " << site);
      // M is always whole blocks: blk 1 and blk 4 give two blocks (2 and 8 rows), and blk 16 gives
      // one block of 16.
      const int64_t M = blk == 16 ? 16 : 2 * blk;
      const auto x = random_bf16(M * H, 3 + blk), l = random_bf16(M * kHeads * blk, 5 + blk, -4, 4);
      // Gains that differ per site and channel, so a wrong site or channel shows.
      auto g = random_bf16(2 * H, 9, 0.25f, 2.0f);
      // Site 1's gains are -0.5 times site 0's, so reading the wrong site changes the sign and the
      // size of the mix.
      for (int64_t c = 0; c < H; ++c) g[H + c] = vk::to_bf16(-g[c].to_float() * 0.5f);
      // Eight spare elements past M * H hold the 0xBEEF canary, so a write past the last row shows
      // in the check after the loop.
      DeviceBuffer<vk::bf16> dx(x), dl(l), dg(g), out(M * H + 8);
      out.fill(vk::bf16::from_bits(0xBEEF));
      EXPECT_EQ(velkora_draft_dyn_conv(dx.get(), dl.get(), dg.get(), out.get(), M, blk, site,
                                       nullptr),
                hipSuccess);
      const auto got = out.host();
      for (int64_t t = 0; t < M; ++t)
        for (int64_t c = 0; c < H; ++c) {
          const double want = reference(x, l, g, t, c, blk, site);
          // One rounding of the result, plus the fp32 sums' error on terms of up to 4 x 2.
          ASSERT_NEAR(got[t * H + c].to_float(), want, std::ldexp(std::fabs(want), -8) + 1e-5)
              << "row " << t << " channel " << c;
        }
      for (int64_t i = M * H; i < M * H + 8; ++i) EXPECT_EQ(got[i].bits, 0xBEEF);
    }
}

TEST(DraftDynConvLaunch, OneBlockARowWithoutLds) {
  select_draft(1);
  auto* p = fake<vk::bf16>(0x10000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Nothing at M = 0 or a negative whole number of blocks.
  EXPECT_EQ(velkora_draft_dyn_conv(p, p, p, p, 0, 4, 0, nullptr), hipSuccess);
  // -8 is a whole multiple of 4, so this passes the block check and launches nothing, like M = 0.
  EXPECT_EQ(velkora_draft_dyn_conv(p, p, p, p, -8, 4, 1, nullptr), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // out right behind in0's 12 rows (it must not overlap them).
  EXPECT_EQ(velkora_draft_dyn_conv(p, p + 3, p + 8, p + 12 * 5120, 12, 4, 1, nullptr), hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel,
            "velkora::(anonymous namespace)::draft_dyn_conv_kernel<5120l, 2l, 16l, 320l>");
  // One block of 256 threads per row: 12 rows give 12 blocks.
  EXPECT_EQ(recs[0].grid.x, 12u);
  EXPECT_EQ(recs[0].block.x, 256u);
  EXPECT_EQ(recs[0].dynamic_lds, 0u);
  // Params mirrors the layout of the recorded argument bytes. The size check runs before
  // as<Params> reads them.
  struct Params {
    const uint16_t *in0, *in1, *in2;
    uint16_t* out;
    int64_t M;
    int32_t blk, site;
  };
  ASSERT_EQ(recs[0].params.size(), sizeof(Params));
  const auto a = recs[0].as<Params>();
  EXPECT_EQ(a.in1, reinterpret_cast<const uint16_t*>(p + 3));
  EXPECT_EQ(a.out, reinterpret_cast<uint16_t*>(p + 12 * 5120));
  EXPECT_EQ(a.M, 12);
  EXPECT_EQ(a.blk, 4);
  EXPECT_EQ(a.site, 1);
}

// The draft, then the site, then the block size.
TEST(DraftDynConvDeathTest, ChecksInOrder) {
  auto* p = fake<vk::bf16>(0x10000);
  auto call = [p](int64_t M, int64_t blk, int32_t site) {
    (void)velkora_draft_dyn_conv(p, p, p, p, M, blk, site, nullptr);
  };
  const std::string geometry = "csrc\\device\\geometry", unit = "csrc\\dflash\\dyn_conv";
  // With no draft selected, this check fires first, even though both blk 0 and site 2 are also
  // invalid.
  EXPECT_DEATH(call(4, 0, 2), fatal_regex(geometry, 145,
                                          "no DFlash draft is selected; call velkora_select_draft "
                                          "with the shape the checkpoint declares before any "
                                          "draft entry point"));
  select_draft(0);
  // Draft 0 is selected but rejected for this export at the next geometry check, before site and
  // blk are looked at.
  EXPECT_DEATH(call(4, 4, 0), fatal_regex(geometry, 146, "draft 0 is not one this build carries"));
  select_draft(1);
  const struct {
    int64_t M, blk;
    int32_t site;
    int line;
    std::string message;
  } rows[] = {
      {6, 0, 2, 79, "conv site is 0 (before the sublayer) or 1 (after), got 2"},
      {6, 0, -1, 79, "conv site is 0 (before the sublayer) or 1 (after), got -1"},
      {4, 0, 0, 82, "a draft step is whole blocks: M=4 is not a multiple of blk=0"},
      {0, -3, 1, 82, "a draft step is whole blocks: M=0 is not a multiple of blk=-3"},
      {6, 4, 0, 82, "a draft step is whole blocks: M=6 is not a multiple of blk=4"},
      {4, 8, 0, 82, "a draft step is whole blocks: M=4 is not a multiple of blk=8"},
      {-6, 4, 0, 82, "a draft step is whole blocks: M=-6 is not a multiple of blk=4"},
  };
  // Every row dies at the line and with the message it names, so the order of the checks is pinned
  // row by row.
  for (const auto& r : rows)
    EXPECT_DEATH(call(r.M, r.blk, r.site), fatal_regex(unit, r.line, r.message)) << r.message;
}

}  // namespace
}  // namespace velkora::test::draft_dyn_conv_test
