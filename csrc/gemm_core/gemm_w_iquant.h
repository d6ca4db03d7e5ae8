// The low-bit members of the MoE expert GEMM family: i-quant (IQ2_XXS, IQ3_XXS, IQ2_S, IQ3_S) and
// MXFP4 expert weights in the K-block-major panels of the low-bit shuffle (gemm_shuffle_lowbit.h,
// docs/moe_expert_layout.md "Low-bit experts"), their decoders, weight readers, plane check and
// switches.
//
// Values. Every weight is decoded exactly as its GGUF block defines it (the i-quant grids, signs
// and scales; MXFP4 = E2M1 x 2^(e - 127), e = 255 meaning 2^127), in fp32, where it is exact, and
// enters the GEMM as bf16 rounded to nearest even (MXFP4 values are exact in bf16; an i-quant's
// scale x magnitude may need the rounding). The sign is applied last (bf16 negation is exact).
//
// Lookup tables in LDS. Each kernel of a low-bit member first expands its format's tables
// (quant_tables.h) into LDS, then decodes with 16-byte (or 8-byte) LDS reads. The IQ2_XXS, IQ2_S
// and IQ3_XXS grids take few magnitudes (IQ2: the levels 8, 25, 43; IQ3_XXS: 4, 12, .., 52, 62),
// so their decoders round level x db to bf16 once per scale and place the rounded values with byte
// permutes: such a grid row in LDS is the 4 byte_perm selectors that pick its weights' bf16 from
// the packed levels (iquant_levels: 8 weights from 3 levels; iq3xxs_levels: 4 weights from 8
// levels, two selectors a pair). An IQ3_S grid row is its 4 magnitudes as bf16 (its 512 rows of
// selectors would cost the narrow kernels occupancy). A sign pattern is 8 bf16 sign masks (0x8000
// where the weight is negated), an MXFP4 byte the bf16 values of its two 4-bit codes (twice E2M1:
// the scale is then 2^(e - 128), an exact fp32 for every e).
//
//   format    grid rows                   sign patterns   LDS bytes
//   IQ2_XXS   256 x 4 selectors           128 (ksigns)     6144
//   IQ3_XXS   256 x 4 selectors           128 (ksigns)     6144
//   IQ2_S     1024 x 4 selectors          256 (explicit)  20480
//   IQ3_S     512 x 4 bf16 magnitudes     256 (explicit)   8192
//   MXFP4     256 bytes x 2                                1024
//
// Addressing. The i-quant readers reach their planes through buffer resources with 32-bit byte
// offsets, which the plane check (a code plane past 2^31 - 1 bytes stops the process) keeps in
// range. MXFP4 is never checked: its code plane may pass 2 GiB (geometry 2's gate_up, 2147745792
// bytes with 256 experts), so its reader addresses codes with 64-bit offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <velkora/device.h>
#include <velkora/report.h>

#include "gemm_core/gemm_core_moe_expert.h"
#include "gemm_core/gemm_shuffle_lowbit.h"
#include "gemm_core/quant_tables.h"

namespace velkora::gemm_core {

// ---- records and tags ----------------------------------------------------------------------------

// The i-quant weight record: the three planes and the panel stride (rows per 32-weight block).
struct IQuantWeight {
  const uint8_t* p0;   // code plane: b0 bytes per row and 32-weight group
  const uint32_t* p1;  // one 32-bit word per row and group
  const uint16_t* p2;  // d per row and super-block (IQ3_S: then qh | n << 8 per row and group)
  int64_t stride;
};
// The MXFP4 weight record: codes and exponents (no p2).
struct Mxfp4Weight {
  const uint8_t* p0;  // 16 bytes of 4-bit codes per row and block
  const uint8_t* p1;  // the block's E8M0 exponent
  int64_t stride;
};
static_assert(sizeof(IQuantWeight) == 32 && sizeof(Mxfp4Weight) == 24);

template <IQuant T>
struct MoeWIQuant {
  static constexpr IQuant kType = T;
};
struct MoeWMxfp4 {};

// The member table's columns of a weight tag: expert format id, p0 bytes per row and group (b0),
// the column width of the 128-row LDS tile, the LDS bytes of its lookup tables.
template <class W>
struct MoeLowbitTraits;
template <IQuant T>
struct MoeLowbitTraits<MoeWIQuant<T>> {
  static constexpr int32_t kFormat = static_cast<int32_t>(T);
  static constexpr int64_t kB0 = kLowbitFormats[kFormat].b0;
  static constexpr int kBN = T == IQuant::IQ2_S ? 128 : 256;
  static constexpr bool kGrid8 = T == IQuant::IQ2_XXS || T == IQuant::IQ2_S;  // 8 magnitudes a row
  static constexpr int kGridRows = T == IQuant::IQ2_XXS || T == IQuant::IQ3_XXS ? 256
                                   : T == IQuant::IQ2_S                        ? 1024
                                                                               : 512;
  static constexpr int kSignRows = T == IQuant::IQ2_XXS || T == IQuant::IQ3_XXS ? 128 : 256;
  static constexpr bool kSelectors = T != IQuant::IQ3_S;  // grid rows as byte_perm selectors
  static constexpr int kGridChunks = kSelectors ? kGridRows : kGridRows / 2;  // 16-byte LDS chunks
  static constexpr int kChunks = kGridChunks + kSignRows;
  static constexpr int kLdsBytes = kChunks * 16;
};
template <>
struct MoeLowbitTraits<MoeWMxfp4> {
  static constexpr int32_t kFormat = kExpertMXFP4;
  static constexpr int64_t kB0 = 16;
  static constexpr int kBN = 128;
  static constexpr int kChunks = 64;  // 256 x 2 bf16
  static constexpr int kLdsBytes = kChunks * 16;
};
static_assert(MoeLowbitTraits<MoeWIQuant<IQuant::IQ2_XXS>>::kLdsBytes == 6144 &&
              MoeLowbitTraits<MoeWIQuant<IQuant::IQ3_XXS>>::kLdsBytes == 6144 &&
              MoeLowbitTraits<MoeWIQuant<IQuant::IQ2_S>>::kLdsBytes == 20480 &&
              MoeLowbitTraits<MoeWIQuant<IQuant::IQ3_S>>::kLdsBytes == 8192 &&
              MoeLowbitTraits<MoeWMxfp4>::kLdsBytes == 1024);

// ---- LDS tables ----------------------------------------------------------------------------------

// The format's table in LDS (one per kernel): grid rows first, then sign patterns.
template <class W>
VK_DEVICE vk::u32x4* lowbit_lds() {
  __shared__ vk::u32x4 tables[MoeLowbitTraits<W>::kChunks];
  return tables;
}

VK_DEVICE uint32_t small_int_bf16(int32_t v) {  // an integer of at most 8 bits, exactly
  return vk::float_bits(static_cast<float>(v)) >> 16;
}
VK_DEVICE uint32_t bf16_pair(int32_t lo, int32_t hi) {
  return small_int_bf16(lo) | small_int_bf16(hi) << 16;
}
// 8 sign masks of a sign byte: 0x8000 in bf16 j when bit j is set.
VK_DEVICE vk::u32x4 sign_masks(uint32_t b) {
  vk::u32x4 m;
#pragma unroll
  for (int i = 0; i < 4; ++i)
    m[i] = ((b >> (2 * i)) & 1u) << 15 | ((b >> (2 * i + 1)) & 1u) << 31;
  return m;
}

// ---- level selectors --------------------------------------------------------------------------
// The IQ2 grids' magnitudes are their levels 8, 25, 43 (level m >> 4). Per scale db a decoder
// rounds every level x db to bf16 (the rounding a weight's own product would get: the product is
// the same fp32) and packs them in two words {L0 | L1 << 16, L2 in the high half}, level l at
// bytes 2 l + 2 (l >> 1) = 0, 2, 6 of the pair; a weight's bf16 is then two bytes a byte_perm picks.
struct IQuantLevels {
  uint32_t lo, hi;
};
VK_DEVICE IQuantLevels iquant_levels(float db) {
  return {vk::byte_perm(bf16_round_high(25.0f * db), bf16_round_high(8.0f * db), 0x07060302u),
          bf16_round_high(43.0f * db)};
}
// A grid row's selectors: selector i picks weights 2 i and 2 i + 1 (bytes of g). Per byte: the
// level's first byte b = 2 l + 2 (l >> 1), then the pair's selector b | b + 1 << 8 per weight.
VK_DEVICE vk::u32x4 iquant_selectors(uint64_t g) {
  vk::u32x4 s;
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    const uint32_t l = (static_cast<uint32_t>(g >> (32 * h)) >> 4) & 0x03030303u;  // 4 levels
    const uint32_t b = 2 * l + (l & 0x02020202u);
    s[2 * h] = vk::byte_perm(0u, b, 0x01010000u) + 0x01000100u;
    s[2 * h + 1] = vk::byte_perm(0u, b, 0x03030202u) + 0x01000100u;
  }
  return s;
}

// The IQ3_XXS grid's magnitudes are 8 levels, 4, 12, .., 52, 62 (level m >> 3). Per scale db a
// decoder rounds every level x db to bf16 (the product a weight's own would be, so the same
// rounding) and packs them as 4 words {L0 | L1 << 16, L2 | L3 << 16} and {L4 | L5 << 16, L6 | L7 <<
// 16}. A grid row's pair of weights is then two byte_perms, one on each half of the levels, each
// with 0x0c (a zero byte) for the weights whose level the other half holds: their exclusive or,
// with the sign masks, is the pair's bf16.
VK_DEVICE float iq3xxs_level(int l) { return l == 7 ? 62.0f : static_cast<float>(8 * l + 4); }
struct IQ3xxsLevels {
  uint32_t p[4];  // levels 2 i and 2 i + 1 as a bf16 pair
};
VK_DEVICE IQ3xxsLevels iq3xxs_levels(float db) {
  IQ3xxsLevels lv;
#pragma unroll
  for (int i = 0; i < 4; ++i)
    lv.p[i] = pack_bf16x2_quiet(iq3xxs_level(2 * i) * db, iq3xxs_level(2 * i + 1) * db);
  return lv;
}
// A grid row's selectors: words 2 h and 2 h + 1 pick the pair of weights 2 h, 2 h + 1 (bytes of g)
// from levels 0..3 and 4..7, byte pair 2 (l mod 4), 2 (l mod 4) + 1 of the half that holds level l
// and 0x0c0c in the other.
VK_DEVICE vk::u32x4 iq3xxs_selectors(uint32_t g) {
  vk::u32x4 s;
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    uint32_t low = 0, high = 0;
#pragma unroll
    for (int i = 0; i < 2; ++i) {
      const uint32_t l = ((g >> (16 * h + 8 * i)) & 255u) >> 3;
      const uint32_t b = 2 * (l & 3u), pair = b | (b + 1) << 8, none = 0x0c0cu;
      low |= (l < 4 ? pair : none) << (16 * i);
      high |= (l < 4 ? none : pair) << (16 * i);
    }
    s[2 * h] = low;
    s[2 * h + 1] = high;
  }
  return s;
}
// Two weights' bf16 from the levels and their selectors, with the sign masks.
VK_DEVICE uint32_t iq3xxs_pair(const IQ3xxsLevels& lv, uint32_t low, uint32_t high,
                               uint32_t sgn) {
  return vk::byte_perm(lv.p[1], lv.p[0], low) ^ vk::byte_perm(lv.p[3], lv.p[2], high) ^ sgn;
}

// Keeps the loads issued above it ahead of the code below it (the scheduler would otherwise pair each
// load with its use, a wait each).
VK_DEVICE void loads_first() {
#if defined(VK_GPU_CODE)
  __builtin_amdgcn_sched_barrier(0);
#endif
}

// Expands the format's tables into LDS; every thread of the workgroup calls it, then one barrier.
template <class W>
VK_DEVICE void lowbit_stage_tables() {
  using Tr = MoeLowbitTraits<W>;
  vk::u32x4* t = lowbit_lds<W>();
  const uint32_t tid = threadIdx.x, nt = blockDim.x;
  if constexpr (std::is_same_v<W, MoeWMxfp4>) {
    uint32_t* e = reinterpret_cast<uint32_t*>(t);
    for (uint32_t i = tid; i < 256; i += nt)
      e[i] = bf16_pair(kvalues_mxfp4[i & 15], kvalues_mxfp4[i >> 4]);
  } else {
    // kRowsAtOnce rows a thread at a time, all their loads issued before the first store, so that
    // a thread waits once for them instead of once a row. A thread past the table takes the last
    // row again (the same bytes as its owner's): no branch, which would sink each load to its use.
    constexpr uint32_t kRows = static_cast<uint32_t>(Tr::kGridRows), kRowsAtOnce = 4;
    for (uint32_t i0 = tid; i0 < kRows; i0 += kRowsAtOnce * nt) {
      uint32_t at[kRowsAtOnce];
      uint64_t g[kRowsAtOnce];
#pragma unroll
      for (uint32_t u = 0; u < kRowsAtOnce; ++u) {
        at[u] = i0 + u * nt < kRows ? i0 + u * nt : kRows - 1;
        if constexpr (W::kType == IQuant::IQ2_XXS) g[u] = iq2xxs_grid[at[u]];
        else if constexpr (W::kType == IQuant::IQ2_S) g[u] = iq2s_grid[at[u]];
        else if constexpr (W::kType == IQuant::IQ3_XXS) g[u] = iq3xxs_grid[at[u]];
        else g[u] = iq3s_grid[at[u]];
      }
      loads_first();
#pragma unroll
      for (uint32_t u = 0; u < kRowsAtOnce; ++u) {
        if constexpr (Tr::kGrid8) {
          t[at[u]] = iquant_selectors(g[u]);
        } else if constexpr (Tr::kSelectors) {
          t[at[u]] = iq3xxs_selectors(static_cast<uint32_t>(g[u]));
        } else {
          auto mag = [&](int j) { return static_cast<int32_t>((g[u] >> (8 * j)) & 255u); };
          reinterpret_cast<vk::u32x2*>(t)[at[u]] =
              vk::u32x2{bf16_pair(mag(0), mag(1)), bf16_pair(mag(2), mag(3))};
        }
      }
    }
    constexpr uint32_t kSigns = static_cast<uint32_t>(Tr::kSignRows);
    for (uint32_t i0 = tid; i0 < kSigns; i0 += kRowsAtOnce * nt) {
      uint32_t at[kRowsAtOnce], b[kRowsAtOnce];
#pragma unroll
      for (uint32_t u = 0; u < kRowsAtOnce; ++u) {
        at[u] = i0 + u * nt < kSigns ? i0 + u * nt : kSigns - 1;
        b[u] = kSigns == 128 ? ksigns_iq2xs[at[u]] : at[u];
      }
      loads_first();
#pragma unroll
      for (uint32_t u = 0; u < kRowsAtOnce; ++u) t[Tr::kGridChunks + at[u]] = sign_masks(b[u]);
    }
  }
  vk::lds_barrier();
}

// ---- decoders -----------------------------------------------------------------------------------

// The plane entries of one panel row and 32-weight group.
struct IQuantEntry {
  vk::u32x2 q;   // p0 (IQ2_XXS: q[0] only)
  uint32_t w;    // p1
  float d;       // the super-block's d
  uint32_t g;    // IQ3_S: the group's qh | n << 8
};
struct Mxfp4Entry {
  vk::u32x4 q;  // p0: byte k holds code k (low nibble) and code k + 16 (high nibble)
  uint32_t e;   // p1
};

// 8 bf16 magnitudes x db, rounded to nearest even, then the signs.
VK_DEVICE vk::u32x4 scale_chunk(vk::u32x4 mag, float db, vk::u32x4 sgn) {
  vk::u32x4 o;
#pragma unroll
  for (int i = 0; i < 4; ++i)
    o[i] = pack_bf16x2_quiet(vk::bits_float(mag[i] << 16) * db,
                             vk::bits_float(mag[i] & 0xffff0000u) * db) ^ sgn[i];
  return o;
}

VK_DEVICE uint32_t byte_of(vk::u32x2 q, int b) { return (q[b >> 2] >> (8 * (b & 3))) & 255u; }

// Chunks j0 .. j0 + C - 1 (weights 8 j .. 8 j + 7 of the group, j = sub-group) of an i-quant group.
// For C > 1, j0 is even (IQ2_S: a pair of chunks shares its half-group's scale, whose levels are
// rounded once).
template <IQuant T, int C>
VK_DEVICE void iquant_decode(const IQuantEntry& e, const vk::u32x4* lds, int j0,
                             vk::u32x4 (&out)[C]) {
  using Tr = MoeLowbitTraits<MoeWIQuant<T>>;
  const vk::u32x4* signs = lds + Tr::kGridChunks;
  const vk::u32x2* grid4 = reinterpret_cast<const vk::u32x2*>(lds);
  IQuantLevels lv{};
  IQ3xxsLevels lv3{};
#pragma unroll
  for (int c = 0; c < C; ++c) {
    const int j = j0 + c;
    if constexpr (Tr::kGrid8) {
      vk::u32x4 sel, sgn;
      if constexpr (T == IQuant::IQ2_XXS) {
        if (c == 0) lv = iquant_levels(e.d * (0.5f + static_cast<float>(e.w >> 28)) * 0.25f);
        sel = lds[byte_of(e.q, j)];
        sgn = signs[(e.w >> (7 * j)) & 127u];
      } else {  // IQ2_S
        const uint32_t qh = e.w & 255u, sc = (e.w >> 8) & 255u;
        if (c % 2 == 0)
          lv = iquant_levels(e.d * (0.5f + static_cast<float>(j < 2 ? sc & 15u : sc >> 4)) * 0.25f);
        sel = lds[byte_of(e.q, j) | ((qh >> (2 * j)) & 3u) << 8];
        sgn = signs[byte_of(e.q, 4 + j)];
      }
#pragma unroll
      for (int i = 0; i < 4; ++i) out[c][i] = vk::byte_perm(lv.hi, lv.lo, sel[i]) ^ sgn[i];
    } else if constexpr (T == IQuant::IQ3_XXS) {
      // The group's one scale: its levels once for the C chunks.
      if (c == 0) lv3 = iq3xxs_levels(e.d * (0.5f + static_cast<float>(e.w >> 28)) * 0.5f);
      const vk::u32x4 sgn = signs[(e.w >> (7 * j)) & 127u];
      const vk::u32x4 lo = lds[byte_of(e.q, 2 * j)], hi = lds[byte_of(e.q, 2 * j + 1)];
      out[c] = vk::u32x4{iq3xxs_pair(lv3, lo[0], lo[1], sgn[0]), iq3xxs_pair(lv3, lo[2], lo[3], sgn[1]),
                         iq3xxs_pair(lv3, hi[0], hi[1], sgn[2]), iq3xxs_pair(lv3, hi[2], hi[3], sgn[3])};
    } else {  // IQ3_S
      const uint32_t qh = e.g & 255u, n = (e.g >> 8) & 15u;
      const vk::u32x2 lo = grid4[byte_of(e.q, 2 * j) | ((qh >> (2 * j)) & 1u) << 8];
      const vk::u32x2 hi = grid4[byte_of(e.q, 2 * j + 1) | ((qh >> (2 * j + 1)) & 1u) << 8];
      out[c] = scale_chunk(vk::u32x4{lo[0], lo[1], hi[0], hi[1]},
                           e.d * static_cast<float>(1u + 2u * n), signs[(e.w >> (8 * j)) & 255u]);
    }
  }
}

// 2^(e - 128), exact in fp32 for every E8M0 byte e (e = 0, 1: the subnormals 2^-128, 2^-127).
VK_DEVICE float mxfp4_half_scale(uint32_t e) {
  return vk::bits_float(e >= 2u ? (e - 1u) << 23 : 0x00200000u << e);
}

// Chunks j0 .. j0 + C - 1 of an MXFP4 block: chunk j holds codes 8 j .. 8 j + 7, the low nibbles of
// bytes 8 j .. for j < 2 and the high nibbles of bytes 8 (j - 2) .. above. The products are exact,
// so the bf16 is the fp32's upper half (an overflow gives the infinity of its sign).
template <int C>
VK_DEVICE void mxfp4_decode(const Mxfp4Entry& e, const vk::u32x4* lds, int j0, vk::u32x4 (&out)[C]) {
  const uint32_t* pairs = reinterpret_cast<const uint32_t*>(lds);
  const float scale = mxfp4_half_scale(e.e);
#pragma unroll
  for (int c = 0; c < C; ++c) {
    const int j = j0 + c;
    const bool high = j >= 2;
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      const uint32_t word = e.q[2 * (j & 1) + i / 2];
      float v[2];
#pragma unroll
      for (int h = 0; h < 2; ++h) {
        const uint32_t pair = pairs[(word >> (16 * (i & 1) + 8 * h)) & 255u];
        v[h] = vk::bits_float(high ? pair & 0xffff0000u : pair << 16) * scale;
      }
      out[c][i] = vk::byte_perm(vk::float_bits(v[1]), vk::float_bits(v[0]), 0x07060302u);
    }
  }
}

// ---- weight readers -------------------------------------------------------------------------------

// i-quant: one buffer resource per plane from the expert's first panel row, with 32-bit byte
// offsets (s x stride + n) x b0 inside the plane: the plane check keeps every plane below 2^31
// bytes. The decode kernels take the batched form (batch<B, C>): a batch's groups share one
// super-block, whose d is read once for them.
template <IQuant T>
struct MoeWeightReader<MoeWIQuant<T>> {
  using W = MoeWIQuant<T>;
  using Record = IQuantWeight;
  static constexpr bool kDot2Rows3 = false;
  template <int M>
  static constexpr int kDot2Batch = M <= 2 ? 2 : 1;  // the decode holds the other half's registers
  static constexpr bool kDot2AFirst = true;
  static constexpr uint32_t kB0 = MoeLowbitTraits<W>::kB0;
  // The IQ2 grids' byte-permute decode leaves the wide kernel the registers of full A rows.
  static constexpr bool kWideAFull = MoeLowbitTraits<W>::kGrid8;
  // The IQ3 grids' batch decodes a step at a time (a whole batch's LDS reads at once would hold too
  // many registers), which leaves the wide kernel room for its half-row A chunks first.
  static constexpr bool kWideAFirst = true;

  struct View {
    vk::UniformPtr p0, p1, p2;
    uint32_t stride;
  };

  // The expert's view; stages the LDS tables first (all threads of the workgroup call it).
  VK_DEVICE static View expert(const Record& w, int64_t e, int64_t N, int64_t) {
    lowbit_stage_tables<W>();
    const int64_t row0 = e * N;
    return {vk::uniform_ptr(w.p0 + row0 * kB0), vk::uniform_ptr(w.p1 + row0),
            vk::uniform_ptr(w.p2 + row0), static_cast<uint32_t>(w.stride)};
  }

  // The super-block of group s. K = 640 (geometry 3's down block, which the shuffle lays out only
  // for MXFP4) has 2.5 super-blocks: its last groups read the last whole one's d, inside p2.
  VK_DEVICE static int64_t super_block(int64_t K, int64_t s) {
    return K % 256 == 0 || s / 8 < K / 256 ? s / 8 : K / 256 - 1;
  }
  VK_DEVICE static uint32_t entry(const View& v, int64_t panel, int64_t n) {
    return static_cast<uint32_t>(panel) * v.stride + static_cast<uint32_t>(n);
  }

  VK_DEVICE static IQuantEntry load(const View& v, int64_t K, int64_t n, int64_t s, float d) {
    IQuantEntry e;
    const uint32_t at = entry(v, s, n);
    if constexpr (kB0 == 4) {
      e.q = vk::u32x2{vk::load4(v.p0, at * 4), 0u};
    } else {
      e.q = vk::load8(v.p0, at * 8);
    }
    e.w = vk::load4(v.p1, at * 4);
    e.d = d;
    e.g = 0;
    if constexpr (T == IQuant::IQ3_S) e.g = vk::load2(v.p2, entry(v, K / 256 + s, n) * 2);
    return e;
  }
  VK_DEVICE static float load_d(const View& v, int64_t sb, int64_t n) {
    return vk::half_bits_to_float(vk::load2(v.p2, entry(v, sb, n) * 2));
  }

  // A decode kernel's batch: chunks j0 .. j0 + C - 1 of K steps s0 .. s0 + B - 1 (s0 a multiple of
  // B, B dividing 8, so one super-block) of row n. Every plane load of the batch, the super-block's
  // d among them (read once a batch, with no test), is issued before the first decode. The IQ3
  // grids then decode one step at a time: their LDS reads are not hoisted over the whole batch.
  template <int B, int C>
  VK_DEVICE static void batch(const View& v, int64_t K, int64_t n, int64_t s0, int j0,
                              vk::u32x4 (&out)[B][C]) {
    static_assert(8 % B == 0);
    const uint16_t d = vk::load2(v.p2, entry(v, super_block(K, s0), n) * 2);
    IQuantEntry e[B];
#pragma unroll
    for (int b = 0; b < B; ++b) e[b] = load(v, K, n, s0 + b, 0.0f);
    loads_first();
#pragma unroll
    for (int b = 0; b < B; ++b) {
      e[b].d = vk::half_bits_to_float(d);
      iquant_decode<T, C>(e[b], lowbit_lds<W>(), j0, out[b]);
      if constexpr (!MoeLowbitTraits<W>::kGrid8) loads_first();
    }
  }
  // The narrow kernels' batch: all four chunks of each step.
  template <int B>
  VK_DEVICE static void steps(const View& v, int64_t K, int64_t n, int64_t s0,
                              vk::u32x4 (&out)[B][4]) {
    batch<B, 4>(v, K, n, s0, 0, out);
  }

  // The LDS stager of a K step of a 128-row panel: thread t decodes chunk t / 128 of row t mod 128
  // (consecutive lanes read consecutive rows' entries) into its blk32 place.
  struct Stage {
    static constexpr int kKMultiple = 32;
    struct Regs {
      IQuantEntry e;
    };
    VK_DEVICE static void fetch(const View& v, int64_t bn, int64_t steps, int step, uint32_t t,
                                Regs& r) {
      const int64_t K = steps * 32, n = bn * 128 + (t & 127);
      r.e = load(v, K, n, step, load_d(v, super_block(K, step), n));
    }
    VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& r, uint32_t t, int) {
      const uint32_t row = t & 127, j = t >> 7;
      vk::u32x4 out[1];
      iquant_decode<T, 1>(r.e, lowbit_lds<W>(), static_cast<int>(j), out);
      stage_w[(row >> 5) * 128 + (row & 31) * 4 + (j ^ ((row >> 1) & 3))] = out[0];
    }
  };
};

// MXFP4: the code plane may pass 2 GiB (geometry 2's gate_up), so a lane reaches its row's codes
// through a 64-bit address (the row's entry in panel 0 plus s panels); the exponent plane, 16 times
// smaller, through a buffer resource.
template <>
struct MoeWeightReader<MoeWMxfp4> {
  using W = MoeWMxfp4;
  using Record = Mxfp4Weight;
  static constexpr bool kDot2Rows3 = false;
  template <int M>
  static constexpr int kDot2Batch = M <= 2 ? 2 : 1;  // the decode holds the other half's registers

  struct View {
    const uint8_t* p0;  // the expert's first row in panel 0
    vk::UniformPtr p1;
    int64_t stride;
  };
  VK_DEVICE static View expert(const Record& w, int64_t e, int64_t N, int64_t) {
    lowbit_stage_tables<W>();
    return {w.p0 + e * N * 16, vk::uniform_ptr(w.p1 + e * N), w.stride};
  }
  VK_DEVICE static const uint8_t* codes(const View& v, int64_t n, int64_t s) {
    return v.p0 + (s * v.stride + n) * 16;
  }
  VK_DEVICE static uint32_t exponent(const View& v, int64_t n, int64_t s) {
    return vk::load1(v.p1, static_cast<uint32_t>(s * v.stride + n));
  }

  template <int C>
  VK_DEVICE static void chunks(const View& v, int64_t, int64_t n, int64_t s, int j0,
                               vk::u32x4 (&out)[C]) {
    const Mxfp4Entry e{vk::load16(codes(v, n, s)), exponent(v, n, s)};
    mxfp4_decode<C>(e, lowbit_lds<W>(), j0, out);
  }

  // Thread t decodes chunk t / 128 of row t mod 128: 8 code bytes (half t / 128 mod 2 of the row's
  // 16) and the exponent.
  struct Stage {
    static constexpr int kKMultiple = 32;
    struct Regs {
      vk::u32x2 q;
      uint32_t e;
    };
    VK_DEVICE static void fetch(const View& v, int64_t bn, int64_t, int step, uint32_t t,
                                Regs& r) {
      const int64_t n = bn * 128 + (t & 127);
      r.q = vk::load8(codes(v, n, step) + 8 * ((t >> 7) & 1));
      r.e = exponent(v, n, step);
    }
    VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& r, uint32_t t, int) {
      const uint32_t row = t & 127, j = t >> 7;
      // The chunk's 8 bytes sit at half (j & 1) of the row's 16: place them there for the decoder.
      const Mxfp4Entry e{vk::u32x4{r.q[0], r.q[1], r.q[0], r.q[1]}, r.e};
      vk::u32x4 out[1];
      mxfp4_decode<1>(e, lowbit_lds<W>(), static_cast<int>(j), out);
      stage_w[(row >> 5) * 128 + (row & 31) * 4 + (j ^ ((row >> 1) & 3))] = out[0];
    }
  };
};

// ---- host: plane check and switches ----------------------------------------------------------------

inline constexpr int kIQuantPlaneLine = 271;

// The i-quant code plane of a block (K) must stay below 2^31 bytes: the first stride that passes
// it, floor((2^31 - 1) / ((K / 32) b0)) + 1.
template <IQuant T, int64_t K>
inline constexpr int64_t kIQuantFirstFailingStride =
    0x7fffffffLL / ((K / 32) * MoeLowbitTraits<MoeWIQuant<T>>::kB0) + 1;

// Compiled once per block, in the block's instance unit (never inlined elsewhere), so the report
// names csrc\moe\..\gemm_core\gemm_w_iquant whoever calls it.
template <IQuant T, int64_t K>
[[gnu::noinline]] void check_iquant_plane(int64_t stride) {
  if (stride >= kIQuantFirstFailingStride<T, K>) {
    const int64_t bytes = stride * (K / 32) * MoeLowbitTraits<MoeWIQuant<T>>::kB0;
    fatal(header_path(VELKORA_UNIT_DIR, "csrc/gemm_core/gemm_w_iquant"), kIQuantPlaneLine,
          "i-quant plane is %lld bytes at K=%lld, stride=%lld -- past the 2 GiB a buffer "
          "descriptor's 32-bit offsets can address",
          static_cast<long long>(bytes), static_cast<long long>(K),
          static_cast<long long>(stride));
  }
}

// The planes of one low-bit role call, as the entries pass them.
struct LowbitPlanes {
  const void* p0;
  const void* p1;
  const void* p2;
  int64_t stride;
};

// The three paths of a low-bit weight: narrow (Dot2 by M), the LDS tiles (64, or 128 with the
// format's column width), else the wide decode kernel.
template <MoeRole R, class W, int H, int I>
void run_lowbit_role(int64_t M, bool narrow, const MoeTileConfig& tc,
                     const MoeSwitchOperands<W>& s) {
  const MoePath path = narrow ? MoePath::Narrow : tc.lds != 0 ? MoePath::Prefill : MoePath::Wide;
  run_moe_role<R, W, H, I, 128, MoeLowbitTraits<W>::kBN>(path, tc, M, s);
}

// The path switch of an i-quant type: the plane check, then the record and the path.
template <MoeRole R, class W, int H, int I>
void dispatch_moe_iquant_by_path(int64_t M, bool narrow, const MoeTileConfig& tc,
                                 const vk::bf16* a, const LowbitPlanes& pl,
                                 const GroupedGemmTiles& tiles, vk::bf16* c, hipStream_t stream) {
  check_iquant_plane<W::kType, R == MoeRole::GateUp ? H : I>(pl.stride);
  const IQuantWeight w{static_cast<const uint8_t*>(pl.p0), static_cast<const uint32_t*>(pl.p1),
                       static_cast<const uint16_t*>(pl.p2), pl.stride};
  run_lowbit_role<R, W, H, I>(M, narrow, tc, MoeSwitchOperands<W>{a, w, tiles, c, stream});
}

// The type switch: 0, 1, 3, 4 to their path switch; anything else (2 included) launches nothing.
template <MoeRole R, int H, int I>
void dispatch_moe_iquant_by_type(int32_t format, int64_t M, bool narrow, const MoeTileConfig& tc,
                                 const vk::bf16* a, const LowbitPlanes& pl,
                                 const GroupedGemmTiles& tiles, vk::bf16* c, hipStream_t stream) {
  switch (static_cast<uint32_t>(format)) {
    case 0: return dispatch_moe_iquant_by_path<R, MoeWIQuant<IQuant::IQ2_XXS>, H, I>(M, narrow, tc, a, pl, tiles, c, stream);
    case 1: return dispatch_moe_iquant_by_path<R, MoeWIQuant<IQuant::IQ3_XXS>, H, I>(M, narrow, tc, a, pl, tiles, c, stream);
    case 3: return dispatch_moe_iquant_by_path<R, MoeWIQuant<IQuant::IQ2_S>, H, I>(M, narrow, tc, a, pl, tiles, c, stream);
    case 4: return dispatch_moe_iquant_by_path<R, MoeWIQuant<IQuant::IQ3_S>, H, I>(M, narrow, tc, a, pl, tiles, c, stream);
    default: return;
  }
}

// The format switch: MXFP4 (never plane-checked; p2 unused), else the i-quant type switch.
template <MoeRole R, int H, int I>
void dispatch_moe_lowbit_by_format(int32_t format, int64_t M, bool narrow, const MoeTileConfig& tc,
                                   const vk::bf16* a, const LowbitPlanes& pl,
                                   const GroupedGemmTiles& tiles, vk::bf16* c, hipStream_t stream) {
  if (format == kExpertMXFP4) {
    const Mxfp4Weight w{static_cast<const uint8_t*>(pl.p0), static_cast<const uint8_t*>(pl.p1),
                        pl.stride};
    run_lowbit_role<R, MoeWMxfp4, H, I>(M, narrow, tc,
                                        MoeSwitchOperands<MoeWMxfp4>{a, w, tiles, c, stream});
    return;
  }
  dispatch_moe_iquant_by_type<R, H, I>(format, M, narrow, tc, a, pl, tiles, c, stream);
}

}  // namespace velkora::gemm_core
