// The whole bf16 MoE layer through velkora_fused_moe against the dense MoE reference in double
// (routing from the router weights, the expert FFN from the bf16 weights, no rounding): every
// expert path (narrow decode at M 1, 3 and 4, wide decode at 5 and 8, LDS tiles of 64 and 128
// rows, decode kernels on 64-row tiles) on geometries 0, 2 and 3, and geometry 2's activation
// limit.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "layer_fixture.h"
#include "support/sanitized.h"

namespace {

using namespace layer_test;
using velkora::test::ScopedGeometry;

// The layer's roundings (act, down_out and out to bf16) give about 1e-5.
constexpr double kMaxError = 1e-4;

// Under the sanitizers, where the runtime is many times slower, geometry 0 runs one case of each
// kernel family (narrow, wide, LDS tile), geometry 3 (whose sizes are no powers of two) M = 1, and
// geometry 2 (the largest, whose limit is arithmetic the other build checks) is left out.
using velkora::test::kSanitized;

struct Case {
  int64_t M;
  int32_t rows, lds;  // forced tile; rows 0: by M
};

class MoeLayer : public moe_test::KnobTest, public testing::WithParamInterface<Geo> {};

TEST_P(MoeLayer, MatchesDenseReference) {
  const Geo& g = GetParam();
  ScopedGeometry scope(g.id);
  std::vector<Case> cases = {{1, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {8, 0, 0}};
  // The tile paths on the smallest geometry: LDS tiles of 64 and 128 rows, and the decode kernels
  // handed 64-row tiles.
  if (g.id == 0)
    for (int64_t M : {8, 40})
      for (Case c : {Case{M, 64, 1}, Case{M, 128, 1}, Case{M, 64, 0}}) cases.push_back(c);
  if (kSanitized) {
    if (g.id == 2) GTEST_SKIP() << "geometry 2 under the sanitizers";
    cases = g.id == 0 ? std::vector<Case>{{1, 0, 0}, {5, 0, 0}, {5, 64, 1}}
                      : std::vector<Case>{{1, 0, 0}};
  }
  int64_t rows = 0;
  for (const Case& c : cases) rows = std::max(rows, c.M);
  Layer layer(g, rows);
  for (const Case& c : cases) {
    const double err = normalised_error(layer.run(c.M, c.rows, c.lds), layer.reference(c.M));
    EXPECT_LE(err, kMaxError) << "M " << c.M << ", tile {" << c.rows << ", " << c.lds << "}";
  }

  if (g.id != 2) return;
  // Geometry 2 limits g to 10 and u to +-10 before the activation: the shared expert, which every
  // token reaches, gets gate and up rows whose sums go well past both bounds. The layer follows
  // the limited reference, and the unlimited one lies far from it.
  layer.fill_expert(static_cast<int32_t>(g.E), 8.0f);
  for (int64_t M : {1, 5}) {
    const std::vector<double> got = layer.run(M, 0, 0);
    EXPECT_LE(normalised_error(got, layer.reference(M)), kMaxError) << "limited, M " << M;
    EXPECT_GT(normalised_error(got, layer.reference(M, false)), 1e-2) << "unlimited, M " << M;
  }
}

INSTANTIATE_TEST_SUITE_P(, MoeLayer, testing::ValuesIn(moe_test::kGeos),
                         [](const testing::TestParamInfo<Geo>& i) {
                           return "geometry" + std::to_string(i.param.id);
                         });

}  // namespace
