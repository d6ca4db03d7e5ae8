// VELKORA_TEST_SAMPLE=k (k >= 2) runs a sample of the value-parameterised tests: of the instances
// of each TEST_P in one instantiation, every k-th in registration order (the first, the (k+1)-th,
// ...), so every parameterised test keeps at least its first case. A run whose selected tests are
// all left out of the sample (ctest runs one test a process) reports itself skipped; a run that
// selects a kept test runs every test it selects. Unset, 0 or 1: every test runs.
//
// The sanitizer build's suite runs under it (scripts/test.sh --sanitize): there the runtime is many
// times slower and the instances of one table mostly differ in sizes and formats of the same kernel
// family, whose memory and undefined-behaviour faults the kept cases show; the plain suite runs
// every instance.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

int sample_stride() {
  const char* s = std::getenv("VELKORA_TEST_SAMPLE");
  const int k = s ? std::atoi(s) : 0;
  return k > 1 ? k : 1;
}

class Sample : public testing::Environment {
 public:
  void SetUp() override {
    const int k = sample_stride();
    if (k == 1) return;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    // Position of each instance among those of its TEST_P: the suite's name carries the
    // instantiation ("Prefix/Suite"), the test's name the parameter ("Test/param").
    std::map<std::pair<std::string, std::string>, int> seen;
    std::string left_out;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& info = *suite.GetTestInfo(t);
        bool kept = true;
        if (info.value_param()) {
          const std::string name = info.name();
          const int position = seen[{suite.name(), name.substr(0, name.find('/'))}]++;
          kept = position % k == 0;
        }
        if (!info.should_run()) continue;
        if (kept) return;  // a kept test is selected: the run goes ahead as asked
        left_out = std::string(suite.name()) + "." + info.name();
      }
    }
    if (left_out.empty()) return;
    // The tag makes ctest count the test as skipped rather than passed.
    std::printf("[  SKIPPED ] %s: not in the sample (VELKORA_TEST_SAMPLE=%d)\n", left_out.c_str(),
                k);
    GTEST_SKIP();
  }
};

[[maybe_unused]] testing::Environment* const kSample = testing::AddGlobalTestEnvironment(new Sample);

}  // namespace
