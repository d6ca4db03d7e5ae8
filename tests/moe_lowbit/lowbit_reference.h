// GGUF low-bit blocks for the low-bit expert tests: random valid blocks of IQ2_XXS, IQ3_XXS, IQ2_S,
// IQ3_S (256 weights) and MXFP4 (32 weights), and a dequantiser written from the public block
// definitions (the formats README): byte offsets, grids, signs and scales as the README gives
// them. The grid and sign tables are the generated quant_tables.h (data only).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <velkora/device.h>

#include "gemm_core/quant_tables.h"
#include "support/uniform_real.h"

namespace lowbit_test {

// Expert format ids.
enum : int32_t { kIQ2_XXS = 0, kIQ3_XXS = 1, kMXFP4 = 2, kIQ2_S = 3, kIQ3_S = 4 };

struct BlockFormat {
  int32_t weights, bytes;
};
inline constexpr BlockFormat kBlock[5] = {{256, 66}, {256, 98}, {32, 17}, {256, 82}, {256, 110}};

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline float fp16(uint16_t b) { return vk::half_bits_to_float(b); }

// One block's weights, in float, exactly as the README defines them.
inline void dequant_block(int32_t fmt, const uint8_t* x, float* y) {
  using namespace velkora::gemm_core;
  if (fmt == kMXFP4) {
    const float scale = std::ldexp(1.0f, static_cast<int>(x[0]) - 128);
    for (int i = 0; i < 32; ++i) {
      const int code = i < 16 ? x[1 + i] & 15 : x[1 + i - 16] >> 4;
      y[i] = static_cast<float>(kvalues_mxfp4[code]) * scale;
    }
    return;
  }
  const float d = fp16(le16(x));
  for (int i = 0; i < 256; ++i) {
    const int g = i / 32, l = (i % 32) / 8, j = i % 8;
    float db, mag;
    bool neg;
    if (fmt == kIQ2_XXS) {
      const uint8_t a = x[2 + 8 * g + l];
      const uint32_t w = le32(x + 6 + 8 * g);
      mag = static_cast<float>((iq2xxs_grid[a] >> (8 * j)) & 255);
      neg = (ksigns_iq2xs[(w >> (7 * l)) & 127] & kmask_iq2xs[j]) != 0;
      db = (d * (0.5f + static_cast<float>(w >> 28))) * 0.25f;
    } else if (fmt == kIQ3_XXS) {
      const uint8_t index = x[2 + 8 * g + 2 * l + j / 4];
      const uint32_t w = le32(x + 66 + 4 * g);
      mag = static_cast<float>((iq3xxs_grid[index] >> (8 * (j % 4))) & 255);
      neg = (ksigns_iq2xs[(w >> (7 * l)) & 127] & kmask_iq2xs[j]) != 0;
      db = (d * (0.5f + static_cast<float>(w >> 28))) * 0.5f;
    } else if (fmt == kIQ2_S) {
      const int index = x[2 + 4 * g + l] | ((x[66 + g] >> (2 * l)) & 3) << 8;
      mag = static_cast<float>((iq2s_grid[index] >> (8 * j)) & 255);
      neg = (x[34 + 4 * g + l] & kmask_iq2xs[j]) != 0;
      const int n = l < 2 ? x[74 + g] & 15 : x[74 + g] >> 4;
      db = (d * (0.5f + static_cast<float>(n))) * 0.25f;
    } else {  // IQ3_S
      const int t = 2 * l + j / 4;
      const int index = x[2 + 8 * g + t] | ((x[66 + g] >> t) & 1) << 8;
      mag = static_cast<float>((iq3s_grid[index] >> (8 * (j % 4))) & 255);
      neg = (x[74 + 4 * g + l] & kmask_iq2xs[j]) != 0;
      const int n = (x[106 + g / 2] >> (4 * (g % 2))) & 15;
      db = d * static_cast<float>(1 + 2 * n);
    }
    const float v = db * mag;
    y[i] = neg ? -v : v;
  }
}

// A random valid block: random code bytes, a finite fp16 d of magnitude 2^-10 .. 2^-6 (i-quants;
// a bf16 value then needs the GEMM's rounding) or an exponent 2^-10 .. 2^0 (MXFP4).
inline void random_block(int32_t fmt, std::mt19937& rng, uint8_t* x) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < kBlock[fmt].bytes; ++i) x[i] = static_cast<uint8_t>(byte(rng));
  if (fmt == kMXFP4) {
    x[0] = static_cast<uint8_t>(std::uniform_int_distribution<int>(118, 128)(rng));
  } else {
    const float d = std::ldexp(velkora::test::UniformReal<float>(1.0f, 2.0f)(rng),
                               std::uniform_int_distribution<int>(-10, -7)(rng));
    const uint16_t h = vk::float_to_half_bits(d);
    x[0] = static_cast<uint8_t>(h), x[1] = static_cast<uint8_t>(h >> 8);
  }
}

// Rows of K weights: the GGUF bytes (rows x K / QK blocks) and their values.
struct Rows {
  std::vector<uint8_t> bytes;
  std::vector<float> values;
};
inline Rows random_rows(int32_t fmt, int64_t rows, int64_t K, std::mt19937& rng) {
  const BlockFormat f = kBlock[fmt];
  const int64_t blocks = rows * (K / f.weights);
  Rows r{std::vector<uint8_t>(blocks * f.bytes), std::vector<float>(rows * K)};
  for (int64_t b = 0; b < blocks; ++b) {
    random_block(fmt, rng, r.bytes.data() + b * f.bytes);
    dequant_block(fmt, r.bytes.data() + b * f.bytes, r.values.data() + b * f.weights);
  }
  return r;
}

}  // namespace lowbit_test
