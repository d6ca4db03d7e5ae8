// The dual-format k-quant decode entry against the split path it stands in for: one sorted layout
// run through grouped_expert_gemm_kquant_dual, and through grouped_expert_gemm_kquant twice (the
// routed experts in format F in mode 1, then the shared Q8_0 expert in mode 2), must leave `act`
// and `down_out` bit for bit the same, rows the calls do not own included. The split path is held
// against the FFN in double by tests/moe_kquant.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kquant/kquant_reference.h"
#include "mlp/mlp_test_util.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant.h"
#include "moe/moe_experts_kquant_dual.h"
#include "moe/moe_sorted_layout.h"
#include "moe_experts/expert_fixture.h"
#include "moe_kquant/kquant_expert_fixture.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/sanitized.h"

namespace {

using moe_expert_test::random_bf16;
using moe_kquant_test::KQuantPlanes;
using moe_expert_test::Shape;
using moe_expert_test::SortedWorkspace;
using velkora::test::DeviceBuffer;
using velkora::test::ScopedGeometry;

using velkora::test::kSanitized;

constexpr uint16_t kSentinel = 0x7e5a;  // a finite bf16 no kernel result here takes

struct Case {
  int32_t geometry, gu_fmt, dn_fmt;
  int64_t M;
};

// Geometry 2's projections are sampled: gate_up workgroups x in kGateUpX, down in kDownX (of 32),
// the same columns on both paths (a bn-32 workgroup x covers a quarter of the bn-128 one's).
// Activations the gate_up launches leave alone are the zeros `act` starts with on both paths.
bool sampled(int32_t geometry) { return geometry == 2; }
const std::vector<uint32_t> kGateUpX = {0, 31}, kDownX = {7, 30};
std::function<bool(dim3)> keep(const std::vector<uint32_t>& xs, uint32_t per) {
  return [xs, per](dim3 b) {
    for (uint32_t x : xs)
      if (b.x / per == x) return true;
    return false;
  };
}

struct Outputs {
  std::vector<uint16_t> act, down;
};

// act starts at 0 (sampled) or the sentinel, down_out at the sentinel.
Outputs run_path(const Case& c, const Shape& s, const SortedWorkspace& sw,
                 const KQuantPlanes& routed, const KQuantPlanes& shared,
                 const DeviceBuffer<uint16_t>& x, bool dual) {
  DeviceBuffer<uint16_t> act(sw.P * s.I), down(sw.P * s.H);
  act.fill(sampled(c.geometry) ? 0 : kSentinel);
  down.fill(kSentinel);
  const auto* xp = reinterpret_cast<const vk::bf16*>(x.get());
  auto* ap = reinterpret_cast<vk::bf16*>(act.get());
  auto* dp = reinterpret_cast<vk::bf16*>(down.get());
  vkrt::Options o = vkrt::options();
  if (sampled(c.geometry)) {
    const auto gu = keep(kGateUpX, 1), dn = keep(kDownX, 1);
    const auto gu32 = keep(kGateUpX, 4), dn32 = keep(kDownX, 4);
    o.block_filter = dual ? mlp_test::per_launch({gu, dn}) : mlp_test::per_launch({gu, dn, gu32, dn32});
  }
  vkrt::ScopedOptions scoped(o);
  if (dual) {
    velkora::grouped_expert_gemm_kquant_dual(
        c.gu_fmt, c.dn_fmt, xp, routed.gu_q(), routed.gu_meta.get(), routed.dn_q(),
        routed.dn_meta.get(), shared.gu_q(), shared.gu_meta.get(), shared.dn_q(),
        shared.dn_meta.get(), sw.ws.sorted_ids, sw.ws.tile_expert, sw.ws.sort_meta, sw.T, c.M, ap,
        dp, nullptr, nullptr);
  } else {
    velkora::grouped_expert_gemm_kquant(c.gu_fmt, c.dn_fmt, xp, routed.gu_q(), routed.gu_meta.get(),
                                        routed.dn_q(), routed.dn_meta.get(), sw.ws.sorted_ids,
                                        sw.ws.tile_expert, sw.ws.sort_meta, sw.T, c.M, ap, dp,
                                        nullptr, nullptr, velkora::kMoeRoutedExperts, 0);
    velkora::grouped_expert_gemm_kquant(8, 8, xp, shared.gu_q(), shared.gu_meta.get(),
                                        shared.dn_q(), shared.dn_meta.get(), sw.ws.sorted_ids,
                                        sw.ws.tile_expert, sw.ws.sort_meta, sw.T, c.M, ap, dp,
                                        nullptr, nullptr, velkora::kMoeSharedExpert,
                                        static_cast<int32_t>(s.E));
  }
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  return {act.host(), down.host()};
}

// The first differing value of two images, or none.
::testing::AssertionResult same(const std::vector<uint16_t>& dual,
                                const std::vector<uint16_t>& split, int64_t cols) {
  for (size_t i = 0; i < dual.size(); ++i)
    if (dual[i] != split[i])
      return ::testing::AssertionFailure()
             << "row " << i / cols << " column " << i % cols << ": dual "
             << moe_expert_test::bf16_value(dual[i]) << ", split "
             << moe_expert_test::bf16_value(split[i]);
  return ::testing::AssertionSuccess();
}

// One layout of M tokens (the fixture's routing to experts 0, 1 and the shared bucket E) under the
// automatic tile config; x of deviation x_scale.
void check(const Case& c, double x_scale) {
  ScopedGeometry geo(c.geometry);
  const Shape s = moe_expert_test::active_shape();
  const KQuantPlanes routed(s, c.gu_fmt, c.dn_fmt, moe_expert_test::kRouted,
                            7 * c.gu_fmt + c.dn_fmt);
  const KQuantPlanes shared(s, 8, 8, 1, 99);
  std::mt19937 rng(3 + c.M);
  const DeviceBuffer<uint16_t> x(random_bf16(c.M * s.H, x_scale, rng));
  const SortedWorkspace sw(s, c.M);
  const Outputs dual = run_path(c, s, sw, routed, shared, x, true);
  const Outputs split = run_path(c, s, sw, routed, shared, x, false);
  EXPECT_TRUE(same(dual.act, split.act, s.I)) << "act";
  EXPECT_TRUE(same(dual.down, split.down, s.H)) << "down_out";
  // The calls did write: every real row of the layout, in some sampled column at least.
  int64_t written = 0;
  for (int64_t row = 0; row < sw.P; ++row)
    written += sw.sorted_ids[row] >= 0 && sw.bucket_of_row(row) >= 0 &&
               dual.down[row * s.H + kDownX[0] * 128] != kSentinel;
  EXPECT_GE(written, c.M * 2);
}

std::string case_name(const testing::TestParamInfo<Case>& i) {
  return "G" + std::to_string(i.param.geometry) + "_q" + std::to_string(i.param.gu_fmt) + "_q" +
         std::to_string(i.param.dn_fmt) + "_M" + std::to_string(i.param.M);
}

// Geometries 0 and 3: every routed gate_up format at M 1..4 (M 3 runs the m = 4 kernels), with
// the down format of the same code shape (geometry 3's down: the ragged-K 8 and 20).
std::vector<Case> cases() {
  const std::vector<int32_t> formats = kSanitized ? std::vector<int32_t>{3, 6, 20}
                                                  : std::vector<int32_t>{2, 3, 4, 5, 6, 8, 20, 23};
  const std::vector<int64_t> ms = kSanitized ? std::vector<int64_t>{1, 3}
                                             : std::vector<int64_t>{1, 2, 3, 4};
  std::vector<Case> v;
  for (int32_t geometry : {0, 3})
    for (size_t i = 0; i < formats.size(); ++i) {
      const int32_t q = formats[i];
      const int32_t dn = geometry == 3 ? (i % 2 == 0 ? 8 : 20) : formats[(i + 1) % formats.size()];
      for (int64_t M : ms) v.push_back({geometry, q, dn, M});
    }
  return v;
}

class DualEqualsSplit : public testing::TestWithParam<Case> {};
TEST_P(DualEqualsSplit, ActAndDownOut) { check(GetParam(), 1.0); }
INSTANTIATE_TEST_SUITE_P(MoeDual, DualEqualsSplit, testing::ValuesIn(cases()), case_name);

// Geometry 2, sampled columns, inputs of deviation 4: gate values above 10 and up values beyond
// +-10, where the split path's gate_up limit (X = 10000) changes the activation. Both paths limit.
std::vector<Case> geometry2_cases() {
  const std::vector<int32_t> formats = kSanitized ? std::vector<int32_t>{4}
                                                  : std::vector<int32_t>{2, 3, 4, 5, 6, 8, 20, 23};
  const std::vector<int64_t> ms = kSanitized ? std::vector<int64_t>{1}
                                             : std::vector<int64_t>{1, 2, 3, 4};
  std::vector<Case> v;
  for (size_t i = 0; i < formats.size(); ++i)
    for (int64_t M : ms) v.push_back({2, formats[i], formats[(i + 3) % formats.size()], M});
  return v;
}
class DualEqualsSplitG2 : public testing::TestWithParam<Case> {};
TEST_P(DualEqualsSplitG2, BeyondTheLimit) { check(GetParam(), 4.0); }
INSTANTIATE_TEST_SUITE_P(MoeDual, DualEqualsSplitG2, testing::ValuesIn(geometry2_cases()),
                         case_name);

}  // namespace
