// The geometry-2 rotary tail: tables against double cos and sin, the in-place tail against a
// double rotation of adjacent pairs, the group operator against the tail and the re-lay, and the
// refusals.
#include "rope/rope_tail.h"

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gemm_core/blk32_test_support.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"
#include "support/export_launch.h"
#include "support/uniform_real.h"

namespace velkora::test {
namespace {

const std::string kUnit = "csrc\\rope\\rope_tail";

// Tables at positions up to 10^6, with factor 1 and a YaRN-like factor, against double cos and sin
// of position x the float table entry: within two float roundings of the scaled value.
TEST(Dsv4RopeTail, TablesMatchDouble) {
  std::vector<float> table(32);
  for (int i = 0; i < 32; ++i) table[i] = static_cast<float>(std::pow(10000.0, -2.0 * i / 64));
  const std::vector<int64_t> pos = {0, 1, 2, 63, 4097, 65535, 123457, 999999, 1000000};
  const int64_t n = static_cast<int64_t>(pos.size());
  DeviceBuffer<int64_t> dp(pos);
  DeviceBuffer<float> dt(table), c(static_cast<size_t>(n * 32)), s(static_cast<size_t>(n * 32));
  for (float factor : {1.0f, 1.2231435f}) {
    SCOPED_TRACE(factor);
    dsv4_rope_cos_sin(dp.get(), dt.get(), factor, c.get(), s.get(), n, nullptr);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const auto hc = c.host(), hs = s.host();
    for (int64_t t = 0; t < n; ++t)
      for (int i = 0; i < 32; ++i) {
        const double a = static_cast<double>(pos[t]) * static_cast<double>(table[i]);
        const double tol = 2.5e-7 * factor;
        ASSERT_NEAR(hc[t * 32 + i], factor * std::cos(a), tol) << "position " << pos[t] << " pair " << i;
        ASSERT_NEAR(hs[t * 32 + i], factor * std::sin(a), tol) << "position " << pos[t] << " pair " << i;
      }
  }
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  dsv4_rope_cos_sin(nullptr, nullptr, 1.0f, nullptr, nullptr, 0, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// cos/sin rows of random angles (one row per token).
struct Tables {
  std::vector<float> cos, sin;
};
Tables random_tables(int64_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<double> d(-3.2, 3.2);
  Tables t{std::vector<float>(rows * 32), std::vector<float>(rows * 32)};
  for (size_t i = 0; i < t.cos.size(); ++i) {
    const double a = d(rng);
    t.cos[i] = static_cast<float>(std::cos(a));
    t.sin[i] = static_cast<float>(std::sin(a));
  }
  return t;
}

std::vector<vk::bf16> run_tail(const std::vector<vk::bf16>& x, const Tables& t, int64_t head_size,
                               int64_t heads, int64_t rows, bool variant) {
  DeviceBuffer<vk::bf16> dx(x);
  DeviceBuffer<float> dc(t.cos), ds(t.sin);
  dsv4_rope_tail(dx.get(), dc.get(), ds.get(), head_size, heads, rows, variant, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return dx.host();
}

// Only the last 64 values of each head change, as a double rotation of adjacent pairs with the
// head's token row; the inverse variant undoes the rotation within the rounding. head_size 64
// rotates the whole head; 66 shifts the tail off the vector grid.
TEST(Dsv4RopeTail, RotatesAdjacentPairsOfTheTail) {
  const int64_t heads = 3, rows = 4;
  const Tables t = random_tables(rows, 3);
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 9});
  for (int64_t hs : {64, 66, 192}) {
    const auto x = random_bf16(static_cast<size_t>(hs * heads * rows), static_cast<uint32_t>(hs));
    for (bool variant : {false, true}) {
      SCOPED_TRACE("head_size " + std::to_string(hs) + (variant ? " set" : " clear"));
      const auto y = run_tail(x, t, hs, heads, rows, variant);
      for (int64_t k = 0; k < heads * rows; ++k) {
        const int64_t row = k / heads, base = k * hs;
        for (int64_t d = 0; d < hs - 64; ++d) ASSERT_EQ(y[base + d].bits, x[base + d].bits);
        for (int i = 0; i < 32; ++i) {
          const int64_t e = base + hs - 64 + 2 * i;
          const double a = dbl(x[e]), b = dbl(x[e + 1]);
          const double c = t.cos[row * 32 + i], s = (variant ? -1.0 : 1.0) * t.sin[row * 32 + i];
          const double ra = a * c - b * s, rb = a * s + b * c;
          const double tol = 1e-6 * (std::fabs(a) + std::fabs(b));
          ASSERT_NEAR(dbl(y[e]), ra, std::ldexp(std::fabs(ra), -8) + tol) << "head " << k << " pair " << i;
          ASSERT_NEAR(dbl(y[e + 1]), rb, std::ldexp(std::fabs(rb), -8) + tol) << "head " << k << " pair " << i;
        }
      }
    }
    const auto back = run_tail(run_tail(x, t, hs, heads, rows, false), t, hs, heads, rows, true);
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_NEAR(dbl(back[i]), dbl(x[i]), std::ldexp(2.0, -7)) << "set(clear(x)) at " << i;
  }
}

struct Group {
  int64_t head_size, row_width, col, columns, groups, real, padded;
};

// The group operator on the CPU runtime; out starts NaN-filled one vector past its end.
std::vector<vk::bf16> run_group(const std::vector<vk::bf16>& in, const Tables& t, const Group& g,
                                bool variant, bool blk32) {
  DeviceBuffer<vk::bf16> din(in), out(static_cast<size_t>(g.groups * g.padded * g.columns + 8));
  DeviceBuffer<float> dc(t.cos), ds(t.sin);
  dsv4_rope_tail_group(out.get(), din.get(), dc.get(), ds.get(), g.head_size, g.row_width, g.col,
                       g.columns, g.groups, g.real, g.padded, variant, blk32, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return out.host();
}

// Both forms write the groups of the in-place tail's result, re-laid: row-major blocks, or the
// blk32 image of each block with zero pad rows (256 padded rows, 251 of them pad; 64, one short
// panel), and nothing past the last block. Same bits as dsv4_rope_tail on the same heads.
TEST(Dsv4RopeTail, GroupsAreTheRotatedInputReLaid) {
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 4});
  for (const Group g : {Group{128, 1024, 256, 256, 2, 5, 5}, Group{64, 448, 64, 128, 3, 7, 7},
                        Group{128, 1024, 256, 256, 2, 5, 256}, Group{128, 1024, 0, 512, 2, 33, 64}}) {
    const bool blk32 = g.padded != g.real;
    const auto x = random_bf16(static_cast<size_t>(g.real * g.row_width), 21);
    const Tables t = random_tables(g.real, 22);
    for (bool variant : {false, true}) {
      SCOPED_TRACE("head " + std::to_string(g.head_size) + " col " + std::to_string(g.col) +
                   " padded " + std::to_string(g.padded) + (variant ? " set" : " clear"));
      const auto rotated = run_tail(x, t, g.head_size, g.row_width / g.head_size, g.real, variant);
      const auto got = run_group(x, t, g, variant, blk32);
      for (int64_t k = 0; k < g.groups; ++k) {
        std::vector<vk::bf16> block(static_cast<size_t>(g.real * g.columns));
        for (int64_t r = 0; r < g.real; ++r)
          for (int64_t c = 0; c < g.columns; ++c)
            block[r * g.columns + c] = rotated[r * g.row_width + g.col + k * g.columns + c];
        const auto want = blk32 ? to_blk32(block, g.real, g.padded, g.columns,
                                           std::min<int64_t>(g.padded, 256), vk::bf16{0})
                                : block;
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(got[k * g.padded * g.columns + i].bits, want[i].bits) << "group " << k << " at " << i;
      }
      for (size_t i = static_cast<size_t>(g.groups * g.padded * g.columns); i < got.size(); ++i)
        ASSERT_EQ(got[i].bits, 0xffff) << "written past the last group";
    }
  }
}

// Launch shapes: grid, block and the instance of each form and variant.
TEST(Dsv4RopeTail, LaunchShapes) {
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  auto* out = reinterpret_cast<vk::bf16*>(0x100000);  // clear of the three rows the groups read
  auto* f = reinterpret_cast<float*>(0x2000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  dsv4_rope_tail(p, f, f, 512, 3, 5, true, nullptr);
  dsv4_rope_tail_group(out, p, f, f, 512, 32768, 0, 4096, 8, 3, 3, true, false, nullptr);
  dsv4_rope_tail_group(out, p, f, f, 512, 32768, 4096, 4096, 1, 3, 256, false, true, nullptr);
  dsv4_rope_cos_sin(reinterpret_cast<int64_t*>(0x3000), f, 1.0f, f, f, 9, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 4u);
  const std::string ns = "velkora::(anonymous namespace)::";
  EXPECT_EQ(recs[0].kernel, ns + "dsv4_rope_tail_kernel<true>");
  EXPECT_EQ(recs[0].grid.x, 2u);  // 15 heads, 8 a block
  EXPECT_EQ(recs[1].kernel, ns + "dsv4_rope_tail_group_kernel<true, false>");
  EXPECT_EQ(recs[1].grid.x, 48u);  // 8 x 3 x 4096 / 8 vectors, 256 a block
  EXPECT_EQ(recs[2].kernel, ns + "dsv4_rope_tail_group_kernel<false, true>");
  EXPECT_EQ(recs[2].grid.x, 512u);
  EXPECT_EQ(recs[3].kernel, ns + "dsv4_rope_cos_sin_kernel");
  EXPECT_EQ(recs[3].grid.x, 2u);  // 288 pairs
  for (const auto& r : recs) {
    EXPECT_EQ(r.block.x, 256u);
    EXPECT_EQ(r.dynamic_lds, 0u);
  }
}

// The exports pass their arguments through in order (the group export with rows as both row
// counts and the row-major form), the int32 variant as a boolean, and return the launch status.
TEST(Dsv4RopeTail, ExportsPassArgumentsThrough) {
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  auto* q = reinterpret_cast<vk::bf16*>(0x100000);  // clear of the seven rows read from p
  auto* f = reinterpret_cast<float*>(0x2000);
  auto* g = reinterpret_cast<float*>(0x3000);
  auto* pos = reinterpret_cast<int64_t*>(0x4000);
  struct Case {
    std::function<hipError_t()> exported;
    std::function<void()> entry;
  };
  const Case cases[] = {
      {[&] { return velkora_dsv4_rope_cos_sin(pos, f, 0.75f, g, f, 9, nullptr); },
       [&] { dsv4_rope_cos_sin(pos, f, 0.75f, g, f, 9, nullptr); }},
      {[&] { return velkora_dsv4_rope_tail(p, f, g, 576, 3, 5, -2, nullptr); },
       [&] { dsv4_rope_tail(p, f, g, 576, 3, 5, true, nullptr); }},
      {[&] { return velkora_dsv4_rope_tail(p, f, g, 576, 3, 5, 0, nullptr); },
       [&] { dsv4_rope_tail(p, f, g, 576, 3, 5, false, nullptr); }},
      {[&] { return velkora_dsv4_rope_tail_group(q, p, f, g, 512, 32768, 4096, 8192, 3, 7, 1, nullptr); },
       [&] { dsv4_rope_tail_group(q, p, f, g, 512, 32768, 4096, 8192, 3, 7, 7, true, false, nullptr); }},
  };
  for (const Case& c : cases) expect_export_launches_as_entry(c.exported, c.entry);
}

TEST(Dsv4RopeTailDeathTest, Refusals) {
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  auto* f = reinterpret_cast<float*>(0x2000);
  auto tail = [=](int64_t hs) { return [=] { dsv4_rope_tail(p, f, f, hs, 2, 3, false, nullptr); }; };
  auto group = [=](Group g, bool blk32) {
    return [=] {
      dsv4_rope_tail_group(p, p, f, f, g.head_size, g.row_width, g.col, g.columns, g.groups,
                           g.real, g.padded, false, blk32, nullptr);
    };
  };
  const std::string span = "dsv4_rope_tail_group: 2 groups of [1024 columns at ";
  const std::string form =
      "dsv4_rope_tail_group: the blk32 arm needs 32 to divide [";
  const std::vector<DeathRow> rows = {
      {"head 62", -1, tail(62), kUnit, 173,
       "dsv4_rope_tail: head_size 62 is shorter than the 64-dim rotary tail"},
      {"head 65", -1, tail(65), kUnit, 177, "dsv4_rope_tail: head_size 65 must be even"},
      {"group head 66", -1, group({66, 4096, 0, 1056, 2, 1, 1}, false), kUnit, 199,
       "dsv4_rope_tail_group: head_size 66 must be a multiple of 8 and at least the 64-dim "
       "rotary tail"},
      {"one head past the row", -1, group({512, 4096, 2560, 1024, 2, 1, 1}, false), kUnit, 205,
       span + "2560] of a 4096-wide row is not a whole number of 512-dim heads"},
      {"col off a head", -1, group({512, 4096, 256, 1024, 2, 1, 1}, false), kUnit, 205,
       span + "256] of a 4096-wide row is not a whole number of 512-dim heads"},
      {"fewer padded", -1, group({512, 4096, 0, 1024, 2, 40, 32}, true), kUnit, 208,
       "dsv4_rope_tail_group: 32 padded rows is fewer than the 40 real ones"},
      {"blk32 padded 40", -1, group({512, 4096, 0, 1024, 2, 5, 40}, true), kUnit, 214,
       form + "40, 1024]; the row-major one has no pad rows to write"},
      {"row-major pad", -1, group({512, 4096, 0, 1024, 2, 5, 32}, false), kUnit, 214,
       form + "32, 1024]; the row-major one has no pad rows to write"},
      {"row_width 4100", -1, group({512, 4100, 0, 1024, 2, 1, 1}, false), kUnit, 217,
       "dsv4_rope_tail_group: row_width must keep rows 16-byte aligned (got 4100 elements of 2 "
       "bytes)"},
  };
  expect_death_rows(rows, true);
  // col + groups x columns = row_width passes; counts of 0 return before any check.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  group({512, 4096, 2048, 1024, 2, 1, 1}, false)();
  dsv4_rope_tail(nullptr, nullptr, nullptr, 10, 2, 0, false, nullptr);
  dsv4_rope_tail(nullptr, nullptr, nullptr, 10, 0, 2, false, nullptr);
  group({66, 4100, 7, 1024, 0, 5, 40}, true)();
  group({66, 4100, 7, 0, 2, 5, 40}, true)();
  group({66, 4100, 7, 1024, 2, 0, 0}, true)();
  EXPECT_EQ(vkrt::take_launches().size(), 1u);
}

}  // namespace
}  // namespace velkora::test
