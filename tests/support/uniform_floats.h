// Reproducible test inputs: n floats drawn uniformly from [lo, hi) by a seeded Mersenne twister.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "support/uniform_real.h"

namespace velkora::test {

inline std::vector<float> uniform_floats(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  UniformReal<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

}  // namespace velkora::test
