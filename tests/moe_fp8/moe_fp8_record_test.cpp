// The expert launches of velkora_fused_moe_fp8, through the CPU runtime's record in record-only
// mode with made-up addresses, at 80 compute units: the path by M and by the fp8 narrow knob
// (kernel with its X and Y, grid, block and the 104-byte parameter record) on geometries 0, 2 and
// 3, and nothing at all at M = 0.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "moe/moe_test_util.h"
#include "support/moe_expert_records.h"

namespace {

using namespace moe_test;

// Made-up operand addresses, each distinct so that every address field of a recorded parameter
// block shows which operand it came from; record-only mode launches nothing, so none is read.
const uintptr_t kX = 0x10000000, kPanel = 0x20000000, kWgu = 0x30000000, kWdn = 0x40000000,
                kSgu = 0x48000000, kSdn = 0x4c000000, kOut = 0x50000000, kWs = 0x60000000;

// Drains the record first, so the launches returned are only those of this one call.
std::vector<vkrt::LaunchRecord> layer(int64_t M) {
  vkrt::take_launches();
  const hipError_t status =
      velkora_fused_moe_fp8(fake(kX), fake(kPanel), fake(kWgu), fake(kWdn), fake(kSgu),
                            fake(kSdn), fake(kOut), fake(kWs), M, nullptr);
  EXPECT_EQ(status, hipSuccess);
  return vkrt::take_launches();
}

// X is 0 on every fp8 kernel; Y is 2 on the down wide decode kernel.
std::string expert_kernel(const Geo& g, int role, const std::string& policy) {
  // Only the down role (1) under the wide decode policy has Y = 2; every other kernel has Y = 1.
  const int y = role == 1 && policy == "MoeDecodeWmmaBN<128>" ? 2 : 1;
  return velkora::test::moe_expert_kernel(role, policy, "MoeWFp8", g.H, g.I, 0, y);
}

TEST(MoeFp8LayerRecord, ExpertPathsByMAndKnob) {
  struct Row {
    int geo;
    int64_t M;
    int32_t knob;
    const char* policy;
    uint32_t block;
  };
  // Expected policy and block size by geometry, M and knob. At knob 4, M of 1 and 2 take the 1-
  // and 2-row narrow kernels, and M of 3 and 4 take the 4-row one. At M 3, knob 3 still takes the
  // 4-row kernel, while knob 2 goes wide. Knob 0 sends M 1 to the wide kernel. M 769 and 2049 take
  // the 64- and 128-row LDS tiles.
  const Row table[] = {
      {0, 1, 4, "MoeDecodeDot2<1, 128>", 128},    {0, 2, 4, "MoeDecodeDot2<2, 128>", 128},
      {0, 3, 4, "MoeDecodeDot2<4, 128>", 128},    {0, 3, 3, "MoeDecodeDot2<4, 128>", 128},
      {0, 4, 4, "MoeDecodeDot2<4, 128>", 128},    {0, 3, 2, "MoeDecodeWmmaBN<128>", 256},
      {0, 1, 0, "MoeDecodeWmmaBN<128>", 256},     {0, 5, 4, "MoeDecodeWmmaBN<128>", 256},
      {0, 769, 4, "MoePrefillLds<64, 128>", 512}, {0, 2049, 4, "MoePrefillLds<128, 128>", 512},
      {2, 1, 4, "MoeDecodeDot2<1, 128>", 128},    {2, 5, 4, "MoeDecodeWmmaBN<128>", 256},
      {3, 3, 4, "MoeDecodeDot2<4, 128>", 128},    {3, 5, 4, "MoeDecodeWmmaBN<128>", 256},
      {3, 769, 4, "MoePrefillLds<64, 128>", 512}};
  // Workspace slab addresses depend on the compute-unit count, so it is pinned to the 80 that
  // slab_addresses is given below.
  with_cus("80", [&](Mismatches& m) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    for (const Row& r : table) {
      const Geo& g = *std::find_if(std::begin(kGeos), std::end(kGeos),
                                   [&](const Geo& x) { return x.id == r.geo; });
      velkora_select_geometry(g.id);
      velkora_moe_fp8_narrow_force_max_m(r.knob);
      const std::string at = "geometry " + std::to_string(g.id) + ", M " + std::to_string(r.M) +
                             ", knob " + std::to_string(r.knob);
      std::vector<vkrt::LaunchRecord> experts;
      // Routing and sorting launches are dropped; the two expert launches arrive gate-up (role 0),
      // then down (role 1).
      for (auto& rec : layer(r.M))
        if (rec.kernel.find("MoeExpertConfig") != std::string::npos) experts.push_back(rec);
      m.eq(at + ": expert launches", experts.size(), size_t{2});
      // Skips the per-role checks, which would otherwise index past a short vector.
      if (experts.size() != 2) continue;
      const auto s = slab_addresses(g, r.M, 80, kWs);
      const int64_t T = tiles(g, r.M, auto_tile(r.M));
      velkora::test::MoeFp8ExpertRecord want{
          kX, kWgu, kSgu, s[kAct], g.I,
          {s[kSortedIds], s[kTileExpert], s[kSortMeta], T, r.M,
           s[kHidden] ? static_cast<int32_t>(g.E) : -1, 0, s[kHidden], 0, 0}};
      for (int role = 0; role < 2; ++role) {
        const vkrt::LaunchRecord& rec = experts[role];
        const std::string what = at + ", role " + std::to_string(role);
        m.eq(what + ": kernel", rec.kernel, expert_kernel(g, role, r.policy));
        // One block per 128 output columns: gate-up covers 2 x I, and down covers H. For example,
        // I = 1024 gives 16.
        m.eq(what + ": grid x", rec.grid.x, static_cast<uint32_t>((role ? g.H : 2 * g.I) / 128));
        m.eq(what + ": grid y", rec.grid.y, static_cast<uint32_t>(T));
        m.eq(what + ": grid z", rec.grid.z, 1u);
        m.eq(what + ": block", rec.block.x * rec.block.y * rec.block.z, r.block);
        m.eq(what + ": dynamic LDS", rec.dynamic_lds, size_t{0});
        // Compares all 104 bytes of the parameter record against want.
        m.expect(what + ": record image",
                 rec.params.size() == 104 && std::memcmp(rec.params.data(), &want, 104) == 0);
        // Rewrites want for the down launch: act in, down weights and scales, down_out out, H
        // columns; the routing part is unchanged.
        want.a = s[kAct];
        want.data = kWdn;
        want.scales = kSdn;
        want.c = s[kDownOut];
        want.columns = g.H;
      }
    }
    // Restores the knob's default of 4 for later tests.
    velkora_moe_fp8_narrow_force_max_m(4);
  });
}

// M = 0 returns success with nothing launched and no buffer read, whatever the forced tile.
TEST(MoeFp8LayerRecord, EmptyCallLaunchesNothing) {
  velkora::test::ScopedGeometry scope(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // At M = 0, even the forced {16, 1} tile succeeds with all-null operands; at M 1 that tile stops
  // the process.
  for (int32_t rows : {0, 16, 128}) {
    velkora_moe_dispatch_force(rows, 1);
    EXPECT_EQ(velkora_fused_moe_fp8(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, 0, nullptr),
              hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty()) << "forced tile " << rows;
  }
  // Clears the forced tile, so the tile is chosen by M again.
  velkora_moe_dispatch_force(0, 0);
}

}  // namespace
