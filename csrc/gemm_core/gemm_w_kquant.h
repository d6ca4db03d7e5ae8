// K-quant weights as the GEMMs read them: the weight descriptor, the block offsets of the quant and
// meta planes, the decoders of one 32-column group, and the format switches of the k-quant GEMMs.
//
// The layout is written down in docs/kquant_layout.md; in short: 32-row bands, each cut into
// blocks of 256 columns, stored band-major in both planes. A quant block is one or two sub-planes
// (low and high bits of the code) of 16-byte chunks, chunk c of row r at (c * 32 + r) * 16; a meta
// block is 16 bytes of scales per row followed by the rows' super-block scales (d, dmin).
#pragma once

#include <cstdint>

#include <velkora/device.h>
#include <velkora/kquant_sets.h>

#include "gemm_core/quant_tables.h"

namespace velkora::gemm_core {

// The two planes of one shuffled weight; for an expert batch, matrix 0 (matrix b follows at
// b x N x K x bits / 32 words and b x meta bytes of one matrix).
struct KQuantWeight {
  const uint32_t* quant;
  const uint8_t* meta;
};

// ---- geometry of the planes ---------------------------------------------------------------------

inline constexpr int64_t kKqBandRows = 32;
inline constexpr int64_t kKqBlockCols = 256;

template <int32_t Q>
struct KQuantPlanes {
  using T = KQuantTraits<Q>;
  static constexpr int32_t bits = T::bits;
  // Code widths of the two sub-planes (w1 = 0: one sub-plane).
  static constexpr int32_t w0 = bits == 3 ? 2 : bits >= 5 && bits <= 6 ? 4 : bits;
  static constexpr int32_t w1 = bits - w0;
  static constexpr int32_t meta_bytes = T::meta_bytes;
  static constexpr int32_t extra_per_row = T::meta_extra / 32;  // 0, 2 (d) or 4 (d, dmin)
};

// Super-blocks (256-column blocks) per row.
VK_HD int64_t kquant_blocks_per_row(int64_t K) { return (K + kKqBlockCols - 1) / kKqBlockCols; }
// Columns of block j: 256, or the rest of K for the last block of a ragged K.
VK_HD int64_t kquant_block_cols(int64_t K, int64_t j) {
  const int64_t rest = K - j * kKqBlockCols;
  return rest < kKqBlockCols ? rest : kKqBlockCols;
}
// Quant words and meta bytes of one N x K matrix.
template <int32_t Q>
VK_HD int64_t kquant_matrix_words(int64_t N, int64_t K) {
  return N * K * KQuantTraits<Q>::bits / 32;
}
template <int32_t Q>
VK_HD int64_t kquant_matrix_meta_bytes(int64_t N, int64_t K) {
  return N / kKqBandRows * kquant_blocks_per_row(K) * KQuantTraits<Q>::meta_bytes;
}
// Byte offset of quant block (band, j) inside its matrix.
template <int32_t Q>
VK_HD int64_t kquant_quant_block_offset(int64_t K, int64_t band, int64_t j) {
  constexpr int64_t bits = KQuantTraits<Q>::bits;
  return band * kKqBandRows * K * bits / 8 + j * kKqBandRows * kKqBlockCols * bits / 8;
}
// Byte offset of meta block (band, j) inside its matrix (kb blocks per row).
template <int32_t Q>
VK_HD int64_t kquant_meta_block_offset(int64_t kb, int64_t band, int64_t j) {
  return (band * kb + j) * KQuantTraits<Q>::meta_bytes;
}
// Byte offset of sub-plane 1 inside a quant block of kc columns.
template <int32_t Q>
VK_HD int64_t kquant_subplane1_offset(int64_t kc) {
  return kKqBandRows * kc * KQuantPlanes<Q>::w0 / 8;
}
// Byte offset of chunk c of row r inside a sub-plane.
VK_HD int64_t kquant_chunk_offset(int64_t c, int64_t r) { return (c * kKqBandRows + r) * 16; }

// ---- decoding ------------------------------------------------------------------------------------

// Entry u (0..15) of a 16-entry signed byte table packed into two 64-bit words.
VK_HD int32_t kquant_table16(uint64_t lo, uint64_t hi, uint32_t u) {
  const uint64_t w = u < 8 ? lo : hi;
  return static_cast<int8_t>(static_cast<uint8_t>(w >> (8 * (u & 7))));
}

// Four lookups in the same table: byte i of the result is the entry the low 4 bits of byte i of u
// name (the bytes' upper bits are ignored, so indices can be taken in place). Three byte permutes
// (v_perm_b32 on gfx1151): one per 8-entry half of the table, then a byte select by bit 3.
VK_HD uint32_t kquant_table16x4(uint64_t lo, uint64_t hi, uint32_t u) {
  const uint32_t i7 = u & 0x07070707u;
  const uint32_t l = vk::byte_perm(static_cast<uint32_t>(lo >> 32), static_cast<uint32_t>(lo), i7);
  const uint32_t h = vk::byte_perm(static_cast<uint32_t>(hi >> 32), static_cast<uint32_t>(hi), i7);
  return vk::byte_perm(h, l, ((u >> 1) & 0x04040404u) | 0x03020100u);
}

// The signed integer a raw code u stands for in format Q (IQ4 codes through `lut`, a 16-entry
// table lookup such as kquant_table16).
template <int32_t Q, class Lut>
VK_HD int32_t kquant_code_value(uint32_t u, Lut lut) {
  if constexpr (Q == kQ3_K)
    return static_cast<int32_t>(u) - 4;
  else if constexpr (Q == kQ6_K)
    return static_cast<int32_t>(u) - 32;
  else if constexpr (Q == kQ8_0)
    return static_cast<int8_t>(static_cast<uint8_t>(u));
  else if constexpr (Q == kIQ4_NL || Q == kIQ4_XS)
    return lut(kvalues_iq4nl_lo, kvalues_iq4nl_hi, u);
  else
    return static_cast<int32_t>(u);
}
template <int32_t Q>
VK_HD int32_t kquant_code_value(uint32_t u) {
  return kquant_code_value<Q>(u, [](uint64_t lo, uint64_t hi, uint32_t x) {
    return kquant_table16(lo, hi, x);
  });
}

// Byte b (0..15) of a 16-byte chunk.
VK_HD uint32_t kquant_chunk_byte(vk::u32x4 x, int b) { return (x[b >> 2] >> (8 * (b & 3))) & 0xFFu; }

// The scales of one 32-column group of one row: the value of a column t (0..31) with code q is
// a[t / 16] * q - b[t / 16] (the GGUF order of operations, so fp32 results are exact or rounded
// once, as the GGUF dequantisation rounds them).
struct KQuantGroupScales {
  float a[2];
  float b[2];
};

// Half h (columns 16h .. 16h + 15) of group g (0..7) of one row, from readers of the row's meta
// bytes: sc(i) is byte i (0..15) of its scales, ex(i) the i-th fp16 of its extras (d, dmin) as bits.
// The value of a column of the half with code q is a * q - b.
// Mix takes the single-instruction forms of the products on gfx1151 (half_times, signed_byte), for
// a loop whose register budget allows them.
struct KQuantHalfScale {
  float a, b;
};
// The low byte of x as a signed integer (one sign-extending extract on gfx1151).
VK_HD int32_t signed_byte(uint32_t x) { return static_cast<int32_t>(x << 24) >> 24; }
// The fp16 whose bits are the low half of h (the high half with Hi), times x, rounded once: on
// gfx1151 one v_fma_mix_f32 (the conversion inside the fma, with -0 added: x + -0 is x for every x).
template <bool Hi = false>
VK_HD float half_times(uint32_t h, float x) {
#if defined(VK_GPU_CODE)
  float r;
  if constexpr (Hi)
    __asm__("v_fma_mix_f32 %0, %1, %2, neg(0) op_sel:[1,0,0] op_sel_hi:[1,0,0]" : "=v"(r) : "v"(h), "v"(x));
  else
    __asm__("v_fma_mix_f32 %0, %1, %2, neg(0) op_sel_hi:[1,0,0]" : "=v"(r) : "v"(h), "v"(x));
  return r;
#else
  return vk::half_bits_to_float(static_cast<uint16_t>(Hi ? h >> 16 : h)) * x;
#endif
}

template <int32_t Q, bool Mix = false, class Sc, class Ex>
VK_DEVICE KQuantHalfScale kquant_half_scale(Sc sc, Ex ex, int g, int h) {
  // d x s: the fp16 d (as a float, or as its bits with Mix) times s; with Mix as half_times (the
  // same value in one instruction)
  const auto half = [](uint32_t bits) {
    if constexpr (Mix)
      return bits;
    else
      return vk::half_bits_to_float(static_cast<uint16_t>(bits));
  };
  const auto dx = [](auto d, float s) {
    if constexpr (Mix)
      return half_times(d, s);
    else
      return d * s;
  };
  const auto sbyte = [](uint32_t x) {
    if constexpr (Mix)
      return signed_byte(x);
    else
      return static_cast<int8_t>(x);
  };
  if constexpr (Q == kQ8_0 || Q == kIQ4_NL) {
    return {vk::half_bits_to_float(static_cast<uint16_t>(sc(2 * g) | sc(2 * g + 1) << 8)), 0.0f};
  } else {
    const auto d = half(ex(0));
    if constexpr (Q == kQ2_K) {
      const uint32_t s = sc(2 * g + h);
      return {dx(d, static_cast<float>(s & 15u)), dx(half(ex(1)), static_cast<float>(s >> 4))};
    } else if constexpr (Q == kQ4_K || Q == kQ5_K) {
      return {dx(d, static_cast<float>(sc(g))), dx(half(ex(1)), static_cast<float>(sc(8 + g)))};
    } else if constexpr (Q == kQ3_K || Q == kQ6_K) {
      return {dx(d, static_cast<float>(sbyte(sc(2 * g + h)))), 0.0f};
    } else {  // IQ4_XS
      return {dx(d, static_cast<float>(sbyte(sc(g)))), 0.0f};
    }
  }
}

// `meta_block` points at the block's first byte; r is the row in the band (0..31), g the group in
// the block (0..7).
template <int32_t Q>
VK_DEVICE KQuantGroupScales kquant_group_scales(const uint8_t* meta_block, int r, int g) {
  constexpr int E = KQuantPlanes<Q>::extra_per_row;
  const uint8_t* m = meta_block + 16 * r;
  const uint8_t* ex = meta_block + 512 + E * r;
  const auto sc = [&](int i) { return static_cast<uint32_t>(m[i]); };
  const auto exf = [&](int i) { return static_cast<uint16_t>(ex[2 * i] | ex[2 * i + 1] << 8); };
  KQuantGroupScales s{};
  for (int h = 0; h < 2; ++h) {
    const KQuantHalfScale x = kquant_half_scale<Q>(sc, exf, g, h);
    s.a[h] = x.a;
    s.b[h] = x.b;
  }
  return s;
}

// The 16-byte chunks that hold one 32-column group of one row: lo[0] (and lo[1] for 8-bit codes)
// from sub-plane 0, hi from sub-plane 1 (3-, 5- and 6-bit codes). A GEMM may fetch them any way it
// likes (straight from the plane, or staged through LDS) and decode them in registers.
struct KQuantGroupChunks {
  vk::u32x4 lo[2];
  vk::u32x4 hi;
};

// Loads the chunks of group g (0..7) of row r (0..31) of the quant block at `quant_block`, a block
// of kc columns.
template <int32_t Q>
VK_DEVICE KQuantGroupChunks kquant_load_group(const uint8_t* quant_block, int64_t kc, int r, int g) {
  using P = KQuantPlanes<Q>;
  KQuantGroupChunks c{};
  constexpr int per_chunk = 128 / P::w0;  // columns of one sub-plane-0 chunk
  if constexpr (P::w0 == 8) {
    c.lo[0] = vk::load16(quant_block + kquant_chunk_offset(2 * g, r));
    c.lo[1] = vk::load16(quant_block + kquant_chunk_offset(2 * g + 1, r));
  } else {
    c.lo[0] = vk::load16(quant_block + kquant_chunk_offset(g * 32 / per_chunk, r));
  }
  if constexpr (P::w1 != 0) {
    constexpr int hi_per_chunk = 128 / P::w1;
    c.hi = vk::load16(quant_block + kquant_subplane1_offset<Q>(kc) +
                      kquant_chunk_offset(g * 32 / hi_per_chunk, r));
  }
  return c;
}

// Field t (0..15) of width w of a 2- or 4-bit chunk, part p (the 16-column slice 16p..16p+15 of
// the chunk's columns).
VK_HD uint32_t kquant_chunk_field(vk::u32x4 x, int w, int p, int t) {
  return (kquant_chunk_byte(x, t) >> (w * p)) & ((1u << w) - 1u);
}

// The 32 codes of group g as the integers q of the value formula (for IQ4_NL and IQ4_XS, the table
// level), from the group's chunks.
template <int32_t Q>
VK_DEVICE void kquant_group_codes(const KQuantGroupChunks& c, int g, int32_t (&q)[32]) {
  using P = KQuantPlanes<Q>;
  uint32_t u[32];
#pragma unroll
  for (int t = 0; t < 16; ++t) {
    if constexpr (P::w0 == 8) {
      u[t] = kquant_chunk_byte(c.lo[0], t);
      u[16 + t] = kquant_chunk_byte(c.lo[1], t);
    } else if constexpr (P::w0 == 4) {
      u[t] = kquant_chunk_field(c.lo[0], 4, 0, t);
      u[16 + t] = kquant_chunk_field(c.lo[0], 4, 1, t);
    } else {  // 2 bits: group g is parts 2(g%2) and 2(g%2)+1 of its chunk
      u[t] = kquant_chunk_field(c.lo[0], 2, 2 * (g & 1), t);
      u[16 + t] = kquant_chunk_field(c.lo[0], 2, 2 * (g & 1) + 1, t);
    }
  }
  if constexpr (P::w1 == 1) {
    const uint32_t word = c.hi[g & 3];
#pragma unroll
    for (int t = 0; t < 32; ++t) u[t] |= ((word >> t) & 1u) << P::w0;
  } else if constexpr (P::w1 == 2) {
#pragma unroll
    for (int t = 0; t < 16; ++t) {
      u[t] |= kquant_chunk_field(c.hi, 2, 2 * (g & 1), t) << P::w0;
      u[16 + t] |= kquant_chunk_field(c.hi, 2, 2 * (g & 1) + 1, t) << P::w0;
    }
  }
#pragma unroll
  for (int t = 0; t < 32; ++t) q[t] = kquant_code_value<Q>(u[t]);
}

// Group g32 (columns 32 g32 .. 32 g32 + 31) of row n of the N x K matrix whose planes start at w,
// as fp32 values.
template <int32_t Q>
VK_DEVICE void kquant_decode_group(KQuantWeight w, int64_t K, int64_t n, int64_t g32,
                                   float (&out)[32]) {
  const int64_t kb = kquant_blocks_per_row(K);
  const int64_t band = n / kKqBandRows, j = g32 / 8;
  const int r = static_cast<int>(n % kKqBandRows), g = static_cast<int>(g32 % 8);
  const uint8_t* qb =
      reinterpret_cast<const uint8_t*>(w.quant) + kquant_quant_block_offset<Q>(K, band, j);
  const uint8_t* mb = w.meta + kquant_meta_block_offset<Q>(kb, band, j);
  int32_t q[32];
  kquant_group_codes<Q>(kquant_load_group<Q>(qb, kquant_block_cols(K, j), r, g), g, q);
  const KQuantGroupScales s = kquant_group_scales<Q>(mb, r, g);
#pragma unroll
  for (int t = 0; t < 32; ++t)
    out[t] = s.a[t >> 4] * static_cast<float>(q[t]) - s.b[t >> 4];
}

// The same group as bf16 (the fp32 value rounded to nearest even).
template <int32_t Q>
VK_DEVICE void kquant_decode_group(KQuantWeight w, int64_t K, int64_t n, int64_t g32,
                                   vk::bf16 (&out)[32]) {
  float f[32];
  kquant_decode_group<Q>(w, K, n, g32, f);
#pragma unroll
  for (int t = 0; t < 32; ++t) out[t] = vk::to_bf16(f[t]);
}

// ---- format switches of the k-quant GEMMs -------------------------------------------------------

// Report lines of the switches in this header.
inline constexpr int kGeneralGemmSwitchLine = 35;  // general GEMM, its shuffle, MoE shuffles/sizes
inline constexpr int kRaggedKExtSwitchLine = 42;   // ragged-K switch of the model extensions
inline constexpr int kExpertSwitchLine = 50;       // expert switch of the MoE layer
inline constexpr int kRaggedKSwitchLine = 52;      // ragged-K switch of the MoE layer

// Calls f(KQ<fmt>{}) for fmt in Set, else stops with Set's message at `line` of this header, as
// the calling unit reaches it (the default argument is taken at the call site).
template <class Set, class F>
decltype(auto) kquant_switch(int32_t fmt, int line, F&& f, const char* unit_dir = VELKORA_UNIT_DIR) {
  return Set::dispatch(fmt, KQuantReportSite{unit_dir, "csrc/gemm_core/gemm_w_kquant", line},
                       static_cast<F&&>(f));
}

}  // namespace velkora::gemm_core
