// The expert launches of each split-layer export by M, through the CPU runtime's record in
// record-only mode with made-up addresses (geometry 0): kernel (role, policy, weight), the expert
// set and extra id of its tile map, over the decode paths (M 1 and 4: the dual launch where it
// applies), wide decode (5), the 64-row (2048) and 128-row (2049: the merged launch where it
// applies) LDS tiles, the low-bit split knob and a forced tile. M = 0 launches nothing.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "launch_labels.h"
#include "moe/moe_experts_kquant_dual.h"
#include "moe/moe_experts_merged.h"
#include "moe/moe_test_util.h"
#include "support/fake_pointer.h"

namespace split_test::moe_split_record_test {
namespace {

using velkora::test::fake;

void* const kP = fake(0x10000000);
const int64_t* const kTid = velkora::test::fake<int64_t>(0x20000000);
const int32_t* const kTok = velkora::test::fake<int32_t>(0x30000000);
constexpr int32_t kE = 256;  // geometry 0

// The four exports, each with one set of formats: k-quant Q4_K routed with a Q8_0 shared expert;
// IQ2_XXS routed with a Q6_K shared expert; IQ3_S gate_up and Q4_K down with a bf16 shared expert;
// the token-id form with MXFP4 gate_up, IQ2_XXS down and a Q5_K shared expert; and the k-quant
// form with a bf16 shared expert (formats 8 handed on, but no dual launch without the metas).
enum Export { KQuant, Lowbit, LowbitKQuantDown, Tid2eid, KQuantBf16Shared };
hipError_t call(Export e, int64_t M) {
  switch (e) {
    case KQuant:
      return velkora_fused_moe_kquant_split(4, 4, 8, 8, kP, kP, kP, kP, kP, kP, kP, kP, kP, kP, kP,
                                            kP, M, nullptr);
    case Lowbit:
      return velkora_fused_moe_lowbit_split(0, 0, 6, 6, kP, kP, kP, kP, kP, kP, kP, kP, kP, kP, kP,
                                            kP, kP, kP, M, nullptr);
    case LowbitKQuantDown:
      return velkora_fused_moe_lowbit_kquant_down_split(4, 4, 0, 0, kP, kP, kP, kP, kP, kP, kP, kP,
                                                        nullptr, kP, nullptr, kP, kP, M, nullptr);
    case Tid2eid:
      return velkora_moe_experts_lowbit_split_tid2eid(2, 0, 5, 5, kP, kP, kTid, kTok, kP, kP, kP,
                                                      kP, kP, kP, kP, kP, kP, kP, kP, kP, M,
                                                      nullptr);
    case KQuantBf16Shared:
      return velkora_fused_moe_kquant_split(4, 4, 99, 99, kP, kP, kP, kP, kP, kP, kP, nullptr, kP,
                                            nullptr, kP, kP, M, nullptr);
  }
  return hipErrorInvalidValue;
}

// Each expert launch: its label and, from the tile map that ends its record, "set <mode>/<extra>".
std::vector<std::string> expert_launches(Export e, int64_t M) {
  vkrt::take_launches();
  EXPECT_EQ(call(e, M), hipSuccess);
  std::vector<std::string> out;
  for (const vkrt::LaunchRecord& r : vkrt::take_launches()) {
    const std::string label = launch_label(r.kernel);
    if (label.rfind("gate_up ", 0) != 0 && label.rfind("down ", 0) != 0 &&
        label != "moe_expert_merged_kernel")
      continue;
    int32_t mode_extra[2];
    std::memcpy(mode_extra, r.params.data() + r.params.size() - 8, 8);
    out.push_back(label + " set " + std::to_string(mode_extra[0]) + "/" +
                  std::to_string(mode_extra[1]));
  }
  return out;
}

// Labels of the two roles of one expert call of set `set` (1 routed, 2 the shared expert E).
std::vector<std::string> roles(const std::string& gate_up, const std::string& down, int set) {
  const std::string tail = set == 1 ? " set 1/0" : " set 2/" + std::to_string(kE);
  return {"gate_up " + gate_up + tail, "down " + down + tail};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Both roles of a policy pair with one weight tag.
std::vector<std::string> both(const std::string& policy, const std::string& weight, int set) {
  return roles(policy + " " + weight, policy + " " + weight, set);
}

const std::string kIQ2XXS = "MoeWIQuant<(velkora::IQuant)0>";
const std::string kIQ3S = "MoeWIQuant<(velkora::IQuant)4>";
std::string kq(int q) { return "MoeWKQuant<" + std::to_string(q) + ">"; }
std::string dot2(int m, int cols) {
  return "MoeDecodeDot2<" + std::to_string(m) + ", " + std::to_string(cols) + ">";
}

struct Row {
  Export e;
  int64_t M;
  int32_t tile_rows = 0, lds = 0;
  bool force_split = false;
};

// What the table expects: the combined launches where their predicates hold (asked with the same
// knobs), else the routed call then the shared call.
std::vector<std::string> expected(const Row& r) {
  const bool lds = r.tile_rows ? r.lds != 0 : r.M > 768;
  const int rows = r.tile_rows ? r.tile_rows : r.M <= 768 ? 16 : r.M <= 2048 ? 64 : 128;
  const bool narrow = !lds && r.M <= 4;
  const int m = r.M <= 2 ? static_cast<int>(r.M) : 4;
  // The policy of a routed set (128 columns) and of the shared-expert set (32 columns).
  auto policy = [&](bool wide256, bool shared) -> std::string {
    if (narrow) return dot2(m, shared ? 32 : 128);
    if (!lds) return shared ? "MoeDecodeWmmaBN<32>" : "MoeDecodeWmmaBN<128>";
    if (rows == 64) return "MoePrefillLds<64, 128>";
    return shared ? "MoePrefillLds<128, 128>" : wide256 ? "MoePrefillLds<128, 256>"
                                                        : "MoePrefillLds<128, 128>";
  };
  switch (r.e) {
    case KQuant:
      if (velkora::moe_dual_ok(8, 8, r.M))
        return {"gate_up " + dot2(m, 128) + " MoeWKQuantDual<4, 8> set 0/0",
                "down " + dot2(m, 128) + " MoeWKQuantDual<4, 8> set 0/0"};
      return both(policy(true, false), kq(4), 1) + both(policy(true, true), kq(8), 2);
    case Lowbit:
      if (velkora::moe_merged_ok(0, 0, 6, 6, r.M))
        return {"moe_expert_merged_kernel set 2/" + std::to_string(kE),
                "moe_expert_merged_kernel set 2/" + std::to_string(kE)};
      return both(policy(true, false), kIQ2XXS, 1) + both(policy(true, true), kq(6), 2);
    case LowbitKQuantDown:
      return roles(policy(true, false) + " " + kIQ3S, policy(true, false) + " " + kq(4), 1) +
             both(policy(false, false), "MoeWBf16", 2);
    case Tid2eid:
      return roles(policy(false, false) + " MoeWMxfp4", policy(true, false) + " " + kIQ2XXS, 1) +
             both(policy(true, true), kq(5), 2);
    case KQuantBf16Shared:
      return both(policy(true, false), kq(4), 1) + both(policy(false, false), "MoeWBf16", 2);
  }
  return {};
}

TEST(MoeSplitRecord, ExpertLaunchesByExportAndM) {
  std::vector<Row> table;
  for (Export e : {KQuant, Lowbit, LowbitKQuantDown, Tid2eid}) {
    for (int64_t M : {1, 4, 5, 2048, 2049}) table.push_back({e, M});
    table.push_back({e, 5, 128, 1});  // a forced 128-row LDS tile at a decode M
    table.push_back({e, 2, 64, 0});   // the decode kernels on a forced 64-row tile
  }
  for (int64_t M : {1, 4}) table.push_back({KQuantBf16Shared, M});
  table.push_back({Lowbit, 2049, 0, 0, true});
  table.push_back({Lowbit, 5, 128, 1, true});
  moe_test::with_cus("80", [&](moe_test::Mismatches& mm) {
    velkora_select_geometry(0);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    for (const Row& r : table) {
      velkora_moe_dispatch_force(r.tile_rows, r.lds);
      velkora_moe_lowbit_force_split(r.force_split);
      const std::vector<std::string> got = expert_launches(r.e, r.M);
      const std::vector<std::string> want = expected(r);
      std::string g, w;
      for (const std::string& s : got) g += "\n    " + s;
      for (const std::string& s : want) w += "\n    " + s;
      mm.eq("export " + std::to_string(r.e) + ", M " + std::to_string(r.M) + ", tile {" +
                std::to_string(r.tile_rows) + ", " + std::to_string(r.lds) + "}, force split " +
                std::to_string(r.force_split),
            g, w);
    }
  });
}

// M = 0 returns success with nothing launched and no buffer read (the formats and the geometry
// are still checked: see the death tests).
TEST(MoeSplitRecord, EmptyCallLaunchesNothing) {
  velkora::test::ScopedGeometry scope(3);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const std::vector<std::function<hipError_t()>> calls = {
      [] {
        return velkora_fused_moe_kquant_split(4, 8, 8, 8, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, 0, nullptr);
      },
      [] {
        return velkora_fused_moe_lowbit_split(0, 2, 5, 5, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      },
      [] {
        return velkora_fused_moe_lowbit_kquant_down_split(
            0, 8, 8, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      },
      [] {
        return velkora_moe_experts_lowbit_split_tid2eid(
            0, 2, 8, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      }};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i](), hipSuccess) << "export " << i;
    EXPECT_TRUE(vkrt::take_launches().empty()) << "export " << i;
  }
}

// MXFP4 has no third plane: a null p2 passes with an MXFP4 role (and the k-quant shared planes
// need no 16-byte alignment).
TEST(MoeSplitRecord, Mxfp4WithoutThirdPlane) {
  velkora::test::ScopedGeometry scope(0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  void* const odd = fake(0x10000008);
  EXPECT_EQ(velkora_fused_moe_lowbit_split(2, 2, 8, 8, kP, kP, kP, kP, nullptr, kP, kP, nullptr,
                                           odd, kP, odd, kP, kP, kP, 1, nullptr),
            hipSuccess);
  EXPECT_FALSE(vkrt::take_launches().empty());
}

}  // namespace
}  // namespace split_test::moe_split_record_test
