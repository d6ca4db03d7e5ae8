// Helpers of the paged key/value cache tests: conversions written independently of the library.
// (Exact fatal reports and geometry scopes: support/fatal_report.h.)
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/fatal_report.h"

namespace kvtest {

// bf16 from float, round to nearest even (finite inputs).
inline uint16_t to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}
inline double from_bf16(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// IEEE binary16 bits to double (normal, subnormal, zero; no inf/NaN expected).
inline double from_half(uint16_t h) {
  const int sign = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  double v = e == 0 ? m * 0x1p-24 : (1024 + m) * std::ldexp(1.0, e - 25);
  if (e == 31) v = m ? NAN : INFINITY;
  return sign ? -v : v;
}

}  // namespace kvtest
