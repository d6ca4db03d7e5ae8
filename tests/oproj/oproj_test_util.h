// Shared pieces of the output-projection tests.
#pragma once

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace oproj_test {

using velkora::test::fake;

// Output-projection shape of each geometry that has one.
struct Shape {
  int32_t geometry;
  int64_t K, N;
  const char* tag;  // the geometry's tag as kernels name it
};
inline constexpr Shape kShapes[] = {{0, 4096, 2048, "velkora::Qwen36MoeA3B"},
                                    {1, 6144, 5120, "velkora::Qwen3627B"},
                                    {3, 6144, 2560, "velkora::Qwen38FlashNext"}};

using velkora::test::fatal_regex;

// A block filter that runs every block of the first `full` launches and only the blocks `chosen`
// picks in later ones. The runtime asks about the blocks of a launch in index order before running
// any, starting at block (0, 0, 0), which is how a new launch is recognised.
inline std::function<bool(dim3)> later_launches_only(int full, std::function<bool(dim3)> chosen) {
  auto launch = std::make_shared<int>(-1);
  return [launch, full, chosen](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
    return *launch < full || chosen(b);
  };
}

}  // namespace oproj_test
