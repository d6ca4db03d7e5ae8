// Every fatal report of the MoE plan, the scatter-reduce and the variant tables, on its exact text.
#include <velkora/dispatch.h>
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "moe/fused_moe.h"
#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "moe/scatter_reduce.h"
#include "moe_test_util.h"

namespace moe_death_test {

namespace {

using namespace moe_test;
using velkora::test::fatal_regex;

constexpr const char* kKnobs = "csrc\\moe\\grouped_expert_gemm";
constexpr const char* kGeometry = "csrc\\device\\geometry";
const std::string kNoGeometry =
    "no model geometry is selected; call velkora_select_geometry(id) once before any other entry "
    "point";
const std::string kGeometry1 =
    "geometry 1 does not carry this op; it belongs to a model family this build instantiates for "
    "other ids (see velkora_geometry_name)";

// Each setter is paired with the line of its own range check. The values 5 and -1 sit just outside
// the accepted 0..4, and the expected message repeats the rejected value.
TEST(MoeDeath, NarrowLimitsOutsideZeroToFour) {
  const std::pair<void (*)(int32_t), int> setters[] = {
      {velkora_moe_lowbit_narrow_force_max_m, 400},
      {velkora_moe_kquant_narrow_force_max_m, 406},
      {velkora_moe_fp8_narrow_force_max_m, 412}};
  for (const auto& [set, line] : setters)
    for (int32_t v : {5, -1})
      EXPECT_DEATH(set(v), fatal_regex(kKnobs, line,
                                       "max_m must be in 0..4 (got " + std::to_string(v) + ")"));
}

// Tile heights without compiled kernels are refused where they are forced.
TEST(MoeDeath, ForcedTileRowsWithoutKernels) {
  // Pairs of (rows, lds). The heights -16, 32, 256 and 5 are all outside 0, 16, 64 and 128, and
  // all four die at the same line with a message naming only the rows, whatever the lds value.
  const std::pair<int32_t, int32_t> forced[] = {{-16, 1}, {32, 5}, {256, 1}, {5, 0}};
  for (const auto& [rows, lds] : forced)
    EXPECT_DEATH(velkora_moe_dispatch_force(rows, lds),
                 fatal_regex(kKnobs, 418,
                             "moe dispatch tile rows must be 0, 16, 64 or 128 (got " +
                                 std::to_string(rows) + ")"));
}

TEST(MoeDeath, NullWorkspaceWithRows) {
  // The check passes with zero rows and a null workspace, and with rows and a non-null pointer.
  // Only rows together with a null pointer reach the fatal report.
  velkora::moe_check_workspace("fused_moe", 0, nullptr);  // no rows: nothing to carve
  velkora::moe_check_workspace("fused_moe", 1, fake(0x1000));
  EXPECT_DEATH(velkora::moe_check_workspace("fused_moe", 1, nullptr),
               fatal_regex("csrc\\moe\\fused_moe", 61, "fused_moe needs moe_workspace_bytes(M)"));
}

// Everything that needs the MoE shape stops on a geometry without a MoE layer, also at M = 0.
TEST(MoeDeath, GeometryWithoutMoe) {
  // Pairs a label for SCOPED_TRACE with the call, so a failed death check names the entry point
  // that misbehaved.
  struct Call {
    const char* what;
    std::function<void()> run;
  };
  // All five calls pass null pointers and M = 0, or M = 1 for the size queries. Dying on them
  // shows that the geometry check runs even when there is nothing to do.
  const Call calls[] = {
      {"carve", [] { velkora::moe_workspace_carve(0, nullptr); }},
      {"size query", [] { velkora_moe_workspace_bytes(1); }},
      {"tile count", [] { velkora::moe_max_tiles(1); }},
      {"scatter-reduce", [] {
         velkora::moe_scatter_reduce(nullptr, nullptr, nullptr, nullptr, 0, nullptr);
       }},
      {"sort", [] {
         velkora::moe_sort(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           0, nullptr);
       }}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    // The first check expects the no-geometry report. The second selects geometry 1 inside the
    // death statement, so the selection happens only in the child process and does not carry into
    // the next iteration.
    EXPECT_DEATH(c.run(), fatal_regex(kGeometry, 37, kNoGeometry));
    EXPECT_DEATH(
        {
          velkora_select_geometry(1);
          c.run();
        },
        fatal_regex(kGeometry, 41, kGeometry1));
  }
}

TEST(MoeDeath, SizeQueryRowCounts) {
  // Geometry 0 is selected first so that the geometry check passes and the row-count check is the
  // one that fires.
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const std::pair<int64_t (*)(int64_t), const char*> queries[] = {
      {velkora_moe_workspace_bytes, "velkora_moe_workspace_bytes"},
      {velkora_moe_router_shuffle_bytes, "velkora_moe_router_shuffle_bytes"}};
  for (const auto& [query, name] : queries)
    for (int64_t M : {int64_t{-1}, int64_t{1} << 31})
      EXPECT_DEATH(query(M), fatal_regex("csrc\\capi\\moe_exports", 20,
                                         std::string(name) + ": M must lie in 0..2147483647 (got " +
                                             std::to_string(M) + ")"));
  // The largest accepted M still answers. It is padded to 2147483648 rows at 4096 bytes each, a
  // product far past 32 bits.
  EXPECT_EQ(velkora_moe_router_shuffle_bytes(2147483647), 2147483648LL * 4096);
}

// A variant table calls the first pair whose value matches, and stops on a value without one.
int g_called = 0;
// mark<N> records N in g_called and returns x + N, so both the side effect and the result show
// which pair was chosen.
template <int N>
int mark(int x) {
  g_called = N;
  return x + N;
}
TEST(MoeDeath, VariantTableOrderAndMiss) {
  // The value 64 appears twice. Getting 11 with g_called == 1 shows that the first matching pair
  // wins and mark<3> is never reached.
  constexpr velkora::Variant<int(int)> table[] = {{64, &mark<1>}, {128, &mark<2>}, {64, &mark<3>}};
  EXPECT_EQ(velkora::dispatch_variant(table, 64, 10), 11);
  EXPECT_EQ(g_called, 1);
  EXPECT_EQ(velkora::dispatch_variant(table, 128, 10), 12);
  // Builds one pair for each listed value from the lambda's template argument, so looking up 16
  // calls mark<16>(0) and returns 16.
  constexpr auto generated = velkora::variant_table<int(int), 16, 64>(
      []<int32_t V>() { return &mark<V>; });
  EXPECT_EQ(velkora::dispatch_variant(generated, 16, 0), 16);
  EXPECT_DEATH(velkora::dispatch_variant(table, 16, 0),
               fatal_regex("include\\velkora\\dispatch", 52, "no compiled variant for 16"));
  EXPECT_DEATH(velkora::dispatch_variant(generated, -1, 0),
               fatal_regex("include\\velkora\\dispatch", 52, "no compiled variant for -1"));
}

}  // namespace

}  // namespace moe_death_test
