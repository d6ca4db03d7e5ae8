// The fp8 round trip of key/value rows: the e4m3 encoder against an oracle built from the format's
// definition, the kernel against the block rule evaluated with that oracle, and the refusals.
#include "attention/mla/fp8_kv_quantize.h"

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "norm/test_util.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace velkora::test {
namespace {

const std::string kUnit = "csrc\\attention\\mla\\fp8_kv_quantize";

// Value of e4m3 code c from the format: sign, 4 exponent bits (bias 7), 3 mantissa bits;
// exponent 0 is subnormal (m/8 x 2^-6); 0x7f and 0xff are NaN.
double e4m3_value(int c) {
  const int e = (c >> 3) & 15, m = c & 7;
  const double mag = e == 0 ? m / 8.0 * std::ldexp(1.0, -6) : (1 + m / 8.0) * std::ldexp(1.0, e - 7);
  return (c & 0x80) ? -mag : mag;
}

// The encoding of x by enumeration of the 254 finite codes: the nearest value, a tie going to the
// code with an even mantissa; magnitudes beyond 448 give +-448.
uint8_t oracle_encode(double x) {
  int best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  const double a = std::fabs(x) > 448 ? 448 : std::fabs(x);
  for (int c = 0; c < 0x7f; ++c) {  // the non-negative finite codes
    const double d = std::fabs(e4m3_value(c) - a);
    if (d < best_d || (d == best_d && (c & 1) == 0)) {
      best = c;
      best_d = d;
    }
  }
  return static_cast<uint8_t>(best | (std::signbit(x) ? 0x80 : 0));
}

// Every code's value and the midpoints between neighbours (the ties), values just off them, both
// signs, values past 448 and random floats over the whole range.
TEST(Fp8KvQuantize, EncoderMatchesTheOracle) {
  std::vector<double> xs = {0.0, 448.0, 449.0, 464.0, 480.0, 1e6, 1e30, 1e-30, std::ldexp(1.0, -10),
                            std::ldexp(1.0, -10) * 1.0000001, std::ldexp(3.0, -11)};
  for (int c = 0; c < 0x7e; ++c) {
    const double v = e4m3_value(c), next = e4m3_value(c + 1), mid = (v + next) / 2;
    for (double x : {v, mid, std::nextafter(static_cast<float>(mid), 0.0f) + 0.0,
                     std::nextafter(static_cast<float>(mid), 1e9f) + 0.0})
      xs.push_back(x);
  }
  std::mt19937 rng(1);
  velkora::test::UniformReal<double> e(-14, 10);
  for (int i = 0; i < 4000; ++i) xs.push_back(std::ldexp(1.0 + (rng() % 1000000) / 1e6, static_cast<int>(e(rng))));
  for (double x : xs)
    for (double sx : {x, -x}) {
      const float f = static_cast<float>(sx);
      ASSERT_EQ(vk::float_to_fp8_e4m3(f), oracle_encode(f)) << "x = " << f;
    }
  EXPECT_EQ(vk::float_to_fp8_e4m3(std::numeric_limits<float>::infinity()), 0x7e);
  EXPECT_EQ(vk::float_to_fp8_e4m3(-std::numeric_limits<float>::infinity()), 0xfe);
  EXPECT_EQ(vk::float_to_fp8_e4m3(std::numeric_limits<float>::quiet_NaN()) & 0x7f, 0x7f);
}

// The block rule of docs/dsv4_norm_rope_fp8.md on one block, with the oracle encoder.
void oracle_block(const vk::bf16* x, vk::bf16* y) {
  float amax = 0;
  for (int i = 0; i < 64; ++i) amax = std::max(amax, std::fabs(x[i].to_float()));
  const float t = std::max(amax, 1e-4f) * (1.0f / 448.0f);
  int exp;
  const double m = std::frexp(static_cast<double>(t), &exp);  // t = m x 2^exp, m in [0.5, 1)
  const double scale = std::ldexp(1.0, m == 0.5 ? exp - 1 : exp);
  for (int i = 0; i < 64; ++i)
    y[i] = vk::to_bf16(static_cast<float>(e4m3_value(oracle_encode(x[i].to_float() / scale)) * scale));
}

std::vector<vk::bf16> run(const std::vector<vk::bf16>& x, int64_t D, int64_t rope, int64_t rows) {
  DeviceBuffer<vk::bf16> dx(x);
  dsv4_fp8_kv_quantize(dx.get(), D, rope, rows, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return dx.host();
}

// Rows whose blocks differ in magnitude by powers of two and by odd factors; one all-zero block and
// one of tiny values (below the 1e-4 floor).
std::vector<vk::bf16> make_rows(int64_t rows, int64_t D, uint32_t seed) {
  auto v = random_bf16(static_cast<size_t>(rows * D), seed, -1.0f, 1.0f);
  for (int64_t i = 0; i < rows * D; ++i) {
    const int64_t blk = i / 64;
    v[i] = vk::to_bf16(v[i].to_float() * std::ldexp(1.0f + (blk % 3) * 0.37f, static_cast<int>(blk % 11) - 5));
    if (blk == 2) v[i] = vk::to_bf16(0.0f);
    if (blk == 4) v[i] = vk::to_bf16(v[i].to_float() * 1e-6f);
  }
  return v;
}

// Bit-exact against the oracle on every quantized block, the rope tail untouched, zero blocks
// zero, and a second call changes nothing: D 512 with rope 64 (7 blocks a row), rope 0 (8) and
// D 100 with rope 36 (one block a row at stride 100).
TEST(Fp8KvQuantize, BlocksMatchTheOracle) {
  struct Shape {
    int64_t D, rope, rows;
  };
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 2});
  for (const Shape s : {Shape{512, 64, 3}, Shape{512, 0, 2}, Shape{100, 36, 5}}) {
    SCOPED_TRACE("D " + std::to_string(s.D) + " rope " + std::to_string(s.rope));
    const auto x = make_rows(s.rows, s.D, static_cast<uint32_t>(s.D + s.rope));
    const auto y = run(x, s.D, s.rope, s.rows);
    const int64_t blocks = (s.D - s.rope) / 64;
    std::vector<vk::bf16> want = x;
    for (int64_t r = 0; r < s.rows; ++r)
      for (int64_t b = 0; b < blocks; ++b) oracle_block(&x[r * s.D + b * 64], &want[r * s.D + b * 64]);
    for (size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(y[i].bits, want[i].bits) << "row " << i / s.D << " col " << i % s.D << " x "
                                         << x[i].to_float();
    EXPECT_TRUE(same_bits(run(y, s.D, s.rope, s.rows), y)) << "a second call changed something";
  }
  vkrt::ScopedOptions r({.record = true, .record_only = true});
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  dsv4_fp8_kv_quantize(p, 512, 64, 9, nullptr);
  dsv4_fp8_kv_quantize(p, 512, 0, 9, nullptr);
  dsv4_fp8_kv_quantize(p, 100, 36, 9, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recs[i].kernel, "velkora::(anonymous namespace)::dsv4_fp8_kv_quantize_kernel");
    EXPECT_EQ(recs[i].block.x, 256u);
  }
  EXPECT_EQ(recs[0].grid.x, 8u);   // 63 blocks
  EXPECT_EQ(recs[1].grid.x, 9u);   // 72 blocks
  EXPECT_EQ(recs[2].grid.x, 2u);   // 9 blocks
  // The export launches the same and returns the launch status.
  EXPECT_EQ(velkora_dsv4_fp8_kv_quantize(p, 100, 36, 9, nullptr), hipSuccess);
  const auto exported = vkrt::take_launches();
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].kernel, recs[2].kernel);
  EXPECT_EQ(exported[0].grid.x, recs[2].grid.x);
  EXPECT_EQ(exported[0].params, recs[2].params);
}

TEST(Fp8KvQuantizeDeathTest, Refusals) {
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  auto call = [=](int64_t D, int64_t rope, int64_t rows) {
    return [=] { dsv4_fp8_kv_quantize(p, D, rope, rows, nullptr); };
  };
  const std::string split = " quantized dims must be a positive multiple of 64";
  expect_death_rows(
      {
          {"rope 32", -1, call(512, 32, 1), kUnit, 61, "dsv4_fp8_kv_quantize: 480" + split},
          {"rope 512", -1, call(512, 512, 1), kUnit, 61, "dsv4_fp8_kv_quantize: 0" + split},
          {"rope -64", -1, call(448, -64, 1), kUnit, 64,
           "dsv4_fp8_kv_quantize: rope_dims must not be negative (got -64)"},
      },
      true);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  dsv4_fp8_kv_quantize(nullptr, 512, 512, 0, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

}  // namespace
}  // namespace velkora::test
