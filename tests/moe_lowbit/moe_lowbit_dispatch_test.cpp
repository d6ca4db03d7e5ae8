// The low-bit switches: the i-quant plane check as a table over the six blocks, and launch records
// (record-only, fake pointers) of the paths the format, type, path, narrow and tile switches take.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "device/geometry.h"
#include "moe/fused_moe.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_lowbit.h"
#include "moe_lowbit/lowbit_fixture.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace lowbit_test {
namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;

// Builds a tile map for M rows from three fixed fake addresses and the tile bound for M. The
// records compare addresses, so each fake pointer in these tests keeps a distinct value that can
// be picked out of the params again.
velkora::GroupedGemmTiles fake_tiles(int64_t M) {
  return velkora::moe_tile_map(fake<int32_t>(0x40), fake<int32_t>(0x50), fake<int32_t>(0x60),
                               velkora::moe_max_tiles(M), M, nullptr, velkora::kMoeAllExperts, 0);
}
// Runs one expert role with fake activation, plane and output addresses. Only the stride is a real
// input, and the plane check grows the plane's byte count from it.
void fake_role(MoeRole role, int32_t fmt, int64_t M, bool narrow, velkora::MoeTileConfig tc,
               int64_t stride) {
  run_role(role, fmt, M, narrow, tc, fake<vk::bf16>(0x10),
           {fake<uint8_t>(0x100), fake<uint8_t>(0x200), fake<uint8_t>(0x300), stride},
           fake_tiles(M), fake<vk::bf16>(0x70));
}

// ---- plane check -----------------------------------------------------------------------------------

struct PlaneCase {
  // Geometry id, passed to select_geometry_id before K is read for the expected message.
  int32_t geometry;
  MoeRole role;
  int32_t fmt;
  // Per-expert stride that travels with the three planes. The plane check scales it, so the table
  // places it on either side of the first stride that fails.
  int64_t stride;
  int path;         // 0 narrow, 1 WMMA, 2 LDS tile 64
  int64_t bytes;    // the printed plane bytes, or 0: the call passes
};
// Each failing row's byte count is its stride times a fixed factor per geometry, role and format.
// For example, 8388608 x 256 = 2147483648 = 2^31 fails, while 8388607 passes; in geometry 3,
// 6710887 x 320 = 2147483840 fails and 6710886 x 320 = 2147483520 passes. So a plane of 2^31 bytes
// or more stops the call.
const PlaneCase kPlaneCases[] = {
    // the first failing stride of each block and type, and the one below it
    {0, MoeRole::GateUp, kIQ2_XXS, 8388607, 0, 0},
    {0, MoeRole::GateUp, kIQ2_XXS, 8388608, 0, 2147483648},
    {0, MoeRole::GateUp, kIQ3_XXS, 4194304, 1, 2147483648},
    {0, MoeRole::Down, kIQ2_S, 16777215, 2, 0},
    {0, MoeRole::Down, kIQ2_S, 16777216, 2, 2147483648},
    {2, MoeRole::GateUp, kIQ2_XXS, 4194303, 1, 0},
    {2, MoeRole::GateUp, kIQ2_XXS, 4194304, 1, 2147483648},
    {2, MoeRole::GateUp, kIQ3_XXS, 2097152, 2, 2147483648},
    {2, MoeRole::Down, kIQ3_XXS, 4194303, 0, 0},
    {2, MoeRole::Down, kIQ3_XXS, 4194304, 0, 2147483648},
    {3, MoeRole::GateUp, kIQ2_XXS, 6710886, 2, 0},
    {3, MoeRole::GateUp, kIQ2_XXS, 6710887, 2, 2147483840},
    {3, MoeRole::GateUp, kIQ3_S, 3355444, 1, 2147484160},
    {3, MoeRole::Down, kIQ2_XXS, 26843545, 1, 0},
    {3, MoeRole::Down, kIQ2_XXS, 26843546, 1, 2147483680},
    {3, MoeRole::Down, kIQ3_S, 13421773, 0, 2147483680},
    // the standard strides of 256 (+ 1) experts pass; MXFP4 is never checked
    {0, MoeRole::GateUp, kIQ3_S, 262272, 0, 0},
    {0, MoeRole::Down, kIQ3_XXS, 524416, 1, 0},
    {2, MoeRole::GateUp, kIQ2_S, 1048704, 2, 0},
    {2, MoeRole::Down, kIQ3_S, 1048704, 1, 0},
    {3, MoeRole::GateUp, kIQ3_XXS, 655488, 0, 0},
    {3, MoeRole::Down, kIQ2_S, 1310848, 2, 0},
    {2, MoeRole::GateUp, kMXFP4, int64_t{1} << 40, 1, 0},
    {3, MoeRole::Down, kMXFP4, int64_t{1} << 40, 0, 0},
};

// Runs each case through the path its path field names. A passing case must record exactly one
// launch, and a failing case must die with the plane message.
TEST(LowbitPlaneCheck, Table) {
  for (const PlaneCase& c : kPlaneCases) {
    SCOPED_TRACE("geometry " + std::to_string(c.geometry) + " fmt " + std::to_string(c.fmt) +
                 " stride " + std::to_string(c.stride));
    // Selects the geometry first, because active_geo and the K in the expected message both depend
    // on it.
    velkora::select_geometry_id(c.geometry);
    const Geo g = active_geo();
    const int64_t M = 3;
    // Path 0 is the only narrow one; paths 1 and 2 are wide.
    const bool narrow = c.path == 0;
    // Path 2 forces the 64-row LDS tile. The other two paths take the 16-row configuration, whose
    // second field is 0.
    const velkora::MoeTileConfig tc = c.path == 2 ? velkora::MoeTileConfig{64, 1}
                                                  : velkora::MoeTileConfig{16, 0};
    if (c.bytes == 0) {
      // Record-only mode records the launch without running it, so the fake addresses are never
      // read.
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      fake_role(c.role, c.fmt, M, narrow, tc, c.stride);
      EXPECT_EQ(vkrt::take_launches().size(), 1u);
    } else {
      // Runs in a death-test child. The expected message carries the plane bytes, this geometry's
      // K for the role and the stride, in that order.
      EXPECT_DEATH(fake_role(c.role, c.fmt, M, narrow, tc, c.stride),
                   fatal_regex("csrc\\moe\\..\\gemm_core\\gemm_w_iquant", 271,
                               "i-quant plane is " + std::to_string(c.bytes) + " bytes at K=" +
                                   std::to_string(g.K(c.role)) + ", stride=" +
                                   std::to_string(c.stride) +
                                   " -- past the 2 GiB a buffer descriptor's 32-bit offsets can "
                                   "address"));
    }
  }
}

// ---- records ---------------------------------------------------------------------------------------

// A death child reports its launch count as it aborts.
void report_launches(int) {
  // Runs as the SIGABRT handler in a death child and prints the launch count recorded so far. It
  // then restores the default action and aborts again, so the child still dies and its stderr ends
  // with the count line the test matches.
  std::fprintf(stderr, "launches: %zu\n", vkrt::take_launches().size());
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Both roles through the entry, record-only: gate_up format fu, down format fd (7: none).
std::vector<vkrt::LaunchRecord> entry_records(int64_t M, int32_t fu, int32_t fd) {
  // Record-only mode for the whole call. The records are taken before the options go out of scope.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  velkora::MoeDims d;
  // Reads the active geometry's expert count, so the strides match the layout for that count.
  velkora::moe_dims(&d);
  // Gate_up planes sit at 0x100–0x300 and down planes at 0x400–0x600. 0x70 is the act buffer,
  // which the down record reads as A, and 0x80 is down_out, written as C.
  velkora::grouped_expert_gemm_lowbit(
      fu, fd, fake<vk::bf16>(0x10), fake<void>(0x100), fake<void>(0x200), fake<void>(0x300),
      velkora_moe_lowbit_gate_up_stride(static_cast<int32_t>(d.experts)), fake<void>(0x400),
      fake<void>(0x500), fake<void>(0x600),
      velkora_moe_lowbit_down_stride(static_cast<int32_t>(d.experts)), fake<int32_t>(0x40),
      fake<int32_t>(0x50), fake<int32_t>(0x60), velkora::moe_max_tiles(M), M,
      fake<vk::bf16>(0x70), fake<vk::bf16>(0x80), nullptr, nullptr, 0, 0);
  return vkrt::take_launches();
}

// Matches by substring, so a test can check one template argument without the full kernel
// signature.
bool has(const vkrt::LaunchRecord& r, const std::string& s) {
  return r.kernel.find(s) != std::string::npos;
}
int64_t out_cols(const vkrt::LaunchRecord& r) {
  int64_t v;
  // I-quant records are 120 bytes and MXFP4 records 112, because MXFP4 has no p2 pointer. Every
  // field after the pointers therefore sits 8 bytes earlier, and the column count is read at 48 or
  // 40 accordingly.
  std::memcpy(&v, r.params.data() + (r.params.size() == 120 ? 48 : 40), 8);
  return v;
}

// At M = 1 on geometry 3, both formats take the narrow single-row kernel. Gate_up writes 640
// columns over 10 blocks and down writes 2560 over 20.
TEST(LowbitRecords, Geometry3Iq3xxsGateUpMxfp4DownAtM1) {
  velkora::select_geometry_id(velkora::kQwen38FlashNext);
  const auto l = entry_records(1, kIQ3_XXS, kMXFP4);
  ASSERT_EQ(l.size(), 2u);
  // grid.y carries one entry per tile, so it must equal the tile bound for M = 1.
  const uint32_t T = static_cast<uint32_t>(velkora::moe_max_tiles(1));
  EXPECT_TRUE(has(l[0], "MoeDecodeDot2<1, 128>") && has(l[0], "MoeWIQuant<(velkora::IQuant)1>"))
      << l[0].kernel;
  EXPECT_EQ(l[0].grid.x, 10u);
  EXPECT_EQ(l[0].grid.y, T);
  EXPECT_EQ(l[0].block.x, 128u);
  EXPECT_EQ(l[0].params.size(), 120u);
  EXPECT_EQ(out_cols(l[0]), 640);
  EXPECT_TRUE(has(l[1], "MoeDecodeDot2<1, 128>") && has(l[1], "MoeWMxfp4")) << l[1].kernel;
  EXPECT_EQ(l[1].grid.x, 20u);
  EXPECT_EQ(l[1].block.x, 128u);
  EXPECT_EQ(l[1].params.size(), 112u);
  EXPECT_EQ(out_cols(l[1]), 2560);
  // The record: A, the weight record (MXFP4: no p2), C.
  uint64_t w[6];
  // The first six 8-byte words of the down record: A, p0, p1, stride, C, and one word the test
  // does not check.
  std::memcpy(w, l[1].params.data(), sizeof w);
  EXPECT_EQ(w[0], 0x70u);   // A = act
  EXPECT_EQ(w[1], 0x400u);  // p0
  EXPECT_EQ(w[2], 0x500u);  // p1
  // At this geometry the stride is the one computed for 512 experts, the count moe_dims reported
  // in entry_records.
  EXPECT_EQ(w[3], static_cast<uint64_t>(velkora_moe_lowbit_down_stride(512)));  // 512 experts
  EXPECT_EQ(w[4], 0x80u);  // C = down_out
}

// Format 7 skips gate_up, so only the down launch is recorded.
TEST(LowbitRecords, Geometry2DownAtM3000) {
  velkora::select_geometry_id(velkora::kDeepSeekV4Flash);
  for (int32_t fmt = 0; fmt < 5; ++fmt) {
    const auto l = entry_records(3000, 7, fmt);
    ASSERT_EQ(l.size(), 1u);
    // IQ2_S and MXFP4 take the 128-column tile, which needs 32 blocks for 4096 columns. The other
    // three formats take 256 columns, which needs 16 blocks.
    const bool bn128 = fmt == kIQ2_S || fmt == kMXFP4;
    EXPECT_TRUE(has(l[0], bn128 ? "MoePrefillLds<128, 128>" : "MoePrefillLds<128, 256>"))
        << l[0].kernel;
    EXPECT_EQ(l[0].grid.x, bn128 ? 32u : 16u);
    EXPECT_EQ(l[0].block.x, 512u);
    EXPECT_EQ(out_cols(l[0]), 4096);
  }
}

// Above 2048 rows, geometry 3's gate_up takes the 128 x 256 LDS tile, recorded with 5 blocks in x.
TEST(LowbitRecords, Geometry3GateUpIq2xxsAtM2049) {
  velkora::select_geometry_id(velkora::kQwen38FlashNext);
  const auto l = entry_records(2049, kIQ2_XXS, 7);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(has(l[0], "MoePrefillLds<128, 256>")) << l[0].kernel;
  EXPECT_EQ(l[0].grid.x, 5u);
}

TEST(LowbitRecords, PathsByM) {
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  // Kernel choice by M: 1 and 2 rows get exact narrow kernels and 3–4 share the 4-row one; 5–768
  // use WMMA; 769–2048 use the 64-row LDS tile; 2049 and above use 128 x 256. Each boundary is
  // tested on both sides.
  const std::pair<int64_t, const char*> kPaths[] = {
      {1, "MoeDecodeDot2<1, 128>"},  {2, "MoeDecodeDot2<2, 128>"},  {3, "MoeDecodeDot2<4, 128>"},
      {4, "MoeDecodeDot2<4, 128>"},  {5, "MoeDecodeWmmaBN<128>"},   {768, "MoeDecodeWmmaBN<128>"},
      {769, "MoePrefillLds<64, 128>"}, {2048, "MoePrefillLds<64, 128>"},
      {2049, "MoePrefillLds<128, 256>"}};
  for (const auto& [M, name] : kPaths) {
    const auto l = entry_records(M, kIQ2_XXS, kIQ3_S);
    ASSERT_EQ(l.size(), 2u);
    // Both roles must pick the same kernel family at a given M, even though their formats differ.
    EXPECT_TRUE(has(l[0], name) && has(l[1], name)) << M << ": " << l[0].kernel;
  }
  // The low-bit narrow limit at 0: M = 1 takes the wide decode kernel.
  velkora_moe_lowbit_narrow_force_max_m(0);
  const auto l = entry_records(1, kMXFP4, kIQ2_S);
  // Restores the limit of 4 under which M = 3 and 4 took the narrow kernel above. This happens
  // before the ASSERT, which could otherwise return with the limit still at 0 for later tests.
  velkora_moe_lowbit_narrow_force_max_m(4);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(has(l[0], "MoeDecodeWmmaBN<128>") && has(l[1], "MoeDecodeWmmaBN<128>"));
}

TEST(LowbitRecords, TypeSwitchLaunchesNothingOutsideTheIquants) {
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  // MXFP4 (2), the unassigned id 5 and a negative id all fall outside the i-quant switch, so it
  // must record no launch for any of them.
  for (int32_t fmt : {2, 5, -1}) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    velkora::gemm_core::dispatch_moe_iquant_by_type<MoeRole::GateUp, 2048, 512>(
        fmt, 1, true, velkora::MoeTileConfig{16, 0}, fake<vk::bf16>(0x10),
        {fake<uint8_t>(0x100), fake<uint8_t>(0x200), fake<uint8_t>(0x300), 1 << 20},
        fake_tiles(1), fake<vk::bf16>(0x70), nullptr);
    EXPECT_TRUE(vkrt::take_launches().empty()) << fmt;
  }
  // With gate_up set to none and an invalid down id, the entry records nothing.
  EXPECT_TRUE(entry_records(1, 7, -3).empty());
}

// The low-bit gate_up with a k-quant down role, record-only.
std::vector<vkrt::LaunchRecord> mixed_records(int64_t M, int32_t fu, int32_t fd) {
  // Down takes one k-quant weight buffer at 0x400 and a metadata buffer at 0x500, in place of
  // three planes and a stride.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  velkora::MoeDims d;
  velkora::moe_dims(&d);
  velkora::grouped_expert_gemm_lowbit_kquant_down(
      fu, fd, fake<vk::bf16>(0x10), fake<void>(0x100), fake<void>(0x200), fake<void>(0x300),
      velkora_moe_lowbit_gate_up_stride(static_cast<int32_t>(d.experts)), fake<uint32_t>(0x400),
      fake<uint8_t>(0x500), fake<int32_t>(0x40), fake<int32_t>(0x50), fake<int32_t>(0x60),
      velkora::moe_max_tiles(M), M, fake<vk::bf16>(0x70), fake<vk::bf16>(0x80), nullptr, nullptr,
      0, 0);
  return vkrt::take_launches();
}

// Each role takes its own narrow limit: the low-bit one at 0 sends gate_up to the wide decode
// kernel, the k-quant one at 4 keeps down narrow.
TEST(LowbitRecords, MixedEntryNarrowLimits) {
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  // Sets the low-bit limit to 0. Down's k-quant limit is separate and keeps its own value, so only
  // gate_up leaves the narrow kernel.
  velkora_moe_lowbit_narrow_force_max_m(0);
  const auto l = mixed_records(1, kIQ2_XXS, 4);
  // Restored before the assertions, as in PathsByM.
  velkora_moe_lowbit_narrow_force_max_m(4);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(has(l[0], "MoeDecodeWmmaBN<128>") && has(l[0], "MoeWIQuant")) << l[0].kernel;
  EXPECT_TRUE(has(l[1], "MoeDecodeDot2<1, 128>") && has(l[1], "MoeWKQuant<4>")) << l[1].kernel;
}

// Geometry 3's down role takes only the ragged-K set: format 4 stops after the gate_up launch.
TEST(LowbitRecords, MixedEntryRaggedKAfterGateUp) {
  // The handler appends the launch count to the fatal message. "launches: 1" shows the gate_up
  // launch was recorded before the down format check stopped the call.
  velkora::select_geometry_id(velkora::kQwen38FlashNext);
  EXPECT_DEATH(
      {
        std::signal(SIGABRT, report_launches);
        (void)mixed_records(1, kIQ3_XXS, 4);
      },
      "k-quant format 4 is not in this build's ragged-K set \\(kquant_sets\\)\nlaunches: 1\n");
}

// A forced 16-row LDS tile has no low-bit prefill kernel.
TEST(LowbitRecords, ForcedSixteenRowLdsTileStops) {
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  // A 16-row tile with the LDS field set and narrow off is a combination the dispatcher has no
  // variant for.
  EXPECT_DEATH(fake_role(MoeRole::Down, kMXFP4, 8, false, {16, 1}, 1 << 20),
               fatal_regex("include\\velkora\\dispatch", 52, "no compiled variant for 16"));
}

}  // namespace
}  // namespace lowbit_test

namespace lowbit_test {
namespace {

// ---- the layer's checks ------------------------------------------------------------------------------

void fake_layer(int64_t M, void* ws) {
  // IQ2_XXS gate_up with MXFP4 down. The input and router panel are at 0x10 and 0x20, the six
  // planes at 0x100–0x600, the output at 0x70, and the workspace is given by the caller.
  velkora::fused_moe_lowbit(kIQ2_XXS, kMXFP4, fake<vk::bf16>(0x10), fake<vk::bf16>(0x20),
                            fake<void>(0x100), fake<void>(0x200), fake<void>(0x300),
                            fake<void>(0x400), fake<void>(0x500), fake<void>(0x600),
                            fake<vk::bf16>(0x70), ws, M, nullptr);
}

// M = 0 launches nothing (after the geometry check); M > 0 needs the workspace; geometry 1 stops.
TEST(LowbitLayerChecks, EmptyCallWorkspaceAndGeometry) {
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    // M = 0 with a null workspace must return without a launch.
    fake_layer(0, nullptr);
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
  // Any M above zero needs a workspace, so a null one stops the call.
  EXPECT_DEATH(fake_layer(1, nullptr),
               fatal_regex("csrc\\moe\\fused_moe", 61, "fused_moe_lowbit needs moe_workspace_bytes(M)"));
  // Selecting geometry 1 inside the death statement keeps the change in the child. The call dies
  // even at M = 0, which shows the geometry check runs before the empty-call return.
  EXPECT_DEATH((velkora::select_geometry_id(1), fake_layer(0, nullptr)),
               fatal_regex("csrc\\device\\geometry", 41,
                           "geometry 1 does not carry this op; it belongs to a model family this "
                           "build instantiates for other ids (see velkora_geometry_name)"));
}

// The layer at M = 1 on geometry 0, record-only: router, sort, gate_up, down, scatter-reduce, the
// expert GEMMs on the planes with the strides of E + 1 experts.
TEST(LowbitLayerChecks, LaunchOrderAndStrides) {
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // The workspace address is fake too, since record-only mode never touches it.
  fake_layer(1, fake<void>(0x1000000));
  const auto l = vkrt::take_launches();
  ASSERT_GE(l.size(), 4u);
  // The last three launches are gate_up, down and scatter-reduce. Indexing from the end keeps the
  // test independent of how many launches come before them.
  const auto& gu = l[l.size() - 3];
  const auto& dn = l[l.size() - 2];
  EXPECT_TRUE(has(gu, "MoeDecodeDot2<1, 128>") && has(gu, "MoeWIQuant<(velkora::IQuant)0>"));
  EXPECT_TRUE(has(dn, "MoeDecodeDot2<1, 128>") && has(dn, "MoeWMxfp4"));
  int64_t s_gu, s_dn;
  // The gate_up record puts the stride after A and three plane pointers (byte 32). The MXFP4 down
  // record has no p2, so its stride is at byte 24.
  std::memcpy(&s_gu, gu.params.data() + 32, 8);
  std::memcpy(&s_dn, dn.params.data() + 24, 8);
  // Both strides must be for 257 experts, the E + 1 the layer lays out.
  EXPECT_EQ(s_gu, velkora_moe_lowbit_gate_up_stride(257));
  EXPECT_EQ(s_dn, velkora_moe_lowbit_down_stride(257));
  EXPECT_TRUE(has(l.back(), "scatter")) << l.back().kernel;
}

// A down plane past the bound stops the call after its gate_up launch.
TEST(LowbitLayerChecks, DownPlaneCheckAfterGateUp) {
  // The gate_up stride of 262272 is below its bound. The down stride of 16777216 is the first
  // failing IQ2_S stride from the table, giving exactly 2^31 bytes at K = 512.
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  EXPECT_DEATH(
      {
        vkrt::options().record = true;
        vkrt::options().record_only = true;
        std::signal(SIGABRT, report_launches);
        velkora::grouped_expert_gemm_lowbit(
            kIQ2_XXS, kIQ2_S, fake<vk::bf16>(0x10), fake<void>(0x100), fake<void>(0x200),
            fake<void>(0x300), 262272, fake<void>(0x400), fake<void>(0x500), fake<void>(0x600),
            16777216, fake<int32_t>(0x40), fake<int32_t>(0x50), fake<int32_t>(0x60),
            velkora::moe_max_tiles(1), 1, fake<vk::bf16>(0x70), fake<vk::bf16>(0x80), nullptr,
            nullptr, 0, 0);
      },
      "i-quant plane is 2147483648 bytes at K=512, stride=16777216 -- past the 2 GiB a buffer "
      "descriptor's 32-bit offsets can address\nlaunches: 1\n");
}

// Geometry 3's down i-quant kernels (K = 640, which the shuffle lays out only for MXFP4) on planes
// of exactly the sizes the layout gives: every policy runs inside them (the sanitizer build checks
// the reads); all-zero planes give zeros.
TEST(LowbitLayerChecks, Geometry3DownIquantsStayInsideTheirPlanes) {
  velkora::select_geometry_id(velkora::kQwen38FlashNext);
  const Geo g = active_geo();
  const int32_t experts = 2;
  // Strides for two experts keep real allocations small while keeping the layout the kernels
  // expect.
  const int64_t stride = velkora_moe_lowbit_down_stride(experts);
  for (int32_t fmt : {kIQ2_XXS, kIQ3_S}) {
    // Each plane is allocated at exactly the size the layout gives, so any read past its end falls
    // outside the allocation.
    const int64_t b0 = velkora::lowbit_p0_bytes(fmt, g.I, stride),
                  b1 = velkora::lowbit_p1_bytes(fmt, g.I, stride),
                  b2 = velkora::lowbit_p2_bytes(fmt, g.I, stride);
    void *p0, *p1, *p2;
    ASSERT_EQ(hipMalloc(&p0, b0), hipSuccess);
    ASSERT_EQ(hipMalloc(&p1, b1), hipSuccess);
    ASSERT_EQ(hipMalloc(&p2, b2), hipSuccess);
    // Zeroed planes dequantise to zero weights, so every real output must be ±0 whatever the
    // activations hold.
    ASSERT_EQ(hipMemset(p0, 0, b0), hipSuccess);
    ASSERT_EQ(hipMemset(p1, 0, b1), hipSuccess);
    ASSERT_EQ(hipMemset(p2, 0, b2), hipSuccess);
    // Exercises the four policies in turn: narrow at M = 1, then at M = 3 the 16-row WMMA, 64-row
    // LDS and 128-row LDS tiles.
    for (const auto& [M, narrow, tc] :
         {std::tuple<int64_t, bool, velkora::MoeTileConfig>{1, true, {16, 0}},
          {3, false, {16, 0}}, {3, false, {64, 1}}, {3, false, {128, 1}}}) {
      // Routes rows to experts 0 and 1 and pads to the policy's tile rows. P() counts the padded
      // rows.
      const Layout lay(g, M, {0, 1}, tc.tile_rows);
      DeviceBuffer<uint16_t> a(lay.P() * g.I), c(lay.P() * g.H);
      a.fill(0x3f80);
      run_role(MoeRole::Down, fmt, M, narrow, tc, reinterpret_cast<const vk::bf16*>(a.get()),
               {p0, p1, p2, stride}, lay.map(), reinterpret_cast<vk::bf16*>(c.get()));
      const std::vector<uint16_t> out = c.host();
      for (int64_t r = 0; r < lay.P(); ++r)
        if (lay.ids[r] >= 0) ASSERT_EQ(out[r * g.H] & 0x7fff, 0) << fmt << " M " << M;
    }
    EXPECT_EQ(hipFree(p0), hipSuccess);
    EXPECT_EQ(hipFree(p1), hipSuccess);
    EXPECT_EQ(hipFree(p2), hipSuccess);
  }
}

}  // namespace
}  // namespace lowbit_test
