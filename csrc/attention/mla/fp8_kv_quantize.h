// fp8 e4m3 round trip of key/value rows of geometry 2 (docs/dsv4_norm_rope_fp8.md): the leading
// D - rope_dims values of a row (a positive multiple of 64) are quantized in blocks of 64 with a
// power-of-two scale of their own and stored back as bf16; the rope tail is not touched.
//
// Block rule, per 64 bf16 values:
//   amax  = max(max |x|, 1e-4)
//   t     = amax x fp32(1/448)
//   scale = 2^e, e the smallest integer with 2^e >= t (from t's bits: its exponent, plus one when
//           any fraction bit is set)
//   y     = bf16(decode(encode(x / scale)) x scale), encode = vk::float_to_fp8_e4m3 (nearest even,
//           subnormals, saturation at +-448)
// x / scale and the product are exact (powers of two), so an all-zero block stays 0 and a second
// pass over a block changes nothing.
#pragma once

#include <velkora/device.h>

#include <cstdint>

namespace velkora {

namespace fp8kv {

inline constexpr int kBlock = 64;          // values a quantization block
inline constexpr float kAmaxFloor = 1e-4f;
inline constexpr float kInvE4m3Max = 1.0f / 448.0f;

// The block's scale and its inverse, both powers of two, from its largest magnitude.
struct Scale {
  float scale, inv;
};
VK_HD Scale block_scale(float amax) {
  const float t = vk::fmaxf_(amax, kAmaxFloor) * kInvE4m3Max;
  const uint32_t b = vk::float_bits(t);
  uint32_t e = (b >> 23) + ((b & 0x7fffffu) != 0 ? 1u : 0u);
  e = e < 254u ? e : 254u;  // a non-finite amax: keep both powers finite
  return {vk::bits_float(e << 23), vk::bits_float((254u - e) << 23)};
}

// The round trip of one value with its block's scale.
VK_HD vk::bf16 round_trip(float x, Scale s) {
  return vk::to_bf16(vk::fp8_e4m3_to_float(vk::float_to_fp8_e4m3(x * s.inv)) * s.scale);
}

// The round trip of one block held by a wave, lane l holding values l and l + 32 (a, b): the
// scale from the wave's largest magnitude, then each value's round trip.
VK_DEVICE void block_round_trip(float a, float b, vk::bf16& ya, vk::bf16& yb) {
  float m = vk::fmaxf_(vk::fabsf_(a), vk::fabsf_(b));
  for (int k = 1; k < vk::kWaveSize; k <<= 1) m = vk::fmaxf_(m, vk::shfl_xor(m, k));
  const Scale s = block_scale(m);
  ya = round_trip(a, s);
  yb = round_trip(b, s);
}

}  // namespace fp8kv

// In place on rows x D bf16 values (row stride D): every row's leading D - rope_dims values, in
// blocks of 64. rows = 0 returns before any check.
void dsv4_fp8_kv_quantize(vk::bf16* x, int64_t D, int64_t rope_dims, int64_t rows,
                          hipStream_t stream);

}  // namespace velkora
