// Cache and query contents of the attention benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkora::bench {

// n bf16 values from a linear congruential sequence, each of magnitude in [2^-7, 2^-6).
inline std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::vector<uint16_t> v(n);
  uint32_t x = seed;
  for (auto& e : v) {
    x = x * 1664525u + 1013904223u;
    e = static_cast<uint16_t>(0x3c00u | ((x >> 16) & 0x83ffu));  // |value| in [2^-7, 2^-6)
  }
  return v;
}

}  // namespace velkora::bench
