// The fatal reports of the dual-format k-quant decode entry, on their exact text, with the
// launches the child had made when it stopped.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "moe/moe_experts_kquant_dual.h"
#include "moe/moe_sorted_layout.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;
using velkora::test::fatal_text;

// Only the two formats and M vary; every operand is a fake pointer at its own address, the tile
// bound comes from moe_max_tiles(M), and the last two arguments are null.
void run_entry(int32_t gu_fmt, int32_t dn_fmt, int64_t M) {
  velkora::grouped_expert_gemm_kquant_dual(
      gu_fmt, dn_fmt, fake<vk::bf16>(0x10), fake<uint32_t>(0x20), fake<uint8_t>(0x28),
      fake<uint32_t>(0x30), fake<uint8_t>(0x38), fake<uint32_t>(0x90), fake<uint8_t>(0x98),
      fake<uint32_t>(0xa0), fake<uint8_t>(0xa8), fake<int32_t>(0x40), fake<int32_t>(0x50),
      fake<int32_t>(0x60), velkora::moe_max_tiles(M), M, fake<vk::bf16>(0x70),
      fake<vk::bf16>(0x80), nullptr, nullptr);
}

// The child prints the launches it recorded as it aborts.
void report_launches(int) {
  // This line ends every expected report, so the count shows whether the gate_up launch was
  // recorded before the check fired: 0 when gate_up's format or M is rejected, 1 when only the
  // down format is.
  std::fprintf(stderr, "launches: %zu\n", vkrt::take_launches().size());
  // Restoring the default handler first makes the abort end the child instead of re-entering this
  // handler.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Source path of the k-quant format switch, as it appears in the report of all three format rows.
const std::string kSwitch = "csrc\\moe\\..\\gemm_core\\gemm_w_kquant";

TEST(MoeDualDeath, EntryChecks) {
  struct Row {
    const char* what;
    int32_t geometry, gu_fmt, dn_fmt;
    int64_t M;
    std::string report;
    size_t launches;
  };
  const Row rows[] = {
      {"gate_up format 7", 0, 7, 4, 1,
       fatal_text(kSwitch, 50, "k-quant format 7 is not in this build's general-GEMM set (kquant_sets)"),
       0},
      {"geometry 2 down format 9", 2, 4, 9, 1,
       fatal_text(kSwitch, 50, "k-quant format 9 is not in this build's general-GEMM set (kquant_sets)"),
       1},
      {"geometry 3 down format 4", 3, 4, 4, 1,
       fatal_text(kSwitch, 52, "k-quant format 4 is not in this build's ragged-K set (kquant_sets)"),
       1},
      {"M 5", 0, 4, 4, 5,
       fatal_text("csrc\\moe\\..\\gemm_core\\gemm_core_moe_expert", 540,
                  "moe narrow decode covers M in 1..4; got 5"),
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The child selects the row's geometry, records launches without running them and installs the
    // handler before the call; the expected text is the exact report followed by the launch-count
    // line.
    EXPECT_DEATH(
        {
          velkora_select_geometry(r.geometry);
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          std::signal(SIGABRT, report_launches);
          run_entry(r.gu_fmt, r.dn_fmt, r.M);
        },
        velkora::test::exact_regex(r.report + "launches: " + std::to_string(r.launches) + "\n"));
  }
}

TEST(MoeDualDeath, Geometry) {
  std::vector<velkora::test::DeathRow> rows;
  // Geometry -1 expects the no-geometry report; geometry 1 expects the refusal saying that
  // geometry does not carry this op.
  rows.push_back({"no geometry", -1, [] { run_entry(4, 4, 1); }, "csrc\\device\\geometry", 37,
                  velkora::test::kNoGeometryMessage});
  rows.push_back({"geometry 1", 1, [] { run_entry(4, 4, 1); }, "csrc\\device\\geometry", 41,
                  "geometry 1 does not carry this op; it belongs to a model family this build "
                  "instantiates for other ids (see velkora_geometry_name)"});
  velkora::test::expect_death_rows(rows, true);
}

}  // namespace
