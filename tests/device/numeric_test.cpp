// Number formats of the device layer, on the host: bf16 rounding, fp8 decoding.
#include <velkora/device.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/sanitized.h"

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

// Every binary16 code widens to its value: sign x significand x 2^(exponent - 25) (subnormals
// with exponent 1 and no implicit bit), infinities as infinities, and a NaN as the quiet NaN with
// its payload (what the compiler's own conversion and the GPU's give), through both entries.
TEST(Fp16, EveryCodeWidensToItsValue) {
  for (uint32_t v = 0; v < 65536; ++v) {
    const int e = (v >> 10) & 31, m = v & 1023;
    const double mag = e == 31 ? (m ? NAN : INFINITY) : std::ldexp(e ? 1024 + m : m, (e ? e : 1) - 25);
    const double want = v & 0x8000 ? -mag : mag;
    const float got = vk::half_bits_to_float(static_cast<uint16_t>(v));
    if (std::isnan(want)) {
      EXPECT_EQ(bits(got), (v & 0x8000u) << 16 | 0x7fc00000u | static_cast<uint32_t>(m) << 13) << v;
    } else {
      EXPECT_EQ(bits(got), bits(static_cast<float>(want))) << v;
    }
    EXPECT_EQ(bits(vk::to_float(__builtin_bit_cast(vk::half, static_cast<uint16_t>(v)))), bits(got)) << v;
  }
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

// Error of `got` in units in the last place of the correctly rounded `want`.
double ulp_error(float got, double want) {
  const float r = static_cast<float>(want);
  if (std::isinf(r)) return got == r ? 0.0 : INFINITY;
  const double ulp = std::nextafter(std::fabs(r), INFINITY) - std::fabs(r);
  return std::fabs(static_cast<double>(got) - want) / ulp;
}

// tanhf_ and erff_ keep the bound their header states (4 ulp) over every 64th float bit pattern and
// densely over |x| < 4, where their pieces meet; NaN stays NaN, the limits are exact. Both are odd,
// so the double reference of -x is the negated one of x: each sample x >= 0 checks x and -x (the
// negative bit patterns are the positive ones with the sign bit set). The sanitizers' run, there
// for memory and undefined behaviour (every piece of both functions is still reached), takes every
// fourth sample of each sweep.
TEST(DeviceMath, TanhAndErfStayWithinTheStatedUlpBound) {
  const uint32_t thin = velkora::test::kSanitized ? 4 : 1;
  struct Fn {
    const char* name;
    float (*f)(float);
    double (*ref)(double);
  };
  const Fn fns[] = {{"tanh", [](float x) { return vk::tanhf_(x); }, [](double x) { return std::tanh(x); }},
                    {"erf", [](float x) { return vk::erff_(x); }, [](double x) { return std::erf(x); }}};
  for (const Fn& fn : fns) {
    SCOPED_TRACE(fn.name);
    double worst = 0;
    float worst_x = 0;
    auto check = [&](float x) {  // x and -x
      const double want = fn.ref(x);
      for (const double sign : {1.0, -1.0}) {
        const double e = ulp_error(fn.f(static_cast<float>(sign * x)), sign * want);
        if (e > worst) worst = e, worst_x = static_cast<float>(sign * x);
      }
    };
    for (uint32_t u = 0; u < 0x80000000u; u += 64 * thin) {
      const float x = from_bits(u);
      if (std::isfinite(x)) check(x);
    }
    for (uint32_t u = bits(0x1p-20f); u <= bits(4.0f); u += 5 * thin) check(from_bits(u));
    EXPECT_LE(worst, 4.0) << "at x = " << worst_x;
    RecordProperty(std::string(fn.name) + "_worst_ulp", std::to_string(worst));
    EXPECT_TRUE(std::isnan(fn.f(NAN)));
    EXPECT_EQ(fn.f(INFINITY), 1.0f);
    EXPECT_EQ(fn.f(-INFINITY), -1.0f);
    EXPECT_EQ(fn.f(-0.0f), 0.0f);
    EXPECT_TRUE(std::signbit(fn.f(-0.0f)));
  }
}

TEST(DeviceMath, WrittenFunctionsMatchDouble) {
  for (float x = -30.0f; x <= 30.0f; x += 0.037f) {
    double d = x;
    EXPECT_NEAR(vk::sigmoidf_(x), 1.0 / (1.0 + std::exp(-d)), 3e-7) << x;
    double sp = std::log1p(std::exp(d));
    EXPECT_NEAR(vk::softplusf_(x), sp, 1e-6 * std::max(1.0, sp)) << x;
    if (x > -1.0f) {
      EXPECT_NEAR(vk::log1pf_(x), std::log1p(d), 4e-7 * std::max(1e-30, std::fabs(std::log1p(d))) + 1e-12) << x;
    }
  }
  for (float x : {1e-10f, -1e-10f, 3e-5f})
    EXPECT_NEAR(vk::log1pf_(x), std::log1p(double(x)), std::fabs(x) * 1e-6);
}

// exp2f_ftz is exp2f_ where the result is a normal float and +0 below 2^-126.
TEST(DeviceMath, FlushingExp2IsExp2AboveTheNormalsAndZeroBelow) {
  for (float x = -126.0f; x <= 20.0f; x += 0.013f) EXPECT_EQ(vk::exp2f_ftz(x), vk::exp2f_(x)) << x;
  EXPECT_EQ(vk::exp2f_ftz(-126.0f), 0x1p-126f);
  for (float x : {-126.001f, -130.0f, -149.0f, -1e30f, -INFINITY}) {
    EXPECT_EQ(vk::exp2f_ftz(x), 0.0f) << x;
    EXPECT_FALSE(std::signbit(vk::exp2f_ftz(x))) << x;
  }
  EXPECT_TRUE(std::isnan(vk::exp2f_ftz(NAN)));
}

}  // namespace
