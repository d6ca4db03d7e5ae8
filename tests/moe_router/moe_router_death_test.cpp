// Every fatal report of the router, on its exact text: the missing router weight of each entry,
// the missing hidden copy, a forced tile without kernels, the geometry, and the export's checks.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "moe/router_topk_softmax.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace moe_router_death_test {

namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;

constexpr const char* kRouter = "csrc\\moe\\router_topk_softmax";
constexpr const char* kExports = "csrc\\capi\\moe_exports";
const auto* kX = fake<const vk::bf16>(0x1000);
const auto* kW = fake<const vk::bf16>(0x2000);
auto* kOut = fake<float>(0x3000);
auto* kIds = fake<int32_t>(0x4000);
auto* kCopy = fake<vk::bf16>(0x5000);
const auto* kTable = fake<const int64_t>(0x6000);
const auto* kTokens = fake<const int32_t>(0x7000);

void router(const vk::bf16* w, vk::bf16* copy, int64_t M) {
  velkora::moe_router(kX, w, kOut, kIds, kOut, copy, M, nullptr);
}
void tid2eid(const vk::bf16* w, vk::bf16* copy, int64_t M) {
  velkora::moe_router_tid2eid(kX, w, kTable, kTokens, kOut, kIds, copy, M, nullptr);
}

// A null router weight stops each entry, at M = 0 too; the copy checks only in the LDS regime.
TEST(MoeRouterDeath, NullRouterWeight) {
  for (int64_t M : {0, 1, 769}) {
    EXPECT_DEATH(
        {
          velkora_select_geometry(0);
          router(nullptr, kCopy, M);
        },
        fatal_regex(kRouter, 106, "moe_router: router_w is required"));
    EXPECT_DEATH(
        {
          velkora_select_geometry(3);
          tid2eid(nullptr, kCopy, M);
        },
        fatal_regex(kRouter, 137, "moe_router_tid2eid: router_w is required"));
  }
  EXPECT_DEATH(
      {
        velkora_select_geometry(2);
        velkora::moe_shuffle_hidden(kX, nullptr, kOut, kCopy, 769, nullptr);
      },
      fatal_regex(kRouter, 92, "moe_shuffle_hidden: router_w is required"));
  // In the decode regime the copy does nothing and checks nothing.
  velkora_select_geometry(2);
  velkora::moe_shuffle_hidden(kX, nullptr, kOut, nullptr, 768, nullptr);
}

// The copy is required in the LDS regime, also at M = 0 when the regime is forced.
TEST(MoeRouterDeath, NullHiddenCopy) {
  const std::string msg =
      "moe_shuffle_hidden: hidden_shuffled is required at M=%s; size it with "
      "moe_router_shuffle_bytes(M)";
  auto text = [&](const char* M) {
    std::string s = msg;
    return s.replace(s.find("%s"), 2, M);
  };
  EXPECT_DEATH(
      {
        velkora_select_geometry(0);
        router(kW, nullptr, 769);
      },
      fatal_regex(kRouter, 96, text("769")));
  EXPECT_DEATH(
      {
        velkora_select_geometry(2);
        velkora_moe_dispatch_force(128, 1);
        tid2eid(kW, nullptr, 0);
      },
      fatal_regex(kRouter, 96, text("0")));
}

// Tile 16 with the LDS flag has no copy or logits kernel.
TEST(MoeRouterDeath, ForcedTileWithoutKernels) {
  const std::string want = fatal_regex("include\\velkora\\dispatch", 52, "no compiled variant for 16");
  EXPECT_DEATH(
      {
        velkora_select_geometry(0);
        velkora_moe_dispatch_force(16, 1);
        router(kW, kCopy, 5);
      },
      want);
  EXPECT_DEATH(
      {
        velkora_select_geometry(3);
        velkora_moe_dispatch_force(16, 1);
        tid2eid(kW, kCopy, 5);
      },
      want);
}

// Geometry 1 and no geometry stop every entry, before any other check.
TEST(MoeRouterDeath, Geometry) {
  const std::string none = fatal_regex(
      "csrc\\device\\geometry", 37,
      "no model geometry is selected; call velkora_select_geometry(id) once before any other entry "
      "point");
  const std::string one = fatal_regex(
      "csrc\\device\\geometry", 41,
      "geometry 1 does not carry this op; it belongs to a model family this build instantiates for "
      "other ids (see velkora_geometry_name)");
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"router", [] { router(nullptr, nullptr, -1); }},
      {"tid2eid", [] { tid2eid(nullptr, nullptr, -1); }},
      {"copy", [] { velkora::moe_shuffle_hidden(nullptr, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"export", [] {
         (void)velkora_moe_router_tid2eid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, -1, nullptr);
       }}};
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    EXPECT_DEATH(call(), none);
    EXPECT_DEATH(
        {
          velkora_select_geometry(1);
          call();
        },
        one);
  }
}

// The export refuses a row count outside 0..2^31-1 and, with rows and a router weight, the null or
// misaligned buffers it reads; M = 0 launches nothing and succeeds.
TEST(MoeRouterDeath, ExportChecks) {
  auto report = [](int line, const std::string& m) {
    return fatal_regex(kExports, line, "velkora_moe_router_tid2eid: " + m);
  };
  auto call = [](const void* x, const void* w, const int64_t* table, const int32_t* tokens,
                 float* weights, int32_t* ids, void* copy, int64_t M) {
    velkora_select_geometry(0);
    (void)velkora_moe_router_tid2eid(x, w, table, tokens, weights, ids, copy, M, nullptr);
  };
  EXPECT_DEATH(call(kX, kW, kTable, kTokens, kOut, kIds, nullptr, -1),
               report(40, "M must lie in 0..2147483647 (got -1)"));
  EXPECT_DEATH(call(kX, kW, kTable, kTokens, kOut, kIds, nullptr, int64_t{1} << 31),
               report(40, "M must lie in 0..2147483647 (got 2147483648)"));
  EXPECT_DEATH(call(nullptr, kW, kTable, kTokens, kOut, kIds, nullptr, 1), report(43, "x is null"));
  EXPECT_DEATH(call(kX, kW, nullptr, kTokens, kOut, kIds, nullptr, 1),
               report(44, "tid2eid is null"));
  EXPECT_DEATH(call(kX, kW, kTable, nullptr, kOut, kIds, nullptr, 1),
               report(45, "token_ids is null"));
  EXPECT_DEATH(call(kX, kW, kTable, kTokens, nullptr, kIds, nullptr, 1),
               report(46, "topk_weights is null"));
  EXPECT_DEATH(call(kX, kW, kTable, kTokens, kOut, nullptr, nullptr, 1),
               report(47, "topk_ids is null"));
  EXPECT_DEATH(call(fake(0x1008), kW, kTable, kTokens, kOut, kIds, nullptr, 1),
               report(48, "x must be 16-byte aligned (got 0x1008)"));
  // A null router weight is the router's own report, whatever else is missing.
  EXPECT_DEATH(call(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 3),
               fatal_regex(kRouter, 137, "moe_router_tid2eid: router_w is required"));
  velkora_select_geometry(0);
  EXPECT_EQ(velkora_moe_router_tid2eid(nullptr, kW, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                       nullptr),
            hipSuccess);
}

}  // namespace

}  // namespace moe_router_death_test
