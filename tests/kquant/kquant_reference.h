// A plain dequantiser of GGUF k-quant blocks, written from the public block definitions, and a
// generator of random blocks for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace kqref {

// A little-endian binary16 as float, exactly: the significand (with its implicit bit) times a power
// of two, both exact floats. Integer arithmetic, so the references of the large fixtures do not
// call the compiler's software conversion for every block (no fp16 instructions in the baseline
// x86-64 the tests build for).
inline float fp16(const uint8_t* p) {
  const uint32_t b = static_cast<uint32_t>(p[0] | p[1] << 8);
  const uint32_t e = (b >> 10) & 31u, m = b & 1023u;
  float v;
  if (e == 31) {
    v = m ? __builtin_nanf("") : __builtin_inff();
  } else {
    const uint32_t sig = e ? 1024u + m : m;
    const uint32_t scale = ((e ? e : 1u) + 127u - 25u) << 23;  // 2^(e - 25), e >= 1
    float f;
    std::memcpy(&f, &scale, sizeof f);
    v = static_cast<float>(sig) * f;
  }
  return b & 0x8000u ? -v : v;
}

// Weights per GGUF block and bytes per block.
inline int block_weights(int fmt) { return fmt == 8 || fmt == 20 ? 32 : 256; }
inline int block_bytes(int fmt) {
  switch (fmt) {
    case 2: return 84;
    case 3: return 110;
    case 4: return 144;
    case 5: return 176;
    case 6: return 210;
    case 8: return 34;
    case 20: return 18;
    case 23: return 136;
  }
  return 0;
}
inline int64_t row_bytes(int fmt, int64_t K) { return K / block_weights(fmt) * block_bytes(fmt); }

inline const int8_t kIq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10,
                                  1,    13,   25,  38,  53,  69,  89,  113};

// Dequantises one block of format fmt at x into y (block_weights(fmt) values), in fp32.
inline void dequant_block(int fmt, const uint8_t* x, float* y) {
  const int n = block_weights(fmt);
  for (int i = 0; i < n; ++i) {
    const int h = i / 128, p = (i % 128) / 32, r = i % 32;
    float v = 0;
    switch (fmt) {
      case 2: {  // Q2_K
        const uint8_t* scales = x;
        const uint8_t* qs = x + 16;
        const float d = fp16(x + 80), dmin = fp16(x + 82);
        const int s = i / 16;
        const int q = (qs[32 * h + r] >> (2 * p)) & 3;
        v = (d * (scales[s] & 15)) * q - dmin * (scales[s] >> 4);
        break;
      }
      case 3: {  // Q3_K
        const uint8_t* hmask = x;
        const uint8_t* qs = x + 32;
        const uint8_t* b = x + 96;
        const float d = fp16(x + 108);
        const int k = i / 16;
        const int low = k < 8 ? b[k] & 15 : b[k - 8] >> 4;
        const int high = (b[8 + k % 4] >> (2 * (k / 4))) & 3;
        const int S = (low | (high << 4)) - 32;
        const int q = ((qs[32 * h + r] >> (2 * p)) & 3) - (((hmask[r] >> (4 * h + p)) & 1) ? 0 : 4);
        v = (d * S) * q;
        break;
      }
      case 4:
      case 5: {  // Q4_K, Q5_K
        const float d = fp16(x), dmin = fp16(x + 2);
        const uint8_t* b = x + 4;
        const int s = i / 32;
        int sc, m;
        if (s < 4) {
          sc = b[s] & 63;
          m = b[s + 4] & 63;
        } else {
          sc = (b[s + 4] & 15) | ((b[s - 4] >> 6) << 4);
          m = (b[s + 4] >> 4) | ((b[s] >> 6) << 4);
        }
        const uint8_t* qs = x + (fmt == 4 ? 16 : 48);
        const uint8_t byte = qs[32 * (i / 64) + r];
        int q = (s % 2 == 0) ? byte & 15 : byte >> 4;
        if (fmt == 5) q += 16 * ((x[16 + r] >> s) & 1);
        v = (d * sc) * q - dmin * m;
        break;
      }
      case 6: {  // Q6_K
        const uint8_t* ql = x;
        const uint8_t* qh = x + 128;
        const int8_t* scales = reinterpret_cast<const int8_t*>(x + 192);
        const float d = fp16(x + 208);
        const uint8_t lowbyte = ql[64 * h + 32 * (p & 1) + r];
        const int low = p < 2 ? lowbyte & 15 : lowbyte >> 4;
        const int high = (qh[32 * h + r] >> (2 * p)) & 3;
        const int q = (low | (high << 4)) - 32;
        v = (d * scales[i / 16]) * q;
        break;
      }
      case 8: {  // Q8_0
        const float d = fp16(x);
        v = static_cast<int8_t>(x[2 + i]) * d;
        break;
      }
      case 20: {  // IQ4_NL
        const float d = fp16(x);
        const int code = i < 16 ? x[2 + i] & 15 : x[2 + i - 16] >> 4;
        v = d * kIq4nl[code];
        break;
      }
      case 23: {  // IQ4_XS
        const float d = fp16(x);
        const int scales_h = x[2] | x[3] << 8;
        const uint8_t* scales_l = x + 4;
        const uint8_t* qs = x + 8;
        const int g = i / 32, t = i % 32;
        const int ls = ((scales_l[g / 2] >> (4 * (g % 2))) & 15) | (((scales_h >> (2 * g)) & 3) << 4);
        const int code = t < 16 ? qs[16 * g + t] & 15 : qs[16 * g + t - 16] >> 4;
        v = (d * (ls - 32)) * kIq4nl[code];
        break;
      }
    }
    y[i] = v;
  }
}

// One GGUF row of K weights.
inline void dequant_row(int fmt, const uint8_t* row, int64_t K, float* y) {
  const int n = block_weights(fmt), bb = block_bytes(fmt);
  for (int64_t b = 0; b < K / n; ++b) dequant_block(fmt, row + b * bb, y + b * n);
}

// Offsets of the fp16 fields of one block.
inline std::vector<int> fp16_fields(int fmt) {
  switch (fmt) {
    case 2: return {80, 82};
    case 3: return {108};
    case 4:
    case 5: return {0, 2};
    case 6: return {208};
    default: return {0};  // Q8_0, IQ4_NL, IQ4_XS
  }
}

// A finite fp16 of moderate size (2^-10 .. 2^5, either sign), now and then a signed zero.
inline uint16_t random_fp16(std::mt19937_64& rng) {
  const uint64_t x = rng();
  const uint16_t sign = static_cast<uint16_t>((x & 1) << 15);
  if ((x >> 1) % 32 == 0) return sign;
  const uint16_t exp = static_cast<uint16_t>(15 - 10 + (x >> 8) % 15);
  const uint16_t mant = static_cast<uint16_t>((x >> 16) & 0x3FF);
  return static_cast<uint16_t>(sign | exp << 10 | mant);
}

// `rows` GGUF rows of K weights: random bytes with random moderate fp16 scales.
inline std::vector<uint8_t> random_rows(int fmt, int64_t rows, int64_t K, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(static_cast<size_t>(rows * row_bytes(fmt, K)));
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  const int bb = block_bytes(fmt);
  for (size_t at = 0; at < v.size(); at += bb)
    for (int f : fp16_fields(fmt)) {
      const uint16_t h = random_fp16(rng);
      v[at + f] = static_cast<uint8_t>(h);
      v[at + f + 1] = static_cast<uint8_t>(h >> 8);
    }
  return v;
}

inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
// fp32 to bf16 bits, round to nearest even (finite inputs).
inline uint16_t bf16_bits(float f) {
  const uint32_t u = bits(f);
  return static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

}  // namespace kqref
