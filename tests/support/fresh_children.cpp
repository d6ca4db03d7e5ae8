// How a death-test child starts. The registry, the compute-unit count and the split-K counter pool
// are process-wide and cannot be reset, so a child must hold only what its own test did before the
// death statement, never what other tests of the process did.
//
// ctest runs one test a process (gtest_discover_tests): there the child is forked at the death
// statement and holds exactly what a re-executed child would rebuild by running the test's body up
// to it, at a fraction of the cost (under the sanitizers a re-executed child costs about a tenth of
// a second to start and set up). The runtime's worker pool starts afresh in a forked child
// (platform/hip/src/simt.cpp). A process that runs several tests (a binary run by hand) re-executes
// the binary for every child instead.
#include <gtest/gtest.h>

namespace {

class FreshChildren : public testing::Environment {
 public:
  void SetUp() override {
    // A re-executed child (it runs the one test its parent names) keeps the re-executing style,
    // under which it runs the death statement itself; the forking style would fork once more, and
    // the grandchild's report would never reach the parent.
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const bool alone = testing::UnitTest::GetInstance()->test_to_run_count() <= 1;
    GTEST_FLAG_SET(death_test_style, alone && !child ? "fast" : "threadsafe");
  }
};

[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

}  // namespace
