// The carry slide: moved rows against a plain copy, the float or 16-byte instance by width alone,
// and its refusals.
#include "attention/mla/carry_slide.h"

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace velkora::test::carry_slide_test {
namespace {

const std::string kUnit = "csrc\\attention\\mla\\carry_slide";

// Width 6 (floats) and 8 (vectors): for three sequences, the state shift u = r, v = 0 of r = 3
// rows in a and a shift by two rows down (u 0, v 5) in b, one sequence skipping a, another b.
// Every moved row equals its source row before the call; every other row is untouched.
TEST(Dsv4CarrySlide, MovesTheRowsOfEachSequence) {
  const int64_t rows = 40, count_x = 3, count_y = 3;
  const std::vector<int64_t> ia = {0, -1, 20}, ib = {30, 10, -1};
  const int64_t u = 3, v = 0;
  for (const int64_t width : {6, 8}) {
    SCOPED_TRACE("width " + std::to_string(width));
    std::vector<float> a(rows * width), b(rows * width);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i), b[i] = -static_cast<float>(i) - 1;
    DeviceBuffer<float> da(a), db(b);
    DeviceBuffer<int64_t> dia(ia), dib(ib);
    vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 3});
    ASSERT_EQ(velkora_dsv4_carry_slide(da.get(), db.get(), dia.get(), dib.get(), count_y, count_x, u,
                                       width, v, nullptr),
              hipSuccess);
    auto want_a = a, want_b = b;
    for (int64_t y = 0; y < count_y; ++y)
      for (int64_t x = 0; x < count_x; ++x) {
        if (ia[y] >= 0)
          for (int64_t c = 0; c < width; ++c)
            want_a[(ia[y] + v + x) * width + c] = a[(ia[y] + u + x) * width + c];
        if (ib[y] >= 0)
          for (int64_t c = 0; c < width; ++c)
            want_b[(ib[y] + v + x) * width + c] = b[(ib[y] + u + x) * width + c];
      }
    EXPECT_EQ(da.host(), want_a);
    EXPECT_EQ(db.host(), want_b);
  }
}

// The instance by width alone: 6 runs the float one over 6 values a row, 8 the vector one over 2;
// grid (count_x, count_y), block 256.
TEST(Dsv4CarrySlide, InstanceByWidth) {
  auto* p = fake<float>(0x10000);
  const auto* i = fake<int64_t>(0x20000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  dsv4_carry_slide(p, p, i, i, 5, 7, 3, 6, 0, nullptr);
  dsv4_carry_slide(p, p, i, i, 65535, 2, 3, 8, 0, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "velkora::(anonymous namespace)::dsv4_carry_slide_kernel<float>");
  EXPECT_EQ(recs[1].kernel.rfind("velkora::(anonymous namespace)::dsv4_carry_slide_kernel<", 0), 0u);
  EXPECT_NE(recs[1].kernel, recs[0].kernel);
  EXPECT_EQ(recs[0].grid.x, 7u);
  EXPECT_EQ(recs[0].grid.y, 5u);
  EXPECT_EQ(recs[1].grid.x, 2u);
  EXPECT_EQ(recs[1].grid.y, 65535u);
  for (const auto& r : recs) EXPECT_EQ(r.block.x, 256u);
  // the width argument in T units: 6 floats, 2 vectors
  int64_t w0, w1;
  std::memcpy(&w0, recs[0].params.data() + 5 * 8, 8);
  std::memcpy(&w1, recs[1].params.data() + 5 * 8, 8);
  EXPECT_EQ(w0, 6);
  EXPECT_EQ(w1, 2);
  // A zero count or width returns before the null check.
  dsv4_carry_slide(nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 8, 0, nullptr);
  dsv4_carry_slide(nullptr, nullptr, nullptr, nullptr, 0, 1, 0, 8, 0, nullptr);
  dsv4_carry_slide(nullptr, nullptr, nullptr, nullptr, 1, 1, 0, 0, 0, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(Dsv4CarrySlideDeathTest, Refusals) {
  auto* p = fake<float>(0x10000);
  const auto* i = fake<int64_t>(0x20000);
  auto call = [=](float* a, const int64_t* ib, int64_t cy, int64_t cx, int64_t width) {
    return [=] { dsv4_carry_slide(a, p, i, ib, cy, cx, 0, width, 0, nullptr); };
  };
  const std::string op = "dsv4_carry_slide: ";
  expect_death_rows(
      {
          {"a null", -1, call(nullptr, i, 1, 1, 8), kUnit, 65, op + "null buffer"},
          {"index_b null", -1, call(p, nullptr, 1, 1, 6), kUnit, 65, op + "null buffer"},
          {"count_x 2^31", -1, call(p, i, 1, int64_t{1} << 31, 6), kUnit, 62,
           op + "count_x must lie in 1..2147483647 (got 2147483648)"},
          {"count_y 65536", -1, call(p, i, 65536, 1, 6), kUnit, 63,
           op + "count_y must lie in 1..65535 (got 65536)"},
          {"width -4", -1, call(p, i, 1, 1, -4), kUnit, 64, op + "width must not be negative (got -4)"},
          {"a 4 bytes off at width 8", -1, call(p + 1, i, 1, 1, 8), kUnit, 66,
           op + "a must be 16-byte aligned (got 0x10004)"},
      },
      true);
}

}  // namespace
}  // namespace velkora::test::carry_slide_test
