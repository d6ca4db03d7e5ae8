// The launches of velkora_fused_moe, through the CPU runtime's record in record-only mode with
// made-up addresses, at 80 compute units: the expert path of every tile regime (kernel, grid,
// block and the 96-byte parameter record), the whole call launch by launch at M 1 and 1000, and
// nothing at all at M = 0.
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

const uintptr_t kX = 0x10000000, kPanel = 0x20000000, kWgu = 0x30000000, kWdn = 0x40000000,
                kOut = 0x50000000, kWs = 0x60000000;

std::vector<vkrt::LaunchRecord> layer(int64_t M) {
  vkrt::take_launches();
  const hipError_t status =
      velkora_fused_moe(fake(kX), fake(kPanel), fake(kWgu), fake(kWdn), fake(kOut), fake(kWs), M,
                        nullptr);
  EXPECT_EQ(status, hipSuccess);
  return vkrt::take_launches();
}

std::string expert_kernel(const Geo& g, int role, const std::string& policy) {
  const int x = g.id == 2 && role == 0 ? 10000 : 0;
  return velkora::test::moe_expert_kernel(role, policy, "MoeWBf16", g.H, g.I, x, 1);
}

// The expert launches by M: narrow decode up to 4 rows (one kernel a row count), wide decode to
// 768, LDS tiles of 64 rows to 2048 and of 128 above; T as the sorted layout bounds it.
TEST(MoeLayerRecord, ExpertPathsByM) {
  struct Row {
    int geo;
    int64_t M;
    const char* policy;
    uint32_t block, T;
  };
  const Row table[] = {
      {0, 1, "MoeDecodeDot2<1, 128>", 128, 9},       {0, 2, "MoeDecodeDot2<2, 128>", 128, 18},
      {0, 3, "MoeDecodeDot2<3, 128>", 128, 27},      {0, 4, "MoeDecodeDot2<4, 128>", 128, 36},
      {0, 5, "MoeDecodeWmmaBN<128>", 256, 45},       {0, 768, "MoeDecodeWmmaBN<128>", 256, 689},
      {0, 769, "MoePrefillLds<64, 128>", 512, 366},  {0, 2048, "MoePrefillLds<64, 128>", 512, 545},
      {0, 2049, "MoePrefillLds<128, 128>", 512, 402}, {2, 1, "MoeDecodeDot2<1, 128>", 128, 7},
      {3, 5, "MoeDecodeWmmaBN<128>", 256, 55}};
  with_cus("80", [&](Mismatches& m) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    for (const Row& r : table) {
      const Geo& g = *std::find_if(std::begin(kGeos), std::end(kGeos),
                                   [&](const Geo& x) { return x.id == r.geo; });
      velkora_select_geometry(g.id);
      const std::string at = "geometry " + std::to_string(g.id) + ", M " + std::to_string(r.M);
      std::vector<vkrt::LaunchRecord> experts;
      for (auto& rec : layer(r.M))
        if (rec.kernel.find("MoeExpertConfig") != std::string::npos) experts.push_back(rec);
      m.eq(at + ": expert launches", experts.size(), size_t{2});
      if (experts.size() != 2) continue;
      const auto s = slab_addresses(g, r.M, 80, kWs);
      velkora::test::MoeBf16ExpertRecord want{
          kX, kWgu, s[kAct], g.I,
          {s[kSortedIds], s[kTileExpert], s[kSortMeta], r.T, r.M,
           s[kHidden] ? static_cast<int32_t>(g.E) : -1, 0, s[kHidden], 0, 0}};
      for (int role = 0; role < 2; ++role) {
        const vkrt::LaunchRecord& rec = experts[role];
        const std::string what = at + ", role " + std::to_string(role);
        m.eq(what + ": kernel", rec.kernel, expert_kernel(g, role, r.policy));
        m.eq(what + ": grid x", rec.grid.x, static_cast<uint32_t>((role ? g.H : 2 * g.I) / 128));
        m.eq(what + ": grid y", rec.grid.y, r.T);
        m.eq(what + ": grid z", rec.grid.z, 1u);
        m.eq(what + ": block", rec.block.x * rec.block.y * rec.block.z, r.block);
        m.eq(what + ": dynamic LDS", rec.dynamic_lds, size_t{0});
        m.expect(what + ": record image",
                 rec.params.size() == 96 && std::memcmp(rec.params.data(), &want, 96) == 0);
        want.a = s[kAct];
        want.w = kWdn;
        want.c = s[kDownOut];
        want.columns = g.H;
      }
    }
  });
}

// The whole call on geometry 0, launch by launch: M = 1 decodes (single-row router, single-block
// sort, narrow experts, rows split 8 ways), M = 1000 runs the prefill regime with tile 64 (T 398).
TEST(MoeLayerRecord, WorkedTraceGeometry0) {
  struct Launch {
    const char* kernel;  // a part of the name
    uint32_t gx, gy, block;
  };
  const std::vector<Launch> decode = {
      {"moe_decode_router_kernel<2048, 256, 128, 64, 1,", 33, 1, 256},
      {"moe_sort_one_stage_kernel<257, 9>", 1, 1, 288},
      {"MoeRole)0, velkora::gemm_core::MoeDecodeDot2<1, 128>", 8, 9, 128},
      {"MoeRole)1, velkora::gemm_core::MoeDecodeDot2<1, 128>", 16, 9, 128},
      {"moe_scatter_reduce_kernel<2048, 9, 8,", 1, 8, 32}};
  const std::vector<Launch> prefill = {
      {"shuffle_gathered_a_kernel<2048, false, 64, true>", 8, 16, 512},
      {"MoeRouterLogitsConfig<2048, 256, 64>", 2, 16, 512},
      {"moe_topk_kernel<256,", 125, 1, 256},
      {"moe_sort_count_kernel<257>", 80, 1, 288},
      {"moe_sort_cumsum_kernel<257, 64>", 1, 1, 288},
      {"moe_sort_place_pad_kernel<257, 8, 9, 64>", 80, 1, 288},
      {"MoeRole)0, velkora::gemm_core::MoePrefillLds<64, 128>", 8, 398, 512},
      {"MoeRole)1, velkora::gemm_core::MoePrefillLds<64, 128>", 16, 398, 512},
      {"moe_scatter_reduce_kernel<2048, 9, 1,", 1000, 1, 256}};
  with_cus("80", [&](Mismatches& m) {
    velkora_select_geometry(0);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    for (const auto& [M, want] : {std::pair{int64_t{1}, decode}, std::pair{int64_t{1000}, prefill}}) {
      const auto recs = layer(M);
      const std::string at = "M " + std::to_string(M);
      m.eq(at + ": launches", recs.size(), want.size());
      for (size_t i = 0; i < std::min(recs.size(), want.size()); ++i) {
        const std::string what = at + ", launch " + std::to_string(i) + " (" + recs[i].kernel + ")";
        m.expect(what + ": kernel " + want[i].kernel,
                 recs[i].kernel.find(want[i].kernel) != std::string::npos);
        m.eq(what + ": grid x", recs[i].grid.x, want[i].gx);
        m.eq(what + ": grid y", recs[i].grid.y, want[i].gy);
        m.eq(what + ": block", recs[i].block.x, want[i].block);
        m.eq(what + ": status", recs[i].status, hipSuccess);
      }
    }
  });
}

// M = 0 returns success with nothing launched and no buffer read, whatever the forced tile.
TEST(MoeLayerRecord, EmptyCallLaunchesNothing) {
  velkora::test::ScopedGeometry scope(3);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (int32_t rows : {0, 16, 128}) {
    velkora_moe_dispatch_force(rows, 1);
    EXPECT_EQ(velkora_fused_moe(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty()) << "forced tile " << rows;
  }
  velkora_moe_dispatch_force(0, 0);
}

}  // namespace
