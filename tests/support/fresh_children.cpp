// The registry, the compute-unit count and the split-K counter pool are process-wide and cannot be
// reset, so every death-test child of a binary linking this file re-executes the binary instead of
// being forked from a process in which other tests already selected a geometry, read the count or
// created the pool.
#include <gtest/gtest.h>

namespace {

class FreshChildren : public testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[maybe_unused]] testing::Environment* const kFreshChildren =
    testing::AddGlobalTestEnvironment(new FreshChildren);

}  // namespace
