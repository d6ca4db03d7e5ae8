// The QKV projection tests' input rows: x with an optional norm weight and residual, and the A
// operand they make in double, at the norm's rounding points.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gemm_core/blk32_test_support.h"
#include "support/uniform_real.h"

namespace qkv_test {

using velkora::test::bf16_bits;
using velkora::test::bf16_value;

constexpr float kEps = 1e-5f;

// Input rows, with an optional norm weight and residual.
struct Input {
  int64_t M, K;
  std::vector<uint16_t> x, residual, norm;
  Input(int64_t m, int64_t k, uint64_t seed) : M(m), K(k) {
    std::mt19937_64 rng(seed);
    velkora::test::UniformReal<float> u(-2.0f, 2.0f), un(0.5f, 1.5f);
    for (int64_t i = 0; i < M * K; ++i) x.push_back(bf16_bits(u(rng)));
    for (int64_t i = 0; i < M * K; ++i) residual.push_back(bf16_bits(u(rng)));
    for (int64_t i = 0; i < K; ++i) norm.push_back(bf16_bits(un(rng)));
  }

  // The A operand in double: x, or bf16(v * scale * weight) with v = x or bf16(residual + x) and
  // scale = 1 / sqrt(mean(v^2) + eps); also the residual rows after the call.
  std::vector<double> operand(bool with_norm, bool with_residual,
                              std::vector<uint16_t>* new_residual) const {
    std::vector<double> a(M * K);
    if (new_residual) *new_residual = residual;
    for (int64_t m = 0; m < M; ++m) {
      std::vector<double> v(K);
      double ss = 0;
      for (int64_t k = 0; k < K; ++k) {
        const int64_t i = m * K + k;
        v[k] = bf16_value(x[i]);
        if (with_norm && with_residual) {
          const uint16_t s = bf16_bits(static_cast<float>(v[k] + bf16_value(residual[i])));
          v[k] = bf16_value(s);
          (*new_residual)[i] = s;
        }
        ss += v[k] * v[k];
      }
      const double scale = 1.0 / std::sqrt(ss / K + kEps);
      for (int64_t k = 0; k < K; ++k)
        a[m * K + k] = with_norm ? bf16_value(bf16_bits(static_cast<float>(
                                       v[k] * scale * bf16_value(norm[k]))))
                                 : v[k];
    }
    return a;
  }
};

}  // namespace qkv_test
