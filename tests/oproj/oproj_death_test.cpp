// Every fatal report of the output projection, on its exact text.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "attention/full/out_scale_oproj.h"
#include "oproj_test_util.h"

namespace {

using namespace oproj_test;

// The unit path as it appears in fatal reports, backslashes included.
constexpr const char* kUnit = "csrc\\attention\\full\\out_scale_oproj";

// Appended to each entry's own name, so every entry is checked for naming itself in the report.
const std::string kNoScratch =
    " needs scratch of attn_out_scale_oproj_scratch_bytes(M) on both paths (got null)";

// The scale-and-project entries without a scratch, in either mode, report their own name.
TEST(OprojDeath, NullScratchInEitherMode) {
  // Geometry 0 must be selected successfully, with 0 returned, before the entries are called.
  ASSERT_EQ(velkora_select_geometry(0), 0);
  // Both prefill (0) and decode (1) must refuse a null scratch with the same report.
  for (int32_t decode : {0, 1}) {
    EXPECT_DEATH((void)velkora_attn_out_scale_oproj(fake(0x1000), fake(0x2000), 9216, fake(0x3000),
                                                    nullptr, fake(0x4000), 1, decode, nullptr),
                 fatal_regex(kUnit, 109, "attn_out_scale_oproj" + kNoScratch));
    EXPECT_DEATH((void)velkora_attn_out_scale_oproj_fp8(fake(0x1000), fake(0x2000), 9216,
                                                        fake(0x3000), fake(0x3800), nullptr,
                                                        fake(0x4000), 300, decode, nullptr),
                 fatal_regex(kUnit, 109, "attn_out_scale_oproj_fp8" + kNoScratch));
    EXPECT_DEATH((void)velkora_attn_out_scale_oproj_kquant(
                     4, fake(0x1000), fake(0x2000), 9216, fake<uint32_t>(0x3000),
                     fake<uint8_t>(0x3800), nullptr, fake(0x4000), 5, decode, nullptr),
                 fatal_regex(kUnit, 109, "attn_out_scale_oproj_kquant" + kNoScratch));
  }
}

// The scale-and-project entries build their activation themselves: a pre-laid one is refused
// (only reachable from inside the library; the exports never pass it).
TEST(OprojDeath, PreShuffledModeRefused) {
  // Geometry 3 is selected; the refusal comes from the mode check, not the geometry.
  ASSERT_EQ(velkora_select_geometry(3), 0);
  const auto* p = fake<const vk::bf16>(0x1000);
  // Calls the C++ entry directly, since only it accepts PrefillShuffledA as a mode.
  EXPECT_DEATH(velkora::attn_out_scale_oproj(p, p, 9216, p, fake(0x5000), fake<vk::bf16>(0x6000),
                                             5, velkora::PrefillShuffledA, nullptr),
               fatal_regex(kUnit, 111,
                            "attn_out_scale_oproj takes no pre-shuffled A; pass Prefill or Decode"));
  EXPECT_DEATH(
      velkora::attn_out_scale_oproj_fp8(p, p, 9216, fake<const uint8_t>(0x2000), p, fake(0x5000),
                                        fake<vk::bf16>(0x6000), 5, velkora::PrefillShuffledA,
                                        nullptr),
      fatal_regex(kUnit, 111,
                   "attn_out_scale_oproj_fp8 takes no pre-shuffled A; pass Prefill or Decode"));
  EXPECT_DEATH(
      velkora::attn_out_scale_oproj_kquant(4, p, p, 9216, fake<const uint32_t>(0x2000),
                                           fake<const uint8_t>(0x3000), fake(0x5000),
                                           fake<vk::bf16>(0x6000), 5, velkora::PrefillShuffledA,
                                           nullptr),
      fatal_regex(kUnit, 111,
                   "attn_out_scale_oproj_kquant takes no pre-shuffled A; pass Prefill or Decode"));
}

// Format ids: the C layer stops unknown ids; Q2_K passes it and stops at the dense-projection
// switch, reported from the projection entry header as this unit's folder reaches it, in either
// mode, for the pre-laid entry and for the shuffle.
TEST(OprojDeath, KQuantFormatOutsideTheSet) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const std::string set = fatal_regex(
      "csrc\\attention\\full\\..\\..\\gemm_core\\gemm_entry_proj", 126,
      "k-quant format 2 is not in this build's dense-projection set (kquant_sets)");
  // In Decode the gate is enqueued before the format is looked at (it runs on nothing here).
  for (int32_t decode : {0, 1})
    EXPECT_DEATH(
        {
          vkrt::ScopedOptions o({.record_only = true});
          (void)velkora_attn_out_scale_oproj_kquant(2, fake(0x1000), fake(0x2000), 9216,
                                                    fake<uint32_t>(0x3000), fake<uint8_t>(0x3800),
                                                    fake(0x4000), fake(0x5000), 5, decode, nullptr);
        },
        set)
        << decode;
  // The pre-laid entry reaches the same dense-projection check for format 2.
  EXPECT_DEATH(
      (void)velkora_attn_oproj_shuffled_a_kquant(2, fake(0x1000), fake<uint32_t>(0x3000),
                                                 fake<uint8_t>(0x3800), fake(0x5000), 1, nullptr),
      set);
  // The weight shuffle also stops at that check for format 2.
  EXPECT_DEATH((void)velkora_attn_out_scale_oproj_shuffle_w_kquant(
                   2, fake(0x1000), fake<uint32_t>(0x2000), fake<uint8_t>(0x3000), nullptr),
               set);
  // Ids 7, 9 and -1 are stopped in the C layer, before the geometry or the dense-projection switch
  // are reached.
  for (int32_t fmt : {7, 9, -1})
    EXPECT_DEATH((void)velkora_attn_out_scale_oproj_kquant(
                     fmt, fake(0x1000), fake(0x2000), 9216, fake<uint32_t>(0x3000),
                     fake<uint8_t>(0x3800), fake(0x4000), fake(0x5000), 5, 0, nullptr),
                 fatal_regex("csrc\\capi\\velkora_capi", 56,
                             std::to_string(fmt) +
                                 " is not a k-quant format id (see kquant_sets's FORMATS list)"));
  // Id 22 is stopped in the C layer for the pre-laid entry as well.
  EXPECT_DEATH(
      (void)velkora_attn_oproj_shuffled_a_kquant(22, fake(0x1000), fake<uint32_t>(0x3000),
                                                 fake<uint8_t>(0x3800), fake(0x5000), 1, nullptr),
      fatal_regex("csrc\\capi\\velkora_capi", 56,
                  "22 is not a k-quant format id (see kquant_sets's FORMATS list)"));
  // Id 7 is stopped in the C layer for the weight shuffle as well.
  EXPECT_DEATH((void)velkora_attn_out_scale_oproj_shuffle_w_kquant(
                   7, fake(0x1000), fake<uint32_t>(0x2000), fake<uint8_t>(0x3000), nullptr),
               fatal_regex("csrc\\capi\\velkora_capi", 56,
                           "7 is not a k-quant format id (see kquant_sets's FORMATS list)"));
}

// Every entry reads the geometry first: geometry 2 has no output projection and none selected is
// reported as such, even for M = 0 and for the shuffles and the scratch query.
std::vector<std::pair<const char*, std::function<void()>>> every_entry() {
  // Each entry is paired with a label naming its death rows; the M = 0 entries with null pointers
  // show that the geometry is checked before any shape or pointer.
  return {
      {"scale+project bf16, M = 0",
       [] {
         (void)velkora_attn_out_scale_oproj(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0,
                                            nullptr);
       }},
      {"scale+project fp8, decode",
       [] {
         (void)velkora_attn_out_scale_oproj_fp8(fake(0x1000), fake(0x2000), 9216, fake(0x3000),
                                                fake(0x3800), fake(0x4000), fake(0x5000), 5, 1,
                                                nullptr);
       }},
      {"scale+project k-quant, M = 0",
       [] {
         (void)velkora_attn_out_scale_oproj_kquant(4, nullptr, nullptr, 0, nullptr, nullptr,
                                                   nullptr, nullptr, 0, 1, nullptr);
       }},
      {"shuffled A k-quant",
       [] {
         (void)velkora_attn_oproj_shuffled_a_kquant(8, fake(0x1000), fake<uint32_t>(0x2000),
                                                    fake<uint8_t>(0x3000), fake(0x4000), 5,
                                                    nullptr);
       }},
      {"shuffled A bf16, M = 0",
       [] { (void)velkora_attn_oproj_shuffled_a(nullptr, nullptr, nullptr, 0, nullptr); }},
      {"shuffled A fp8",
       [] {
         (void)velkora_attn_oproj_shuffled_a_fp8(fake(0x1000), fake(0x2000), fake(0x3000),
                                                 fake(0x4000), 5, nullptr);
       }},
      {"shuffle bf16",
       [] { (void)velkora_attn_out_scale_oproj_shuffle_w(fake(0x1000), fake(0x2000), nullptr); }},
      {"shuffle fp8",
       [] {
         (void)velkora_attn_out_scale_oproj_shuffle_w_fp8(fake(0x1000), fake(0x2000), nullptr);
       }},
      {"shuffle k-quant",
       [] {
         (void)velkora_attn_out_scale_oproj_shuffle_w_kquant(
             4, fake(0x1000), fake<uint32_t>(0x2000), fake<uint8_t>(0x3000), nullptr);
       }},
      {"scratch query", [] { velkora_attn_out_scale_oproj_scratch_bytes(1); }},
  };
}

// Both geometry refusals, for every entry.
TEST(OprojDeath, NoGeometryAndGeometry2) {
  // Rows are gathered for every entry first and then run together by expect_death_rows.
  std::vector<velkora::test::DeathRow> rows;
  for (auto& [name, call] : every_entry()) velkora::test::add_geometry_refusals(rows, name, call);
  velkora::test::expect_death_rows(rows);
}

}  // namespace
