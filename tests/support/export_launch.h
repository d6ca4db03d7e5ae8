// An export against its entry: both called with launches recorded only, each must launch exactly
// once, the same kernel with the same grid, block and record bytes, and the export must return
// success. The check of the exports that pass their arguments through in order.
#pragma once

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <functional>

namespace velkora::test {

inline void expect_export_launches_as_entry(const std::function<hipError_t()>& exported,
                                            const std::function<void()>& entry) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  entry();
  const auto want = vkrt::take_launches();
  EXPECT_EQ(exported(), hipSuccess);
  const auto got = vkrt::take_launches();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(got[0].kernel, want[0].kernel);
  EXPECT_EQ(got[0].grid.x, want[0].grid.x);
  EXPECT_EQ(got[0].block.x, want[0].block.x);
  EXPECT_EQ(got[0].params, want[0].params);
}

}  // namespace velkora::test
