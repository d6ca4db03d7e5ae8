// The fatal reports of the merged entry on their exact text, with the launches the child had made
// when it stopped.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "gemm_core/gemm_w_iquant.h"
#include "moe_merged/merged_fixture.h"
#include "support/fatal_report.h"

namespace {

using merged_test::FakeCall;
using velkora::IQuant;
using velkora::gemm_core::kIQuantFirstFailingStride;
using velkora::test::exact_regex;
using velkora::test::fatal_text;

// The child prints the launches it recorded as it aborts.
void report_launches(int) {
  // Runs in the dying child on SIGABRT, so the expected text can end with how many launches were
  // recorded before the fatal report.
  std::fprintf(stderr, "launches: %zu\n", vkrt::take_launches().size());
  // Restores the default action first, so the abort below ends the child instead of re-entering
  // this handler.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// The source files the two kinds of report name, spelled with backslashes as the expected text
// carries them.
const std::string kPlane = "csrc\\moe\\..\\gemm_core\\gemm_w_iquant";
const std::string kSwitch = "csrc\\moe\\..\\gemm_core\\gemm_w_kquant";

// Expected text of the plane-size check: `bytes` is the plane size that crossed 2 GiB at that K
// and stride.
std::string plane_report(long long bytes, int K, long long stride) {
  return fatal_text(kPlane, 271,
                    "i-quant plane is " + std::to_string(bytes) + " bytes at K=" +
                        std::to_string(K) + ", stride=" + std::to_string(stride) +
                        " -- past the 2 GiB a buffer descriptor's 32-bit offsets can address");
}
// The k-quant set check reports from two lines of one file: 50 for the general-GEMM set and 52 for
// the ragged-K set.
std::string set_report(int line, int fmt, const char* set) {
  return fatal_text(kSwitch, line,
                    "k-quant format " + std::to_string(fmt) + " is not in this build's " + set +
                        " set (kquant_sets)");
}

// One death case: `launches` is 0 when the entry stops before the gate_up launch and 1 when
// gate_up launched and the down role failed.
struct Row {
  const char* what;
  int32_t geometry;
  FakeCall call;
  std::string report;
  size_t launches;
};

// Only the stride under test departs from FakeCall's defaults (1024 and 2048), so each row trips
// just one check.
FakeCall with(int32_t t_gu, int32_t t_dn, int32_t q_gu, int32_t q_dn, int64_t gu_stride = 1024,
              int64_t dn_stride = 2048) {
  FakeCall c;
  c.fmt_gu = t_gu, c.fmt_dn = t_dn, c.shared_gu = q_gu, c.shared_dn = q_dn;
  c.gu_stride = gu_stride, c.dn_stride = dn_stride;
  return c;
}

TEST(MoeMergedDeath, EntryChecks) {
  // One above the largest stride a role's plane admits: stopped before that role's launch.
  constexpr int64_t g0_gu = kIQuantFirstFailingStride<IQuant::IQ2_XXS, 2048>;  // 8388608
  constexpr int64_t g0_dn = kIQuantFirstFailingStride<IQuant::IQ3_S, 512>;     // 16777216
  constexpr int64_t g2_gu = kIQuantFirstFailingStride<IQuant::IQ2_S, 4096>;    // 2097152
  constexpr int64_t g2_dn = kIQuantFirstFailingStride<IQuant::IQ2_XXS, 2048>;  // 8388608
  // For example, 3355444 * 80 * 8 = 2147484160 bytes, 512 past 2^31, while 3355443 gives
  // 2147483520, which still fits.
  constexpr int64_t g3_gu = kIQuantFirstFailingStride<IQuant::IQ3_XXS, 2560>;  // 3355444
  static_assert(g0_gu == 8388607 + 1 && g0_dn == 16777215 + 1 && g2_gu == 2097151 + 1 &&
                g3_gu == 3355443 + 1);
  const Row rows[] = {
      {"geometry 0 gate_up stride", 0, with(0, 4, 5, 6, g0_gu),
       plane_report(2147483648LL, 2048, g0_gu), 0},
      {"geometry 0 down stride", 0, with(0, 4, 5, 6, 1024, g0_dn),
       plane_report(2147483648LL, 512, g0_dn), 1},
      {"geometry 2 gate_up stride", 2, with(3, 1, 6, 5, g2_gu),
       plane_report(2147483648LL, 4096, g2_gu), 0},
      {"geometry 2 down stride", 2, with(3, 0, 6, 5, 1024, g2_dn),
       plane_report(2147483648LL, 2048, g2_dn), 1},
      {"geometry 3 gate_up stride", 3, with(1, 1, 5, 5, g3_gu),
       plane_report(3355444LL * 80 * 8, 2560, g3_gu), 0},
      // Geometry 3 has no merged down kernel: the gate_up launch, then the ragged-K check.
      {"geometry 3, shared down Q5_K", 3, with(0, 0, 5, 5), set_report(52, 5, "ragged-K"), 1},
      {"geometry 3, shared down Q6_K", 3, with(4, 3, 5, 6), set_report(52, 6, "ragged-K"), 1},
      {"shared gate_up format 7", 0, with(0, 0, 7, 5), set_report(50, 7, "general-GEMM"), 0},
      {"shared down format 9", 2, with(0, 0, 6, 9), set_report(50, 9, "general-GEMM"), 1},
      {"geometry 1", 1, with(0, 0, 5, 5),
       fatal_text("csrc\\device\\geometry", 41,
                  "geometry 1 does not carry this op; it belongs to a model family this build "
                  "instantiates for other ids (see velkora_geometry_name)"),
       0},
      {"no geometry", -1, with(0, 0, 5, 5),
       fatal_text("csrc\\device\\geometry", 37, velkora::test::kNoGeometryMessage), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each body runs in a child: record-only keeps the fake pointers from reaching a kernel, and
    // the exact regex demands the whole stderr, the report followed by the count line.
    EXPECT_DEATH(
        {
          velkora::select_geometry_id(r.geometry);
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          std::signal(SIGABRT, report_launches);
          r.call.run();
        },
        exact_regex(r.report + "launches: " + std::to_string(r.launches) + "\n"));
  }
}

}  // namespace
