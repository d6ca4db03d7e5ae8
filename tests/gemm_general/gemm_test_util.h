// Operands of the general GEMM tests: random bf16 matrices, k-quant weights (GGUF blocks, their
// bf16-rounded dequantisation for the reference, and the shuffled planes), the blk32 image of an
// activation with poisoned pad rows, and the checks of an output against the double reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gemm/gemm_general.h"
#include "gemm/kquant_sizes.h"
#include "gemm_core/blk32_test_support.h"
#include "kquant/kquant_reference.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace velkora::test {

inline constexpr uint16_t kPoisonBf16 = 0x7fc1;  // a NaN: any product with it is NaN

// rows x cols bf16 values in [-1, 1), row-major.
inline std::vector<uint16_t> random_bf16(int64_t rows, int64_t cols, uint64_t seed) {
  std::mt19937_64 rng(seed);
  velkora::test::UniformReal<float> u(-1.0f, 1.0f);
  std::vector<uint16_t> v(static_cast<size_t>(rows * cols));
  for (auto& x : v) x = bf16_bits(u(rng));
  return v;
}

inline std::vector<double> as_double(const std::vector<uint16_t>& bf16) {
  std::vector<double> d(bf16.size());
  for (size_t i = 0; i < bf16.size(); ++i) d[i] = bf16_value(bf16[i]);
  return d;
}

// The activation form of an M x K activation, roundup(M, 256) rows, pad rows poisoned.
inline std::vector<uint16_t> blk32_activation(const std::vector<uint16_t>& a, int64_t M,
                                              int64_t K) {
  return to_blk32<uint16_t>(a, M, (M + 255) / 256 * 256, K, 256, kPoisonBf16);
}

// A weight of N x K: what the GEMM reads (device planes or blk32 bf16) and the bf16 values the
// reference multiplies (dequantised in fp32 and rounded to bf16 for k-quant formats).
struct Weight {
  int fmt = 0;  // 0: bf16
  std::vector<double> values;
  DeviceBuffer<uint8_t> quant, meta;  // k-quant planes, or the blk32 bf16 weight in quant
  Weight(int f, int64_t N, int64_t K, uint64_t seed)
      : fmt(f), quant(plane_bytes(f, N, K, true)), meta(plane_bytes(f, N, K, false)) {
    if (fmt == 0) {
      const std::vector<uint16_t> b = random_bf16(N, K, seed);
      values = as_double(b);
      quant.upload(bytes_of(to_blk32<uint16_t>(b, N, N, K, 128, 0)));
      return;
    }
    const std::vector<uint8_t> gguf = kqref::random_rows(fmt, N, K, seed);
    std::vector<float> deq(static_cast<size_t>(N * K));
    for (int64_t n = 0; n < N; ++n)
      kqref::dequant_row(fmt, gguf.data() + n * kqref::row_bytes(fmt, K), K, deq.data() + n * K);
    values.resize(deq.size());
    for (size_t i = 0; i < deq.size(); ++i) values[i] = bf16_value(kqref::bf16_bits(deq[i]));
    DeviceBuffer<uint8_t> src(gguf);
    EXPECT_EQ(gemm_kquant_shuffle_b(fmt, src.get(), reinterpret_cast<uint32_t*>(quant.get()), meta.get(), N,
                          K, nullptr), hipSuccess);
  }
  const vk::bf16* bf16() const { return reinterpret_cast<const vk::bf16*>(quant.get()); }
  const uint32_t* q() const { return reinterpret_cast<const uint32_t*>(quant.get()); }
  const uint8_t* m() const { return meta.get(); }

  static size_t plane_bytes(int f, int64_t N, int64_t K, bool quant_plane) {
    if (f == 0) return quant_plane ? static_cast<size_t>(N * K * 2) : 1;
    return static_cast<size_t>(quant_plane ? kquant_quant_bytes(f, N, K)
                                           : kquant_meta_bytes(f, N, K));
  }
  template <class T>
  static std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  }
};

// Tolerance of an fp32 output: fp32 sums over K in any order stay far inside a 2^-14 share of the
// products' spread; a wrong index or a lost K step misses by about the spread.
inline double tolerance_f32(double ref, double spread) {
  return std::ldexp(std::fabs(ref), -20) + std::ldexp(spread, -14) + 1e-30;
}

// Output values of an M x N result read back from `raw` (fp32, or bf16 bits).
inline double output_value(const std::vector<uint8_t>& raw, bool bf16_out, int64_t i) {
  if (bf16_out) {
    uint16_t b;
    std::memcpy(&b, raw.data() + 2 * i, 2);
    return bf16_value(b);
  }
  float f;
  std::memcpy(&f, raw.data() + 4 * i, 4);
  return f;
}

// Checks every output against the reference, and that the `guard` bytes behind the M x N output
// were not written.
inline void expect_matches(const std::vector<uint8_t>& raw, bool bf16_out, const Reference& ref,
                           int64_t M, int64_t N, size_t guard, const std::string& what) {
  int bad = 0;
  for (int64_t i = 0; i < M * N && bad < 5; ++i) {
    const double got = output_value(raw, bf16_out, i), want = ref.c[i];
    const double tol = bf16_out ? tolerance(want, ref.spread[i]) : tolerance_f32(want, ref.spread[i]);
    if (!(std::fabs(got - want) <= tol)) {
      ADD_FAILURE() << what << ": C[" << i / N << ", " << i % N << "] = " << got << ", want "
                    << want << " +- " << tol;
      ++bad;
    }
  }
  const size_t end = static_cast<size_t>(M * N) * (bf16_out ? 2 : 4);
  for (size_t i = end; i < end + guard; ++i)
    if (raw[i] != 0xff) {
      ADD_FAILURE() << what << ": byte " << i - end << " past the output was written";
      break;
    }
}

}  // namespace velkora::test
