// What the layer-entry tests share: made-up operands of recorded calls, the record of what a call
// launches, and the comparison of two launch sequences.
#pragma once

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_pointer.h"

namespace dsv4_layer_test {

using velkora::test::fake;

// Operands of recorded calls: compared, never read.
inline void* const kX = fake(0x1000000);
inline void* const kNormW = fake(0x2000000);
inline void* const kWq = fake(0x3000000);
inline void* const kWm = fake(0x4000000);
inline void* const kQq = fake(0x5000000);
inline void* const kQm = fake(0x6000000);
inline void* const kOut = fake(0x7000000);
inline void* const kQOut = fake(0x8000000);
inline void* const kIdxPrefill = fake(0x9000000);
inline void* const kIdxDecode = fake(0xa000000);
inline void* const kIdxOut = fake(0xb000000);
inline void* const kCos = fake(0xc000000);
inline void* const kSin = fake(0xd000000);
inline char* const kScratch = fake<char>(0x10000000);
inline constexpr float kEps = 1e-6f;

// What `f` launches, recorded and not run.
inline std::vector<vkrt::LaunchRecord> launches_of(const std::function<void()>& f) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  f();
  return vkrt::take_launches();
}

// The same kernels with the same grids, blocks and records, in the same order; a split decode's
// counter slot (its record's last word, one slot per launch) is not compared.
inline void expect_same_launches(const std::vector<vkrt::LaunchRecord>& got,
                                 const std::vector<vkrt::LaunchRecord>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i) + ": " + want[i].kernel);
    const auto& g = got[i];
    const auto& w = want[i];
    EXPECT_EQ(g.kernel, w.kernel);
    EXPECT_TRUE(g.grid.x == w.grid.x && g.grid.y == w.grid.y && g.grid.z == w.grid.z);
    EXPECT_TRUE(g.block.x == w.block.x && g.block.y == w.block.y && g.block.z == w.block.z);
    EXPECT_EQ(g.dynamic_lds, w.dynamic_lds);
    ASSERT_EQ(g.params.size(), w.params.size());
    const bool slot = w.kernel.find("proj_decode_splitk_kernel") != std::string::npos;
    const size_t n = w.params.size() - (slot ? 8 : 0);
    EXPECT_TRUE(std::equal(w.params.begin(), w.params.begin() + n, g.params.begin()));
  }
}

// The index of the first launch at or after `from` whose kernel name holds `part`, or -1.
inline int find_launch(const std::vector<vkrt::LaunchRecord>& r, const std::string& part,
                       size_t from = 0) {
  for (size_t i = from; i < r.size(); ++i)
    if (r[i].kernel.find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

inline int64_t padded(int64_t M) { return (M + 255) / 256 * 256; }

}  // namespace dsv4_layer_test
