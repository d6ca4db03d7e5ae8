// Device layer, part 2: the number formats. Conversions are written out bit by bit so that both
// targets give the same bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "target.h"
#if defined(VK_CPU)
#include <vkrt/simt.h>
#endif

namespace vk {

VK_HD uint32_t float_bits(float f) { return __builtin_bit_cast(uint32_t, f); }
VK_HD float bits_float(uint32_t u) { return __builtin_bit_cast(float, u); }
// x, with its bits hidden from the compiler's simplifications (no instruction): a word of packed
// byte fields stays one word, where the compiler would otherwise re-derive each field from its
// source with its own bit-field extract.
VK_HD uint32_t opaque(uint32_t x) {
#if defined(VK_GPU_CODE)
  asm("" : "+v"(x));
#endif
  return x;
}

// v_perm_b32: byte i of the result is byte s (0..7) of the 8 bytes {lo, hi} (lo's bytes 0..3, hi's
// 4..7), s being byte i of sel; s = 8..11 fills the byte with the top bit of byte 1, 3, 5 or 7,
// s = 12 gives 0x00 and s = 13 or more 0xff. One instruction on gfx1151.
VK_HD uint32_t byte_perm(uint32_t hi, uint32_t lo, uint32_t sel) {
#if defined(VK_GPU_CODE)
  return __builtin_amdgcn_perm(hi, lo, sel);
#else
  const uint64_t x = (static_cast<uint64_t>(hi) << 32) | lo;
  uint32_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t s = (sel >> (8 * i)) & 0xffu;
    uint32_t b = 0xffu;
    if (s < 8)
      b = static_cast<uint32_t>(x >> (8 * s)) & 0xffu;
    else if (s < 12)
      b = (x >> (16 * (s - 8) + 15)) & 1u ? 0xffu : 0u;
    else if (s == 12)
      b = 0;
    r |= b << (8 * i);
  }
  return r;
#endif
}

// bfloat16: the upper half of an IEEE binary32. Conversion from float rounds to nearest even (ties
// to the even neighbour); NaN stays NaN (quiet, sign kept); overflow rounds to infinity.
struct bf16 {
  uint16_t bits;

  VK_HD static bf16 from_bits(uint16_t b) { return bf16{b}; }
  VK_HD static bf16 from_float(float f) {
    uint32_t u = float_bits(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return bf16{static_cast<uint16_t>((u >> 16) | 0x40u)};
    u += 0x7fffu + ((u >> 16) & 1u);
    return bf16{static_cast<uint16_t>(u >> 16)};
  }
  VK_HD float to_float() const { return bits_float(static_cast<uint32_t>(bits) << 16); }
};
static_assert(sizeof(bf16) == 2);

VK_HD bf16 to_bf16(float f) { return bf16::from_float(f); }
VK_HD float to_float(bf16 h) { return h.to_float(); }
// Rounds a float to the nearest bf16 value and back.
VK_HD float round_bf16(float f) { return bf16::from_float(f).to_float(); }

// fp16 (IEEE binary16); conversions by the compiler, which rounds to nearest even on both targets.
// Widening on the CPU target is the runtime's integer arithmetic instead (the one its f16 matrix
// operands use), bit for bit the compiler's conversion (a NaN keeps its payload and becomes quiet),
// without its software call where the CPU build has no fp16 instructions.
using half = _Float16;
#if defined(VK_CPU)
VK_HD float half_bits_to_float(uint16_t b) { return vkrt::simt::f16_bits_to_float(b); }
#else
VK_HD float half_bits_to_float(uint16_t b) { return static_cast<float>(__builtin_bit_cast(half, b)); }
#endif
VK_HD float to_float(half h) { return half_bits_to_float(__builtin_bit_cast(uint16_t, h)); }
VK_HD half to_half(float f) { return static_cast<half>(f); }
VK_HD uint16_t float_to_half_bits(float f) { return __builtin_bit_cast(uint16_t, static_cast<half>(f)); }

// fp8 E4M3 ("fn" form): sign, 4 exponent bits (bias 7), 3 mantissa bits; no infinities, the two
// codes with all exponent and mantissa bits set are NaN; largest finite value 448. This is the
// encoding of fp8 checkpoints with block scales.
VK_HD float fp8_e4m3_to_float(uint8_t v) {
  uint32_t sign = static_cast<uint32_t>(v & 0x80u) << 24;
  uint32_t e = (v >> 3) & 0xfu, m = v & 0x7u;
  if (e == 0xf && m == 0x7) return bits_float(sign | 0x7fc00000u);
  if (e == 0) {  // subnormal: m/8 * 2^-6
    float x = static_cast<float>(m) * 0.001953125f;
    return bits_float(float_bits(x) | sign);
  }
  return bits_float(sign | ((e + 120u) << 23) | (m << 20));
}

// float to fp8 E4M3 (the form fp8_e4m3_to_float decodes), rounding to nearest with ties to the
// even code: subnormals (multiples of 2^-9 below 2^-6) are kept, magnitudes from 448 up (infinity
// included) saturate to +-448 (0x7e / 0xfe), NaN gives 0x7f with the sign.
VK_HD uint8_t float_to_fp8_e4m3(float f) {
  const uint32_t u = float_bits(f);
  const uint8_t sign = static_cast<uint8_t>((u >> 24) & 0x80u);
  const uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return sign | 0x7fu;
  if (a >= 0x43e00000u) return sign | 0x7eu;  // 448 and up
  if (a < 0x3c800000u) {                      // below 2^-6: 0..8 multiples of 2^-9
    const float q = __builtin_rintf(bits_float(a) * 512.0f);
    return sign | static_cast<uint8_t>(q);    // 8 is the smallest normal code, 0x08
  }
  // Normal: keep 3 of the 23 fraction bits, nearest even; a carry moves into the exponent (the
  // largest value below 448 rounds to 448 at most).
  const uint32_t r = (a + 0x7ffffu + ((a >> 20) & 1u)) >> 20;  // exponent and 3 fraction bits
  return sign | static_cast<uint8_t>(r - (120u << 3));
}

// fp8 E5M2: sign, 5 exponent bits (bias 15), 2 mantissa bits, with infinities and NaN (IEEE-like).
VK_HD float fp8_e5m2_to_float(uint8_t v) {
  uint32_t sign = static_cast<uint32_t>(v & 0x80u) << 24;
  uint32_t e = (v >> 2) & 0x1fu, m = v & 0x3u;
  if (e == 0x1f) return bits_float(sign | (m ? 0x7fc00000u : 0x7f800000u));
  if (e == 0) {  // subnormal: m/4 * 2^-14
    float x = static_cast<float>(m) * 0.0000152587890625f;
    return bits_float(float_bits(x) | sign);
  }
  return bits_float(sign | ((e + 112u) << 23) | (m << 21));
}

// Vector types (clang extended vectors; the same layout on both targets).
typedef uint32_t u32x4 __attribute__((ext_vector_type(4)));
typedef uint32_t u32x2 __attribute__((ext_vector_type(2)));
typedef float f32x4 __attribute__((ext_vector_type(4)));
typedef float f32x8 __attribute__((ext_vector_type(8)));
typedef short i16x16 __attribute__((ext_vector_type(16)));
typedef _Float16 f16x16 __attribute__((ext_vector_type(16)));

}  // namespace vk
