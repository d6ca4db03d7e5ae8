// Shared pieces of the dense-MLP tests.
#pragma once

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace mlp_test {

using velkora::test::fake;
using velkora::test::fatal_regex;

// The dense MLP's shape: hidden H, intermediate I, gate|up width 2I.
constexpr int64_t kH = 5120, kI = 17408, kGateUp = 34816;

// Runs `body` in a child with VELKORA_NUM_CUS = cus and geometry 1 selected; the child prints what
// body returns and exits, and the parent expects exactly `want`.
inline void expect_in_child(const char* cus, const std::function<std::string()>& body,
                            const std::string& want) {
  auto run = [&] {
    setenv("VELKORA_NUM_CUS", cus, 1);
    velkora_select_geometry(1);
    const std::string got = body();
    std::fprintf(stderr, "%s", got.c_str());
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), velkora::test::exact_regex(want))
      << cus << " compute units";
}

// A block filter with one predicate per launch, in launch order (a launch past the list runs
// whole). The runtime asks about the blocks of a launch in index order before running any,
// starting at block (0, 0, 0), which is how a new launch is recognised.
inline std::function<bool(dim3)> per_launch(std::vector<std::function<bool(dim3)>> preds) {
  auto launch = std::make_shared<int>(-1);
  auto p = std::make_shared<std::vector<std::function<bool(dim3)>>>(std::move(preds));
  return [launch, p](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
    const auto& f = *launch < static_cast<int>(p->size()) ? (*p)[*launch] : nullptr;
    return !f || f(b);
  };
}
inline bool all_blocks(dim3) { return true; }

}  // namespace mlp_test
