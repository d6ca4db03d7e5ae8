// The low-bit expert kernels against the README's dequantiser: random valid GGUF blocks for 2 or 3
// experts, laid out by the shuffle exports with the stride of that expert count, every policy of
// the format, against a double GEMM of the bf16-rounded weights and the gate_up epilogue.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "device/geometry.h"
#include "moe_lowbit/lowbit_fixture.h"
#include "support/uniform_real.h"

namespace lowbit_test {
namespace {

struct Policy {
  const char* name;  // as the kernel's name spells it
  int64_t M;
  bool narrow;
  velkora::MoeTileConfig tc;
};
// Dot2 m 1, 2, 4 (M = 3 runs m = 4), WmmaBN, Lds 64 and the 128-row Lds.
const Policy kPolicies[] = {
    {"MoeDecodeDot2<1, 128>", 1, true, {16, 0}},  {"MoeDecodeDot2<2, 128>", 2, true, {16, 0}},
    {"MoeDecodeDot2<4, 128>", 3, true, {16, 0}},  {"MoeDecodeWmmaBN<128>", 3, false, {16, 0}},
    {"MoePrefillLds<64, 128>", 3, false, {64, 1}}, {"MoePrefillLds<128, ", 3, false, {128, 1}},
};

struct Case {
  int32_t geometry;
  MoeRole role;
  int32_t fmt;
  int32_t experts;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << "geometry " << c.geometry << " role " << static_cast<int>(c.role) << " format " << c.fmt;
}

// Under the sanitizers, where the runtime is many times slower, every case runs the m = 1 narrow
// kernel and the 128-row tile (the two that read weights differently: a row a lane, and through the
// LDS stager), and geometry 2 (the largest) MXFP4 alone.

class LowbitExperts : public ::testing::TestWithParam<Case> {};

TEST_P(LowbitExperts, EveryPolicyMatchesTheDequantisedGemm) {
  const Case c = GetParam();
  if (kSanitized && c.geometry == velkora::kDeepSeekV4Flash && c.fmt != kMXFP4)
    GTEST_SKIP() << "geometry 2 under the sanitizers: MXFP4 only";
  velkora::select_geometry_id(c.geometry);
  const Geo g = active_geo();
  std::mt19937 rng(1234 + 17 * c.fmt + c.geometry);
  const LowbitTensor w(c.fmt, c.role, c.experts, rng);
  const bool gate_up = c.role == MoeRole::GateUp;
  const bool limit = gate_up && c.geometry == velkora::kDeepSeekV4Flash;
  const int64_t K = g.K(c.role), out_cols = gate_up ? g.I : g.H;
  // Geometry 2's column blocks run alike but for their offset: there a sample runs (the first and
  // last of every 16, so the grid's first and last), and only its columns are checked.
  const bool sampled = c.geometry == velkora::kDeepSeekV4Flash;
  auto kept_block = [&](uint32_t x) { return !sampled || x % 16 == 0 || x % 16 == 15; };

  for (const Policy& p : kPolicies) {
    if (kSanitized && p.M != 1 && p.tc.tile_rows != 128) continue;
    SCOPED_TRACE(p.name);
    const Layout lay(g, p.M, LowbitTensor::first(c.experts), p.tc.tile_rows);
    // A: the token rows (gate_up; geometry 2's drive g and u past the limit) or one act row per
    // sorted row (down).
    const int64_t a_rows = gate_up ? p.M : lay.P();
    velkora::test::UniformReal<double> dist(-1.0, 1.0);
    const double scale = limit ? 6.0 : 1.0;
    std::vector<uint16_t> a(a_rows * K);
    for (auto& v : a) v = bf16_bits(scale * dist(rng));
    DeviceBuffer<uint16_t> da(a), dc(lay.P() * out_cols);
    dc.fill(0x7fc1);  // a NaN canary: rows (and unsampled columns) nobody writes stay so
    int64_t span = out_cols;  // output columns of one column block
    {
      vkrt::ScopedOptions o({.record = true, .block_filter = [&](dim3 b) { return kept_block(b.x); }});
      run_role(c.role, c.fmt, p.M, p.narrow, p.tc, reinterpret_cast<const vk::bf16*>(da.get()),
               w.planes(), lay.map(), reinterpret_cast<vk::bf16*>(dc.get()));
      const auto launches = vkrt::take_launches();
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_NE(launches[0].kernel.find(p.name), std::string::npos) << launches[0].kernel;
      EXPECT_EQ(launches[0].status, hipSuccess);
      const uint32_t blocks = launches[0].grid.x;
      ASSERT_TRUE(!sampled || blocks % 16 == 0) << blocks;  // the last block is in the sample
      span = out_cols / blocks;
    }
    auto kept = [&](int64_t i) { return kept_block(static_cast<uint32_t>(i / span)); };
    const std::vector<uint16_t> out = dc.host();
    int beyond = 0;
    for (int64_t r = 0; r < lay.P(); ++r) {
      if (lay.ids[r] < 0) {
        EXPECT_EQ(out[r * out_cols], 0x7fc1) << "padding row " << r;
        continue;
      }
      std::vector<double> raw;
      const std::vector<double> ref = reference_row(w, c.role, lay, a, r, limit, kept, &raw);
      double rms = 0;
      int64_t checked = 0;
      for (int64_t i = 0; i < out_cols; ++i)
        if (kept(i)) rms += ref[i] * ref[i], ++checked;
      rms = std::sqrt(rms / static_cast<double>(checked));
      for (size_t i = 0; i < ref.size(); ++i) beyond += raw[i] != ref[i];
      for (int64_t i = 0; i < out_cols; ++i) {
        const double got = bf16_value(out[r * out_cols + i]);
        if (!kept(i)) {
          ASSERT_EQ(out[r * out_cols + i], 0x7fc1) << "row " << r << " unsampled column " << i;
          continue;
        }
        ASSERT_NEAR(got, ref[i], 8e-3 * std::abs(ref[i]) + 2e-3 * rms)
            << "row " << r << " column " << i;
      }
    }
    if (limit) EXPECT_GT(beyond, 0) << "the inputs should reach the limit";
  }
}

const Case kCases[] = {
    {velkora::kQwen36MoeA3B, MoeRole::GateUp, kIQ2_XXS, 3},
    {velkora::kQwen36MoeA3B, MoeRole::GateUp, kIQ3_XXS, 3},
    {velkora::kQwen36MoeA3B, MoeRole::GateUp, kMXFP4, 3},
    {velkora::kQwen36MoeA3B, MoeRole::GateUp, kIQ2_S, 3},
    {velkora::kQwen36MoeA3B, MoeRole::GateUp, kIQ3_S, 3},
    {velkora::kQwen36MoeA3B, MoeRole::Down, kIQ2_XXS, 3},
    {velkora::kQwen36MoeA3B, MoeRole::Down, kIQ3_XXS, 3},
    {velkora::kQwen36MoeA3B, MoeRole::Down, kMXFP4, 3},
    {velkora::kQwen36MoeA3B, MoeRole::Down, kIQ2_S, 3},
    {velkora::kQwen36MoeA3B, MoeRole::Down, kIQ3_S, 3},
    {velkora::kDeepSeekV4Flash, MoeRole::GateUp, kIQ2_XXS, 2},
    {velkora::kDeepSeekV4Flash, MoeRole::GateUp, kIQ3_XXS, 2},
    {velkora::kDeepSeekV4Flash, MoeRole::GateUp, kMXFP4, 2},
    {velkora::kDeepSeekV4Flash, MoeRole::GateUp, kIQ2_S, 2},
    {velkora::kDeepSeekV4Flash, MoeRole::GateUp, kIQ3_S, 2},
    {velkora::kQwen38FlashNext, MoeRole::Down, kMXFP4, 3},
};
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kFmt[] = {"IQ2_XXS", "IQ3_XXS", "MXFP4", "IQ2_S", "IQ3_S"};
  const Case& c = info.param;
  return "g" + std::to_string(c.geometry) + (c.role == MoeRole::GateUp ? "_gate_up_" : "_down_") +
         kFmt[c.fmt];
}
INSTANTIATE_TEST_SUITE_P(Blocks, LowbitExperts, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace lowbit_test
