// Projection entries tested through the public C API: a weight in checkpoint form (bf16; fp8 e4m3
// with bf16 128 x 128 block scales; GGUF blocks) re-laid by the entry's own export, its rows
// dequantised by the tests' plain GGUF dequantiser (tests/kquant/kquant_reference.h), bf16
// activations, the check of chosen column tiles against a double reference, and the bit-exact
// check of exact data. Shared by the linear attention's input and output projection tests and the
// attention output projection's.
#pragma once

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gemm_core/blk32_test_support.h"
#include "kquant/kquant_reference.h"
#include "oproj/oproj_test_util.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace velkora::test::entry {

inline constexpr uint16_t kSentinel = 0x7fa5;  // a NaN the kernels never produce

// Both operands reach the GEMM rounded to bf16 (A is bf16; a dequantised weight is rounded), each
// within 2^-9 relative, and the fp32 sum is rounded once to bf16: the operand roundings add up like
// noise of at most 2^-9 x sqrt(2/3) x spread (the root of the summed squared products). The bound
// allows about six times that plus the output rounding; a wrong index or a lost K step misses by
// the order of the spread itself.
inline double tolerance(double ref, double spread) {
  return std::ldexp(std::fabs(ref), -8) + std::ldexp(spread, -6) + 1e-30;
}

// M random bf16 rows of K values in [-2, 2), or small integers with `exact`.
inline std::vector<uint16_t> activation(int64_t M, int64_t K, uint64_t seed, bool exact = false) {
  std::mt19937_64 rng(seed);
  velkora::test::UniformReal<float> u(-2.0f, 2.0f);
  std::vector<uint16_t> a(M * K);
  for (auto& v : a) v = bf16_bits(exact ? static_cast<float>(rng() % 7) - 3.0f : u(rng));
  return a;
}

enum class WForm { Bf16, Fp8, KQuant };

// How a weight's values are drawn: uniform (bf16 in [-1, 1)); small integers whose products and
// fp32 sums are exact (bf16, fp8 with unit scales, Q8_0 with d = 1); or, for bf16, a random sign,
// binade (2^-9 .. 2^-1) and mantissa, so that magnitudes differ by up to 2^8 (fp8 and k-quant
// weights draw as uniform).
enum class Values { Uniform, Exact, Binades };

// The export that re-lays a checkpoint weight: (source, the laid data or quant plane, the meta
// plane; unused for bf16 and fp8, whose scales the weight lays itself).
using Relay = std::function<hipError_t(const void* src, void* laid, void* extra)>;

// A weight of N rows of K inputs, its dequantised rows, and its device copy made by `relay`.
struct CheckpointWeight {
  WForm form;
  int32_t fmt;
  int64_t N, K;
  std::vector<uint16_t> w16, scales;
  std::vector<uint8_t> w8;  // fp8 bytes or GGUF blocks
  DeviceBuffer<uint8_t> laid, laid_extra;

  static int64_t laid_bytes(WForm f, int32_t fmt, int64_t n, int64_t k) {
    return f == WForm::Bf16 ? n * k * 2 : f == WForm::Fp8 ? n * k : velkora_kquant_quant_bytes(fmt, n, k);
  }
  static int64_t extra_bytes(WForm f, int32_t fmt, int64_t n, int64_t k) {
    return f == WForm::Fp8      ? (n / 128) * (k / 128) * 2
           : f == WForm::KQuant ? velkora_kquant_meta_bytes(fmt, n, k)
                                : 1;
  }

  CheckpointWeight(WForm f, int32_t q, int64_t n, int64_t k, uint64_t seed, const Relay& relay,
                   Values values = Values::Uniform)
      : form(f), fmt(q), N(n), K(k), laid(laid_bytes(f, q, n, k)), laid_extra(extra_bytes(f, q, n, k)) {
    std::mt19937_64 rng(seed);
    const bool exact = values == Values::Exact;
    if (f == WForm::Bf16) {
      w16.resize(N * K);
      velkora::test::UniformReal<float> u(-1.0f, 1.0f);
      for (auto& v : w16) {
        if (values == Values::Binades) {
          const uint64_t r = rng();
          v = static_cast<uint16_t>((r & 0x8000) | ((118 + (r >> 16) % 9) << 7) |
                                    ((r >> 32) & 0x7f));
        } else {
          v = bf16_bits(exact ? static_cast<float>(rng() % 7) - 3.0f : u(rng));
        }
      }
      DeviceBuffer<uint16_t> src(w16);
      EXPECT_EQ(relay(src.get(), laid.get(), nullptr), hipSuccess);
    } else if (f == WForm::Fp8) {
      static constexpr uint8_t kSmall[] = {0x00, 0x30, 0x38, 0x40, 0xb0, 0xb8, 0xc0};  // 0, +-.5, +-1, +-2
      w8.resize(N * K);
      for (auto& b : w8) {
        if (exact) b = kSmall[rng() % 7];
        else do b = static_cast<uint8_t>(rng()); while ((b & 0x7f) == 0x7f);  // no NaN codes
      }
      scales.resize((N / 128) * (K / 128));
      velkora::test::UniformReal<float> u(0.5f, 2.0f);
      for (auto& v : scales) v = bf16_bits(exact ? 1.0f : std::ldexp(u(rng), -8));
      DeviceBuffer<uint8_t> src(w8);
      DeviceBuffer<uint16_t> ssrc(scales);
      EXPECT_EQ(relay(src.get(), laid.get(), nullptr), hipSuccess);
      EXPECT_EQ(velkora_proj_scale_shuffle_fp8(ssrc.get(), laid_extra.get(), N, K, nullptr),
                hipSuccess);
    } else {
      w8 = kqref::random_rows(fmt, N, K, seed);
      if (exact) {  // Q8_0: d = 1, codes -3 .. 3
        for (size_t at = 0; at < w8.size(); at += 34) {
          w8[at] = 0x00;
          w8[at + 1] = 0x3c;
          for (int i = 0; i < 32; ++i) w8[at + 2 + i] = static_cast<uint8_t>(rng() % 7 - 3);
        }
      }
      DeviceBuffer<uint8_t> src(w8);
      EXPECT_EQ(relay(src.get(), laid.get(), laid_extra.get()), hipSuccess);
    }
  }

  // Row n, dequantised.
  void row(int64_t n, std::vector<double>& out) const {
    out.resize(K);
    if (form == WForm::KQuant) {
      std::vector<float> f(K);
      kqref::dequant_row(fmt, w8.data() + n * kqref::row_bytes(fmt, K), K, f.data());
      for (int64_t k = 0; k < K; ++k) out[k] = f[k];
      return;
    }
    for (int64_t k = 0; k < K; ++k)
      out[k] = form == WForm::Bf16 ? bf16_value(w16[n * K + k])
                                   : static_cast<double>(vk::fp8_e4m3_to_float(w8[n * K + k])) *
                                         bf16_value(scales[(n / 128) * (K / 128) + k / 128]);
  }
};

// The chosen 128-column tiles of an entry's output (M x w.N, bf16) against the double reference
// sum_k A[m, k] w[n, k] (A: M x w.K) within `tolerance`; every other element must still hold
// kSentinel. Reports the first few failures and returns how many there are; the reference and the
// spread of each checked element go to `ref` and `spread` (M x N) when given.
inline int64_t compare_tiles(const CheckpointWeight& w, const std::vector<double>& A,
                             const std::vector<uint16_t>& got, int64_t M,
                             const std::set<int64_t>& tiles, std::vector<double>* ref = nullptr,
                             std::vector<double>* spread = nullptr) {
  const int64_t N = w.N, K = w.K;
  int64_t bad = 0;
  std::vector<double> wrow;
  for (int64_t n = 0; n < N; ++n) {
    if (!tiles.count(n / 128)) {
      for (int64_t m = 0; m < M; ++m)
        if (got[m * N + n] != kSentinel && bad++ < 5)
          ADD_FAILURE() << "written outside the chosen tiles: " << m << "," << n;
      continue;
    }
    w.row(n, wrow);
    for (int64_t m = 0; m < M; ++m) {
      double sum = 0, sq = 0;
      const double *am = A.data() + m * K, *wr = wrow.data();
      for (int64_t k = 0; k < K; ++k) {
        const double p = am[k] * wr[k];
        sum += p;
        sq += p * p;
      }
      const double tol = tolerance(sum, std::sqrt(sq));
      if (ref) (*ref)[m * N + n] = sum;
      if (spread) (*spread)[m * N + n] = std::sqrt(sq);
      const double v = bf16_value(got[m * N + n]);
      if (!(std::fabs(v - sum) <= tol) && bad++ < 5)
        ADD_FAILURE() << "out[" << m << "," << n << "] = " << v << ", want " << sum << " +- "
                      << tol;
    }
  }
  return bad;
}

// One call of the entry under test: (A, scratch, out, M, mode).
using Run = std::function<void(const void* A, void* scratch, void* out, int64_t M, int32_t mode)>;

// Runs the entry in `mode` with a scratch of scratch_bytes and checks the chosen 128-column tiles
// of every row against the reference; every other output stays untouched. In PrefillShuffledA the
// activation is handed over in the activation form of the blk32 layout, its pad rows zero.
inline void check_tiles(const CheckpointWeight& w, const Run& run, int64_t scratch_bytes,
                        const std::vector<uint16_t>& a, int64_t M, int32_t mode,
                        const std::set<int64_t>& tiles) {
  SCOPED_TRACE(testing::Message() << "M=" << M << " mode " << mode);
  const int64_t N = w.N, K = w.K, R = (M + 255) / 256 * 256;
  DeviceBuffer<uint16_t> x(mode == 1 ? to_blk32<uint16_t>(a, M, R, K, 256, 0) : a);
  DeviceBuffer<uint16_t> out(M * N);
  DeviceBuffer<uint8_t> scratch(scratch_bytes);
  scratch.fill_bytes(0xff);  // NaN: whatever the projection reads must have been written first
  out.fill(kSentinel);
  {
    // Prefill's re-layout runs whole; the GEMMs run only the chosen column tiles (block x of
    // every projection kernel is the column tile, modulo N / 128).
    const bool relay = mode != 1 && mode != 2;
    vkrt::ScopedOptions o({.order = vkrt::Order::Random,
                           .seed = static_cast<uint64_t>(M + mode),
                           .block_filter = oproj_test::later_launches_only(
                               relay ? 1 : 0,
                               [&](dim3 b) { return tiles.count(b.x % (N / 128)) != 0; })});
    run(x.get(), mode == 1 ? nullptr : scratch.get(), out.get(), M, mode);
  }
  std::vector<double> A(a.size());
  for (size_t i = 0; i < a.size(); ++i) A[i] = bf16_value(a[i]);
  EXPECT_EQ(compare_tiles(w, A, out.host(), M, tiles), 0);
}

// The entry's output on exact data against the exact result rounded to bf16, bit for bit, on the
// chosen 128-column tiles of the rows `row_checked` picks; prints the first few differences under
// `label` and returns how many there are.
inline int exact_mismatches(const CheckpointWeight& w, const std::vector<uint16_t>& a,
                            const std::vector<uint16_t>& got, int64_t M,
                            const std::set<int64_t>& tiles,
                            const std::function<bool(int64_t)>& row_checked,
                            const std::string& label) {
  const int64_t N = w.N, K = w.K;
  int failures = 0;
  std::vector<double> wrow;
  for (int64_t t : tiles)
    for (int64_t n = t * 128; n < t * 128 + 128; ++n) {
      w.row(n, wrow);
      for (int64_t m = 0; m < M; ++m) {
        if (!row_checked(m)) continue;
        double sum = 0;
        for (int64_t k = 0; k < K; ++k) sum += bf16_value(a[m * K + k]) * wrow[k];
        if (got[m * N + n] != bf16_bits(static_cast<float>(sum)) && ++failures < 5)
          std::fprintf(stderr, "%s M %lld: out[%lld,%lld] = %g, want %g\n", label.c_str(),
                       static_cast<long long>(M), static_cast<long long>(m),
                       static_cast<long long>(n), bf16_value(got[m * N + n]), sum);
      }
    }
  return failures;
}

}  // namespace velkora::test::entry
