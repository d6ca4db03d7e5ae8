// Every fatal check of the geometry-2 projections, on its exact report: the exports' format and id
// checks in their order (k-quant, bf16, grouped, narrow), the entries' id checks, the geometry, the
// chain's format set, and the scratch the prefill and the split decodes need (their reports print
// this directory's path).
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "attention/mla/dsv4_proj.h"
#include "support/fatal_report.h"
#include "support/proj_launch_checks.h"
#include "support/proj_reports.h"

namespace dsv4_death_test {

namespace {

using namespace velkora::test;
using namespace velkora::test::proj_reports;
using velkora::test::proj_launch::kA;
using velkora::test::proj_launch::kOut;
using velkora::test::proj_launch::kScratch;
using velkora::test::proj_launch::kW0;
using velkora::test::proj_launch::kW1;

const std::string kEntry = "csrc\\attention\\mla\\dsv4_proj";
const std::string kIdMessage = "dsv4_proj: projection 12 is not one this library carries";

void call(int32_t which, int32_t fmt, void* scratch, int64_t M, int32_t mode) {
  (void)velkora_dsv4_proj_kquant(which, fmt, kA, kW0, kW1, scratch, kOut, M, mode, nullptr);
}
void bf16(int32_t which, void* scratch, int64_t M, int32_t mode) {
  (void)velkora_dsv4_proj_bf16(which, kA, kW0, scratch, kOut, M, mode, nullptr);
}
void grouped(int32_t fmt, int64_t M) {
  static const void* const planes[8] = {kW0, kW0, kW0, kW0, kW1, kW1, kW1, kW1};
  (void)velkora_dsv4_proj_kquant_grouped(fmt, kA, planes, planes, kOut, M, nullptr);
}
const std::string kNarrow = "csrc\\attention\\mla\\dsv4_narrow_proj";
std::string narrow_message(int32_t which) {
  return "dsv4_narrow_proj: projection " + std::to_string(which) +
         " is not one of the two narrow ones (HcFn, IndexProj)";
}
void entry(int32_t which, int32_t fmt, void* scratch, int64_t M, velkora::ProjMode mode) {
  velkora::dsv4_proj_kquant(which, fmt, static_cast<const vk::bf16*>(kA),
                            static_cast<const uint32_t*>(kW0), static_cast<const uint8_t*>(kW1),
                            scratch, static_cast<vk::bf16*>(kOut), M, mode, nullptr);
}
// A call at `cus` compute units.
std::function<void()> at_units(const char* cus, std::function<void()> f) {
  return [cus, f] {
    setenv("VELKORA_NUM_CUS", cus, 1);
    f();
  };
}

std::string which_message(int32_t which) {
  return "dsv4_proj: `which` must be one of VELKORA_DSV4_PROJ_* (0..11), got " +
         std::to_string(which);
}
std::string workspace_message(int64_t N) {
  return "proj_gemm_decode decode needs splitk_ws at N=" + std::to_string(N) + " (got null)";
}

TEST(Dsv4ProjDeathTest, ExportsThenEntry) {
  std::vector<DeathRow> rows = {
      // the export checks the format first, then the id
      {"export (12, 7)", 2, [] { call(12, 7, kScratch, 1, 2); }, kCapi, 56,
       "7 is not a k-quant format id (see kquant_sets's FORMATS list)"},
      {"export (12, 4)", 2, [] { call(12, 4, kScratch, 1, 2); }, kCapi, 1424, which_message(12)},
      {"export (-1, 4)", 2, [] { call(-1, 4, kScratch, 1, 2); }, kCapi, 1424, which_message(-1)},
      {"scratch query 12", 2, [] { velkora_dsv4_proj_scratch_bytes(12, 1); }, kCapi, 1424,
       which_message(12)},
      // the entry's own id check, line 73
      {"entry 12", 2, [] { entry(12, 4, kScratch, 1, velkora::Decode); }, kEntry, 73, kIdMessage},
      {"entry -1", 2, [] { entry(-1, 4, kScratch, 1, velkora::Decode); }, kEntry, 73,
       "dsv4_proj: projection -1 is not one this library carries"},
      {"width N 12", 2, [] { velkora::dsv4_proj_n(12); }, kEntry, 73, kIdMessage},
      {"width K 12", 2, [] { velkora::dsv4_proj_k(12); }, kEntry, 73, kIdMessage},
      {"scratch entry 12", 2, [] { velkora::dsv4_proj_scratch_bytes(12, 1); }, kEntry, 73,
       kIdMessage},
      // the chain's format switch, before anything else, even at M 0
      {"format 2 at M 0", 2, [] { call(0, 2, nullptr, 0, 2); }, kMlaSet, 126, set_message(2)},
      {"format 2 at M 5", 2, [] { call(5, 2, kScratch, 5, 0); }, kMlaSet, 126, set_message(2)},
      {"format 7 (entry)", 2, [] { entry(8, 7, kScratch, 0, velkora::Decode); }, kMlaSet, 126,
       set_message(7)},
      {"format 24 (entry)", 2, [] { entry(1, 24, kScratch, 1, velkora::Prefill); }, kMlaSet, 126,
       set_message(24)},
      // the scratch: prefill always, decode when it splits
      {"prefill without scratch", 2, [] { call(7, 4, nullptr, 1, 0); }, kMlaCore, 365,
       "dsv4_proj_kquant prefill needs a_scratch of proj_scratch_bytes(M) (got null)"},
      {"QDown split at 16 units", 2, at_units("16", [] { call(0, 4, nullptr, 1, 2); }), kMlaCore,
       333, workspace_message(1024)},
      {"IndexQUp split at 128 units", 2, at_units("128", [] { call(6, 23, nullptr, 17, 2); }),
       kMlaCore, 333, workspace_message(8192)},
      {"HcFn split at 2 units", 2, at_units("2", [] { call(8, 3, nullptr, 1, 2); }), kMlaCore,
       333, workspace_message(128)},
      // the bf16 export: the id check, then the chain's scratch checks (at 15 units ids 0, 3
      // and 4 stream plainly with no scratch: the dispatch test)
      {"bf16 export 12", 2, [] { bf16(12, kScratch, 1, 2); }, kCapi, 1424, which_message(12)},
      {"bf16 export -1", 2, [] { bf16(-1, kScratch, 1, 2); }, kCapi, 1424, which_message(-1)},
      {"bf16 entry 12", 2,
       [] {
         velkora::dsv4_proj_bf16(12, static_cast<const vk::bf16*>(kA),
                                 static_cast<const vk::bf16*>(kW0), kScratch,
                                 static_cast<vk::bf16*>(kOut), 1, velkora::Decode, nullptr);
       },
       kEntry, 73, kIdMessage},
      {"bf16 prefill without scratch", 2, [] { bf16(1, nullptr, 1, 3); }, kMlaCore, 365,
       "dsv4_proj_bf16 prefill needs a_scratch of proj_scratch_bytes(M) (got null)"},
      {"bf16 QDown split at 16 units", 2, at_units("16", [] { bf16(0, nullptr, 1, 2); }),
       kMlaCore, 333, workspace_message(1024)},
      {"bf16 Hidden1024A split at 16 units", 2, at_units("16", [] { bf16(3, nullptr, 17, 2); }),
       kMlaCore, 333, workspace_message(1024)},
      {"bf16 Hidden1024B split at 16 units", 2, at_units("16", [] { bf16(4, nullptr, 1, 2); }),
       kMlaCore, 333, workspace_message(1024)},
      {"bf16 OOut split at 64 units", 2, at_units("64", [] { bf16(5, nullptr, 1, 2); }),
       kMlaCore, 333, workspace_message(4096)},
      // the narrow projections: the export's id check, then the entry's narrow one (line 133)
      {"narrow rows 12", 2, [] { velkora_dsv4_narrow_proj_rows(12); }, kCapi, 1424,
       which_message(12)},
      {"narrow rows Kv512", 2, [] { velkora_dsv4_narrow_proj_rows(2); }, kNarrow, 133,
       narrow_message(2)},
      {"narrow partials QDown", 2, [] { velkora_dsv4_narrow_proj_partials_bytes(0, 1); },
       kNarrow, 133, narrow_message(0)},
      {"narrow QUp at M 0", 2,
       [] {
         (void)velkora_dsv4_narrow_proj_bf16(1, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
       },
       kNarrow, 133, narrow_message(1)},
      // the grouped projection: the export's format check, then the switch's set, even at M 0
      {"grouped format 7", 2, [] { grouped(7, 1); }, kCapi, 56,
       "7 is not a k-quant format id (see kquant_sets's FORMATS list)"},
      {"grouped format 2", 2, [] { grouped(2, 1); }, kMlaSet, 126, set_message(2)},
      {"grouped format 2 at M 0", 2, [] { grouped(2, 0); }, kMlaSet, 126, set_message(2)},
  };
  // Every entry and query, and both exports past their checks, refuse geometries other than 2.
  const std::vector<std::pair<std::string, std::function<void()>>> ops = {
      {"export", [] { call(0, 4, kScratch, 1, 2); }},
      {"export at M 0", [] { call(0, 4, nullptr, 0, 0); }},
      {"bf16 export", [] { bf16(0, kScratch, 1, 2); }},
      {"grouped export", [] { grouped(4, 1); }},
      {"narrow export",
       [] { (void)velkora_dsv4_narrow_proj_bf16(8, kA, kW0, kScratch, kOut, 1, nullptr); }},
      {"narrow rows", [] { velkora_dsv4_narrow_proj_rows(9); }},
      {"scratch query", [] { velkora_dsv4_proj_scratch_bytes(1, 1); }},
      {"entry", [] { entry(0, 4, kScratch, 1, velkora::Decode); }},
      {"width N", [] { velkora::dsv4_proj_n(0); }},
      {"width K", [] { velkora::dsv4_proj_k(0); }},
      {"scratch entry", [] { velkora::dsv4_proj_scratch_bytes(0, 1); }},
  };
  for (const auto& [what, f] : ops) {
    rows.push_back({what + ", none", -1, f, "csrc\\device\\geometry", 37, kNoGeometryMessage});
    rows.push_back({what + ", geometry 1", 1, f, "csrc\\device\\geometry", 41,
                    "geometry 1 does not carry this op; it belongs to a model family this build "
                    "instantiates for other ids (see velkora_geometry_name)"});
  }
  velkora::test::proj_launch::run(rows);
}

}  // namespace

}  // namespace dsv4_death_test
