// The full-attention pair tests' weights: a half of the split-half QKV forms re-laid by its public
// re-layout, from random or exact (integer) rows, with the values its products take.
#pragma once

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "kquant/kquant_reference.h"
#include "support/device_buffer.h"
#include "support/proj_reference.h"

namespace qkv_pair_test {

using velkora::test::DeviceBuffer;

inline double bf16_value(uint16_t b) { return velkora::test::proj::bfv(b); }
inline uint16_t bf16_of(double x) { return kqref::bf16_bits(static_cast<float>(x)); }

// ---- weights ------------------------------------------------------------------------------------

enum class HalfId { kQk, kV, kQ, kKv };

// 128 rows of one tile in the checkpoint's bytes: GGUF rows of format fmt, or bf16 (fmt 0).
using RowsOf = std::function<std::vector<uint8_t>(int fmt, int64_t K, uint64_t seed)>;

inline std::vector<uint8_t> random_rows(int fmt, int64_t K, uint64_t seed) {
  if (fmt != 0) return kqref::random_rows(fmt, 128, K, seed);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  const auto w = velkora::test::proj::random_bf16(128 * K, rng, 1.0f);
  std::vector<uint8_t> b(w.size() * 2);
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

// Integer weights exact in bf16: GGUF blocks with d = 1, dmin = 0 and unit sub-scales (Q4_K,
// Q8_0, IQ4_NL), or bf16 integers (fmt 0).
inline std::vector<uint8_t> exact_rows(int fmt, int64_t K, uint64_t seed) {
  std::mt19937_64 rng(seed);
  if (fmt == 0) {
    std::vector<uint8_t> b(128 * K * 2);
    for (size_t i = 0; i < b.size(); i += 2) {
      const uint16_t v = bf16_of(static_cast<double>(static_cast<int>(rng() % 17) - 8));
      std::memcpy(&b[i], &v, 2);
    }
    return b;
  }
  const int bb = kqref::block_bytes(fmt);
  std::vector<uint8_t> v(128 * kqref::row_bytes(fmt, K));
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  for (size_t at = 0; at < v.size(); at += bb) {
    v[at] = 0x00;  // d = 1.0
    v[at + 1] = 0x3c;
    if (fmt == velkora::kQ8_0)
      for (int i = 0; i < 32; ++i) v[at + 2 + i] = static_cast<uint8_t>(int8_t(rng() % 17) - 8);
    if (fmt == velkora::kQ4_K) {
      v[at + 2] = v[at + 3] = 0;  // dmin = 0
      const uint8_t scales[12] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
      std::memcpy(&v[at + 4], scales, 12);
    }
  }
  return v;
}

// A half's weight, re-laid by its public re-layout on the active geometry, with the values of
// the rows of the chosen tiles (empty: all).
struct Half {
  int fmt;  // 0: bf16 (the kv half)
  int64_t N, K;
  std::set<int64_t> tiles;
  std::unique_ptr<DeviceBuffer<uint8_t>> laid, meta;
  std::vector<std::vector<double>> rows;  // N, filled for the chosen tiles

  Half(HalfId h, int f, int64_t n, int64_t k, std::set<int64_t> t, const RowsOf& gen,
       uint64_t seed)
      : fmt(f), N(n), K(k), tiles(std::move(t)), rows(n) {
    const int64_t row_bytes = fmt ? kqref::row_bytes(fmt, K) : K * 2;
    DeviceBuffer<uint8_t> src(N * row_bytes);
    std::vector<float> f32(K);
    for (int64_t tile = 0; tile < N / 128; ++tile) {
      if (!chosen(tile)) continue;
      const auto bytes = gen(fmt, K, seed + tile);
      EXPECT_EQ(hipMemcpy(src.get() + tile * 128 * row_bytes, bytes.data(), bytes.size(),
                          hipMemcpyHostToDevice),
                hipSuccess);
      for (int64_t r = 0; r < 128; ++r) {
        auto& row = rows[tile * 128 + r];
        row.resize(K);
        const uint8_t* p = bytes.data() + r * row_bytes;
        if (fmt) kqref::dequant_row(fmt, p, K, f32.data());
        for (int64_t c = 0; c < K; ++c) {
          uint16_t b;
          if (fmt)
            b = kqref::bf16_bits(f32[c]);  // the value the weight enters the product with
          else
            std::memcpy(&b, p + 2 * c, 2);
          row[c] = bf16_value(b);
        }
      }
    }
    vkrt::ScopedOptions o({.block_filter = tiles.empty() ? std::function<bool(dim3)>()
                                                         : velkora::test::proj::shuffle_tiles_only(fmt != 0, K,
                                                                                    tiles)});
    if (fmt == 0) {
      laid = std::make_unique<DeviceBuffer<uint8_t>>(N * K * 2);
      EXPECT_EQ(velkora_qkv_proj_kv_shuffle_w(src.get(), laid->get(), nullptr), hipSuccess);
      return;
    }
    laid = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_quant_bytes(fmt, N, K));
    meta = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_meta_bytes(fmt, N, K));
    const auto shuffle = h == HalfId::kQk  ? velkora_qkv_proj_qk_shuffle_w_kquant
                         : h == HalfId::kV ? velkora_qkv_proj_v_shuffle_w_kquant
                                           : velkora_qkv_proj_q_shuffle_w_kquant;
    EXPECT_EQ(shuffle(fmt, src.get(), laid->get(), meta->get(), nullptr), hipSuccess);
  }
  bool chosen(int64_t tile) const { return tiles.empty() || tiles.count(tile) != 0; }
  const uint32_t* quant() const { return reinterpret_cast<const uint32_t*>(laid->get()); }
  const uint8_t* meta_plane() const { return meta ? meta->get() : nullptr; }
  const vk::bf16* bf16() const { return reinterpret_cast<const vk::bf16*>(laid->get()); }
};

}  // namespace qkv_pair_test
