// The merged path's predicate table and the launches of the entry, record-only: kernel, grid,
// block and the 224-byte record of each role.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_merged.h"
#include "moe/moe_plan.h"
#include "moe_merged/merged_fixture.h"
#include "support/fatal_report.h"

namespace {

using merged_test::fake;
using merged_test::FakeCall;
using merged_test::merged_kernel_name;
using velkora::test::ScopedGeometry;

class MergedPredicate : public testing::Test {
 protected:
  void TearDown() override {
    velkora::moe_dispatch_force(0, 0);
    velkora::moe_lowbit_force_split(0);
  }
};

TEST_F(MergedPredicate, Table) {
  struct Row {
    const char* what;
    int32_t fmt_gu, fmt_dn, shared_gu, shared_dn;
    int64_t M;
    int32_t force_rows, force_lds, split;
    bool ok;
  };
  const Row rows[] = {
      {"M 2048: 64-row tiles", 0, 4, 5, 6, 2048, 0, 0, 0, false},
      {"M 2049: 128-row tiles", 0, 4, 5, 6, 2049, 0, 0, 0, true},
      {"M 1", 3, 1, 6, 6, 1, 0, 0, 0, false},
      {"forced (128, 1) at M 1", 3, 1, 6, 6, 1, 128, 1, 0, true},
      {"forced (128, 1) at M 0", 1, 1, 5, 5, 0, 128, 1, 0, true},
      {"forced (128, 0)", 0, 0, 5, 5, 4096, 128, 0, 0, false},
      {"forced (64, 1)", 0, 0, 5, 5, 4096, 64, 1, 0, false},
      {"force split", 0, 4, 5, 6, 4096, 0, 0, 1, false},
      {"force split with a forced (128, 1)", 0, 4, 5, 6, 1, 128, 1, 1, false},
      {"routed gate_up MXFP4", 2, 0, 5, 5, 4096, 0, 0, 0, false},
      {"routed down MXFP4", 0, 2, 5, 5, 4096, 0, 0, 0, false},
      {"shared Q5_K / Q5_K", 4, 3, 5, 5, 4096, 0, 0, 0, true},
      {"shared Q6_K / Q5_K", 4, 3, 6, 5, 4096, 0, 0, 0, true},
      {"shared gate_up Q4_K", 0, 0, 4, 6, 4096, 0, 0, 0, false},
      {"shared down Q8_0", 0, 0, 6, 8, 4096, 0, 0, 0, false},
      {"shared down IQ4_NL", 0, 0, 5, 20, 4096, 0, 0, 0, false},
      {"shared gate_up IQ4_XS", 0, 0, 23, 5, 4096, 0, 0, 0, false},
      {"shared gate_up Q2_K", 0, 0, 2, 5, 4096, 0, 0, 0, false},
      {"shared down 7 (no format)", 0, 0, 5, 7, 4096, 0, 0, 0, false},
  };
  // The geometry plays no part: the same answers with none selected and on every geometry.
  for (int32_t geometry : {-1, 0, 1, 2, 3}) {
    velkora::select_geometry_id(geometry);
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << ", geometry " << geometry);
      velkora::moe_dispatch_force(r.force_rows, r.force_lds);
      velkora_moe_lowbit_force_split(r.split);
      EXPECT_EQ(velkora::moe_merged_ok(r.fmt_gu, r.fmt_dn, r.shared_gu, r.shared_dn, r.M), r.ok);
    }
  }
}

// The 224-byte record: the routed half's 120 bytes (A, planes, stride, C, columns, tile map in
// mode 1 with extra 0), then the shared half's 104 (A, quant, meta, C, columns, map in mode 2 with
// extra E); both maps the entry's.
std::vector<unsigned char> merged_image(const vk::bf16* a, const void* p0, const void* p1,
                                        const void* p2, int64_t stride, const void* quant,
                                        const void* meta, const vk::bf16* c, int64_t cols,
                                        velkora::GroupedGemmTiles map, int32_t E) {
  std::vector<unsigned char> img(224, 0);
  const auto put = [&](size_t at, const auto& v) { std::memcpy(img.data() + at, &v, sizeof v); };
  put(0, a), put(8, p0), put(16, p1), put(24, p2), put(32, stride), put(40, c), put(48, cols);
  map.mode = velkora::kMoeRoutedExperts, map.extra = 0;
  put(56, map);
  put(120, a), put(128, quant), put(136, meta), put(144, c), put(152, cols);
  map.mode = velkora::kMoeSharedExpert, map.extra = E;
  put(160, map);
  return img;
}

class MergedRecords : public testing::Test {
 protected:
  void TearDown() override { velkora::moe_dispatch_force(0, 0); }
  static std::vector<vkrt::LaunchRecord> run(const FakeCall& call) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    call.run();
    return vkrt::take_launches();
  }
};

// Geometry 0, routed gate_up IQ2_S (bn 128) and down IQ3_S (bn 256), shared gate_up Q5_K and down
// Q6_K: two launches, each of its own pair, both grid x 8.
TEST_F(MergedRecords, Geometry0Images) {
  ScopedGeometry geo(0);
  velkora::moe_dispatch_force(128, 1);
  for (const vk::bf16* hidden : {static_cast<const vk::bf16*>(nullptr), fake<const vk::bf16>(0xb0000)}) {
    SCOPED_TRACE(hidden ? "hidden rows in the tile layout" : "no tile-layout copy");
    FakeCall call;
    call.fmt_gu = 3, call.fmt_dn = 4, call.shared_gu = 5, call.shared_dn = 6, call.M = 40;
    call.hidden = hidden;
    const auto l = run(call);
    ASSERT_EQ(l.size(), 2u);
    const int64_t T = velkora::moe_max_tiles(call.M);
    const velkora::GroupedGemmTiles map =
        velkora::moe_tile_map(call.ids, call.te, call.meta, T, call.M, hidden, velkora::kMoeAllExperts, 0);
    EXPECT_EQ(map.experts, hidden ? 256 : -1);
    struct Want {
      std::string kernel;
      std::vector<unsigned char> image;
    };
    const Want want[] = {
        {merged_kernel_name(0, 3, 5, merged_test::kG0),
         merged_image(call.x, call.gu_p0, call.gu_p1, call.gu_p2, call.gu_stride, call.sgu_q,
                      call.sgu_m, call.act, 512, map, call.E)},
        {merged_kernel_name(1, 4, 6, merged_test::kG0),
         merged_image(call.act, call.dn_p0, call.dn_p1, call.dn_p2, call.dn_stride, call.sdn_q,
                      call.sdn_m, call.down, 2048, map, call.E)},
    };
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "gate_up" : "down");
      EXPECT_EQ(l[i].kernel, want[i].kernel);
      EXPECT_EQ(l[i].grid.x, 8u);
      EXPECT_EQ(l[i].grid.y, static_cast<uint32_t>(T));
      EXPECT_EQ(l[i].grid.z, 1u);
      EXPECT_EQ(l[i].block.x, 512u);
      EXPECT_EQ(l[i].block.y * l[i].block.z, 1u);
      EXPECT_EQ(l[i].dynamic_lds, 0u);
      EXPECT_EQ(l[i].params, want[i].image);
    }
  }
}

// Grids and kernels over the geometries: x = N / bn of the routed type, the activation limit
// (X = 10000) on geometry 2's gate_up in both halves; the entry ignores M's tile config.
TEST_F(MergedRecords, GridsAndKernels) {
  struct Row {
    merged_test::GeoDims g;
    int32_t t_gu, t_dn, q_gu, q_dn;
    uint32_t x_gu, x_dn;
  };
  const Row rows[] = {
      {merged_test::kG0, 0, 1, 6, 5, 4, 8},   {merged_test::kG0, 3, 3, 5, 5, 8, 16},
      {merged_test::kG2, 1, 0, 5, 6, 16, 16}, {merged_test::kG2, 3, 4, 6, 6, 32, 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "geometry " << r.g.id << " types " << r.t_gu << "/" << r.t_dn);
    ScopedGeometry geo(r.g.id);
    FakeCall call;
    call.fmt_gu = r.t_gu, call.fmt_dn = r.t_dn, call.shared_gu = r.q_gu, call.shared_dn = r.q_dn;
    call.M = 3;  // a 16-row decode tile by M: the entry launches the 128-row kernels regardless
    const auto l = run(call);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].kernel, merged_kernel_name(0, r.t_gu, r.q_gu, r.g));
    EXPECT_EQ(l[1].kernel, merged_kernel_name(1, r.t_dn, r.q_dn, r.g));
    EXPECT_EQ(l[0].grid.x, r.x_gu);
    EXPECT_EQ(l[1].grid.x, r.x_dn);
    for (const auto& rec : l) {
      EXPECT_EQ(rec.grid.y, static_cast<uint32_t>(velkora::moe_max_tiles(3)));
      EXPECT_EQ(rec.block.x, 512u);
      EXPECT_EQ(rec.params.size(), 224u);
    }
  }
}

}  // namespace
