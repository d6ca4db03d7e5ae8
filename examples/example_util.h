// What the host examples share: a stop on a failed call, and bf16 conversions (round to nearest
// even) for data the host writes and reads.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace example {

inline void check(hipError_t status, const char* what) {
  if (status != hipSuccess) {
    std::fprintf(stderr, "%s failed: %s\n", what, velkora_error_string(status));
    std::exit(1);
  }
}

inline uint16_t to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}
inline float from_bf16(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

}  // namespace example
