// Fatal checks of the k-quant formats, sizes and re-lays, each on its exact report.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "gemm/kquant_sizes.h"
#include "gemm/moe_kquant_shuffle.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_shuffle_kquant.h"
#include "gemm_core/gemm_w_kquant.h"
#include "support/fatal_report.h"

namespace {

using namespace velkora;
using namespace velkora::gemm_core;
using velkora::test::exact_regex;
using velkora::test::fatal_regex;

// Builds the report a set check gives for an id outside a named set, e.g. not_in("ragged-K", 4)
// gives "k-quant format 4 is not in this build's ragged-K set (kquant_sets)"; `set` is the set's
// name as the report spells it.
std::string not_in(const char* set, int fmt) {
  return "k-quant format " + std::to_string(fmt) + " is not in this build's " + set +
         " set (kquant_sets)";
}

// The shuffle's shape report; N and K print as plain decimals, so a negative N keeps its minus
// sign, which the negative-N case below matches on.
std::string shape(int64_t N, int64_t K) {
  return "k-quant shuffle needs [" + std::to_string(N) + ", " + std::to_string(K) +
         "] to divide into 32-column blocks, and K into 256-weight super-blocks at every format "
         "but the two whose GGUF block is 32";
}

// Path fragments of the reporting sources, matched together with the reporting site. A header's
// path depends on the unit that included it: calls that go through the gemm entry points report
// the path with "..", while templates instantiated in this test report the direct path.
const std::string kSets = "include\\velkora\\kquant_sets";
const std::string kWKquantFromGemm = "csrc\\gemm\\..\\gemm_core\\gemm_w_kquant";
// This test unit is outside csrc: a shared header reports its own path from here.
const std::string kWKquantFromHere = "csrc\\gemm_core\\gemm_w_kquant";
const std::string kShuffleFromGemm = "csrc\\gemm\\..\\gemm_core\\gemm_shuffle";
const std::string kShuffleFromHere = "csrc\\gemm_core\\gemm_shuffle";
const std::string kEntryFromHere = "csrc\\gemm_core\\gemm_entry_proj";
const std::string kCapi = "csrc\\capi\\velkora_capi";
const std::string kGeometry = "csrc\\device\\geometry";

// One death expectation: `what` labels a failure, `run` is the call that must die, and `expected`
// is the pattern its output must match.
struct DeathCase {
  std::string what;
  std::function<void()> run;
  std::string expected;
};

void run_cases(const std::vector<DeathCase>& cases) {
  // Each case runs in its own EXPECT_DEATH child, so a geometry a lambda selects stays in that
  // child and is not seen by the next case or the parent; a case that does not die, or dies with
  // other output, fails under its label and the loop goes on.
  for (const DeathCase& c : cases) EXPECT_DEATH(c.run(), c.expected) << c.what;
}

// Distinct placeholder addresses that are never backed by memory; every case expects its check to
// fire before any of them is used.
uint32_t* const kQuant = reinterpret_cast<uint32_t*>(0x1000);
uint8_t* const kMeta = reinterpret_cast<uint8_t*>(0x2000);
const void* const kSrc = reinterpret_cast<const void*>(0x3000);

// Each entry point is given an id that its first set check rejects, and the report names that set:
// the size queries for quant, meta and GGUF bytes report against the known-format set, packed and
// row bytes against the general-GEMM set, and expert quant sizes against general-GEMM while expert
// meta sizes report known-format. The MoE cases select geometry 0 first, so the geometry check
// passes and the format check is the one that fires.
TEST(KQuantDeath, FormatSets) {
  // Ids 2 and 23 fail only at the narrower sets: 2 is in general-GEMM but not dense-projection, 5
  // is not in draft-projection, and 4 and 23 are not in ragged-K. The two ragged-K switch sites
  // each report their own location.
  std::vector<DeathCase> cases = {
      {"quant size", [] { kquant_quant_bytes(7, 32, 256); }, fatal_regex(kSets, 173, not_in("known-format", 7))},
      {"meta size", [] { kquant_meta_bytes(7, 32, 256); }, fatal_regex(kSets, 173, not_in("known-format", 7))},
      {"gguf size", [] { kquant_gguf_bytes(-1, 32, 256); }, fatal_regex(kSets, 173, not_in("known-format", -1))},
      {"packed bytes", [] { kquant_packed_bytes(7, 32, 256); }, fatal_regex(kWKquantFromGemm, 35, not_in("general-GEMM", 7))},
      {"row bytes", [] { kquant_gguf_row_bytes(24, 256); }, fatal_regex(kWKquantFromGemm, 35, not_in("general-GEMM", 24))},
      {"expert quant size", [] { select_geometry_id(0); moe_kquant_gate_up_quant_bytes(7, 1); }, fatal_regex(kWKquantFromGemm, 35, not_in("general-GEMM", 7))},
      {"expert down quant size", [] { select_geometry_id(0); moe_kquant_down_quant_bytes(1, 1); }, fatal_regex(kWKquantFromGemm, 35, not_in("general-GEMM", 1))},
      {"expert meta size", [] { select_geometry_id(0); moe_kquant_gate_up_meta_bytes(7, 1); }, fatal_regex(kSets, 173, not_in("known-format", 7))},
      {"expert down meta size", [] { select_geometry_id(0); moe_kquant_down_meta_bytes(9, 1); }, fatal_regex(kSets, 173, not_in("known-format", 9))},
      {"gate|up shuffle", [] { select_geometry_id(0); (void)moe_kquant_shuffle_gate_up(7, kSrc, kSrc, kQuant, kMeta, 1, nullptr); }, fatal_regex(kWKquantFromGemm, 35, not_in("general-GEMM", 7))},
      {"down shuffle", [] { select_geometry_id(2); (void)moe_kquant_shuffle_down(0, kSrc, kQuant, kMeta, 1, nullptr); }, fatal_regex(kWKquantFromGemm, 35, not_in("general-GEMM", 0))},
      {"per-shape switch, Q2_K", [] { (void)dispatch_kquant_shuffle_by_format<2048, 4096>(2, kSrc, kQuant, kMeta, nullptr); }, fatal_regex(kEntryFromHere, 126, not_in("dense-projection", 2))},
      {"per-shape switch, 7", [] { (void)dispatch_kquant_shuffle_by_format<5120, 6144>(7, kSrc, kQuant, kMeta, nullptr); }, fatal_regex(kEntryFromHere, 126, not_in("dense-projection", 7))},
      {"draft switch", [] { draft_projection_switch(5, [](auto) {}); }, fatal_regex(kEntryFromHere, 132, not_in("draft-projection", 5))},
      {"ragged-K switch", [] { kquant_switch<RAGGED_K>(4, kRaggedKSwitchLine, [](auto) {}); }, fatal_regex(kWKquantFromHere, 52, not_in("ragged-K", 4))},
      {"ragged-K switch of the extensions", [] { kquant_switch<RAGGED_K>(23, kRaggedKExtSwitchLine, [](auto) {}); }, fatal_regex(kWKquantFromHere, 42, not_in("ragged-K", 23))},
      {"expert switch", [] { kquant_switch<GENERAL_GEMM>(21, kExpertSwitchLine, [](auto) {}); }, fatal_regex(kWKquantFromHere, 50, not_in("general-GEMM", 21))},
  };
  run_cases(cases);
}

// Runs each set's compile-time contains over the ids -2 to 39, so each list also shows that no
// other id in that range is accepted. Over that range the sets nest: ragged-K and draft-projection
// lie inside dense-projection, which lies inside general-GEMM, and general-GEMM equals FORMATS.
TEST(KQuantDeath, SetMembers) {
  // The switches take exactly these ids (the death cases above cover the reports).
  auto members = [](auto set) {
    std::vector<int> v;
    for (int id = -2; id < 40; ++id)
      if (decltype(set)::contains(id)) v.push_back(id);
    return v;
  };
  EXPECT_EQ(members(FORMATS{}), (std::vector<int>{2, 3, 4, 5, 6, 8, 20, 23}));
  EXPECT_EQ(members(GENERAL_GEMM{}), (std::vector<int>{2, 3, 4, 5, 6, 8, 20, 23}));
  EXPECT_EQ(members(DENSE_PROJECTION{}), (std::vector<int>{3, 4, 5, 6, 8, 20, 23}));
  EXPECT_EQ(members(DRAFT_PROJECTION{}), (std::vector<int>{4, 6, 8}));
  EXPECT_EQ(members(RAGGED_K{}), (std::vector<int>{8, 20}));
  // dispatch passes the callback a type that carries the runtime id as a constant; getting 20 back
  // shows that the id reaches the callback intact and that the callback's result is returned.
  EXPECT_EQ(FORMATS::dispatch(20, kKnownFormatSite, [](auto q) { return decltype(q)::value; }), 20);
}

// Calls the shuffle launcher for one dense matrix of format Q. The record's second field is K ×
// gguf_bytes / 256 and its fourth is gguf_bytes; for K = 256 both fields equal gguf_bytes. Every
// caller expects the launcher's shape check to fire.
template <int32_t Q>
void shuffle_dense(int64_t N, int64_t K) {
  const KQuantDenseSrc rec{kSrc, K * KQuantTraits<Q>::gguf_bytes / 256, 0,
                           KQuantTraits<Q>::gguf_bytes};
  (void)launch_kquant_shuffle<Q>(rec, kQuant, kMeta, N, K, 1, nullptr);
}

TEST(KQuantDeath, ShuffleShapes) {
  // Each looped case captures fmt by value, so its lambda keeps its own id after the loop has
  // moved on. With K = 256, which fits every format, the 2050 cases fail on N alone, since 2050 =
  // 64 × 32 + 2.
  std::vector<DeathCase> cases;
  // N = 2050 is not a whole number of 32-row bands at any format.
  for (int fmt : {2, 3, 4, 5, 6, 8, 20, 23})
    cases.push_back({"N 2050, format " + std::to_string(fmt),
                     [fmt] { dispatch_known_format(fmt, [](auto q) { shuffle_dense<decltype(q)::value>(2050, 256); }); },
                     fatal_regex(kShuffleFromHere, 530, shape(2050, 256))});
  // K = 640 passes only where the GGUF block is 32 weights: the geometry-3 down experts.
  for (int fmt : {2, 3, 4, 5, 6, 23})
    cases.push_back({"geometry 3 down, format " + std::to_string(fmt),
                     [fmt] { select_geometry_id(3); (void)moe_kquant_shuffle_down(fmt, kSrc, kQuant, kMeta, 512, nullptr); },
                     fatal_regex(kShuffleFromGemm, 530, shape(2560, 640))});
  // 48 is not a multiple of 32, so even a format whose GGUF block holds 32 weights rejects it; N =
  // 64 is a whole number of bands, so K alone fails.
  cases.push_back({"K 48 at Q8_0", [] { shuffle_dense<8>(64, 48); }, fatal_regex(kShuffleFromHere, 530, shape(64, 48))});
  // In C++, -32 % 32 is 0, so a divisibility test alone would accept this N; the report shows that
  // negative N is rejected anyway and is printed with its sign.
  cases.push_back({"negative N", [] { shuffle_dense<4>(-32, 256); }, fatal_regex(kShuffleFromHere, 530, shape(-32, 256))});
  // A negative expert count would put the pad word before the planes.
  cases.push_back({"negative expert count",
                   [] { select_geometry_id(0); (void)moe_kquant_shuffle_down(4, kSrc, kQuant, kMeta, -3, nullptr); },
                   fatal_regex(kShuffleFromGemm, 530,
                          "k-quant shuffle needs a batch of 0 or more matrices (got -3)")});
  // Format 4 is in the dense-projection set, so the per-shape switch passes it on. The launcher's
  // shape check then rejects N = 2050 and reports the path as this unit instantiated it.
  cases.push_back({"per-shape switch reports the launcher from the caller's unit",
                   [] { (void)dispatch_kquant_shuffle_by_format<2050, 4096>(4, kSrc, kQuant, kMeta, nullptr); },
                   fatal_regex(kShuffleFromHere, 530, shape(2050, 4096))});
  run_cases(cases);
}

// Here the failure is a HIP error rather than a fatal check: the process writes "[HIP] path:line:
// " followed by HIP's error string and exits with status 1. EXPECT_EXIT with ExitedWithCode(1) is
// used in place of the fatal-report pattern.
TEST(KQuantDeath, PadWordFailureExits) {
  // No quant plane and no experts: the zeroing of the word after the (empty) planes fails.
  const std::string msg = std::string("[HIP] ") + kShuffleFromGemm + ":542: " +
                          hipGetErrorString(hipErrorInvalidValue);
  // The expected output is that one line followed by a newline.
  EXPECT_EXIT(
      {
        select_geometry_id(0);
        (void)moe_kquant_shuffle_down(4, kSrc, nullptr, kMeta, 0, nullptr);
      },
      testing::ExitedWithCode(1), exact_regex(msg + "\n"));
}

// Selecting -1 leaves no geometry selected, which gives the `none` report. Geometry 1 does have an
// LM head (LmHeadQueries sizes one) but no MoE expert ops, which gives `dense`.
TEST(KQuantDeath, Geometry) {
  const std::string none = fatal_regex(kGeometry, 37,
      "no model geometry is selected; call velkora_select_geometry(id) once before any other "
      "entry point");
  const std::string dense = fatal_regex(kGeometry, 41,
      "geometry 1 does not carry this op; it belongs to a model family this build instantiates "
      "for other ids (see velkora_geometry_name)");
  // The LM head export with no geometry and the bad format 7 still gives `none`, so it also reads
  // the geometry before the format.
  std::vector<DeathCase> cases = {
      {"gate|up quant size, geometry 1", [] { select_geometry_id(1); moe_kquant_gate_up_quant_bytes(4, 1); }, dense},
      {"down meta size, geometry 1", [] { select_geometry_id(1); moe_kquant_down_meta_bytes(4, 1); }, dense},
      {"gate|up shuffle, geometry 1", [] { select_geometry_id(1); (void)moe_kquant_shuffle_gate_up(4, kSrc, kSrc, kQuant, kMeta, 1, nullptr); }, dense},
      {"down shuffle, no geometry", [] { select_geometry_id(-1); (void)moe_kquant_shuffle_down(4, kSrc, kQuant, kMeta, 1, nullptr); }, none},
      // The geometry is read before the format.
      {"gate|up meta size, geometry 1, bad format", [] { select_geometry_id(1); moe_kquant_gate_up_meta_bytes(7, 1); }, dense},
      {"LM head size, no geometry", [] { select_geometry_id(-1); velkora_lm_head_kquant_quant_bytes(4); }, none},
      {"LM head size, no geometry, bad format", [] { select_geometry_id(-1); velkora_lm_head_kquant_meta_bytes(7); }, none},
  };
  run_cases(cases);
}

// The exports check the id against FORMATS with their own message, so id 7 gives the same report
// at every export, whichever set the internal query would name. The MoE exports select geometry 0
// so that the format check decides the outcome.
TEST(KQuantDeath, ExportsCheckTheFormatFirst) {
  const std::string bad7 = fatal_regex(kCapi, 56, "7 is not a k-quant format id (see kquant_sets's FORMATS list)");
  std::vector<DeathCase> cases = {
      {"quant bytes", [] { velkora_kquant_quant_bytes(7, 32, 256); }, bad7},
      {"meta bytes", [] { velkora_kquant_meta_bytes(7, 32, 256); }, bad7},
      {"gguf bytes", [] { velkora_kquant_gguf_bytes(7, 32, 256); }, bad7},
      {"LM head gguf bytes", [] { select_geometry_id(2); velkora_lm_head_kquant_gguf_bytes(7); }, bad7},
      {"expert gate|up quant", [] { select_geometry_id(0); velkora_moe_kquant_gate_up_quant_bytes(7, 1); }, bad7},
      {"expert gate|up meta", [] { select_geometry_id(0); velkora_moe_kquant_gate_up_meta_bytes(7, 1); }, bad7},
      {"expert down quant", [] { select_geometry_id(0); velkora_moe_kquant_down_quant_bytes(7, 1); }, bad7},
      {"expert down meta", [] { select_geometry_id(0); velkora_moe_kquant_down_meta_bytes(7, 1); }, bad7},
      {"gate|up shuffle", [] { select_geometry_id(0); (void)velkora_moe_kquant_shuffle_gate_up(7, kSrc, kSrc, kQuant, kMeta, 1, nullptr); }, bad7},
      {"down shuffle", [] { select_geometry_id(0); (void)velkora_moe_kquant_shuffle_down(7, kSrc, kQuant, kMeta, 1, nullptr); }, bad7},
  };
  run_cases(cases);
}

}  // namespace
