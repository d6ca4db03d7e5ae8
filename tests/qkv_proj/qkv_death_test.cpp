// Every fatal report of the QKV projection, on its exact text.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace qkv_death_test {

namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;

// The source unit that the regex built by fatal_regex expects in the report. Its backslash
// separators match the report text, and the same unit is reused for every qkv_proj check below.
constexpr const char* kUnit = "csrc\\attention\\full\\qkv_proj";
// Distinct fake addresses, each a multiple of 16, so they pass the alignment check. The calls
// below are expected to stop on a check or to run record-only, so nothing dereferences them.
const void* const kX = fake(0x1000);
const void* const kNorm = fake(0x1800);
const void* const kW = fake(0x2000);
const void* const kScales = fake(0x2800);
void* const kScratch = fake(0x3000);
void* const kOut = fake(0x4000);
const void* const kWIndex = fake(0x5000);
void* const kOutIndex = fake(0x6000);

// Every entry point, at M rows with everything given (record only: nothing runs).
const std::pair<const char*, std::function<void()>> kEntries[] = {
    {"qkv_proj",
     [] {
       (void)velkora_qkv_proj(kX, nullptr, kNorm, 1e-6f, kW, kScratch, kOut, 4, 2, nullptr,
                              nullptr, nullptr);
     }},
    {"qkv_proj_fp8",
     [] {
       (void)velkora_qkv_proj_fp8(kX, nullptr, kNorm, 1e-6f, kW, kScales, kScratch, kOut, 4, 0,
                                  nullptr, nullptr, nullptr);
     }},
    {"scratch_bytes", [] { (void)velkora_qkv_proj_scratch_bytes(4); }},
    {"shuffle_w", [] { (void)velkora_qkv_proj_shuffle_w(kW, kOut, nullptr); }},
    {"index_shuffle_w", [] { (void)velkora_qkv_proj_index_shuffle_w(kW, kOut, nullptr); }},
    {"shuffle_w_fp8", [] { (void)velkora_qkv_proj_shuffle_w_fp8(kW, kOut, nullptr); }},
    {"kv_shuffle_w", [] { (void)velkora_qkv_proj_kv_shuffle_w(kW, kOut, nullptr); }},
};

// Each of the seven entries above gets the shared geometry refusal rows, and all rows are checked
// in one pass. Record-only means any call that gets past the check enqueues without running.
TEST(QkvDeath, NoGeometryAndGeometry2) {
  std::vector<velkora::test::DeathRow> rows;
  for (const auto& [name, call] : kEntries) velkora::test::add_geometry_refusals(rows, name, call);
  velkora::test::expect_death_rows(rows, /*record_only=*/true);
}

// A norm or a prefill re-layout needs the scratch; Decode without a norm does not.
TEST(QkvDeath, ScratchNeeded) {
  // One expected text serves both entries and all three geometries. The bf16 call keeps the norm
  // in mode 2, while the fp8 call drops the norm and passes mode 1. Both give a null scratch.
  const std::string want = fatal_regex(kUnit, 137, "qkv_proj needs qkv_proj_scratch_bytes(M)");
  // Each EXPECT_DEATH runs its statement in a child, so the geometry is selected inside the
  // statement rather than once here.
  for (int32_t g : {0, 1, 3}) {
    SCOPED_TRACE(g);
    EXPECT_DEATH(
        {
          velkora_select_geometry(g);
          (void)velkora_qkv_proj(kX, nullptr, kNorm, 1e-6f, kW, nullptr, kOut, 1, 2, nullptr,
                                 nullptr, nullptr);
        },
        want);
    EXPECT_DEATH(
        {
          velkora_select_geometry(g);
          (void)velkora_qkv_proj_fp8(kX, nullptr, nullptr, 1e-6f, kW, kScales, nullptr, kOut, 1,
                                     1, nullptr, nullptr, nullptr);
        },
        want);
  }
}

// An indexer weight on a geometry without an indexer: after the main projection is enqueued, also
// at M = 0; on geometry 3 it needs out_index before anything is enqueued.
TEST(QkvDeath, IndexerWeight) {
  // Both entries and both row counts share this report. It comes after the main projection is
  // enqueued, so each child sets record_only to keep that launch from running on fake pointers.
  const std::string none =
      fatal_regex(kUnit, 85, "qkv_proj: this geometry has no indexer projection to run");
  // M = 0 is included to show that an empty call still reaches this check.
  for (int32_t g : {0, 1})
    for (int64_t M : {0, 3}) {
      SCOPED_TRACE(testing::Message() << g << " " << M);
      // There is no norm and no scratch in mode 2, which passes the scratch check, so the indexer
      // weight is what stops the call.
      EXPECT_DEATH(
          {
            velkora_select_geometry(g);
            vkrt::ScopedOptions o({.record_only = true});
            (void)velkora_qkv_proj(kX, nullptr, nullptr, 0.0f, kW, nullptr, kOut, M, 2, kWIndex,
                                   nullptr, nullptr);
          },
          none);
      // Passing out_index as well does not help: a geometry without an indexer refuses w_index
      // whatever else is given.
      EXPECT_DEATH(
          {
            velkora_select_geometry(g);
            vkrt::ScopedOptions o({.record_only = true});
            (void)velkora_qkv_proj_fp8(kX, nullptr, kNorm, 1e-6f, kW, kScales, kScratch, kOut, M,
                                       0, kWIndex, kOutIndex, nullptr);
          },
          none);
    }
  // On geometry 3, a w_index with a null out_index stops at M = 3 before any launch is enqueued.
  EXPECT_DEATH(
      {
        velkora_select_geometry(3);
        vkrt::ScopedOptions o({.record_only = true});
        (void)velkora_qkv_proj(kX, nullptr, kNorm, 1e-6f, kW, kScratch, kOut, 3, 0, kWIndex,
                               nullptr, nullptr);
      },
      fatal_regex(kUnit, 86, "qkv_proj: w_index needs out_index (got null)"));
  // M = 0 on geometry 3 enqueues nothing and needs nothing.
  velkora_select_geometry(3);
  // This runs in the parent with record on, so the launches of the M = 0 call can be inspected.
  // The scratch and out_index are both null here.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ(velkora_qkv_proj(kX, nullptr, kNorm, 1e-6f, kW, nullptr, kOut, 0, 2, kWIndex, nullptr,
                             nullptr),
            hipSuccess);
  // An empty record shows the M = 0 call enqueued nothing.
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// Geometry 3, Decode without a norm and without a scratch: from 10 units the indexer splits and
// stops on its missing workspace, reported from the chain's header as this unit reaches it.
TEST(QkvDeath, IndexerWorkspace) {
  // At 10 and 40 units the indexer splits K and stops on its null workspace. The report comes from
  // the GEMM core's unit, not this one. Setting VELKORA_NUM_CUS inside the death statement keeps
  // the change in the child.
  for (const char* cus : {"10", "40"})
    EXPECT_DEATH(
        {
          setenv("VELKORA_NUM_CUS", cus, 1);
          velkora_select_geometry(3);
          vkrt::ScopedOptions o({.record_only = true});
          (void)velkora_qkv_proj(kX, nullptr, nullptr, 0.0f, kW, nullptr, kOut, 1, 2, kWIndex,
                                 kOutIndex, nullptr);
        },
        fatal_regex("csrc\\attention\\full\\..\\..\\gemm_core\\gemm_proj_core", 333,
                    "proj_gemm_decode decode needs splitk_ws at N=640 (got null)"))
        << cus;
  // Below 10 units the plain stream needs none.
  EXPECT_EXIT(
      {
        setenv("VELKORA_NUM_CUS", "9", 1);
        velkora_select_geometry(3);
        vkrt::ScopedOptions o({.record_only = true});
        std::exit(velkora_qkv_proj(kX, nullptr, nullptr, 0.0f, kW, nullptr, kOut, 1, 2, kWIndex,
                                   kOutIndex, nullptr));
      },
      testing::ExitedWithCode(0), "");
}

// The geometry check precedes the argument checks: all-null arguments still die with the indexer
// report on geometries 0 and 1.
TEST(QkvDeath, IndexShuffleWithoutIndexer) {
  for (int32_t g : {0, 1})
    EXPECT_DEATH(
        {
          velkora_select_geometry(g);
          (void)velkora_qkv_proj_index_shuffle_w(nullptr, nullptr, nullptr);
        },
        fatal_regex(kUnit, 76, "qkv_proj_index_shuffle_w: this geometry has no indexer"));
}

// The host-visible refusals before anything is enqueued: null and misaligned operands, a negative
// row count.
TEST(QkvDeath, Arguments) {
  // Geometry 0 is selected once, before the death statements, so each child starts from it.
  velkora_select_geometry(0);
  EXPECT_DEATH((void)velkora_qkv_proj(nullptr, nullptr, kNorm, 1e-6f, kW, kScratch, kOut, 1, 2,
                                      nullptr, nullptr, nullptr),
               "qkv_proj: x is null");
  // This address is non-null but 2 bytes past a 16-byte boundary, so only the alignment check can
  // reject it.
  EXPECT_DEATH((void)velkora_qkv_proj(fake(0x1002), nullptr, kNorm, 1e-6f, kW, kScratch, kOut, 1,
                                      2, nullptr, nullptr, nullptr),
               "qkv_proj: x must be 16-byte aligned");
  // The fp8 form's own operand check fires on a null w_scales, even with every other operand
  // given.
  EXPECT_DEATH((void)velkora_qkv_proj_fp8(kX, nullptr, kNorm, 1e-6f, kW, nullptr, kScratch, kOut,
                                          1, 2, nullptr, nullptr, nullptr),
               "qkv_proj_fp8: w_scales is null");
  EXPECT_DEATH((void)velkora_qkv_proj(kX, nullptr, kNorm, 1e-6f, kW, kScratch, nullptr, 1, 2,
                                      nullptr, nullptr, nullptr),
               "qkv_proj: out is null");
  // Only the start of the range text is matched, with its dots escaped, so the upper bound in the
  // report stays open.
  EXPECT_DEATH((void)velkora_qkv_proj(kX, nullptr, kNorm, 1e-6f, kW, kScratch, kOut, -1, 2,
                                      nullptr, nullptr, nullptr),
               "qkv_proj: M must lie in 1\\.\\.");
  // The scratch query refuses negative M. The wording admits M = 0.
  EXPECT_DEATH((void)velkora_qkv_proj_scratch_bytes(-1),
               "qkv_proj_scratch_bytes: M must not be negative");
  // The source is given and the destination is null, so the report names dst.
  EXPECT_DEATH((void)velkora_qkv_proj_shuffle_w(kW, nullptr, nullptr),
               "qkv_proj_shuffle_w: dst is null");
}

}  // namespace

}  // namespace qkv_death_test
