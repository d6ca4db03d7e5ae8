// The MoE layer with fp8 experts through velkora_fused_moe_fp8 against the dense MoE reference in
// double (weights dequantised from the e4m3 definition and the block scales): every expert path
// (narrow decode at M 1, 3 on the 4-row kernel, wide decode at 5, LDS tiles of 64 and 128 rows) on
// geometries 0, 2 and 3 (geometry 2's tile path in its unlimited case); fp8 and bf16 experts
// holding the same values; the knob's wide decode path against the narrow one; no activation limit
// on geometry 2.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fp8_layer_fixture.h"
#include "support/sanitized.h"

namespace {

using namespace fp8_layer_test;
using layer_test::normalised_error;
using velkora::test::ScopedGeometry;

// The layer's roundings (weights, act, down_out and out to bf16) give about 1e-5.
constexpr double kMaxError = 1e-4;

using velkora::test::kSanitized;

struct Case {
  int64_t M;
  int32_t rows, lds;  // forced tile; rows 0: by M
};

class MoeFp8Layer : public moe_test::KnobTest, public testing::WithParamInterface<Geo> {};

TEST_P(MoeFp8Layer, MatchesDenseReference) {
  const Geo& g = GetParam();
  ScopedGeometry scope(g.id);
  std::vector<Case> cases = {{1, 0, 0}, {3, 0, 0}, {5, 0, 0}};
  // LDS tiles of 64 and 128 rows: at M 8 and 40 on geometry 0, at M 8 on geometry 3 (whose H
  // holds 20 scale blocks, no power of two).
  if (g.id != 2)
    for (int64_t M : g.id == 0 ? std::vector<int64_t>{8, 40} : std::vector<int64_t>{8})
      for (int32_t rows : {64, 128}) cases.push_back({M, rows, 1});
  if (kSanitized) {
    if (g.id == 2) GTEST_SKIP() << "geometry 2 under the sanitizers";
    cases = g.id == 0 ? std::vector<Case>{{1, 0, 0}, {5, 0, 0}, {5, 64, 1}}
                      : std::vector<Case>{{1, 0, 0}};
  }
  int64_t rows = 0;
  for (const Case& c : cases) rows = std::max(rows, c.M);
  Fp8Layer layer(g, rows);
  for (const Case& c : cases) {
    const double err = normalised_error(layer.run_fp8(c.M, c.rows, c.lds), layer.reference(c.M, false));
    EXPECT_LE(err, kMaxError) << "M " << c.M << ", tile {" << c.rows << ", " << c.lds << "}";
  }

  if (g.id != 2 || kSanitized) return;
  // The bf16 experts limit g to 10 and u to +-10 here; the fp8 experts do not. The shared expert,
  // which every token reaches, gets gate and up sums well past both bounds: the layer follows the
  // unlimited reference on the narrow, wide and tile paths.
  layer.fill_fp8_expert(static_cast<int32_t>(g.E), 8.0f);
  for (const Case& c : {Case{1, 0, 0}, Case{5, 0, 0}, Case{5, 64, 1}}) {
    const std::vector<double> got = layer.run_fp8(c.M, c.rows, c.lds);
    const std::string at = "M " + std::to_string(c.M) + ", tile {" + std::to_string(c.rows) + "}";
    EXPECT_LE(normalised_error(got, layer.reference(c.M, false)), kMaxError) << "unlimited, " << at;
    EXPECT_GT(normalised_error(got, layer.reference(c.M)), 1e-2) << "limited, " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(, MoeFp8Layer, testing::ValuesIn(moe_test::kGeos),
                         [](const testing::TestParamInfo<Geo>& i) {
                           return "geometry" + std::to_string(i.param.id);
                         });

// fp8 experts holding bf16 values (e4m3 codes, every scale 1) and bf16 experts holding the same
// values give the same layer, up to the order of the fp32 sums: bit for bit where both members run
// the same kernel body in the same order (narrow, LDS tiles), within a few bf16 steps of
// down_out where they differ (M 3: the fp8 4-row kernel; M 5: the fp8 down kernel's two chains).
class MoeFp8Bf16 : public moe_test::KnobTest {};

TEST_F(MoeFp8Bf16, SameValuesSameLayer) {
  ScopedGeometry scope(0);
  const Geo& g = moe_test::kGeos[0];
  Fp8Layer layer(g, kSanitized ? 5 : 40, true);
  struct Row {
    Case c;
    bool bitwise;
  };
  std::vector<Row> rows = {{{1, 0, 0}, true}, {{3, 0, 0}, true}, {{5, 0, 0}, false},
                           {{40, 64, 1}, true}};
  if (kSanitized) rows = {{{1, 0, 0}, true}, {{5, 0, 0}, false}};
  for (const Row& r : rows) {
    const std::vector<double> fp8 = layer.run_fp8(r.c.M, r.c.rows, r.c.lds);
    const std::vector<double> bf16 = layer.run(r.c.M, r.c.rows, r.c.lds);
    const std::string at = "M " + std::to_string(r.c.M) + ", tile {" + std::to_string(r.c.rows) +
                           ", " + std::to_string(r.c.lds) + "}";
    if (r.bitwise) EXPECT_EQ(fp8, bf16) << at;
    EXPECT_LE(normalised_error(fp8, bf16), 1e-6) << at;
    EXPECT_LE(normalised_error(fp8, layer.reference(r.c.M, false)), kMaxError) << at;
  }
}

// The knob at 0 sends M = 1 and 3 to the wide decode kernels (the down one with two accumulator
// chains): on the same layout they agree with the narrow kernels up to the order of the sums.
TEST_F(MoeFp8Bf16, WideDecodeAgreesWithNarrow) {
  ScopedGeometry scope(3);
  Fp8Layer layer(moe_test::kGeos[2], kSanitized ? 1 : 3);
  for (int64_t M : kSanitized ? std::vector<int64_t>{1} : std::vector<int64_t>{1, 3}) {
    const std::vector<double> narrow = layer.run_fp8(M, 0, 0, 4), wide = layer.run_fp8(M, 0, 0, 0);
    EXPECT_LE(normalised_error(wide, narrow), 1e-6) << "M " << M;
    EXPECT_LE(normalised_error(wide, layer.reference(M, false)), kMaxError) << "M " << M;
  }
}

}  // namespace
