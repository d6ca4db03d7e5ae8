// The draft projections' fatal reports, exactly: the exports' id, format, pointer and count checks,
// the draft checks, the draft-projection format set, and the chain's scratch checks with the path
// of the unit that holds the instance.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dflash/draft_proj.h"
#include "dflash/draft_proj_test_util.h"
#include "support/fatal_report.h"

namespace {

using namespace velkora::test::draft;
using velkora::test::fatal_regex;

const std::string kCapi = "csrc\\capi\\velkora_capi";
const std::string kGeometry = "csrc\\device\\geometry";
const std::string kDflashCore = "csrc\\dflash\\..\\gemm_core\\gemm_proj_core";
const std::string kAttnCore = "csrc\\attention\\full\\..\\..\\gemm_core\\gemm_proj_core";
const std::string kDflashEntry = "csrc\\dflash\\..\\gemm_core\\gemm_entry_proj";

void* const kP = fake<void>(0x100000);

std::string id_report(int line, int32_t id) {
  return fatal_regex(kCapi, line, "draft projection id " + std::to_string(id) + " out of range");
}

TEST(DraftProjDeath, IdOutOfRangeBeforeAnythingElse) {
  EXPECT_DEATH((void)velkora_draft_proj_shuffle_w(8, kP, kP, nullptr), id_report(332, 8));
  EXPECT_DEATH(velkora_draft_proj_scratch_bytes(-1, 1, 0), id_report(338, -1));
  EXPECT_DEATH((void)velkora_draft_proj(8, kP, kP, kP, kP, 1, 0, nullptr), id_report(344, 8));
  EXPECT_DEATH((void)velkora_draft_proj(-1, kP, kP, kP, kP, 1, 0, nullptr), id_report(344, -1));
  // A bad id with a bad format reports the id.
  EXPECT_DEATH((void)velkora_draft_proj_shuffle_w_kquant(9, 7, kP, kP, kP, nullptr), id_report(353, 9));
  EXPECT_DEATH((void)velkora_draft_proj_kquant(8, 7, kP, kP, kP, kP, kP, 1, 0, nullptr),
               id_report(361, 8));
}

TEST(DraftProjDeath, FormatChecks) {
  const std::string not_kquant =
      fatal_regex(kCapi, 56, "7 is not a k-quant format id (see kquant_sets's FORMATS list)");
  EXPECT_DEATH((void)velkora_draft_proj_kquant(0, 7, kP, kP, kP, kP, kP, 1, 0, nullptr), not_kquant);
  EXPECT_DEATH((void)velkora_draft_proj_shuffle_w_kquant(0, 7, kP, kP, kP, nullptr), not_kquant);
  // A k-quant format outside the draft-projection set passes the export and stops in the row.
  const std::string not_draft = fatal_regex(
      kDflashEntry, 132, "k-quant format 5 is not in this build's draft-projection set (kquant_sets)");
  EXPECT_DEATH((select_draft(0), (void)velkora_draft_proj_kquant(0, 5, kP, kP, kP, kP, kP, 1, 0, nullptr)),
               not_draft);
  EXPECT_DEATH((select_draft(1), (void)velkora_draft_proj_shuffle_w_kquant(7, 5, kP, kP, kP, nullptr)),
               not_draft);
}

TEST(DraftProjDeath, DraftChecks) {
  const std::string none = fatal_regex(
      kGeometry, 145,
      "no DFlash draft is selected; call velkora_select_draft with the shape the checkpoint "
      "declares before any draft entry point");
  // Even a call that would launch nothing.
  EXPECT_DEATH((void)velkora_draft_proj(0, nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr), none);
  EXPECT_DEATH(velkora_draft_proj_scratch_bytes(3, 0, 0), none);
  // Draft 0 carries no rows 6 and 7: the report names the row.
  EXPECT_DEATH((select_draft(0), velkora_draft_proj_scratch_bytes(6, 4, 1)),
               fatal_regex("csrc\\dflash\\draft_proj", 37,
                           "draft projection 6 (draft_conv_proj): draft 0 has no such projection"));
  EXPECT_DEATH((select_draft(0), (void)velkora_draft_proj_kquant(7, 4, kP, kP, kP, kP, kP, 0, 0, nullptr)),
               fatal_regex("csrc\\dflash\\draft_proj", 37,
                           "draft projection 7 (draft_selector_hidden): draft 0 has no such "
                           "projection"));
}

// Prefill without a scratch: the chain's report with the row's name string.
TEST(DraftProjDeath, PrefillWithoutScratchNamesTheRow) {
  const struct {
    int32_t draft, id;
    bool kquant;
    const char* name;
  } cases[] = {{0, velkora::draft_fc, false, "draft_fc"},
               {0, velkora::draft_ctx_kv_proj, false, "draft_ctx_kv_proj"},
               {0, velkora::draft_gate_up, false, "draft_gate_up"},
               {0, velkora::draft_gate_up, true, "draft_gate_up_kquant"},
               {0, velkora::draft_o_proj, false, "draft_o_proj"},
               {1, velkora::draft_down, true, "draft_down_kquant"},
               {1, velkora::draft_selector_hidden, false, "draft_selector_hidden"}};
  for (const auto& c : cases) {
    auto call = [&] {
      select_draft(c.draft);
      if (c.kquant)
        (void)velkora_draft_proj_kquant(c.id, 4, kP, kP, kP, nullptr, kP, 5, 0, nullptr);
      else
        (void)velkora_draft_proj(c.id, kP, kP, nullptr, kP, 5, 0, nullptr);
    };
    EXPECT_DEATH(call(), fatal_regex(kDflashCore, 365,
                                     std::string(c.name) +
                                         " prefill needs a_scratch of proj_scratch_bytes(M) (got null)"))
        << c.name;
  }
}

// A decode that splits without a workspace: the decode entry's holder prints its path.
void split_without_scratch(int32_t id) {
  setenv("VELKORA_NUM_CUS", "32", 1);
  select_draft(0);
  (void)velkora_draft_proj(id, kP, kP, nullptr, kP, 1, 1, nullptr);
}

TEST(DraftProjDeath, SplitWithoutWorkspaceByHolder) {
  const std::string msg = "proj_gemm_decode decode needs splitk_ws at N=2048 (got null)";
  EXPECT_DEATH(split_without_scratch(velkora::draft_fc), fatal_regex(kDflashCore, 333, msg));
  // The 2048 x 4096 decode entry is the projection core's, called from the draft's mode switch.
  EXPECT_DEATH(split_without_scratch(velkora::draft_o_proj), fatal_regex(kAttnCore, 333, msg));
}

// What the host can see is wrong, refused at the export.
TEST(DraftProjDeath, NullPointersAndNegativeCounts) {
  const std::string unit = "csrc\\capi\\draft_proj_exports";
  const std::string negative = " must lie in 0..9223372036854775807 (got ";
  select_draft(1);
  const struct {
    void (*call)();
    int line;
    std::string message;
  } cases[] = {
      {[] { (void)velkora_draft_proj_shuffle_w(0, kP, nullptr, nullptr); }, 21,
       "velkora_draft_proj_shuffle_w: dst is null"},
      {[] { velkora_draft_proj_scratch_bytes(0, -1, 1); }, 20,
       "velkora_draft_proj_scratch_bytes: M" + negative + "-1)"},
      {[] { (void)velkora_draft_proj(0, nullptr, kP, kP, kP, 1, 1, nullptr); }, 21,
       "velkora_draft_proj: x is null"},
      {[] { (void)velkora_draft_proj(0, kP, kP, kP, kP, -3, 0, nullptr); }, 20,
       "velkora_draft_proj: M" + negative + "-3)"},
      {[] { (void)velkora_draft_proj_shuffle_w_kquant(0, 4, kP, kP, nullptr, nullptr); }, 21,
       "velkora_draft_proj_shuffle_w_kquant: meta is null"},
      {[] { (void)velkora_draft_proj_kquant(0, 4, kP, kP, nullptr, kP, kP, 2, 1, nullptr); }, 21,
       "velkora_draft_proj_kquant: w_meta is null"},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.call(), fatal_regex(unit, c.line, c.message));
}

}  // namespace
