// The model edges' fatal reports, exact text: no geometry and geometry 2 (no MTP head), the LM
// head's row count, format checks in their order, the prefill scratch of the LM head and the MTP
// fc, the decode split workspace, and the exports' own refusals.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "embedding/embedding.h"
#include "mtp/mtp.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace model_edges_death_test {

namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;

const std::string kGeometry = "csrc\\device\\geometry";
const std::string kLmHead = "csrc\\embedding\\lm_head_gemm";
const std::string kExports = "csrc\\capi\\model_edge_exports";
const std::string kRows0 = "lm_head decode takes at least one row, got 0";

// The statement's status is not looked at: it must not return.
#define EXPECT_DIES(statement, regex) EXPECT_DEATH((void)(statement), regex)

void* const kP = fake(0x100000);
float* const kF = fake<float>(0x200000);
const vk::bf16* const kB = fake<const vk::bf16>(0x300000);
const uint32_t* const kQ = fake<const uint32_t>(0x400000);
const uint8_t* const kM = fake<const uint8_t>(0x500000);

// Selects a geometry (and the compute-unit count) inside a death-test child, record-only so that
// launches with made-up pointers run nothing.
void child(int32_t geometry, const char* cus = nullptr) {
  if (cus) setenv("VELKORA_NUM_CUS", cus, 1);
  velkora_select_geometry(geometry);
  vkrt::options().record_only = true;
}

// Every entry refuses to run without a geometry; the MTP head's also on geometry 2, which has none.
TEST(ModelEdgesDeath, NoGeometryAndGeometry2HasNoMtpHead) {
  using Entry = std::pair<const char*, std::function<void()>>;
  const Entry edges[] = {
      {"gather", [] { (void)velkora_gather_embedding(nullptr, nullptr, nullptr, 1, nullptr); }},
      {"lm_head", [] { (void)velkora_lm_head(kP, kP, kF, 1, nullptr, nullptr); }},
      {"lm_head_kquant", [] { (void)velkora_lm_head_kquant(4, kP, kP, kP, kF, 1, nullptr, nullptr); }},
      {"lm_head_gemm_prefill", [] { (void)velkora_lm_head_gemm_prefill(kP, kP, kP, kF, 0, nullptr); }},
      {"lm_head_shuffle_weight", [] { (void)velkora_lm_head_shuffle_weight(kP, kP, nullptr); }},
      {"lm_head_scratch_bytes", [] { (void)velkora_lm_head_scratch_bytes(1); }},
      {"lm_head_prefill_scratch_bytes", [] { (void)velkora_lm_head_prefill_scratch_bytes(1); }},
  };
  const Entry mtp[] = {
      {"mtp_pre_fc", [] { (void)velkora_mtp_pre_fc(kP, kP, kP, kP, kP, 0, 1e-6f, nullptr); }},
      {"mtp_fc", [] { (void)velkora_mtp_fc(kP, kP, kP, kP, 0, 1, nullptr); }},
      {"mtp_fc_shuffle_w", [] { (void)velkora_mtp_fc_shuffle_w(kP, kP, nullptr); }},
      {"mtp_fc_scratch_bytes", [] { (void)velkora_mtp_fc_scratch_bytes(1); }},
  };
  std::vector<velkora::test::DeathRow> rows;
  for (const auto& [what, call] : edges)
    rows.push_back({what, -1, call, kGeometry, 37, velkora::test::kNoGeometryMessage});
  for (const auto& [what, call] : mtp) velkora::test::add_geometry_refusals(rows, what, call);
  velkora::test::expect_death_rows(rows, /*record_only=*/true);
}

// M < 1 stops in decode, through the switching exports too; the format check of the exports
// comes first, the entries' own format switch after the row check.
TEST(ModelEdgesDeath, LmHeadRowsAndFormats) {
  EXPECT_DIES((child(0), velkora_lm_head(kP, kP, kF, 0, nullptr, nullptr)),
               fatal_regex(kLmHead, 289, kRows0));
  EXPECT_DIES((child(0), velkora_lm_head_gemm_decode(kP, kP, kF, -3, nullptr)),
               fatal_regex(kLmHead, 289, "lm_head decode takes at least one row, got -3"));
  EXPECT_DIES((child(3), velkora_lm_head_kquant(4, kP, kP, kP, kF, 0, nullptr, nullptr)),
               fatal_regex(kLmHead, 326, kRows0));
  const std::string not_a_format =
      fatal_regex("csrc\\capi\\velkora_capi", 56,
                  "7 is not a k-quant format id (see kquant_sets's FORMATS list)");
  EXPECT_DIES((child(0), velkora_lm_head_kquant(7, kP, kP, kP, kF, 0, nullptr, nullptr)),
               not_a_format);
  EXPECT_DIES((child(0), velkora_lm_head_kquant(7, kP, kP, kP, kF, 33, kP, nullptr)),
               not_a_format);
  EXPECT_DIES((child(0), velkora::lm_head_kquant_gemm_decode(7, kB, kQ, kM, kF, 0, nullptr)),
               fatal_regex(kLmHead, 326, kRows0));
  const std::string not_general =
      fatal_regex("csrc\\embedding\\..\\gemm_core\\gemm_w_kquant", 35,
                  "k-quant format 7 is not in this build's general-GEMM set (kquant_sets)");
  EXPECT_DIES((child(0), velkora::lm_head_kquant_gemm_decode(7, kB, kQ, kM, kF, 1, nullptr)),
               not_general);
  EXPECT_DIES(
      (child(0), velkora::lm_head_kquant_gemm_prefill(7, kB, kQ, kM, kP, kF, 1, nullptr)),
      not_general);
}

// Prefill reads its activation from a_scratch: without one it stops (M > 0) before any launch.
TEST(ModelEdgesDeath, LmHeadPrefillNeedsScratch) {
  const std::string re = fatal_regex(
      kLmHead, 340,
      "lm_head prefill needs a_scratch of velkora_lm_head_prefill_scratch_bytes(M) (got null)");
  EXPECT_DIES((child(0), velkora_lm_head(kP, kP, kF, 33, nullptr, nullptr)), re);
  EXPECT_DIES((child(2), velkora_lm_head_gemm_prefill(kP, kP, nullptr, kF, 1, nullptr)), re);
  EXPECT_DIES((child(1), velkora_lm_head_kquant(8, kP, kP, kP, kF, 300, nullptr, nullptr)), re);
}

TEST(ModelEdgesDeath, MtpScratch) {
  const std::string prefill = " prefill needs a_scratch of proj_scratch_bytes(M) (got null)";
  EXPECT_DIES((child(0), velkora_mtp_fc(kP, kP, nullptr, kP, 1, 0, nullptr)),
               fatal_regex("csrc\\dflash\\..\\gemm_core\\gemm_proj_core", 365, "mtp_fc" + prefill));
  EXPECT_DIES((child(1), velkora_mtp_fc(kP, kP, nullptr, kP, 1, 0, nullptr)),
               fatal_regex("csrc\\mtp\\..\\gemm_core\\gemm_proj_core", 365, "mtp_fc" + prefill));
  EXPECT_DIES((child(0, "32"), velkora_mtp_fc(kP, kP, nullptr, kP, 1, 1, nullptr)),
               fatal_regex("csrc\\attention\\full\\..\\..\\gemm_core\\gemm_proj_core", 333,
                           "proj_gemm_decode decode needs splitk_ws at N=2048 (got null)"));
  EXPECT_DIES((child(1, "80"), velkora_mtp_fc(kP, kP, nullptr, kP, 1, 1, nullptr)),
               fatal_regex("csrc\\mtp\\..\\gemm_core\\gemm_proj_core", 333,
                           "proj_gemm_decode decode needs splitk_ws at N=5120 (got null)"));
}

// The exports' own refusals, after the operation's checks.
TEST(ModelEdgesDeath, ExportRefusals) {
  EXPECT_DIES((child(0), velkora_gather_embedding(nullptr, nullptr, nullptr, -1, nullptr)),
               fatal_regex(kExports, 20,
                           "velkora_gather_embedding: n must lie in 0..4503599627370495 (got -1)"));
  EXPECT_DIES((child(0), velkora_gather_embedding(fake<int64_t>(0x10), nullptr, kP, 2, nullptr)),
               fatal_regex(kExports, 21, "velkora_gather_embedding: table is null"));
  EXPECT_DIES((child(0), velkora_gather_embedding(fake<int64_t>(0x10), fake(0x1008), kP, 2,
                                                   nullptr)),
               fatal_regex(kExports, 22,
                           "velkora_gather_embedding: table must be 16-byte aligned (got 0x1008)"));
  EXPECT_DIES((child(0), velkora_lm_head_gemm_prefill(kP, kP, kP, kF, -1, nullptr)),
               fatal_regex(kExports, 20,
                           "velkora_lm_head_gemm_prefill: M must lie in 0..283379200 (got -1)"));
  EXPECT_DIES((child(0), velkora_lm_head(nullptr, kP, kF, 5, nullptr, nullptr)),
               fatal_regex(kExports, 21, "velkora_lm_head: x is null"));
  EXPECT_DIES((child(3), velkora_mtp_fc(kP, nullptr, kP, kP, 4, 1, nullptr)),
               fatal_regex(kExports, 21, "velkora_mtp_fc: w is null"));
  EXPECT_DIES((child(1), velkora_mtp_pre_fc(kP, kP, kP, nullptr, kP, 2, 1e-6f, nullptr)),
               fatal_regex(kExports, 21, "velkora_mtp_pre_fc: in3 is null"));
}

}  // namespace

}  // namespace model_edges_death_test
