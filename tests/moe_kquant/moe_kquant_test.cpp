// The k-quant expert GEMMs through their entry (grouped_expert_gemm_kquant): for every format, every
// path of both instance sets on a sort-made layout, against the GGUF dequantiser of the tests, the
// expert FFN in double and the gate_up epilogue in double; geometry 3's down at K = 640 in the
// ragged-K formats; geometry 2's gate_up limit.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kquant_expert_fixture.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant.h"
#include "moe/moe_sorted_layout.h"
#include "support/fatal_report.h"
#include "support/sanitized.h"

namespace moe_kquant_test {

namespace {

using namespace moe_kquant_test;
using moe_expert_test::bf16_value;
using moe_expert_test::random_bf16;
using moe_expert_test::ref_act;
using moe_expert_test::ref_down;
using moe_expert_test::SortedWorkspace;
using velkora::test::ScopedGeometry;

constexpr uint16_t kSentinel = 0x7e5a;  // a finite bf16 no kernel result here takes

struct ScopedTile {
  ScopedTile(int32_t rows, int32_t lds) { velkora::moe_dispatch_force(rows, lds); }
  ~ScopedTile() { velkora::moe_dispatch_force(0, 0); }
};

// got (bf16) against want (double): every value within 1/64 of itself plus 1/256 of the row's rms,
// and the row's normalised squared error at most 1e-4. A wrong row, column or expert misses both.
::testing::AssertionResult near_row(const uint16_t* got, const std::vector<double>& want) {
  double err = 0, ref = 0;
  for (double w : want) ref += w * w;
  const double rms = std::sqrt(ref / static_cast<double>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    const double g = bf16_value(got[i]), d = g - want[i];
    err += d * d;
    if (!(std::fabs(d) <= std::fabs(want[i]) / 64 + rms / 256))
      return ::testing::AssertionFailure() << "column " << i << ": " << g << " vs " << want[i];
  }
  if (!(err <= 1e-4 * ref)) return ::testing::AssertionFailure() << "normalised error " << err / ref;
  return ::testing::AssertionSuccess();
}

// Experts 0 and 1 are the routed ones of the fixture's routing (moe_experts/expert_fixture.h);
// expert 2 of the same tensors serves as the shared expert of mode-2 calls.
constexpr int32_t kExperts = 3, kSharedIndex = 2;

struct Case {
  const char* name;
  int32_t geometry, fmt;
  int32_t tile_rows, lds;  // forced tile, 0: by M
  int64_t M_arg;           // the M the entry is told: it picks the path
};

// One case: a layout of `tokens` tokens sorted under the case's tile, a routed (mode 1) and a
// shared-expert (mode 2) call; every real row of their buckets against the FFN in double (act from
// the bf16 inputs, down from the act row the kernel wrote), every other row untouched.
// `beyond` counts the activations that geometry 2's limit changed (the limit must be reached).
void check_case(const Case& c, int64_t tokens, double x_scale, int64_t* beyond = nullptr) {
  ScopedGeometry geo(c.geometry);
  const Shape s = moe_expert_test::active_shape();
  const int dn_fmt = c.geometry == 3 && c.fmt != 8 && c.fmt != 20 ? 8 : c.fmt;
  const KQuantExperts ex(s, c.fmt, dn_fmt, kExperts, 11 * c.fmt + c.geometry);
  std::mt19937 rng(5);
  const std::vector<uint16_t> x = random_bf16(tokens * s.H, x_scale, rng);
  DeviceBuffer<uint16_t> x_dev(x);
  ScopedTile tile(c.tile_rows, c.lds);
  const SortedWorkspace sw(s, tokens);
  const bool limit = c.geometry == 2;
  for (int32_t mode : {velkora::kMoeRoutedExperts, velkora::kMoeSharedExpert}) {
    SCOPED_TRACE(testing::Message() << c.name << ", format " << c.fmt << ", mode " << mode);
    const bool shared = mode == velkora::kMoeSharedExpert;
    const int64_t e0 = shared ? kSharedIndex : 0;
    DeviceBuffer<uint16_t> act(sw.P * s.I), down(sw.P * s.H);
    act.fill(kSentinel);
    down.fill(kSentinel);
    velkora::grouped_expert_gemm_kquant(
        c.fmt, dn_fmt, reinterpret_cast<const vk::bf16*>(x_dev.get()), ex.gu_q(e0), ex.gu_m(e0),
        ex.dn_q(e0), ex.dn_m(e0), sw.ws.sorted_ids, sw.ws.tile_expert, sw.ws.sort_meta, sw.T,
        c.M_arg, reinterpret_cast<vk::bf16*>(act.get()), reinterpret_cast<vk::bf16*>(down.get()),
        nullptr, nullptr, mode, shared ? static_cast<int32_t>(s.E) : 0);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    const std::vector<uint16_t> a = act.host(), d = down.host();
    int64_t checked = 0, stray = 0;
    for (int64_t row = 0; row < sw.P; ++row) {
      const int32_t bucket = sw.bucket_of_row(row), slot = sw.sorted_ids[row];
      const bool mine = bucket >= 0 && slot >= 0 && (bucket == s.E) == shared;
      if (!mine) {
        for (int64_t i = 0; i < s.I; ++i) stray += a[row * s.I + i] != kSentinel;
        for (int64_t i = 0; i < s.H; ++i) stray += d[row * s.H + i] != kSentinel;
        continue;
      }
      const ExpertWeights& w = ex.weights.at(shared ? kSharedIndex : bucket);
      const std::vector<double> want = ref_act(s, w, x.data() + slot / s.slots() * s.H, limit);
      ASSERT_TRUE(near_row(a.data() + row * s.I, want)) << "act of row " << row;
      if (beyond != nullptr) {  // how many activations the limit changed
        const std::vector<double> free = ref_act(s, w, x.data() + slot / s.slots() * s.H, false);
        for (int64_t i = 0; i < s.I; ++i) *beyond += std::fabs(free[i] - want[i]) > 1.0;
      }
      std::vector<double> act_row(s.I);
      for (int64_t i = 0; i < s.I; ++i) act_row[i] = bf16_value(a[row * s.I + i]);
      ASSERT_TRUE(near_row(d.data() + row * s.H, ref_down(s, w, act_row))) << "down of row " << row;
      ++checked;
    }
    EXPECT_EQ(stray, 0) << "values written outside the call's rows";
    EXPECT_GE(checked, shared ? tokens : 2 * tokens);
  }
}

// Geometry 0, 6 tokens, every format on every path: narrow M 1, 2, 3 (the m = 4 kernel) and 4, wide
// at M 12, and the forced LDS tiles of 64 and 128 rows; decode kernels also on forced 64-row tiles.
class KQuantPaths : public testing::TestWithParam<Case> {};
TEST_P(KQuantPaths, MatchTheFfnInDouble) { check_case(GetParam(), 6, 1.0); }

// Under the sanitizers, where the runtime is many times slower, geometry 0 runs a format of each
// code shape (2-bit with a 1-bit plane, 4-bit with a 2-bit plane, the IQ4 table) and geometry 3
// the ragged-K Q8_0.
using velkora::test::kSanitized;

std::vector<Case> path_cases() {
  std::vector<Case> v;
  const std::vector<int32_t> g0 = kSanitized ? std::vector<int32_t>{3, 6, 20}
                                             : std::vector<int32_t>{2, 3, 4, 5, 6, 8, 20, 23};
  const std::vector<int32_t> g3 = kSanitized ? std::vector<int32_t>{8}
                                             : std::vector<int32_t>{8, 20, 3, 6};
  for (int32_t fmt : g0)
    for (const Case& c : {Case{"Dot2_1", 0, 0, 0, 0, 1}, Case{"Dot2_2", 0, 0, 0, 0, 2},
                          Case{"Dot2_3", 0, 0, 0, 0, 3}, Case{"Dot2_4", 0, 0, 0, 0, 4},
                          Case{"WmmaBN", 0, 0, 0, 0, 12}, Case{"WmmaBN_tile64", 0, 0, 64, 0, 12},
                          Case{"Lds64", 0, 0, 64, 1, 12}, Case{"Lds128", 0, 0, 128, 1, 12}}) {
      Case k = c;
      k.fmt = fmt;
      v.push_back(k);
    }
  // Geometry 3: down at K = 640 (two 256-column blocks and a 128-column one) in the ragged-K
  // formats; its gate_up in a format of each shape.
  for (int32_t fmt : g3)
    for (const Case& c : {Case{"G3_Dot2_1", 3, 0, 0, 0, 1}, Case{"G3_WmmaBN", 3, 0, 0, 0, 12},
                          Case{"G3_Lds64", 3, 0, 64, 1, 12}, Case{"G3_Lds128", 3, 0, 128, 1, 12}}) {
      Case k = c;
      k.fmt = fmt;
      v.push_back(k);
    }
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    MoeKQuant, KQuantPaths, testing::ValuesIn(path_cases()),
    [](const testing::TestParamInfo<Case>& i) {
      return std::string(i.param.name) + "_q" + std::to_string(i.param.fmt);
    });

// Geometry 2's gate_up limits g to 10 and u to [-10, 10] before silu(g) u: inputs of deviation 4
// drive the sums far past both (the reference is the limited FFN), on a narrow and a wide path.
TEST(MoeKQuant, Geometry2GateUpLimit) {
  if (kSanitized) GTEST_SKIP() << "geometry 2 under the sanitizers";
  for (const Case& c : {Case{"G2_Dot2_1", 2, 4, 0, 0, 1}, Case{"G2_WmmaBN", 2, 6, 0, 0, 5}}) {
    int64_t beyond = 0;
    check_case(c, 2, 4.0, &beyond);
    EXPECT_GT(beyond, 1000) << c.name;  // the inputs do reach past the limit
  }
}

}  // namespace

}  // namespace moe_kquant_test
