// The drafts' SwiGLU through its export: against the formula in double with the special values,
// draft 1 against the dense MLP's kernel bit for bit, the stride gap, the launch, and the checks.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dflash/draft_proj_test_util.h"
#include "mlp/mlp_dense.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"

namespace velkora::test::draft_swiglu_test {
namespace {

using draft::fake;
using draft::select_draft;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint16_t kGap = 0x7fc1;  // a NaN in the stride gap: read into a result, it would show

int64_t inter(int32_t d) { return d == 0 ? 6144 : 17408; }

// Rows of gate|up at `stride`, random values in [-8, 8], the gap holding kGap.
std::vector<uint16_t> gate_up_rows(int64_t rows, int64_t I, int64_t stride, uint32_t seed) {
  const auto v = random_bf16(rows * stride, seed, -8.0f, 8.0f);
  std::vector<uint16_t> w(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    w[i] = static_cast<int64_t>(i) % stride < 2 * I ? v[i].bits : kGap;
  return w;
}

std::vector<uint16_t> run(const std::vector<uint16_t>& in, int64_t stride, int64_t rows,
                          int64_t I) {
  DeviceBuffer<uint16_t> d_in(in), d_out(rows * I + 8);
  d_out.fill(0xBEEF);
  EXPECT_EQ(velkora_draft_swiglu(d_in.get(), stride, d_out.get(), rows, nullptr), hipSuccess);
  EXPECT_EQ(d_in.host(), in) << "gate|up is read only";
  auto out = d_out.host();
  for (int64_t i = rows * I; i < rows * I + 8; ++i) EXPECT_EQ(out[i], 0xBEEF) << "past the rows";
  return out;
}

struct Pair {
  float g, u;
};

// g and u rounded to bf16 as the kernel sees them; `want` the exact result where the formula's
// special values fix it (NaN: any NaN), else the double formula within one bf16 step.
void expect_value(float g, float u, uint16_t got, bool exact, float want) {
  const vk::bf16 b = vk::bf16::from_bits(got);
  if (exact) {
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(b.to_float())) << "g " << g << " u " << u;
    } else {
      EXPECT_EQ(got, vk::to_bf16(want).bits) << "g " << g << " u " << u << " got " << b.to_float();
    }
    return;
  }
  const double ref = static_cast<double>(g) / (1.0 + std::exp(-static_cast<double>(g))) * u;
  const double step = ref == 0 ? 0 : std::ldexp(1.0, std::ilogb(ref) - 7);
  EXPECT_NEAR(b.to_float(), ref, step) << "g " << g << " u " << u;
}

TEST(DraftSwiglu, MatchesTheFormulaWithItsSpecialValues) {
  // Each special case with its exact result, at the start of a row; the rest random.
  const struct {
    float g, u, want;
  } special[] = {
      {0.0f, 3.0f, 0.0f},      {-0.0f, 3.0f, -0.0f},    {0.0f, -3.0f, -0.0f},
      {-kInf, 2.0f, kNaN},     {-kInf, 0.0f, kNaN},     {-100.0f, 2.0f, -0.0f},
      {-1e30f, -2.0f, 0.0f},   {kInf, 2.0f, kInf},      {kInf, -2.0f, -kInf},
      {kInf, 0.0f, kNaN},      {kNaN, 1.0f, kNaN},      {1.0f, kNaN, kNaN},
      {1e30f, 1.0f, 1e30f},    {200.0f, -0.5f, -100.0f},
  };
  const std::vector<Pair> ordinary = {{1e4f, 1.5f}, {-1e4f, 1.5f}, {88.0f, -1.0f},
                                      {-88.0f, 1.0f}, {-20.0f, 3.0f}, {1e-30f, 7.0f},
                                      {-1e-30f, 7.0f}, {0.5f, 1e30f}};
  for (int32_t d : {0, 1}) {
    SCOPED_TRACE(d);
    select_draft(d);
    const int64_t I = inter(d), stride = 2 * I + 24, rows = 3;
    auto in = gate_up_rows(rows, I, stride, 7 + d);
    size_t col = 0;
    for (const auto& s : special) {
      in[col] = vk::to_bf16(s.g).bits;
      in[I + col++] = vk::to_bf16(s.u).bits;
    }
    for (const Pair& p : ordinary) {
      in[stride + col] = vk::to_bf16(p.g).bits;
      in[stride + I + col++] = vk::to_bf16(p.u).bits;
    }
    const auto out = run(in, stride, rows, I);
    col = 0;
    for (const auto& s : special) expect_value(s.g, s.u, out[col++], true, s.want);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = (r == 0 ? col : 0); j < I; ++j) {
        const float g = vk::bf16::from_bits(in[r * stride + j]).to_float();
        const float u = vk::bf16::from_bits(in[r * stride + I + j]).to_float();
        expect_value(g, u, out[r * I + j], false, 0);
        if (HasFailure()) return;
      }
  }
}

// Draft 1 shares the dense MLP's width: the same rows give the same bits, and the gap stays as it
// was (run() checks the input after the call).
TEST(DraftSwiglu, DraftOneIsTheDenseMlpBitForBit) {
  select_draft(1);
  constexpr int64_t I = 17408, stride = 2 * I + 8, rows = 2;
  const auto in = gate_up_rows(rows, I, stride, 11);
  const auto got = run(in, stride, rows, I);
  DeviceBuffer<uint16_t> d_in(in), dense(rows * I);
  const auto* p = reinterpret_cast<const vk::bf16*>(d_in.get());
  (void)launch_swiglu<Qwen3627B>(GateUp{p, p + I, stride}, reinterpret_cast<vk::bf16*>(dense.get()),
                                 rows, nullptr);
  const auto want = dense.host();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
}

TEST(DraftSwigluLaunch, OneBlockOfTheDraftsWidthARow) {
  auto* p = fake<vk::bf16>(0x10000);
  struct Params {
    const uint16_t* gate_up;
    int64_t stride;
    uint16_t* out;
  };
  for (int32_t d : {0, 1}) {
    select_draft(d);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    for (int64_t rows : {0, -1, -5})
      EXPECT_EQ(velkora_draft_swiglu(p, 2 * inter(d), p, rows, nullptr), hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty());
    EXPECT_EQ(velkora_draft_swiglu(p, 2 * inter(d) + 64, p + 8, 5, nullptr), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::(anonymous namespace)::draft_swiglu_kernel<" +
                                  std::to_string(inter(d)) + "l>");
    EXPECT_EQ(recs[0].grid.x, 5u);
    EXPECT_EQ(recs[0].block.x, 256u);
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
    ASSERT_EQ(recs[0].params.size(), sizeof(Params));
    const auto a = recs[0].as<Params>();
    EXPECT_EQ(a.gate_up, reinterpret_cast<const uint16_t*>(p));
    EXPECT_EQ(a.stride, 2 * inter(d) + 64);
    EXPECT_EQ(a.out, reinterpret_cast<uint16_t*>(p + 8));
  }
}

// The draft first, then the stride (before the row test), then nothing at rows below 1.
TEST(DraftSwigluDeathTest, ChecksInOrder) {
  auto* p = fake<vk::bf16>(0x10000);
  const std::string none =
      "no DFlash draft is selected; call velkora_select_draft with the shape the checkpoint "
      "declares before any draft entry point";
  EXPECT_DEATH((void)velkora_draft_swiglu(p, 34816, p, 0, nullptr),
               fatal_regex("csrc\\device\\geometry", 145, none));
  select_draft(0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ(velkora_draft_swiglu(p, 12288, p, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_draft_swiglu(p, 12288, p, 1, nullptr), hipSuccess);
  EXPECT_EQ(vkrt::take_launches().size(), 1u);
  EXPECT_DEATH((void)velkora_draft_swiglu(p, 12280, p, 0, nullptr),
               fatal_regex("csrc\\dflash\\swiglu", 40,
                           "gate_up stride 12280 is narrower than gate|up (12288)"));
  select_draft(1);
  EXPECT_DEATH((void)velkora_draft_swiglu(p, 12288, p, 0, nullptr),
               fatal_regex("csrc\\dflash\\swiglu", 40,
                           "gate_up stride 12288 is narrower than gate|up (34816)"));
}

}  // namespace
}  // namespace velkora::test::draft_swiglu_test
