// The merged launch against the split path it replaces, at a forced {128, 1} tile with M 8 (a
// layout the library's sort makes: routed buckets 0 and 1, then the shared bucket E): the routed
// i-quant call in mode 1 then the shared k-quant call in mode 2 leave `act` and `down_out` exactly
// as the merged entry does (same bytes: both multiply the same bf16 weights in the same order). The
// merged values are also held against the expert FFN in double, so neither path can be vacuous.
//
// Sampled blocks: the first 256 GEMM columns of every tile (routed tiles take workgroups x < 2 in
// both paths, the shared tile x < 256 / bn of the merged launch and x < 2 of the split shared
// launch, whose tiles are 128 columns wide and count from bucket E's first tile); every other
// value stays as both paths started (`act` random, so the down role reads finite values).
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_moe_kquant.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant.h"
#include "moe/moe_experts_kquant_table.h"
#include "moe/moe_experts_lowbit.h"
#include "moe/moe_experts_merged.h"
#include "moe/moe_experts_merged_table.h"
#include "moe_kquant/kquant_expert_fixture.h"
#include "moe_lowbit/lowbit_fixture.h"
#include "support/fatal_report.h"

namespace {

using lowbit_test::kSanitized;
using lowbit_test::LowbitTensor;
using moe_expert_test::bf16_value;
using moe_expert_test::random_bf16;
using moe_expert_test::Shape;
using moe_expert_test::SortedWorkspace;
using moe_kquant_test::KQuantExperts;
using velkora::gemm_core::MoeRole;
using velkora::test::DeviceBuffer;
using velkora::test::ScopedGeometry;

constexpr int64_t kM = 8;
constexpr int64_t kSampledCols = 256;  // GEMM columns of every tile both paths compute
constexpr uint16_t kCanary = 0x7fc1;   // down_out before the launches

struct ScopedTile {
  ScopedTile(int32_t rows, int32_t lds) { velkora::moe_dispatch_force(rows, lds); }
  ~ScopedTile() { velkora::moe_dispatch_force(0, 0); }
};

struct Case {
  int32_t geometry, t, q_gu, q_dn;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << "geometry " << c.geometry << " t " << c.t << " q " << c.q_gu << "/" << c.q_dn;
}

// got (bf16) against want (double): within 1/64 of itself plus 1/256 of the values' rms.
::testing::AssertionResult near(const std::vector<double>& got, const std::vector<double>& want) {
  double ref = 0;
  for (double w : want) ref += w * w;
  const double rms = std::sqrt(ref / static_cast<double>(want.size()));
  for (size_t i = 0; i < want.size(); ++i)
    if (!(std::fabs(got[i] - want[i]) <= std::fabs(want[i]) / 64 + rms / 256))
      return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " vs " << want[i];
  return ::testing::AssertionSuccess();
}

// The split path's gate_up role alone (geometry 3, whose shared down weight cannot be Q5_K / Q6_K):
// the routed call's role in mode 1, then the shared call's in mode 2.
void split_gate_up(int32_t t, int32_t q, const vk::bf16* x, const LowbitTensor& routed,
                   const KQuantExperts& shared, const SortedWorkspace& sw, int32_t E,
                   vk::bf16* act) {
  const velkora::MoeTileConfig tc{128, 1};
  const auto map = [&](velkora::MoeExpertSet mode, int32_t extra) {
    return velkora::moe_tile_map(sw.ws.sorted_ids, sw.ws.tile_expert, sw.ws.sort_meta, sw.T, kM,
                                 nullptr, mode, extra);
  };
  lowbit_test::run_role(MoeRole::GateUp, t, kM, false, tc, x, routed.planes(),
                        map(velkora::kMoeRoutedExperts, 0), act);
  const velkora::GroupedGemmTiles tiles = map(velkora::kMoeSharedExpert, E);
  velkora::gemm_core::kquant_switch<velkora::GENERAL_GEMM>(q, 0, [&](auto qc) {
    constexpr int Q = decltype(qc)::value;
    if constexpr (velkora::gemm_core::moe_kquant_has_shared_set(Q))
      velkora::gemm_core::dispatch_moe_kquant_by_mode<MoeRole::GateUp,
                                                      velkora::gemm_core::MoeWKQuant<Q>, 2560, 640>(
          kM, false, true, tc, x, shared.gu_q(), shared.gu_m(), &tiles, act, nullptr);
  });
}

// The merged gate_up launch alone, through its launcher (geometry 3).
void merged_gate_up(int32_t t, int32_t q, const vk::bf16* x, const LowbitTensor& routed,
                    const KQuantExperts& shared, const SortedWorkspace& sw, int32_t E,
                    vk::bf16* act) {
  const velkora::GroupedGemmTiles tiles =
      velkora::moe_tile_map(sw.ws.sorted_ids, sw.ws.tile_expert, sw.ws.sort_meta, sw.T, kM,
                            nullptr, velkora::kMoeAllExperts, 0);
  const auto pl = routed.planes();
  velkora::lowbit_format_switch(t, 0, [&](auto tc) {
    constexpr int32_t F = decltype(tc)::value;
    if constexpr (F != velkora::kExpertMXFP4) {
      constexpr auto T = static_cast<velkora::IQuant>(F);
      if (q == 5)
        (void)velkora::gemm_core::launch_moe_merged_role<MoeRole::GateUp, 2560, 640, T, 5>(
            x, x, pl.p0, pl.p1, pl.p2, pl.stride, shared.gu_q(), shared.gu_m(), E, tiles, act,
            nullptr);
      else
        (void)velkora::gemm_core::launch_moe_merged_role<MoeRole::GateUp, 2560, 640, T, 6>(
            x, x, pl.p0, pl.p1, pl.p2, pl.stride, shared.gu_q(), shared.gu_m(), E, tiles, act,
            nullptr);
    }
    return 0;
  });
}

class MergedEqualsSplit : public ::testing::TestWithParam<Case> {};

TEST_P(MergedEqualsSplit, ActAndDownOut) {
  const Case c = GetParam();
  ScopedGeometry geo(c.geometry);
  ScopedTile tile(128, 1);
  const Shape s = moe_expert_test::active_shape();
  const bool down = c.geometry != 3;  // geometry 3: the gate_up role alone
  const int32_t E = static_cast<int32_t>(s.E);
  std::mt19937 rng(97 + 13 * c.t + c.q_gu + 7 * c.geometry);

  const LowbitTensor routed_gu(c.t, MoeRole::GateUp, 2, rng);
  std::optional<LowbitTensor> routed_dn;
  if (down) routed_dn.emplace(c.t, MoeRole::Down, 2, rng);
  const KQuantExperts shared(s, c.q_gu, down ? c.q_dn : velkora::kQ8_0, 1, 31 * c.q_gu + c.q_dn);
  const SortedWorkspace sw(s, kM);
  const int32_t S = sw.meta[velkora::kMetaSharedTile];
  ASSERT_EQ(S, 2);
  ASSERT_EQ(sw.tile_expert[S], E);

  // Geometry 2 drives g and u past the gate_up limit.
  const std::vector<uint16_t> x = random_bf16(kM * s.H, c.geometry == 2 ? 4.0 : 1.0, rng);
  const std::vector<uint16_t> act0 = random_bf16(sw.P * s.I, 1.0, rng);
  DeviceBuffer<uint16_t> dx(x), act_m(act0), act_s(act0), down_m(sw.P * s.H), down_s(sw.P * s.H);
  down_m.fill(kCanary);
  down_s.fill(kCanary);
  const auto bf = [](DeviceBuffer<uint16_t>& b) { return reinterpret_cast<vk::bf16*>(b.get()); };
  const vk::bf16* xp = bf(dx);

  const int bn = c.t == lowbit_test::kIQ2_S ? 128 : 256;
  vkrt::ScopedOptions o({.block_filter = [&](dim3 b) {
    return b.y < static_cast<uint32_t>(S) ? b.x < 2 : b.y == static_cast<uint32_t>(S) && b.x * bn < kSampledCols;
  }});
  if (down) {
    const auto gu = routed_gu.planes(), dn = routed_dn->planes();
    velkora::grouped_expert_gemm_merged(
        c.t, c.t, c.q_gu, c.q_dn, xp, gu.p0, gu.p1, gu.p2, gu.stride, dn.p0, dn.p1, dn.p2,
        dn.stride, shared.gu_q(), shared.gu_m(), shared.dn_q(), shared.dn_m(), E,
        sw.ws.sorted_ids, sw.ws.tile_expert, sw.ws.sort_meta, sw.T, kM, bf(act_m), bf(down_m),
        nullptr, nullptr);
    velkora::grouped_expert_gemm_lowbit(c.t, c.t, xp, gu.p0, gu.p1, gu.p2, gu.stride, dn.p0,
                                        dn.p1, dn.p2, dn.stride, sw.ws.sorted_ids,
                                        sw.ws.tile_expert, sw.ws.sort_meta, sw.T, kM, bf(act_s),
                                        bf(down_s), nullptr, nullptr, velkora::kMoeRoutedExperts, 0);
    velkora::grouped_expert_gemm_kquant(c.q_gu, c.q_dn, xp, shared.gu_q(), shared.gu_m(),
                                        shared.dn_q(), shared.dn_m(), sw.ws.sorted_ids,
                                        sw.ws.tile_expert, sw.ws.sort_meta, sw.T, kM, bf(act_s),
                                        bf(down_s), nullptr, nullptr, velkora::kMoeSharedExpert, E);
  } else {
    merged_gate_up(c.t, c.q_gu, xp, routed_gu, shared, sw, E, bf(act_m));
    split_gate_up(c.t, c.q_gu, xp, routed_gu, shared, sw, E, bf(act_s));
  }
  ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);

  const std::vector<uint16_t> am = act_m.host(), dm = down_m.host();
  ASSERT_EQ(am, act_s.host()) << "act";
  ASSERT_EQ(dm, down_s.host()) << "down_out";

  // The merged values of every real row against the FFN in double: gate_up features of the sampled
  // columns from x, down columns from the act row the kernel wrote.
  const int64_t F = kSampledCols / 2;
  const bool limit = c.geometry == 2;
  int64_t beyond = 0;
  for (int64_t r = 0; r < 3 * 128; ++r) {
    const int32_t slot = sw.sorted_ids[r];
    if (slot < 0) {
      EXPECT_EQ(dm[r * s.H], kCanary) << "padding row " << r;
      continue;
    }
    const int32_t b = sw.bucket_of_row(r);
    const bool is_shared = b == E;
    const uint16_t* xr = x.data() + (slot / s.slots()) * s.H;
    // Weight k of a row as the GEMM takes it: the shared expert's bf16, a routed value rounded.
    const auto weight = [&](const uint16_t* sh, const float* ro, int64_t k) -> double {
      return is_shared ? bf16_value(sh[k]) : vk::bf16::from_float(ro[k]).to_float();
    };
    std::vector<double> xd(s.H);
    for (int64_t k = 0; k < s.H; ++k) xd[k] = bf16_value(xr[k]);
    std::vector<double> got, want;
    for (int64_t f = 0; f < F; ++f) {
      const uint16_t *sg = shared.weights[0].gate.data() + f * s.H,
                     *su = shared.weights[0].up.data() + f * s.H;
      const float *rg = is_shared ? nullptr : routed_gu.row(b, f, s.H),
                  *ru = is_shared ? nullptr : routed_gu.row(b, s.I + f, s.H);
      double g = 0, u = 0;
      for (int64_t k = 0; k < s.H; ++k) {
        g += xd[k] * weight(sg, rg, k);
        u += xd[k] * weight(su, ru, k);
      }
      if (limit) {
        beyond += g > 10 || std::fabs(u) > 10;
        g = std::min(g, 10.0);
        u = std::min(std::max(u, -10.0), 10.0);
      }
      want.push_back(g / (1 + std::exp(-g)) * u);
      got.push_back(bf16_value(am[r * s.I + f]));
    }
    EXPECT_TRUE(near(got, want)) << "act row " << r << (is_shared ? " (shared)" : " (routed)");
    if (!down) continue;
    got.clear(), want.clear();
    for (int64_t n = 0; n < kSampledCols; ++n) {
      const uint16_t* sd = shared.weights[0].down.data() + n * s.I;
      const float* rd = is_shared ? nullptr : routed_dn->row(b, n, s.I);
      double y = 0;
      for (int64_t i = 0; i < s.I; ++i) y += bf16_value(am[r * s.I + i]) * weight(sd, rd, i);
      want.push_back(y);
      got.push_back(bf16_value(dm[r * s.H + n]));
    }
    EXPECT_TRUE(near(got, want)) << "down_out row " << r << (is_shared ? " (shared)" : " (routed)");
  }
  if (limit) EXPECT_GT(beyond, 0) << "the inputs should reach the limit";
}

// Every routed type with both shared formats on geometries 0, 2 and 3's gate_up, and with shared
// gate_up and down formats apart on geometry 0. Under the sanitizers, where the runtime is many
// times slower: one shared format a type on geometry 0, two types on geometry 3 and one on
// geometry 2 (the largest).
std::vector<Case> cases() {
  std::vector<Case> v;
  for (int32_t g : {0, 2, 3})
    for (int32_t t : {0, 1, 3, 4})
      for (int32_t q : {5, 6}) {
        if (kSanitized && ((q == 5) != (t % 2 == 0) || (g == 2 && t != 0) || (g == 3 && t % 3 != 0)))
          continue;
        v.push_back({g, t, q, q});
      }
  v.push_back({0, 3, 5, 6});
  v.push_back({0, 4, 6, 5});
  return v;
}
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kType[] = {"IQ2_XXS", "IQ3_XXS", "", "IQ2_S", "IQ3_S"};
  const Case& c = info.param;
  return "g" + std::to_string(c.geometry) + "_" + kType[c.t] + "_Q" + std::to_string(c.q_gu) +
         "_Q" + std::to_string(c.q_dn);
}
INSTANTIATE_TEST_SUITE_P(Blocks, MergedEqualsSplit, ::testing::ValuesIn(cases()), case_name);

}  // namespace
