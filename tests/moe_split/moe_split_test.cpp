// The split MoE layers through their exports against the dense MoE reference in double: routed
// experts k-quant, low-bit, or low-bit gate_up with k-quant down, and the token-id form, each with
// a k-quant or a bf16 shared expert stored apart, on geometries 0, 2 and 3, over the decode paths
// (with the dual launch where it applies), the wide decode path and the 128-row LDS tiles (with
// and without the merged launch). Then the combined launches against the separate calls.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "moe/moe_experts_kquant_dual.h"
#include "moe/moe_experts_merged.h"
#include "split_fixture.h"

namespace split_test::moe_split_test {
namespace {

using layer_test::normalised_error;
using lowbit_test::kSanitized;
using velkora::test::ScopedGeometry;

// The layer's roundings (weights, act, down_out and out to bf16) give about 1e-5.
constexpr double kMaxError = 1e-4;

// Low-bit and k-quant format ids.
enum : int32_t { kIQ2_XXS = 0, kIQ3_XXS = 1, kMXFP4 = 2, kIQ2_S = 3, kIQ3_S = 4 };
enum : int32_t { kQ4_K = 4, kQ5_K = 5, kQ6_K = 6, kQ8_0 = 8, kIQ4_NL = 20 };

struct LayerRun {
  int64_t M;
  int32_t rows = 0, lds = 0;  // forced tile; rows 0: by M
  bool force_split = false;
};

struct Case {
  const char* name;
  int32_t geometry;
  Formats f;
  std::vector<LayerRun> runs;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Geo& geo(int32_t id) { return moe_test::kGeos[id == 0 ? 0 : id == 2 ? 1 : 2]; }

// Token-id table rows of geometry 0 (k = 8): -1 pads and an id past E route a slot to the shared
// expert with weight 0.
const std::vector<std::vector<int64_t>> kTable = {{3, 17, 250, -1, 42, 99, 128, 7},
                                                  {-1, -1, 5, 17, 3, 200, 255, 0},
                                                  {255, 254, 3, 17, 42, 99, 1, 300},
                                                  {7, -1, 128, 250, 5, 0, 1, 2},
                                                  {17, 3, 42, 99, 128, 200, 250, 255}};

class MoeSplit : public moe_test::KnobTest, public testing::WithParamInterface<Case> {};

TEST_P(MoeSplit, MatchesDenseReference) {
  const Case& c = GetParam();
  if (kSanitized && c.geometry == 2) GTEST_SKIP() << "geometry 2 under the sanitizers";
  ScopedGeometry scope(c.geometry);
  // Under the sanitizers, where the runtime is many times slower, the first run of each case.
  std::vector<LayerRun> runs = c.runs;
  if (kSanitized) runs.resize(1);
  int64_t rows = 0;
  for (const LayerRun& r : runs) rows = std::max(rows, r.M);
  const SplitLayer layer(geo(c.geometry), rows, c.f,
                         c.f.form == Form::Tid2eid ? kTable : std::vector<std::vector<int64_t>>{});
  for (const LayerRun& r : runs) {
    velkora_moe_lowbit_force_split(r.force_split);
    const double err = normalised_error(layer.run(r.M, r.rows, r.lds), layer.reference(r.M));
    EXPECT_LE(err, kMaxError) << "M " << r.M << ", tile {" << r.rows << ", " << r.lds
                              << "}, force split " << r.force_split;
  }
}

const Case kCases[] = {
    // k-quant routed experts: decode (M 1 to 4, the dual launch with a Q8_0 shared expert) and
    // wide decode (M 5, separate calls).
    {"kquant_g0_Q4K_sharedQ8", 0, {Form::KQuant, kQ4_K, kQ4_K, kQ8_0, kQ8_0}, {{1}, {4}, {5}}},
    {"kquant_g0_Q8_sharedbf16", 0, {Form::KQuant, kQ8_0, kQ8_0}, {{1}, {5}}},
    {"kquant_g0_Q4K_sharedQ5K", 0, {Form::KQuant, kQ4_K, kQ4_K, kQ5_K, kQ5_K}, {{2}, {5}}},
    {"kquant_g2_Q8_sharedQ8", 2, {Form::KQuant, kQ8_0, kQ8_0, kQ8_0, kQ8_0}, {{1}, {5}}},
    {"kquant_g2_Q4K_sharedbf16", 2, {Form::KQuant, kQ4_K, kQ4_K}, {{3}}},
    {"kquant_g2_Q8_sharedQ5K", 2, {Form::KQuant, kQ8_0, kQ8_0, kQ5_K, kQ5_K}, {{5}}},
    {"kquant_g3_Q4K_Q8down_sharedQ8", 3, {Form::KQuant, kQ4_K, kQ8_0, kQ8_0, kQ8_0}, {{1}, {5}}},
    {"kquant_g3_Q8_IQ4NLdown_sharedbf16", 3, {Form::KQuant, kQ8_0, kIQ4_NL}, {{2}}},
    // low-bit routed experts: the 128-row LDS tile forced, with the merged launch (a Q6_K shared
    // expert, no MXFP4 role) and split; MXFP4 with a bf16 shared expert; geometry 3's MXFP4 down.
    {"lowbit_g0_IQ2XXS_sharedQ6K",
     0,
     {Form::Lowbit, kIQ2_XXS, kIQ2_XXS, kQ6_K, kQ6_K},
     {{1}, {5, 128, 1}, {5, 128, 1, true}}},
    {"lowbit_g0_MXFP4_sharedbf16", 0, {Form::Lowbit, kMXFP4, kMXFP4}, {{1}, {5}}},
    {"lowbit_g3_IQ3XXS_MXFP4down_sharedQ8", 3, {Form::Lowbit, kIQ3_XXS, kMXFP4, kQ8_0, kQ8_0}, {{1}}},
    {"lowbit_g3_IQ2S_MXFP4down_sharedbf16", 3, {Form::Lowbit, kIQ2_S, kMXFP4}, {{1}, {5}}},
    // low-bit gate_up, k-quant down.
    {"lowbit_kquant_down_g0_IQ2XXS_Q4Kdown_sharedQ8",
     0,
     {Form::LowbitKQuantDown, kIQ2_XXS, kQ4_K, kQ8_0, kQ8_0},
     {{1}, {5}}},
    {"lowbit_kquant_down_g3_IQ3S_Q8down_sharedbf16", 3, {Form::LowbitKQuantDown, kIQ3_S, kQ8_0}, {{3}}},
    // the token-id form, -1 entries included.
    {"tid2eid_g0_IQ3S_IQ2XXSdown_sharedQ8", 0, {Form::Tid2eid, kIQ3_S, kIQ2_XXS, kQ8_0, kQ8_0}, {{1}, {5}}},
};
INSTANTIATE_TEST_SUITE_P(, MoeSplit, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// Two outputs of the same layer within bf16 rounding: the paths differ only in the order of the
// fp32 sums, so an activation may round to the neighbouring bf16 value; the normalised difference
// stays well below the layer's own rounding error against double (about 1e-5).
void expect_same_within_bf16(const std::vector<double>& a, const std::vector<double>& b,
                             const std::string& what) {
  EXPECT_LE(normalised_error(a, b), 1e-5) << what;
}

// The dual launch (k-quant routed experts, Q8_0 shared, narrow decode) against the routed and
// shared calls of the same layer: the k-quant narrow maximum 0 takes the dual path away.
class MoeSplitPaths : public moe_test::KnobTest {};

TEST_F(MoeSplitPaths, DualAgainstSeparate) {
  ScopedGeometry scope(0);
  const SplitLayer layer(geo(0), 4, {Form::KQuant, kQ4_K, kQ4_K, kQ8_0, kQ8_0});
  for (int64_t M : {1, 4}) {
    velkora_moe_kquant_narrow_force_max_m(4);
    if (!velkora::moe_dual_ok(kQ8_0, kQ8_0, M)) GTEST_SKIP() << "no dual launch in this build";
    const std::vector<double> dual = layer.run(M);
    velkora_moe_kquant_narrow_force_max_m(0);
    ASSERT_FALSE(velkora::moe_dual_ok(kQ8_0, kQ8_0, M));
    expect_same_within_bf16(dual, layer.run(M), "M " + std::to_string(M));
  }
}

// The merged launch (i-quant routed experts, Q6_K shared, 128-row LDS tiles) against the routed
// and shared calls of the same layer: the low-bit split knob takes the merged path away.
TEST_F(MoeSplitPaths, MergedAgainstSeparate) {
  // The 128-row tiles of a whole layer twice take minutes under the sanitizers; there the merged
  // kernel's equality with the separate calls is held by the expert-level tests of tests/moe_merged.
  if (kSanitized) GTEST_SKIP() << "whole-layer 128-row tiles under the sanitizers";
  ScopedGeometry scope(0);
  const int64_t M = 5;
  velkora_moe_dispatch_force(128, 1);
  const bool merged = velkora::moe_merged_ok(kIQ2_XXS, kIQ2_XXS, kQ6_K, kQ6_K, M);
  velkora_moe_dispatch_force(0, 0);
  if (!merged) GTEST_SKIP() << "no merged launch in this build";
  const SplitLayer layer(geo(0), M, {Form::Lowbit, kIQ2_XXS, kIQ2_XXS, kQ6_K, kQ6_K});
  const std::vector<double> one = layer.run(M, 128, 1);
  velkora_moe_lowbit_force_split(1);
  expect_same_within_bf16(one, layer.run(M, 128, 1), "tile {128, 1}");
}

}  // namespace
}  // namespace split_test::moe_split_test
