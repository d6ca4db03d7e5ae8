// Fatal and HIP reports, and the path a check in a shared header reports.
#include <velkora/report.h>

#include "support/fatal_report.h"

namespace {

// Each expected text is the whole of stderr: "[velkora] ", the path exactly as passed with its
// backslashes, ":", the line, ": ", the message and one newline.
TEST(ReportDeathTest, FatalFormats) {
  EXPECT_DEATH_EXACTLY(velkora::fatal("csrc\\x\\unit", 7, "plain 100% text"),
                       "[velkora] csrc\\x\\unit:7: plain 100% text\n");
  // Here 1 << 40 prints as 1099511627776, so a %lld argument reaches the text at its full 64-bit
  // width.
  EXPECT_DEATH_EXACTLY(velkora::fatal("csrc\\x\\unit", 1234, "%s needs %lld (got %d)", "op",
                                      static_cast<long long>(1) << 40, -3),
                       "[velkora] csrc\\x\\unit:1234: op needs 1099511627776 (got -3)\n");
  // A long message is not cut.
  const std::string long_text(3000, 'm');
  EXPECT_DEATH_EXACTLY(velkora::fatal("p", 1, "%s", long_text.c_str()),
                       "[velkora] p:1: " + long_text + "\n");
}

TEST(ReportDeathTest, HipReport) {
  // With hipSuccess the check returns and prints nothing; a failing status exits with code 1 after
  // writing "[HIP] ", path, line and hipGetErrorString's text.
  velkora::hip_check(hipSuccess, "csrc\\x\\unit", 5);  // returns
  EXPECT_EXIT(velkora::hip_check(hipErrorOutOfMemory, "csrc\\gemm_core\\gemm_shuffle", 542),
              testing::ExitedWithCode(1),
              testing::StrEq(std::string("[HIP] csrc\\gemm_core\\gemm_shuffle:542: ") +
                             hipGetErrorString(hipErrorOutOfMemory) + "\n"));
}

// For csrc/moe and csrc/gemm_core/gemm_w_kquant, one ".." climbs out of moe; a header under the
// unit, or outside csrc, is given as is.
TEST(Report, HeaderPathAsTheUnitReachesIt) {
  const struct {
    const char* unit;
    const char* header;
    const char* path;
  } cases[] = {
      {"csrc/attention/full", "csrc/gemm_core/gemm_proj_core",
       "csrc\\attention\\full\\..\\..\\gemm_core\\gemm_proj_core"},
      {"csrc/moe", "csrc/gemm_core/gemm_w_kquant", "csrc\\moe\\..\\gemm_core\\gemm_w_kquant"},
      {"csrc/gemm_core", "csrc/gemm_core/gemm_shuffle", "csrc\\gemm_core\\gemm_shuffle"},
      {"csrc", "csrc/device/geometry", "csrc\\device\\geometry"},
      {"csrc/moe", "include/velkora/dispatch", "include\\velkora\\dispatch"},
  };
  // The EXPECT_EQ below compares pointers, so repeated calls must return the same storage.
  for (const auto& c : cases) EXPECT_STREQ(velkora::header_path(c.unit, c.header), c.path);
  // The same string for the same question.
  EXPECT_EQ(velkora::header_path("csrc/moe", "csrc/gemm_core/x"),
            velkora::header_path("csrc/moe", "csrc/gemm_core/x"));
}

}  // namespace
