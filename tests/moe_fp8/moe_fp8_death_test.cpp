// Every way velkora_fused_moe_fp8 stops, on the exact report: the geometry (also at M = 0), the
// export's refusals, the missing workspace, and a forced tile without kernels, which stops before
// anything of the call is launched.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;

const std::string kExports = "csrc\\capi\\moe_fp8_layer_exports";
void* const kP = fake(0x10000000);  // any 16-byte aligned operand, never read

// The export's ten arguments but the stream, in order.
struct Args {
  void *x = kP, *router_w = kP, *w_gu = kP, *w_dn = kP, *s_gu = kP, *s_dn = kP, *out = kP,
       *ws = kP;
  int64_t M = 1;
  hipError_t call() const {
    return velkora_fused_moe_fp8(x, router_w, w_gu, w_dn, s_gu, s_dn, out, ws, M, nullptr);
  }
};

// On geometry `id` in record-only mode (a child runs nothing, so made-up pointers serve).
void on_geometry(int32_t id) {
  velkora_select_geometry(id);
  vkrt::options().record_only = true;
}

TEST(MoeFp8LayerDeath, GeometryWithoutMoe) {
  for (int64_t M : {0, 1}) {
    Args a;
    a.M = M;
    EXPECT_DEATH(
        (void)a.call(),
        fatal_regex("csrc\\device\\geometry", 37,
                    "no model geometry is selected; call velkora_select_geometry(id) once before "
                    "any other entry point"));
    EXPECT_DEATH((on_geometry(1), (void)a.call()),
                 fatal_regex("csrc\\device\\geometry", 41,
                             "geometry 1 does not carry this op; it belongs to a model family this "
                             "build instantiates for other ids (see velkora_geometry_name)"));
  }
}

// The export's refusals, each before anything is enqueued, in the order it checks them.
TEST(MoeFp8LayerDeath, ExportRefusals) {
  void* const odd = fake(0x10000008);
  struct Case {
    void* Args::*arg;  // null: M
    void* value;
    int64_t M;
    int line;
    std::string message;
  };
  const std::string op = "velkora_fused_moe_fp8: ";
  const std::string misaligned = " must be 16-byte aligned (got 0x10000008)";
  const Case cases[] = {
      {nullptr, nullptr, -1, 27, op + "M must lie in 0..2147483647 (got -1)"},
      {nullptr, nullptr, int64_t{1} << 31, 27, op + "M must lie in 0..2147483647 (got 2147483648)"},
      {&Args::x, nullptr, 1, 30, op + "x is null"},
      {&Args::w_gu, nullptr, 1, 31, op + "w_gate_up is null"},
      {&Args::w_dn, nullptr, 1, 32, op + "w_down is null"},
      {&Args::s_gu, nullptr, 1, 33, op + "gate_up_scales is null"},
      {&Args::s_dn, nullptr, 1, 34, op + "down_scales is null"},
      {&Args::out, nullptr, 1, 35, op + "out is null"},
      {&Args::x, odd, 1, 36, op + "x" + misaligned},
      {&Args::router_w, odd, 1, 37, op + "router_w" + misaligned},
      {&Args::w_gu, odd, 1, 38, op + "w_gate_up" + misaligned},
      {&Args::w_dn, odd, 1, 39, op + "w_down" + misaligned},
      {&Args::out, odd, 1, 40, op + "out" + misaligned},
      {&Args::ws, odd, 1, 41, op + "workspace" + misaligned}};
  for (const Case& c : cases) {
    Args a;
    a.M = c.M;
    if (c.arg) a.*c.arg = c.value;
    EXPECT_DEATH((on_geometry(0), (void)a.call()), fatal_regex(kExports, c.line, c.message))
        << c.message;
  }
}

// The layer's own report of a missing workspace (before routing) names the fp8 body.
TEST(MoeFp8LayerDeath, Workspace) {
  Args a;
  a.ws = nullptr;
  EXPECT_DEATH((on_geometry(2), (void)a.call()),
               fatal_regex("csrc\\moe\\fused_moe", 61, "fused_moe_fp8 needs moe_workspace_bytes(M)"));
}

// A forced {16, 1} has no LDS-tile kernels: the first step that switches on the tile stops the
// process, and no launch of the call comes before it. The child runs for real with a block filter
// that reports any launch (its first block) and exits, which the exact report would not match.
TEST(MoeFp8LayerDeath, ForcedSixteenWithLdsStopsBeforeAnyLaunch) {
  auto run = [](int64_t M) {
    velkora_select_geometry(0);
    velkora::test::fail_on_any_launch();
    velkora_moe_dispatch_force(16, 1);
    Args a;
    a.M = M;
    (void)a.call();
  };
  for (int64_t M : {1, 3000})
    EXPECT_DEATH(run(M), fatal_regex("include\\velkora\\dispatch", 52, "no compiled variant for 16"));
}

}  // namespace
