// The fatal reports of the expert GEMM family and the bf16 entry, on their exact text.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_bf16.h"
#include "moe/moe_experts_bf16_table.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace {

using velkora::gemm_core::MoeRole;
using velkora::gemm_core::MoeSwitchOperands;
using velkora::gemm_core::MoeWBf16;
using velkora::test::fake;
using velkora::test::fatal_regex;
using velkora::test::fatal_text;

void run_entry(int64_t M) {
  velkora::grouped_expert_gemm_bf16(fake<vk::bf16>(0x10), fake<vk::bf16>(0x20),
                                    fake<vk::bf16>(0x30), fake<int32_t>(0x40),
                                    fake<int32_t>(0x50), fake<int32_t>(0x60),
                                    velkora::moe_max_tiles(M), M, fake<vk::bf16>(0x70),
                                    fake<vk::bf16>(0x80), nullptr, nullptr, 0, 0);
}

// Reached only by a direct call (every entry's narrow maximum is at most 4): M = 5 stops with the
// report of the switch's header, as the instance units in csrc/moe reach it.
TEST(MoeExpertsDeath, NarrowSwitchAboveFour) {
  velkora_select_geometry(0);
  const vk::bf16* a = fake<vk::bf16>(0x10);
  const vk::bf16* w = fake<vk::bf16>(0x20);
  vk::bf16* c = fake<vk::bf16>(0x30);
  const velkora::GroupedGemmTiles tiles{};
  const hipStream_t stream = nullptr;
  const MoeSwitchOperands<MoeWBf16> ops{a, w, tiles, c, stream};
  for (int64_t M : {5, 1000})
    EXPECT_DEATH(
        (velkora::gemm_core::dispatch_moe_narrow_by_m<MoeRole::GateUp, MoeWBf16, 2048, 512, 128>(
            M, ops)),
        fatal_regex("csrc\\moe\\..\\gemm_core\\gemm_core_moe_expert", 540,
                    "moe narrow decode covers M in 1..4; got " + std::to_string(M)));
}

// A forced 16-row LDS tile has no prefill kernel: the gate_up switch stops before the call
// launches anything (the child reports its launch count as it aborts).
void report_launches(int) {
  std::fprintf(stderr, "launches: %zu\n", vkrt::take_launches().size());
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}
TEST(MoeExpertsDeath, ForcedLdsTileWithoutKernels) {
  const std::string want =
      fatal_text("include\\velkora\\dispatch", 52, "no compiled variant for 16") + "launches: 0\n";
  EXPECT_DEATH(
      {
        velkora_select_geometry(0);
        velkora_moe_dispatch_force(16, 1);
        vkrt::ScopedOptions o({.record = true, .record_only = true});
        std::signal(SIGABRT, report_launches);
        run_entry(8);
      },
      velkora::test::exact_regex(want));
}

TEST(MoeExpertsDeath, GeometryWithoutMoe) {
  const std::string geometry1 =
      "geometry 1 does not carry this op; it belongs to a model family this build instantiates for "
      "other ids (see velkora_geometry_name)";
  EXPECT_DEATH(
      {
        velkora_select_geometry(1);
        run_entry(1);
      },
      fatal_regex("csrc\\device\\geometry", 41, geometry1));
  EXPECT_DEATH(
      {
        velkora_select_geometry(1);
        velkora::moe_experts_bf16(fake<vk::bf16>(0x10), fake<vk::bf16>(0x20),
                                  fake<vk::bf16>(0x30), fake<vk::bf16>(0x40), fake(0x1000), 1,
                                  nullptr);
      },
      fatal_regex("csrc\\device\\geometry", 41, geometry1));
}

}  // namespace
