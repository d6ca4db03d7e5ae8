// Projection tests' weights and their plain reference: random bf16 and k-quant weights re-laid
// into the library's forms, with the value each weight enters the products with (bf16; k-quant
// through the plain GGUF dequantiser of tests/kquant, rounded to bf16), a double reference and the
// tolerance a bf16 result meets, and the split-K counter pool check.
#pragma once

#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "device/device_config.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_shuffle.h"
#include "gemm_core/gemm_shuffle_kquant.h"
#include "kquant/kquant_reference.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace velkora::test::proj {

using namespace velkora::gemm_core;

inline std::vector<uint16_t> random_bf16(size_t n, std::mt19937& rng, float scale) {
  velkora::test::UniformReal<float> d(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = vk::bf16::from_float(d(rng)).bits;
  return v;
}
inline double bfv(uint16_t b) { return vk::bf16::from_bits(b).to_float(); }

// C (M x N) = A x W^T in double, W given as bf16 values (n x K row-major).
inline std::vector<double> reference(const std::vector<uint16_t>& a, const std::vector<float>& w,
                              int64_t M, int64_t N, int64_t K) {
  std::vector<double> c(M * N);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n) {
      double s = 0;
      for (int64_t k = 0; k < K; ++k) s += bfv(a[m * K + k]) * static_cast<double>(w[n * K + k]);
      c[m * N + n] = s;
    }
  return c;
}

// Every output of the checked columns within bf16 rounding of the reference (plus fp32 sums).
inline void expect_close(const std::vector<uint16_t>& got, const std::vector<double>& want, int64_t M,
                  int64_t N, int64_t cols, const std::vector<double>& mag, const char* what) {
  int bad = 0;
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < cols; ++n) {
      const double g = bfv(got[m * N + n]), w = want[m * N + n];
      const double tol = std::abs(w) * (1.0 / 128) + mag[m * N + n] * 1e-5 + 1e-6;
      if (!(std::abs(g - w) <= tol) && ++bad < 5)
        ADD_FAILURE() << what << " m=" << m << " n=" << n << " got " << g << " want " << w;
    }
  EXPECT_EQ(bad, 0) << what;
}

// Sum of |a x w| per output: the scale of the fp32 sums' rounding.
inline std::vector<double> magnitude(const std::vector<uint16_t>& a, const std::vector<float>& w,
                              int64_t M, int64_t N, int64_t K) {
  std::vector<double> c(M * N);
  for (int64_t m = 0; m < M; ++m)
    for (int64_t n = 0; n < N; ++n) {
      double s = 0;
      for (int64_t k = 0; k < K; ++k) s += std::abs(bfv(a[m * K + k]) * w[n * K + k]);
      c[m * N + n] = s;
    }
  return c;
}

// A weight in one form: device buffers and its value (after rounding to bf16) for the reference.
struct TestWeight {
  std::vector<float> value;  // N x K
  std::unique_ptr<DeviceBuffer<uint8_t>> data, extra;
};

inline TestWeight make_bf16(int64_t N, int64_t K, std::mt19937& rng) {
  TestWeight t;
  auto w = random_bf16(N * K, rng, 1.0f);
  for (auto b : w) t.value.push_back(static_cast<float>(bfv(b)));
  DeviceBuffer<uint16_t> src(w);
  t.data = std::make_unique<DeviceBuffer<uint8_t>>(N * K * 2);
  launch_shuffle_blk32_w<DenseALoader, 0, 0>(
      DenseALoader{reinterpret_cast<const vk::bf16*>(src.get()), static_cast<int32_t>(K)},
      t.data->get(), N, K, nullptr, 0);
  return t;
}

// Random GGUF blocks of format Q with sane fp16 scales: N rows of K weights, row after row.
template <int Q>
std::vector<uint8_t> random_gguf(int64_t N, int64_t K, std::mt19937& rng) {
  using T = velkora::KQuantTraits<Q>;
  const int64_t row_bytes = K * T::gguf_bytes / 256;
  std::vector<uint8_t> g(N * row_bytes);
  for (auto& b : g) b = static_cast<uint8_t>(rng());
  velkora::test::UniformReal<float> d(0.002f, 0.02f);
  auto put = [&](int64_t at) {
    const uint16_t h = vk::float_to_half_bits(d(rng));
    g[at] = h & 0xff;
    g[at + 1] = h >> 8;
  };
  const int64_t block = T::block_weights == 32 ? T::gguf_bytes / 8 : T::gguf_bytes;
  for (int64_t at = 0; at < static_cast<int64_t>(g.size()); at += block) {
    if constexpr (Q == velkora::kQ3_K) put(at + 108);
    if constexpr (Q == velkora::kQ6_K) put(at + 208);
    if constexpr (Q == velkora::kQ4_K || Q == velkora::kQ5_K) put(at), put(at + 2);
    if constexpr (Q == velkora::kQ8_0 || Q == velkora::kIQ4_NL || Q == velkora::kIQ4_XS) put(at);
  }
  return g;
}

// The value each weight of GGUF rows enters the products with: the plain dequantiser's, rounded
// to bf16 (N x K row-major).
inline std::vector<float> gguf_values(int fmt, const std::vector<uint8_t>& g, int64_t N,
                                      int64_t K) {
  const int64_t row_bytes = kqref::row_bytes(fmt, K);
  std::vector<float> v(N * K), row(K);
  for (int64_t n = 0; n < N; ++n) {
    kqref::dequant_row(fmt, g.data() + n * row_bytes, K, row.data());
    for (int64_t k = 0; k < K; ++k) {
      const uint32_t b = static_cast<uint32_t>(kqref::bf16_bits(row[k])) << 16;
      std::memcpy(&v[n * K + k], &b, 4);
    }
  }
  return v;
}

// Random GGUF blocks shuffled into planes, with their values.
template <int Q>
TestWeight make_kquant(int64_t N, int64_t K, std::mt19937& rng) {
  using T = velkora::KQuantTraits<Q>;
  const auto g = random_gguf<Q>(N, K, rng);
  DeviceBuffer<uint8_t> src(g);
  TestWeight t;
  const int64_t words = kquant_matrix_words<Q>(N, K) + 1;
  t.data = std::make_unique<DeviceBuffer<uint8_t>>(words * 4);
  t.extra = std::make_unique<DeviceBuffer<uint8_t>>(kquant_matrix_meta_bytes<Q>(N, K));
  EXPECT_EQ(launch_kquant_shuffle<Q>(
                KQuantDenseSrc{src.get(), K * T::gguf_bytes / 256, 0, T::gguf_bytes},
                reinterpret_cast<uint32_t*>(t.data->get()), t.extra->get(), N, K, 1, nullptr),
            hipSuccess);
  t.value = gguf_values(Q, g, N, K);
  return t;
}

template <class W>
WeightArgT<W> weight_arg(const TestWeight& t) {
  if constexpr (__is_same(W, WDenseBf16))
    return reinterpret_cast<const vk::bf16*>(t.data->get());
  else if constexpr (__is_same(W, WDenseFp8))
    return Fp8Weight{t.data->get(), reinterpret_cast<const vk::bf16*>(t.extra->get())};
  else
    return KQuantWeight{reinterpret_cast<const uint32_t*>(t.data->get()), t.extra->get()};
}

// A block filter for the re-layout of an N x K weight that runs only the blocks writing the rows
// of the given 128-row tiles: the k-quant shuffle (a thread per row and 256-column block, 256
// threads a block), or the bf16 / fp8 weight-form shuffle (128 x K / 2048 blocks a tile).
inline std::function<bool(dim3)> shuffle_tiles_only(bool kquant, int64_t K,
                                                    std::set<int64_t> tiles) {
  if (kquant) {
    const int64_t per_band = 32 * (K / 256);
    return [per_band, tiles](dim3 b) {
      const int64_t lo = b.x * 256LL / per_band / 4, hi = (b.x * 256LL + 255) / per_band / 4;
      for (int64_t t = lo; t <= hi; ++t)
        if (tiles.count(t)) return true;
      return false;
    };
  }
  const int64_t per_panel = 128 * K / 2048;
  return [per_panel, tiles](dim3 b) { return tiles.count(b.x / per_panel) != 0; };
}

// An N x K k-quant weight of format fmt whose chosen 128-row tiles hold random GGUF rows (tile t's
// drawn from seed + t), re-laid by the public export on those tiles only: the planes elsewhere keep
// what the buffers held, so every launch over the weight must run those tiles only. value maps
// each tile to the 128 x K values its products take.
struct KQuantTiles {
  std::unique_ptr<DeviceBuffer<uint8_t>> quant, meta;
  std::map<int64_t, std::vector<float>> value;
};
inline KQuantTiles kquant_tiles(int32_t fmt, int64_t N, int64_t K, const std::set<int64_t>& tiles,
                                uint64_t seed) {
  KQuantTiles w;
  const int64_t row = kqref::row_bytes(fmt, K);
  DeviceBuffer<uint8_t> src(N * row);
  for (int64_t tile : tiles) {
    const auto g = kqref::random_rows(fmt, 128, K, seed + tile);
    EXPECT_EQ(hipMemcpy(src.get() + tile * 128 * row, g.data(), g.size(), hipMemcpyHostToDevice),
              hipSuccess);
    w.value[tile] = gguf_values(fmt, g, 128, K);
  }
  w.quant = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_quant_bytes(fmt, N, K));
  w.meta = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_meta_bytes(fmt, N, K));
  vkrt::ScopedOptions o({.block_filter = shuffle_tiles_only(true, K, tiles)});
  EXPECT_EQ(velkora_gemm_kquant_shuffle_b(fmt, src.get(), w.quant->get(), w.meta->get(), N, K,
                                          nullptr),
            hipSuccess);
  return w;
}

// Every counter of the pool is 0.
inline void expect_pool_clear() {
  for (int i = 0; i < velkora::kSplitkSlotCount; ++i) {
    int32_t* slot = velkora::splitk_counter_slot(1);
    std::vector<int32_t> h(velkora::kSplitkMaxTiles);
    EXPECT_EQ(hipMemcpy(h.data(), slot, h.size() * 4, hipMemcpyDeviceToHost), hipSuccess);
    for (int32_t c : h) ASSERT_EQ(c, 0) << "slot " << i;
  }
}

}  // namespace velkora::test::proj
