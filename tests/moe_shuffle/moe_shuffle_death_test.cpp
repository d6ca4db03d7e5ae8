// Fatal checks of the MoE expert re-lays, each on its exact report.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "gemm/moe_lowbit_shuffle.h"
#include "gemm_core/gemm_shuffle_lowbit.h"
#include "support/fatal_report.h"

namespace {

using namespace velkora;
using velkora::test::exact_regex;
using velkora::test::fatal_regex;

// Source paths as the fatal reports spell them, with backslash separators; each is paired with a
// line number and a message by fatal_regex. The gemm path keeps its '..' segment because the
// shared gemm_shuffle header is reached from a unit under csrc\gemm.
const std::string kCapi = "csrc\\capi\\velkora_capi";
const std::string kGeometry = "csrc\\device\\geometry";
const std::string kShuffleFromGemm = "csrc\\gemm\\..\\gemm_core\\gemm_shuffle";
// This test unit is outside csrc: a shared header reports its own path from here.
const std::string kShuffleFromHere = "csrc\\gemm_core\\gemm_shuffle";

// One fatal case: a label streamed on failure, the call expected to die, and the pattern its
// report must match.
struct DeathCase {
  std::string what;
  std::function<void()> run;
  std::string expected;
};

// EXPECT_DEATH runs each call in a child process, so the geometry a case selects never carries
// over into the next case.
void run_cases(const std::vector<DeathCase>& cases) {
  for (const DeathCase& c : cases) EXPECT_DEATH(c.run(), c.expected) << c.what;
}

// Non-null addresses that only have to get past null checks. Every case here is expected to die on
// an earlier check.
void* const kP = reinterpret_cast<void*>(0x10000);
const void* const kSrc = reinterpret_cast<const void*>(0x20000);

// The report for a format id outside 0..4. The id is echoed as given, negative ones included, as
// the -1 case shows.
std::string format_message(int fmt) {
  return "expert quant format must be 0 (IQ2_XXS), 1 (IQ3_XXS), 2 (MXFP4), 3 (IQ2_S) or 4 "
         "(IQ3_S), got " + std::to_string(fmt);
}
const std::string kNoGeometry =
    "no model geometry is selected; call velkora_select_geometry(id) once before any other entry "
    "point";
const std::string kGeometry1 =
    "geometry 1 does not carry this op; it belongs to a model family this build instantiates for "
    "other ids (see velkora_geometry_name)";

TEST(MoeShuffleDeath, FormatIdsAndGeometries) {
  std::vector<DeathCase> cases = {
      {"size query, id 5", [] { select_geometry_id(0); velkora_moe_lowbit_gate_up_p0_bytes(5, 256); }, fatal_regex(kCapi, 646, format_message(5))},
      {"down shuffle, id -1", [] { select_geometry_id(0); (void)velkora_moe_lowbit_shuffle_down(-1, kSrc, kP, kP, kP, 1, nullptr); }, fatal_regex(kCapi, 646, format_message(-1))},
      {"id before geometry", [] { select_geometry_id(-1); velkora_moe_lowbit_down_p2_bytes(7, 1); }, fatal_regex(kCapi, 646, format_message(7))},
      {"size query, geometry 1", [] { select_geometry_id(1); velkora_moe_lowbit_down_p1_bytes(0, 1); }, fatal_regex(kGeometry, 41, kGeometry1)},
      {"stride, no geometry", [] { select_geometry_id(-1); velkora_moe_lowbit_gate_up_stride(1); }, fatal_regex(kGeometry, 37, kNoGeometry)},
      {"router bytes, geometry 1", [] { select_geometry_id(1); velkora_moe_shuffle_router_bytes(); }, fatal_regex(kGeometry, 41, kGeometry1)},
      {"router, geometry 1", [] { select_geometry_id(1); (void)velkora_moe_shuffle_router(kSrc, nullptr, kP, nullptr); }, fatal_regex(kGeometry, 41, kGeometry1)},
      {"expert shuffle, no geometry", [] { select_geometry_id(-1); (void)velkora_moe_shuffle_down(nullptr, nullptr, -1, nullptr); }, fatal_regex(kGeometry, 37, kNoGeometry)},
      {"fp8 gate|up, geometry 1", [] { select_geometry_id(1); (void)velkora_moe_shuffle_gate_up_fp8(kSrc, kSrc, kP, 1, nullptr); }, fatal_regex(kGeometry, 41, kGeometry1)},
      {"scales, geometry 1", [] { select_geometry_id(1); (void)velkora_moe_scale_shuffle_down_fp8(kSrc, kP, 1, nullptr); }, fatal_regex(kGeometry, 41, kGeometry1)},
      {"internal shuffle, geometry 1", [] { select_geometry_id(1); moe_lowbit_shuffle_gate_up_fused(9, kSrc, kP, kP, kP, 1, nullptr); }, fatal_regex(kGeometry, 41, kGeometry1)},
  };
  run_cases(cases);
}

TEST(MoeShuffleDeath, LowbitShapeAndExperts) {
  // The expert count is echoed in the report, here -3.
  const std::string experts = "low-bit shuffle needs 0 or more experts (got -3)";
  std::vector<DeathCase> cases = {
      // Geometry 3's down tensors (K = 640) have no whole super-blocks.
      {"IQ2_XXS down, geometry 3", [] { select_geometry_id(3); (void)velkora_moe_lowbit_shuffle_down(0, kSrc, kP, kP, kP, 512, nullptr); }, fatal_regex(kShuffleFromGemm, 578, "an i-quant shuffle needs K=640 to divide into 256-weight super-blocks")},
      {"IQ3_S down, geometry 3", [] { select_geometry_id(3); moe_lowbit_shuffle_down(4, kSrc, kP, kP, kP, 1, nullptr); }, fatal_regex(kShuffleFromGemm, 578, "an i-quant shuffle needs K=640 to divide into 256-weight super-blocks")},
      {"MXFP4 launcher, K 48", [] { (void)gemm_core::launch_mxfp4_shuffle(gemm_core::KQuantDenseSrc{kSrc, 51, 51, 17}, static_cast<uint8_t*>(kP), static_cast<uint8_t*>(kP), 32, 48, 1, nullptr); }, fatal_regex(kShuffleFromHere, 609, "an MXFP4 shuffle needs K=48 to divide into 32-weight blocks")},
      {"negative experts, i-quant", [] { select_geometry_id(0); (void)velkora_moe_lowbit_shuffle_gate_up(1, kSrc, kSrc, kP, kP, kP, -3, nullptr); }, fatal_regex(kShuffleFromGemm, 579, experts)},
      {"negative experts, MXFP4", [] { select_geometry_id(2); (void)velkora_moe_lowbit_shuffle_down(2, kSrc, kP, kP, nullptr, -3, nullptr); }, fatal_regex(kShuffleFromGemm, 579, experts)},
      {"K before experts", [] { select_geometry_id(3); moe_lowbit_shuffle_down(0, kSrc, kP, kP, kP, -3, nullptr); }, fatal_regex(kShuffleFromGemm, 578, "an i-quant shuffle needs K=640 to divide into 256-weight super-blocks")},
  };
  run_cases(cases);
}

// A failing plane clear goes to the HIP report of its line; nothing is launched after it.
TEST(MoeShuffleDeath, FailingClearsReportTheirPlane) {
  struct Case {
    int fmt;
    int null_plane;
    int line;
  } cases[] = {{0, 0, 581}, {3, 1, 582}, {4, 2, 583}, {2, 0, 612}, {2, 1, 613}};
  for (const Case& c : cases) {
    // This calls the library's own shuffle, not the velkora_ export, because the export refuses a
    // null plane before any clear (see the exports test). That way the null plane reaches HIP, and
    // HIP fails on it.
    auto run = [c] {
      select_geometry_id(0);
      const int64_t bytes[3] = {moe_lowbit_gate_up_p0_bytes(c.fmt, 1),
                                moe_lowbit_gate_up_p1_bytes(c.fmt, 1),
                                moe_lowbit_gate_up_p2_bytes(c.fmt, 1)};
      // Zero-initialized, so the skipped plane stays null. The other planes get their queried size
      // plus one byte, so only the null one can fail.
      void* p[3] = {};
      for (int i = 0; i < 3; ++i)
        if (i != c.null_plane) (void)hipMalloc(&p[i], static_cast<size_t>(bytes[i]) + 1);
      moe_lowbit_shuffle_gate_up(c.fmt, kSrc, kSrc, p[0], p[1], p[2], 1, nullptr);
    };
    // The HIP report exits with status 1, so EXPECT_EXIT checks the code as well as the report.
    // exact_regex matches the whole report text.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                exact_regex("[HIP] " + kShuffleFromGemm + ":" + std::to_string(c.line) +
                            ": invalid argument\n"))
        << "format " << c.fmt << ", plane p" << c.null_plane;
  }
}

// The report of a check of the exports' unit, at whatever line its call stands.
std::string exports_report(const std::string& message) {
  // exact_regex gives an anchored pattern. The pieces are joined as prefix without its '$', then
  // "[0-9]+: " for any line, then the message pattern without its first character, the opening
  // anchor. The result is one pattern with one anchor at each end.
  std::string re = exact_regex("[velkora] csrc\\capi\\moe_shuffle_exports:");
  re.pop_back();  // the trailing '$'
  return re + "[0-9]+: " + exact_regex(message + "\n").substr(1);
}

// After the geometry, the count; the pointers only when the call moves anything (the low-bit
// planes always, since they are cleared).
TEST(MoeShuffleDeath, ExportsRefuseNullPointersAndNegativeCounts) {
  // "planes without experts" passes null sources with 0 experts, which is allowed since nothing
  // moves, yet is still refused for p0, because the planes are cleared. "size query" has no
  // pointers, so its count check is the one that fires.
  std::vector<DeathCase> cases = {
      {"gate", [] { select_geometry_id(0); (void)velkora_moe_shuffle_gate_up(nullptr, kSrc, kP, 1, nullptr); }, exports_report("velkora_moe_shuffle_gate_up: gate is null")},
      {"experts", [] { select_geometry_id(0); (void)velkora_moe_shuffle_gate_up_fused(nullptr, nullptr, -1, nullptr); }, exports_report("velkora_moe_shuffle_gate_up_fused: experts must not be negative (got -1)")},
      {"fp8 down dst", [] { select_geometry_id(3); (void)velkora_moe_shuffle_down_fp8(kSrc, nullptr, 1, nullptr); }, exports_report("velkora_moe_shuffle_down_fp8: dst is null")},
      {"up scales", [] { select_geometry_id(2); (void)velkora_moe_scale_shuffle_gate_up_fp8(kSrc, nullptr, kP, 1, nullptr); }, exports_report("velkora_moe_scale_shuffle_gate_up_fp8: up_scales is null")},
      {"router src", [] { select_geometry_id(2); (void)velkora_moe_shuffle_router(nullptr, kSrc, kP, nullptr); }, exports_report("velkora_moe_shuffle_router: src is null")},
      {"i-quant p2", [] { select_geometry_id(0); (void)velkora_moe_lowbit_shuffle_gate_up_fused(4, kSrc, kP, kP, nullptr, 1, nullptr); }, exports_report("velkora_moe_lowbit_shuffle_gate_up_fused: p2 is null")},
      {"planes without experts", [] { select_geometry_id(0); (void)velkora_moe_lowbit_shuffle_gate_up(0, nullptr, nullptr, nullptr, kP, kP, 0, nullptr); }, exports_report("velkora_moe_lowbit_shuffle_gate_up: p0 is null")},
      {"low-bit down", [] { select_geometry_id(0); (void)velkora_moe_lowbit_shuffle_down(2, nullptr, kP, kP, nullptr, 1, nullptr); }, exports_report("velkora_moe_lowbit_shuffle_down: down is null")},
      {"size query", [] { select_geometry_id(0); velkora_moe_lowbit_down_p1_bytes(3, -2); }, exports_report("velkora_moe_lowbit_down_p1_bytes: experts must not be negative (got -2)")},
  };
  run_cases(cases);
}

}  // namespace
