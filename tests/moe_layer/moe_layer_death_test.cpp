// Every way velkora_fused_moe stops, on the exact report: the geometry (also at M = 0), the
// export's refusals, the missing router weight and workspace, and a forced tile without kernels,
// which stops before anything of the call is launched.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;

const std::string kExports = "csrc\\capi\\moe_layer_exports";
void* const kP = fake(0x10000000);  // any 16-byte aligned operand, never read

hipError_t layer(const void* x, const void* router_w, const void* w_gu, const void* w_dn,
                 void* out, void* ws, int64_t M) {
  return velkora_fused_moe(x, router_w, w_gu, w_dn, out, ws, M, nullptr);
}
hipError_t layer_of(int64_t M) { return layer(kP, kP, kP, kP, kP, kP, M); }

// On geometry `id` in record-only mode (a child runs nothing, so made-up pointers serve).
void on_geometry(int32_t id) {
  velkora_select_geometry(id);
  vkrt::options().record_only = true;
}

TEST(MoeLayerDeath, GeometryWithoutMoe) {
  for (int64_t M : {0, 1}) {
    EXPECT_DEATH(
        (void)layer_of(M),
        fatal_regex("csrc\\device\\geometry", 37,
                    "no model geometry is selected; call velkora_select_geometry(id) once before "
                    "any other entry point"));
    EXPECT_DEATH((on_geometry(1), (void)layer_of(M)),
                 fatal_regex("csrc\\device\\geometry", 41,
                             "geometry 1 does not carry this op; it belongs to a model family this "
                             "build instantiates for other ids (see velkora_geometry_name)"));
  }
}

// The export's refusals, each before anything is enqueued, in the order it checks them.
TEST(MoeLayerDeath, ExportRefusals) {
  void* const odd = fake(0x10000008);
  struct Case {
    std::function<hipError_t()> call;
    int line;
    std::string message;
  };
  const std::string op = "velkora_fused_moe: ";
  const Case cases[] = {
      {[] { return layer_of(-1); }, 25, op + "M must lie in 0..2147483647 (got -1)"},
      {[] { return layer_of(int64_t{1} << 31); }, 25,
       op + "M must lie in 0..2147483647 (got 2147483648)"},
      {[] { return layer(nullptr, kP, kP, kP, kP, kP, 1); }, 28, op + "x is null"},
      {[] { return layer(kP, kP, nullptr, kP, kP, kP, 1); }, 29, op + "w_gate_up is null"},
      {[] { return layer(kP, kP, kP, nullptr, kP, kP, 1); }, 30, op + "w_down is null"},
      {[] { return layer(kP, kP, kP, kP, nullptr, kP, 1); }, 31, op + "out is null"},
      {[&] { return layer(odd, kP, kP, kP, kP, kP, 1); }, 32,
       op + "x must be 16-byte aligned (got 0x10000008)"},
      {[&] { return layer(kP, odd, kP, kP, kP, kP, 1); }, 33,
       op + "router_w must be 16-byte aligned (got 0x10000008)"},
      {[&] { return layer(kP, kP, odd, kP, kP, kP, 1); }, 34,
       op + "w_gate_up must be 16-byte aligned (got 0x10000008)"},
      {[&] { return layer(kP, kP, kP, odd, kP, kP, 1); }, 35,
       op + "w_down must be 16-byte aligned (got 0x10000008)"},
      {[&] { return layer(kP, kP, kP, kP, odd, kP, 1); }, 36,
       op + "out must be 16-byte aligned (got 0x10000008)"},
      {[&] { return layer(kP, kP, kP, kP, kP, odd, 1); }, 37,
       op + "workspace must be 16-byte aligned (got 0x10000008)"}};
  for (const Case& c : cases)
    EXPECT_DEATH((on_geometry(0), (void)c.call()), fatal_regex(kExports, c.line, c.message))
        << c.message;
}

// The layer's own reports: the workspace (checked before routing), then the router weight.
TEST(MoeLayerDeath, WorkspaceAndRouterWeight) {
  EXPECT_DEATH((on_geometry(2), (void)layer(kP, kP, kP, kP, kP, nullptr, 1)),
               fatal_regex("csrc\\moe\\fused_moe", 61, "fused_moe needs moe_workspace_bytes(M)"));
  EXPECT_DEATH((on_geometry(2), (void)layer(kP, nullptr, kP, kP, kP, nullptr, 1)),
               fatal_regex("csrc\\moe\\fused_moe", 61, "fused_moe needs moe_workspace_bytes(M)"));
  for (int64_t M : {1, 769})
    EXPECT_DEATH((on_geometry(3), (void)layer(kP, nullptr, kP, kP, kP, kP, M)),
                 fatal_regex("csrc\\moe\\router_topk_softmax", 106,
                             "moe_router: router_w is required"));
}

// A forced {16, 1} has no LDS-tile kernels: the first step that switches on the tile stops the
// process, and no launch of the call comes before it. The child runs for real with a block filter
// that reports any launch (its first block) and exits, which the exact report would not match.
TEST(MoeLayerDeath, ForcedSixteenWithLdsStopsBeforeAnyLaunch) {
  auto run = [](int64_t M) {
    velkora_select_geometry(0);
    velkora::test::fail_on_any_launch();
    velkora_moe_dispatch_force(16, 1);
    (void)layer_of(M);
  };
  for (int64_t M : {1, 3000})
    EXPECT_DEATH(run(M), fatal_regex("include\\velkora\\dispatch", 52, "no compiled variant for 16"));
}

}  // namespace
