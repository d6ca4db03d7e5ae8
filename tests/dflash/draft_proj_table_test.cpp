// The draft projection table against the tests' own copy (names, shapes, the split rule's
// thresholds), and the scratch sizes the exports give, each compute-unit count in a fresh child.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dflash/draft_proj.h"
#include "dflash/draft_proj_test_util.h"
#include "gemm_core/gemm_proj_core.h"

namespace {

using namespace velkora::test::draft;

TEST(DraftProjTable, MatchesTheCopy) {
  ASSERT_EQ(table().size(), static_cast<size_t>(velkora::kDraftProjCount));
  for (const ProjRow& p : table()) {
    EXPECT_STREQ(velkora::kDraftProjNames[p.id].name, p.name);
    EXPECT_EQ(std::string(velkora::kDraftProjNames[p.id].kquant_name), std::string(p.name) + "_kquant");
    for (int d = 0; d < 2; ++d) {
      const DraftRow& want = p.drafts[d];
      const velkora::DraftProjShape got = velkora::kDraftProjShapes[d][p.id];
      EXPECT_EQ(got.N, want.N) << p.name << " draft " << d;
      if (want.N == 0) continue;
      EXPECT_EQ(got.K, want.K) << p.name << " draft " << d;
      // The split the launch takes, at every count a device can report.
      for (int32_t c = 1; c <= 1024; ++c)
        ASSERT_EQ(velkora::gemm_core::select_splitk_rung(got.N, got.K, c), rung_at(want, c))
            << p.name << " draft " << d << " c " << c;
    }
  }
}

// In a fresh child: VELKORA_NUM_CUS = cus, draft d selected; exits 0 when the export gives `want`.
void scratch_in_child(const char* cus, int32_t d, int32_t id, int64_t M, int32_t decode,
                      int64_t want) {
  setenv("VELKORA_NUM_CUS", cus, 1);
  select_draft(d);
  const int64_t got = velkora_draft_proj_scratch_bytes(id, M, decode);
  if (got != want) fprintf(stderr, "got %lld\n", static_cast<long long>(got));
  std::_Exit(got == want ? 0 : 1);
}

TEST(DraftProjScratch, BytesByComputeUnitCount) {
  const struct {
    const char* cus;
    int32_t draft, id;
    int64_t M;
    int32_t decode;
    int64_t want;
  } cases[] = {
      {"100", 1, 0, 8, 1, 327680},      // draft_fc: sk 2, 8 x 2 x 5120 x 4
      {"100", 1, 0, 8, 0, 13107200},    // the same in prefill: 256 x 25600 x 2
      {"40", 1, 7, 3, 1, 61440},        // draft_selector_hidden: sk 20
      {"1024", 1, 4, 5, 1, 0},          // draft_gate_up never splits
      {"1024", 1, 4, 5, 0, 256 * 5120 * 2},
      {"1024", 0, 0, 0, 1, 0},          // M 0, both modes
      {"1024", 0, 0, 0, 0, 0},
      {"31", 0, 0, 5, 1, 0},            // draft_fc of draft 0 at its thresholds
      {"32", 0, 0, 5, 1, 5 * 2 * 8192},
      {"127", 0, 0, 5, 1, 5 * 4 * 8192},
      {"128", 0, 0, 5, 1, 5 * 8 * 8192},
      {"19", 1, 6, 7, 1, 0},            // draft_conv_proj at its thresholds
      {"20", 1, 6, 7, 1, 7 * 2 * 5120},
      {"199", 1, 6, 7, 1, 7 * 10 * 5120},
      {"200", 1, 6, 7, 1, 7 * 20 * 5120},
      {"1000", 1, 2, 257, 0, 126320640},  // max(257 x 20 x 24576, 512 x 10240)
      {"1000", 1, 2, 257, 7, 257 * 20 * 24576},  // any non-zero flag is decode
  };
  for (const auto& c : cases)
    EXPECT_EXIT(scratch_in_child(c.cus, c.draft, c.id, c.M, c.decode, c.want),
                testing::ExitedWithCode(0), "")
        << "c " << c.cus << " draft " << c.draft << " id " << c.id << " M " << c.M;
}

}  // namespace
