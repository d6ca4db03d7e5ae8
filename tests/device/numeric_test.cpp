// Number formats of the device layer, on the host: bf16 rounding, fp8 decoding.
#include <velkora/device.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

TEST(Bf16, RoundsToNearestEvenOnTies) {
  struct Case {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0x3f800000u, 0x3f80},  // 1.0 exact
      {0x3f808000u, 0x3f80},  // tie, even below: stays
      {0x3f818000u, 0x3f82},  // tie, odd below: rounds up to even
      {0x3f808001u, 0x3f81},  // just above the tie
      {0x3f807fffu, 0x3f80},  // just below the tie
      {0xbf818000u, 0xbf82},  // negative tie
      {0x7f7fffffu, 0x7f80},  // largest float rounds to infinity
      {0x7f800000u, 0x7f80},  // +inf
      {0xff800000u, 0xff80},  // -inf
      {0x00000001u, 0x0000},  // smallest subnormal rounds to zero
      {0x80000000u, 0x8000},  // -0 keeps its sign
  };
  for (const auto& c : cases)
    EXPECT_EQ(vk::bf16::from_float(from_bits(c.in)).bits, c.out) << std::hex << c.in;
}

TEST(Bf16, NanStaysNanAndQuiet) {
  for (uint32_t in : {0x7fc00000u, 0x7f800001u, 0xffffffffu, 0x7fffffffu, 0xff800001u}) {
    uint16_t b = vk::bf16::from_float(from_bits(in)).bits;
    EXPECT_EQ(b & 0x7f80, 0x7f80) << std::hex << in;
    EXPECT_NE(b & 0x007f, 0) << std::hex << in;
    EXPECT_EQ(b >> 15, in >> 31) << std::hex << in;
    EXPECT_TRUE(std::isnan(vk::bf16::from_bits(b).to_float()));
  }
}

TEST(Bf16, RoundTripOfEveryBf16IsExact) {
  for (uint32_t b = 0; b < 0x10000; ++b) {
    vk::bf16 h = vk::bf16::from_bits(static_cast<uint16_t>(b));
    float f = h.to_float();
    if (std::isnan(f)) continue;
    EXPECT_EQ(vk::bf16::from_float(f).bits, b);
    EXPECT_EQ(bits(f), b << 16);
  }
}

// The formats' definitions, evaluated with ldexp.
double e4m3_reference(uint8_t v) {
  int s = v >> 7, e = (v >> 3) & 15, m = v & 7;
  if (e == 15 && m == 7) return NAN;
  double x = e == 0 ? std::ldexp(m / 8.0, -6) : std::ldexp(1.0 + m / 8.0, e - 7);
  return s ? -x : x;
}
double e5m2_reference(uint8_t v) {
  int s = v >> 7, e = (v >> 2) & 31, m = v & 3;
  double x;
  if (e == 31)
    x = m ? NAN : INFINITY;
  else
    x = e == 0 ? std::ldexp(m / 4.0, -14) : std::ldexp(1.0 + m / 4.0, e - 15);
  return s ? -x : x;
}

TEST(Fp8, EveryE4M3CodeDecodesToItsDefinition) {
  for (int v = 0; v < 256; ++v) {
    float got = vk::fp8_e4m3_to_float(static_cast<uint8_t>(v));
    double want = e4m3_reference(static_cast<uint8_t>(v));
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << v;
    } else {
      EXPECT_EQ(got, want) << v;
      EXPECT_EQ(std::signbit(got), (v & 0x80) != 0) << v;
    }
  }
  EXPECT_EQ(vk::fp8_e4m3_to_float(0x7e), 448.0f);
  EXPECT_EQ(vk::fp8_e4m3_to_float(0x01), std::ldexp(1.0f, -9));
}

TEST(Fp8, EveryE5M2CodeDecodesToItsDefinition) {
  for (int v = 0; v < 256; ++v) {
    float got = vk::fp8_e5m2_to_float(static_cast<uint8_t>(v));
    double want = e5m2_reference(static_cast<uint8_t>(v));
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << v;
    } else {
      EXPECT_EQ(got, want) << v;
      EXPECT_EQ(std::signbit(got), (v & 0x80) != 0) << v;
    }
  }
  EXPECT_EQ(vk::fp8_e5m2_to_float(0x7b), 57344.0f);
}

TEST(DeviceMath, WrittenFunctionsMatchDouble) {
  for (float x = -30.0f; x <= 30.0f; x += 0.037f) {
    double d = x;
    EXPECT_NEAR(vk::tanhf_(x), std::tanh(d), 2e-7 + 4e-7 * std::fabs(std::tanh(d))) << x;
    EXPECT_NEAR(vk::sigmoidf_(x), 1.0 / (1.0 + std::exp(-d)), 3e-7) << x;
    double sp = std::log1p(std::exp(d));
    EXPECT_NEAR(vk::softplusf_(x), sp, 1e-6 * std::max(1.0, sp)) << x;
    if (x > -1.0f) {
      EXPECT_NEAR(vk::log1pf_(x), std::log1p(d), 4e-7 * std::max(1e-30, std::fabs(std::log1p(d))) + 1e-12) << x;
    }
  }
  for (float x : {1e-10f, -1e-10f, 3e-5f}) {
    EXPECT_NEAR(vk::tanhf_(x), std::tanh(double(x)), std::fabs(x) * 1e-6);
    EXPECT_NEAR(vk::log1pf_(x), std::log1p(double(x)), std::fabs(x) * 1e-6);
  }
}

}  // namespace
