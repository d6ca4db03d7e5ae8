// The fatal reports of the k-quant expert entry, on their exact text, with the launches the child
// had made when it stopped.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant.h"
#include "moe/moe_experts_kquant_table.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace moe_kquant_death_test {

namespace {

using velkora::gemm_core::KQuantWeight;
using velkora::gemm_core::MoeRole;
using velkora::gemm_core::MoeSwitchOperands;
using velkora::gemm_core::MoeWKQuant;
using velkora::test::fake;
using velkora::test::fatal_regex;
using velkora::test::fatal_text;

// Calls the k-quant entry in routed mode (1, no extra expert count) with fake device pointers at
// distinct addresses and moe_max_tiles(M) tiles, so any launch the child reaches before its fatal
// report can be recorded rather than run.
void run_entry(int32_t gu_fmt, int32_t dn_fmt, int64_t M) {
  velkora::grouped_expert_gemm_kquant(
      gu_fmt, dn_fmt, fake<vk::bf16>(0x10), fake<uint32_t>(0x20), fake<uint8_t>(0x28),
      fake<uint32_t>(0x30), fake<uint8_t>(0x38), fake<int32_t>(0x40), fake<int32_t>(0x50),
      fake<int32_t>(0x60), velkora::moe_max_tiles(M), M, fake<vk::bf16>(0x70),
      fake<vk::bf16>(0x80), nullptr, nullptr, 1, 0);
}

// The child prints the launches it recorded as it aborts.
void report_launches(int) {
  // Called on SIGABRT after the fatal report has gone to stderr, so the expected text is the
  // report followed by this count.
  std::fprintf(stderr, "launches: %zu\n", vkrt::take_launches().size());
  // Restoring the default handler before aborting again keeps this handler from being re-entered
  // and lets the child still die by the signal EXPECT_DEATH waits for.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// The source path the k-quant switch's fatal reports carry, with its relative segment as it
// stands.
const std::string kSwitch = "csrc\\moe\\..\\gemm_core\\gemm_w_kquant";

// Each row: geometry, formats, M, forced tile; the report and the launches made before it.
struct Row {
  const char* what;
  int32_t geometry, gu_fmt, dn_fmt;
  int64_t M;
  // Zero rows and zero lds leave the tile to be chosen by M; a nonzero pair is passed to
  // velkora_moe_dispatch_force.
  int32_t tile_rows, lds;
  std::string report;
  // Launches recorded before the report: 0 when gate_up fails, 1 when gate_up has launched and
  // down then fails.
  size_t launches;
};

// Gate_up format 7 fails with nothing launched, while a bad down format fails only after gate_up's
// launch. Geometry 3's down takes the ragged-K set only, so format 4 and format 23 fail there even
// though format 4 passes gate_up. A forced 16-row LDS tile fails in dispatch before any launch.
TEST(MoeKQuantDeath, EntryChecks) {
  const Row rows[] = {
      {"gate_up format 7", 0, 7, 4, 1, 0, 0,
       fatal_text(kSwitch, 50, "k-quant format 7 is not in this build's general-GEMM set (kquant_sets)"),
       0},
      {"down format 7", 0, 4, 7, 1, 0, 0,
       fatal_text(kSwitch, 50, "k-quant format 7 is not in this build's general-GEMM set (kquant_sets)"),
       1},
      {"geometry 2 down format 9", 2, 8, 9, 5, 0, 0,
       fatal_text(kSwitch, 50, "k-quant format 9 is not in this build's general-GEMM set (kquant_sets)"),
       1},
      {"geometry 3 down format 4", 3, 4, 4, 1, 0, 0,
       fatal_text(kSwitch, 52, "k-quant format 4 is not in this build's ragged-K set (kquant_sets)"),
       1},
      {"geometry 3 down format 23", 3, 8, 23, 900, 0, 0,
       fatal_text(kSwitch, 52, "k-quant format 23 is not in this build's ragged-K set (kquant_sets)"),
       1},
      {"forced LDS tile of 16 rows", 0, 4, 4, 8, 16, 1,
       fatal_text("include\\velkora\\dispatch", 52, "no compiled variant for 16"), 0},
      {"forced LDS tile of 16 rows, mode switch", 0, 6, 6, 8, 16, 1,
       fatal_text("include\\velkora\\dispatch", 52, "no compiled variant for 16"), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Inside the child, the geometry and forced tile are set before recording starts, and the
    // handler is installed last, just before the entry runs.
    EXPECT_DEATH(
        {
          velkora_select_geometry(r.geometry);
          velkora_moe_dispatch_force(r.tile_rows, r.lds);
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          std::signal(SIGABRT, report_launches);
          run_entry(r.gu_fmt, r.dn_fmt, r.M);
        },
        velkora::test::exact_regex(r.report + "launches: " + std::to_string(r.launches) + "\n"));
  }
}

// The down role alone checks its format as the entry's down role does, before its launch.
TEST(MoeKQuantDeath, DownRoleAlone) {
  // With an empty tile map, format 4 on geometry 3 is rejected by the down role before it
  // launches, giving the same report the entry gives.
  EXPECT_DEATH(
      {
        velkora_select_geometry(3);
        vkrt::ScopedOptions o({.record = true, .record_only = true});
        std::signal(SIGABRT, report_launches);
        velkora::moe_kquant_down_role(4, 1, velkora::GroupedGemmTiles{}, fake<vk::bf16>(0x70),
                                      fake<uint32_t>(0x30), fake<uint8_t>(0x38),
                                      fake<vk::bf16>(0x80), nullptr);
      },
      velkora::test::exact_regex(
          fatal_text(kSwitch, 52, "k-quant format 4 is not in this build's ragged-K set (kquant_sets)") +
          "launches: 0\n"));
}

// Reached only by a direct call: M = 5 on a k-quant narrow switch of either set.
TEST(MoeKQuantDeath, NarrowSwitchAboveFour) {
  velkora_select_geometry(0);
  const vk::bf16* a = fake<vk::bf16>(0x10);
  const KQuantWeight w{fake<uint32_t>(0x20), fake<uint8_t>(0x28)};
  vk::bf16* c = fake<vk::bf16>(0x30);
  const velkora::GroupedGemmTiles tiles{};
  const hipStream_t stream = nullptr;
  const MoeSwitchOperands<MoeWKQuant<4>> ops4{a, w, tiles, c, stream};
  const MoeSwitchOperands<MoeWKQuant<6>> ops6{a, w, tiles, c, stream};
  // Both calls below share this report, so the M check fires the same way for format 4 in the down
  // role and format 6 in the gate_up role.
  const std::string report = fatal_regex("csrc\\moe\\..\\gemm_core\\gemm_core_moe_expert", 540,
                                         "moe narrow decode covers M in 1..4; got 5");
  // M = 5 is one past the narrow range of 1..4.
  EXPECT_DEATH((velkora::gemm_core::dispatch_moe_narrow_by_m<MoeRole::Down, MoeWKQuant<4>, 2048,
                                                             512, 128>(5, ops4)),
               report);
  EXPECT_DEATH((velkora::gemm_core::dispatch_moe_narrow_by_m<MoeRole::GateUp, MoeWKQuant<6>, 2560,
                                                             640, 32>(5, ops6)),
               report);
}

// Geometry 1 lacks this op, so both the grouped entry and the fused layer stop at the geometry
// check with the same report.
TEST(MoeKQuantDeath, GeometryWithoutMoe) {
  const std::string geometry1 =
      "geometry 1 does not carry this op; it belongs to a model family this build instantiates for "
      "other ids (see velkora_geometry_name)";
  EXPECT_DEATH(
      {
        velkora_select_geometry(1);
        run_entry(4, 4, 1);
      },
      fatal_regex("csrc\\device\\geometry", 41, geometry1));
  // fake(0x1000) stands in for the workspace, and M is 0, yet the geometry check still fires.
  EXPECT_DEATH(
      {
        velkora_select_geometry(1);
        velkora::fused_moe_kquant(4, fake<vk::bf16>(0x10), fake<vk::bf16>(0x18),
                                  fake<uint32_t>(0x20), fake<uint8_t>(0x28), fake<uint32_t>(0x30),
                                  fake<uint8_t>(0x38), fake<vk::bf16>(0x40), fake(0x1000), 0,
                                  nullptr);
      },
      fatal_regex("csrc\\device\\geometry", 41, geometry1));
}

}  // namespace

}  // namespace moe_kquant_death_test
