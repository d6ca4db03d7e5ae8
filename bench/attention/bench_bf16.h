// Cache and query contents and block tables of the attention benchmarks.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <numeric>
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

// Pages 0 .. n - 1 in an order drawn from rng: a block table whose pages lie anywhere in the pool.
template <class Rng>
std::vector<int32_t> shuffled_pages(int64_t n, Rng& rng) {
  std::vector<int32_t> t(static_cast<size_t>(n));
  std::iota(t.begin(), t.end(), 0);
  std::shuffle(t.begin(), t.end(), rng);
  return t;
}

}  // namespace velkora::bench
