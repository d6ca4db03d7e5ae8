// The decode half of the projection chain: row streams of S = 16 or 32 rows, split-K over the
// compute units, and the reduction of split-K partials.
//
//   proj_gemm_decode<W, N, K>                  S = 16 for M <= 16, else 32
//   launch_proj_decode_stream<W, N, K, S>      plain stream, or a split when the compute units
//                                              outnumber the column tiles twice over
//   dispatch_splitk_by_rung<W, N, K, S>        the rung switch
//   launch_proj_decode_splitk<W, Nt, K, sk, S> one split launch (+ the reduction when no counter
//                                              slot was free)
//   launch_proj_decode_band<W, Nt, K, sk>      one band split (slices added in the block)
//
// Split rule (N <= 8192 only; wider projections always stream plainly): with T = N/128 column
// tiles and cus = device_num_cus(), split when cus >= 2T, by the largest compiled rung r with
// r x T <= cus. The rungs of a K are those of {2, 4, 8, 10, 20} that leave K/r a multiple of 128.
//
// Partials: splitk_ws holds sk x M x N floats, slice z's row m at (z x M + m) x N. Both reductions
// (the last block of a tile, and splitk_reduce_kernel) add the sk partials in slice order 0..sk-1,
// so they give the same bits. A tile's counter is counters[row_block x T + column_tile].
//
// Included at the end of gemm_proj_core.h; the host functions that report take a holder for the
// same reason as proj_gemm (the path they print).
#pragma once

#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include <velkora/device.h>
#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "device/device_config.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora::gemm_core {

// ---- rungs and the split rule --------------------------------------------------------------------

inline constexpr int kSplitkRungCandidates[5] = {2, 4, 8, 10, 20};
inline constexpr int64_t kSplitkMaxN = 8192;

// Rung r is compiled for K when K/r is a whole multiple of 128.
constexpr bool splitk_rung_compiled(int64_t K, int r) { return K % 128 == 0 && (K / 128) % r == 0; }

// The split factor of a decode projection of width N at K on `cus` compute units; 0 for the plain
// stream. A pure function of its arguments.
constexpr int select_splitk_rung(int64_t N, int64_t K, int64_t cus) {
  if (N > kSplitkMaxN) return 0;
  const int64_t T = N / 128;
  if (cus < 2 * T) return 0;
  int best = 0;
  for (int r : kSplitkRungCandidates)
    if (splitk_rung_compiled(K, r) && r * T <= cus) best = r;
  return best;
}

// The configuration's Nt for a launcher of width N: N for fp8 (kernels per shape), 0 otherwise.
template <class W, int64_t N>
inline constexpr int64_t kProjNt = __is_same(W, WDenseFp8) ? N : 0;

// The decode-stream flag: true for k-quant weights, for bf16 weights when N <= 512, else false.
template <class W, int64_t N>
inline constexpr bool kDecodeFlag = __is_same(W, WDenseBf16) ? (N <= 512) : !__is_same(W, WDenseFp8);

template <class W>
struct IsKQuantWeight {
  static constexpr bool value = false;
  static constexpr int format = 4;  // unused
};
template <int Q>
struct IsKQuantWeight<WDenseKQuant<Q>> {
  static constexpr bool value = true;
  static constexpr int format = Q;
};

// ---- the row-stream core -------------------------------------------------------------------------
// A block covers 128 output columns (weight rows) and S rows of A, with S/2 waves. Waves 0..7 own
// 16 columns each and all S rows (kRowTiles WMMA row tiles); at S = 32 waves 8..15 own nothing
// and return at once, so each weight byte of the tile is loaded and decoded once per row block and
// no wave decodes for a column slot without a weight. The product runs on WMMA 16 x 16 x 16 bf16:
// lane l holds as B the weight row of the wave's column slot l % 16 and as A row l % 16 of each
// 16-row tile; the two half-waves hold the same operands (the WMMA lane rule), so each half loads
// half of every weight operand and takes the other half from its partner lane (l ^ 16) with a
// shuffle.
//
// K advances by 32-column groups, each two WMMAs (k 0..15 and 16..31); all loads are 16 bytes:
//   bf16  weight form, one 32-column slice a step: each half loads 2 of the 4 chunks of its row
//   fp8   weight form, one slice a step: each half loads 1 of the 2 chunks of its row
//   k-quant units of 128 columns (4 groups): the unit's chunks of the row in each sub-plane, split
//         between the halves, then decoded group by group; the meta row (16 bytes) and the
//         row's super-block scales once per 256-column block, each lane its own row's.
// The weight loads run a trip ahead (a step for bf16, two steps for fp8, a unit for k-quant): a
// trip's weight chunks were issued in the previous trip, after its last activation loads, so they
// are in flight across the loop's back edge (the loads complete in order, so a load issued before
// the trip's own activation loads would be waited for with them); the last trip issues none.
// bf16 loads the activation of every row tile each step. fp8 loads it one row tile at a time, per
// step, after its weights are decoded, so that one step's operands are live at a time; k-quant
// loads every row tile's activation of a group at once after the group's weights are decoded (at
// S = 32 the second tile's round trip runs under the first's); the k-quant meta row is loaded at
// the top of a block's first trip. Q3_K and Q5_K issue the next unit's chunks and scales at the
// top of a trip instead, before its decode (run_ahead).
// Dequantised weights enter the WMMA as bf16, rounded to nearest even, as in the prefill GEMM.
template <class W, int64_t Nt, int Kc, int S>
struct DecodeCore {
  static constexpr int kWaves = S / 2;     // of the block
  static constexpr int kColWaves = 8;      // waves that own columns
  static constexpr int kCols = 16;         // columns a wave owns
  static constexpr int kRowTiles = S / 16;  // 1 or 2
  static_assert(S == 16 || S == 32);
  static constexpr bool kFp8 = __is_same(W, WDenseFp8);
  static constexpr bool kKQuant = IsKQuantWeight<W>::value;

  struct Lane {
    uint32_t lane, half, slot, wave;
    uint32_t part;    // which 16 columns of each k-quant group the lane decodes (its half)
    int64_t n_local;  // weight row inside the 128-row tile
    bool col_valid;   // the wave owns columns (false for waves 8..15 at S = 32)
  };

  // K-quant decode: the two half-waves hold each column's weight row, its two parts. Part p
  // decodes columns 16p .. 16p + 15 of every group, the operand of the group's second WMMA for
  // p = 1, and takes the other part's 16 from its partner lane (lane ^ 16) as packed bf16.

  // Hides a value's range from the optimiser, so arithmetic on it is not turned back into
  // comparisons whose masks would pile up in scalar registers.
  VK_DEVICE static uint32_t opaque(uint32_t x) { return vk::opaque(x); }

  VK_DEVICE static Lane lane_info() {
    return lane_info(static_cast<uint32_t>(vk::readfirstlane(static_cast<int>(threadIdx.x >> 5))));
  }
  // The lane as wave `wave` (uniform) of the block sees it: the band split runs each of its waves
  // as the split kernel's wave of its band.
  VK_DEVICE static Lane lane_info(uint32_t wave) {
    Lane L;
    L.lane = threadIdx.x & 31;
    L.wave = wave;
    L.half = L.lane >> 4;
    L.slot = L.lane & 15;
    L.col_valid = kWaves == kColWaves || L.wave < static_cast<uint32_t>(kColWaves);
    L.part = L.half;
    L.n_local = static_cast<int64_t>(L.wave % kColWaves) * kCols + L.slot;
    return L;
  }

  VK_DEVICE static vk::u32x4 sel(bool c, vk::u32x4 x, vk::u32x4 y) {
    vk::u32x4 o;
    #pragma unroll
    for (int i = 0; i < 4; ++i) o[i] = c ? x[i] : y[i];
    return o;
  }

  // Swaps x and y in the lanes whose bit is set in `lanes` (wave-uniform): on gfx1151 one
  // v_swap_b32 a word under that EXEC mask, where selects would take two instructions a word.
  VK_DEVICE static void swap_where(uint32_t lanes, vk::u32x4& x, vk::u32x4& y) {
#if defined(VK_GPU_CODE)
    uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], y0 = y[0], y1 = y[1], y2 = y[2], y3 = y[3];
    uint32_t saved;
    __asm__ volatile(
        "s_mov_b32 %0, exec_lo\n\ts_and_b32 exec_lo, exec_lo, %9\n\t"
        "v_swap_b32 %1, %2\n\tv_swap_b32 %3, %4\n\tv_swap_b32 %5, %6\n\tv_swap_b32 %7, %8\n\t"
        "s_mov_b32 exec_lo, %0"
        : "=&s"(saved), "+v"(x0), "+v"(y0), "+v"(x1), "+v"(y1), "+v"(x2), "+v"(y2), "+v"(x3),
          "+v"(y3)
        : "s"(lanes)
        : "scc");
    x = vk::u32x4{x0, x1, x2, x3};
    y = vk::u32x4{y0, y1, y2, y3};
#else
    if ((lanes >> vk::lane_id()) & 1u) {
      const vk::u32x4 t = x;
      x = y;
      y = t;
    }
#endif
  }
  static constexpr uint32_t kUpperHalf = 0xffff0000u;

  // Chunks lo (held by half 0) and hi (held by half 1) of a pair, from the lane's own chunk.
  VK_DEVICE static void exchange(vk::u32x4 mine, vk::u32x4& lo, vk::u32x4& hi) {
    const vk::u32x4 other = vk::shfl_xor_reg<16>(mine);
    const bool upper = vk::lane_id() >= 16;
    lo = sel(upper, other, mine);
    hi = sel(upper, mine, other);
  }

  VK_DEVICE static vk::i16x16 join(vk::u32x4 lo, vk::u32x4 hi) {
    using u32x8 = uint32_t __attribute__((ext_vector_type(8)));
    return __builtin_bit_cast(vk::i16x16,
                              static_cast<u32x8>(__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7)));
  }

  // ---- A: the 4 chunks of 8 columns of group k (32 columns) of one 16-row tile, or of each ------
  VK_DEVICE static void load_a_tile(const vk::bf16* a, int64_t M, int64_t K, int64_t row0,
                                    int64_t k, const Lane& L, vk::i16x16& a0, vk::i16x16& a1) {
    const int64_t row = row0 + L.slot;
    if constexpr (kKQuant || kFp8) {
      // Decoded weights: every lane loads its row whole (4 loads, L2 hits) instead of sharing
      // halves (4 permlanes and 8 selects a tile). In both forms rows at and past M read row
      // M - 1 again, with no branch and no zeroing: the output rows they feed are never written.
      // The bf16 stream keeps the shared halves (its registers are at the edge of 16 waves a
      // SIMD).
      const vk::bf16* p = a + (row < M ? row : M - 1) * K + k;
      vk::u32x4 c[4];
#pragma unroll
      for (int i = 0; i < 4; ++i) c[i] = vk::load16(p + 8 * i);
      a0 = join(c[0], c[1]);
      a1 = join(c[2], c[3]);
      return;
    }
    // The same rows, with no branch: the loads then stay in flight where the caller put them.
    const vk::bf16* p = a + (row < M ? row : M - 1) * K + k + 8 * L.half;
    const vk::u32x4 m0 = vk::load16(p), m1 = vk::load16(p + 16);
    vk::u32x4 c0, c1, c2, c3;
    exchange(m0, c0, c1);
    exchange(m1, c2, c3);
    a0 = join(c0, c1);
    a1 = join(c2, c3);
  }

  VK_DEVICE static void load_a(const vk::bf16* a, int64_t M, int64_t K, int64_t row0, int64_t k,
                               const Lane& L, vk::i16x16 (&a0)[kRowTiles],
                               vk::i16x16 (&a1)[kRowTiles]) {
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i) load_a_tile(a, M, K, row0 + i * 16, k, L, a0[i], a1[i]);
  }

  // ---- k-quant raw bytes of one unit ---------------------------------------------------------------
  using P = KQuantPlanes<IsKQuantWeight<W>::format>;
  // Chunks of a unit (128 columns) in each sub-plane: 128 x w / 128.
  static constexpr int kRaw0 = P::w0;
  static constexpr int kRaw1 = P::w1;
  static constexpr int kMine0 = (kRaw0 + 1) / 2;  // chunks loaded by one half (sub-plane 0)
  static constexpr int kMine1 = kRaw1 == 0 ? 0 : (kRaw1 + 1) / 2;

  struct Raw {
    vk::u32x4 c0[kRaw0 > 0 ? kRaw0 : 1];
    vk::u32x4 c1[kRaw1 > 0 ? kRaw1 : 1];
  };

  // The chunks of one unit a lane loads (its half's of each sub-plane), issued a trip ahead.
  struct Mine {
    vk::u32x4 c0[kMine0];
    vk::u32x4 c1[kMine1 > 0 ? kMine1 : 1];
  };

  // Chunks [first, first + Count) of a sub-plane, split between the halves: half h loads chunks
  // first + h x per .. . Where Count is odd, half 1's last slot loads chunk Count - 1 again (the
  // addresses half 0 loads in the same instruction: no more bytes) and `share` never reads it.
  // Every lane loads, with no branch: a load under a half-wave branch made the join wait for the
  // loads issued before it, among them the next unit's first chunk, a DRAM round trip a trip.
  template <int Count>
  VK_DEVICE static void load_half(const uint8_t* plane, int first, int r, const Lane& L,
                                  vk::u32x4 (&mine)[(Count + 1) / 2]) {
    constexpr int per = (Count + 1) / 2;
    #pragma unroll
    for (int i = 0; i < per; ++i) {
      const int c = static_cast<int>(L.half) * per + i;
      mine[i] = vk::load16(plane + kquant_chunk_offset(first + (c < Count ? c : Count - 1), r));
    }
  }

  // The whole chunks from the halves' loads. A single chunk both halves loaded (the addresses are
  // the same) is the lane's own.
  template <int Count>
  VK_DEVICE static void share(const vk::u32x4 (&mine)[(Count + 1) / 2], const Lane& L,
                              vk::u32x4 (&out)[Count]) {
    constexpr int per = (Count + 1) / 2;
    if constexpr (Count == 1) {
      out[0] = mine[0];
      return;
    }
    #pragma unroll
    for (int i = 0; i < per; ++i) {
      if (per + i < Count) {
        exchange(mine[i], out[i], out[per + i]);
      } else {
        const vk::u32x4 other = vk::shfl_xor_reg<16>(mine[i]);
        out[i] = sel(L.half != 0, other, mine[i]);
      }
    }
  }

  // The same chunks paired instead (the wide rungs' order): instruction i brings chunks 2i (half
  // 0) and 2i + 1 (half 1), so the chunks arrive in column order, a pair at a time. A single chunk
  // both halves load, as load_half.
  template <int Count>
  VK_DEVICE static void load_pairs(const uint8_t* plane, int first, int r, const Lane& L,
                                   vk::u32x4 (&mine)[(Count + 1) / 2]) {
    static_assert(Count == 1 || Count % 2 == 0);
    #pragma unroll
    for (int i = 0; i < (Count + 1) / 2; ++i) {
      const int c = Count == 1 ? 0 : 2 * i + static_cast<int>(L.half);
      mine[i] = vk::load16(plane + kquant_chunk_offset(first + c, r));
    }
  }
  // Chunks 2i and 2i + 1 of load_pairs' instruction i, into the whole chunks.
  template <int Count>
  VK_DEVICE static void share_pair(const vk::u32x4 (&mine)[(Count + 1) / 2], int i,
                                   vk::u32x4 (&out)[Count]) {
    if constexpr (Count == 1)
      out[0] = mine[0];
    else
      exchange(mine[i], out[2 * i], out[2 * i + 1]);
  }

  // Byte b (0..3, a constant once unrolled) of w as a float, exact: one v_cvt_f32_ubyte<b> on
  // gfx1151 (the compiler would extract the byte first).
  VK_DEVICE static float byte_float(uint32_t w, int b) {
#if defined(VK_GPU_CODE_X)
    float f;
    switch (b) {
      case 0: __asm__("v_cvt_f32_ubyte0 %0, %1" : "=v"(f) : "v"(w)); break;
      case 1: __asm__("v_cvt_f32_ubyte1 %0, %1" : "=v"(f) : "v"(w)); break;
      case 2: __asm__("v_cvt_f32_ubyte2 %0, %1" : "=v"(f) : "v"(w)); break;
      default: __asm__("v_cvt_f32_ubyte3 %0, %1" : "=v"(f) : "v"(w)); break;
    }
    return f;
#else
    return static_cast<float>((w >> (8 * b)) & 0xffu);
#endif
  }

  // The 16 codes (as exact floats) of columns 16p .. 16p + 15 of group gi (0..3) of the unit (p
  // the lane's part), from the raw chunks (the layout of docs/kquant_layout.md with chunk numbers
  // relative to the unit).
  VK_DEVICE static void part_codes(const Raw& raw, int gi, uint32_t p, float (&q)[16]) {
    constexpr int Q = W::kFormat;
    if constexpr (Q == kIQ4_NL || Q == kIQ4_XS) {
      // Four table lookups a word (kquant_table16x4). The table holds its entries + 128 (each
      // byte's sign bit flipped), so the bytes convert as unsigned.
      constexpr uint64_t lo = kvalues_iq4nl_lo ^ 0x8080808080808080ull;
      constexpr uint64_t hi = kvalues_iq4nl_hi ^ 0x8080808080808080ull;
      // 128 in a register: a constant lets the compiler turn each byte's float less 128 into an
      // integer difference and a signed convert, an instruction more a value
      const float bias = vk::bits_float(opaque(0x43000000u));
      #pragma unroll
      for (int w = 0; w < 4; ++w) {
        const uint32_t e = opaque(kquant_table16x4(lo, hi, raw.c0[gi][w] >> (4 * p)));
        #pragma unroll
        for (int b = 0; b < 4; ++b) q[4 * w + b] = byte_float(e, b) - bias;
      }
      return;
    }
    uint32_t uw[4];
    part_bytes(raw, gi, p, uw);
    // Q6_K codes are the byte less 32: kept in a register, so that the float of the byte (one
    // v_cvt_f32_ubyte) less it stays a float subtraction, which pairs with the product in dual
    // issue; as a constant the compiler turns it into an integer difference, a byte extract and a
    // signed convert. (Q3_K's values come from a table, q3_table.)
    static_assert(Q != kQ3_K);
    const float bias = vk::bits_float(opaque(vk::float_bits(32.0f)));  // kquant_code_value's
    #pragma unroll
    for (int t = 0; t < 16; ++t) {
      const uint32_t u = (uw[t >> 2] >> (8 * (t & 3))) & 0xffu;
      if constexpr (Q == kQ6_K)
        q[t] = byte_float(uw[t >> 2], t & 3) - bias;  // both exact
      else if constexpr (Q == kQ2_K || Q == kQ4_K || Q == kQ5_K)
        q[t] = byte_float(uw[t >> 2], t & 3);
      else  // Q8_0
        q[t] = static_cast<float>(kquant_code_value<Q>(u));
    }
  }

  // The raw codes of columns 16p .. 16p + 15 of group gi, four to a word (code t in byte t % 4 of
  // word t / 4), built a word at a time; every format but the IQ4 ones.
  VK_DEVICE static void part_bytes(const Raw& raw, int gi, uint32_t p, uint32_t (&uw)[4]) {
    if constexpr (P::w0 == 8) {
      const vk::u32x4 c = sel(p != 0, raw.c0[2 * gi + 1], raw.c0[2 * gi]);
      #pragma unroll
      for (int w = 0; w < 4; ++w) uw[w] = c[w];
    } else if constexpr (P::w0 == 4) {
      #pragma unroll
      for (int w = 0; w < 4; ++w) uw[w] = (raw.c0[gi][w] >> (4 * p)) & 0x0f0f0f0fu;
    } else {  // w0 == 2: group gi is fields 2 (gi % 2) and 2 (gi % 2) + 1 of its chunk
      const uint32_t sh = 2 * (2 * (gi & 1) + p);
      #pragma unroll
      for (int w = 0; w < 4; ++w) uw[w] = (raw.c0[gi >> 1][w] >> sh) & 0x03030303u;
    }
    if constexpr (P::w1 == 1) {
      const uint32_t word = raw.c1[0][gi] >> (16 * p);
      #pragma unroll
      for (int w = 0; w < 4; ++w) {  // bits 4w .. 4w + 3 to the low bit of bytes 0..3
        uint32_t x = ((word >> (4 * w)) & 15u) * 0x00204081u;
        // (the shift kept out of the constant, which would no longer fit the 24-bit multiply)
        if constexpr (P::w0 > 3) x = opaque(x);
        uw[w] |= (x & 0x01010101u) << P::w0;
      }
    } else if constexpr (P::w1 == 2) {
      const uint32_t sh = 2 * (2 * (gi & 1) + p);
      #pragma unroll
      for (int w = 0; w < 4; ++w) uw[w] |= ((raw.c1[gi >> 1][w] >> sh) & 0x03030303u) << P::w0;
    }
  }

  // A Q3_K part's values from a table: a code u (0..7) stands for u - 4, so the part's 16 values
  // take at most 8, bf16(a x (u - 4)). The table holds the 8 entries' low bytes (lo) and high bytes
  // (hi), entry u in byte u of each word pair, so that v_perm_b32 with a word of codes as its
  // selector looks up four values at once. The entries are the bits of the product rounded value
  // by value: a x q is exact in fp32 (an fp16 d times a 6-bit scale, times at most 4), so bf16(a x
  // q) for q = +-1, +-2, -4 is bf16(a) times q, exactly; a and 3a are rounded once each, and 0 x a
  // is zero of a's sign (NaN where a is infinite or NaN).
  struct ByteTable {
    uint32_t lo[2], hi[2];
  };
  VK_DEVICE static ByteTable q3_table(float a) {
    const uint32_t r1 = bf16_round_high(a), r3 = bf16_round_high(3.0f * a);
    const float a1 = vk::bits_float(r1 & 0xffff0000u);  // bf16(a), as a float
    constexpr uint32_t kSign = 0x80000000u;
    const uint32_t e[8] = {vk::float_bits(-4.0f * a1), r3 ^ kSign, vk::float_bits(-2.0f * a1),
                           r1 ^ kSign, vk::float_bits(0.0f * a), r1, vk::float_bits(2.0f * a1), r3};
    uint32_t pair[4];  // entries 2i and 2i + 1: their low bytes, then their high bytes
    #pragma unroll
    for (int i = 0; i < 4; ++i) pair[i] = vk::byte_perm(e[2 * i + 1], e[2 * i], 0x07030602u);
    const auto bytes = [&](int i, uint32_t sel) { return vk::byte_perm(pair[i + 1], pair[i], sel); };
    return {{bytes(0, 0x05040100u), bytes(2, 0x05040100u)}, {bytes(0, 0x07060302u), bytes(2, 0x07060302u)}};
  }

  // The lane's part of group gi as 8 packed bf16 pairs: bf16(a x q - b) with the scales of the
  // part's 16 columns.
  VK_DEVICE static void part_group(const Raw& raw, const KQuantGroupScales& s, int gi, uint32_t p,
                                   uint32_t (&v)[8]) {
    part_values(raw, p != 0 ? s.a[1] : s.a[0], p != 0 ? s.b[1] : s.b[0], gi, p, v);
  }
  // The same from the part's own scales a, b.
  VK_DEVICE static void part_values(const Raw& raw, float a, float b, int gi, uint32_t p,
                                    uint32_t (&v)[8]) {
    if constexpr (W::kFormat == kQ3_K) {
      uint32_t uw[4];
      part_bytes(raw, gi, p, uw);
      const ByteTable tab = q3_table(a);
      #pragma unroll
      for (int w = 0; w < 4; ++w) {
        const uint32_t lo = vk::byte_perm(tab.lo[1], tab.lo[0], uw[w]);
        const uint32_t hi = vk::byte_perm(tab.hi[1], tab.hi[0], uw[w]);
        v[2 * w] = vk::byte_perm(hi, lo, 0x05010400u);  // columns 4w, 4w + 1
        v[2 * w + 1] = vk::byte_perm(hi, lo, 0x07030602u);
      }
    } else if constexpr (W::kFormat == kQ2_K) {
      // Four values per (a, b): a table lookup per code (code2_table), the same bits as the fma
      // and the rounding of each value below.
      uint32_t uw[4];
      part_bytes(raw, gi, p, uw);
      const Code2Table tab = code2_table(a, b);
      #pragma unroll
      for (int w = 0; w < 4; ++w) code2_pick(tab, uw[w], v[2 * w], v[2 * w + 1]);
    } else {
      float q[16];  // the codes' integers, exact
      part_codes(raw, gi, p, q);
      #pragma unroll
      for (int t = 0; t < 8; ++t) {
        // One fma rounds as the separate product and difference: where b can be nonzero (Q2_K,
        // Q4_K, Q5_K), a x q is exact in fp32 (an fp16 d, a scale byte and a code of at most 5
        // bits: at most 24 significant bits); where b is zero, the fma is the rounded product.
        const float lo = vk::fmaf_(a, q[2 * t], -b);
        const float hi = vk::fmaf_(a, q[2 * t + 1], -b);
        v[t] = pack_quiet(lo, hi);
      }
    }
  }

  // Scales of group g (0..7) of a 256-column block from the row's 16 meta bytes and its
  // super-block scale word (d in the low half, dmin in the high half where the format has one);
  // the same values as kquant_group_scales.
  VK_DEVICE static KQuantGroupScales scales_of(vk::u32x4 m, uint32_t ex, int g) {
    constexpr int Q = W::kFormat;
    auto byte = [&](int b) { return kquant_chunk_byte(m, b); };
    KQuantGroupScales s{};
    if constexpr (Q == kQ8_0 || Q == kIQ4_NL) {
      const float d = canonical_nan(
          vk::half_bits_to_float(static_cast<uint16_t>(byte(2 * g) | byte(2 * g + 1) << 8)));
      s.a[0] = s.a[1] = d;
      s.b[0] = s.b[1] = 0.0f;
    } else {
      const float d = canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(ex & 0xffffu)));
      if constexpr (Q == kQ2_K) {
        const float dmin = canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(ex >> 16)));
        #pragma unroll
        for (int h = 0; h < 2; ++h) {
          s.a[h] = d * static_cast<float>(byte(2 * g + h) & 15u);
          s.b[h] = dmin * static_cast<float>(byte(2 * g + h) >> 4);
        }
      } else if constexpr (Q == kQ4_K || Q == kQ5_K) {
        const float dmin = canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(ex >> 16)));
        s.a[0] = s.a[1] = d * static_cast<float>(byte(g));
        s.b[0] = s.b[1] = dmin * static_cast<float>(byte(8 + g));
      } else if constexpr (Q == kQ3_K || Q == kQ6_K) {
        #pragma unroll
        for (int h = 0; h < 2; ++h) {
          s.a[h] = d * static_cast<float>(static_cast<int8_t>(byte(2 * g + h)));
          s.b[h] = 0.0f;
        }
      } else {  // IQ4_XS
        s.a[0] = s.a[1] = d * static_cast<float>(static_cast<int8_t>(byte(g)));
        s.b[0] = s.b[1] = 0.0f;
      }
    }
    return s;
  }

  // bf16 bits of f rounded to nearest even: the bits of vk::bf16::from_float for every value but
  // NaN, which stays NaN (payload aside). Written with an unsigned min instead of a NaN test, so
  // no comparison mask stays live: the inputs are results of float arithmetic, whose NaNs are
  // quiet (exponent all ones, top mantissa bit set), and the min stops the one carry that could
  // leave the exponent field.
  VK_DEVICE static uint32_t bf16_bits(float f) {
    const uint32_t u = vk::float_bits(f);
    const uint32_t mag = ((u & 0x7fffffffu) + 0x7fffu + ((u >> 16) & 1u)) >> 16;
    return __builtin_elementwise_min(mag, 0x7fffu) | ((u >> 16) & 0x8000u);
  }
  VK_DEVICE static uint32_t pack(float lo, float hi) {
    return (bf16_bits(lo) & 0xffffu) | (bf16_bits(hi) << 16);
  }
  // pack with no NaN test (pack_bf16x2_quiet, gemm_proj_core.h): the decoders' NaNs qualify.
  VK_DEVICE static uint32_t pack_quiet(float lo, float hi) { return pack_bf16x2_quiet(lo, hi); }
  VK_DEVICE static float canonical_nan(float x) { return velkora::gemm_core::canonical_nan(x); }
  VK_DEVICE static float fp8_scaled(uint32_t v, float scale) { return fp8_top_scaled(v << 24, scale); }

  // 8 fp8 values (two words) to bf16 with the block scale: bf16(fp8 x scale), the prefill GEMM's
  // weights. Its NaNs are canonical (NaN codes) or carry a bf16 scale's payload, whose low 16 bits
  // are zero: pack_quiet rounds them all.
  VK_DEVICE static vk::u32x4 dequant8(uint32_t w0, uint32_t w1, float scale) {
    vk::u32x4 out;
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const uint32_t w = h ? w1 : w0;
      float f[4];
#pragma unroll
      for (int i = 0; i < 4; ++i) f[i] = fp8_top_scaled(w << (24 - 8 * i), scale);
      out[2 * h] = pack_quiet(f[0], f[1]);
      out[2 * h + 1] = pack_quiet(f[2], f[3]);
    }
    return out;
  }

  // Keeps the WMMAs that made x before this point: the optimiser would otherwise sink a trip's
  // WMMAs below the next unit's loads, to the trip's end, keeping every group's operands live.
  VK_DEVICE static void pin(vk::f32x8& x) {
#if defined(VK_GPU_CODE)
    __asm__ volatile("" : "+v"(x));
#else
    (void)x;
#endif
  }

  // The B operands of a k-quant group from the lane's part (8 packed bf16 pairs): the group's
  // first 16 columns in b0, the other 16 in b1, the partner lane's part taken with a shuffle.
  VK_DEVICE static void part_operands(const uint32_t (&v)[8], vk::i16x16& b0, vk::i16x16& b1) {
    vk::u32x4 m0{v[0], v[1], v[2], v[3]}, m1{v[4], v[5], v[6], v[7]};
    vk::u32x4 o0 = vk::shfl_xor_reg<16>(m0), o1 = vk::shfl_xor_reg<16>(m1);
    swap_where(kUpperHalf, m0, o0);  // half-wave 1 holds the second K half
    swap_where(kUpperHalf, m1, o1);
    b0 = join(m0, m1);
    b1 = join(o0, o1);
  }

  // A group's products on every row tile, each tile's WMMAs kept in place (pin).
  VK_DEVICE static void mma_pinned(const vk::i16x16 (&a0)[kRowTiles],
                                   const vk::i16x16 (&a1)[kRowTiles], vk::i16x16 b0,
                                   vk::i16x16 b1, vk::f32x8 (&acc)[kRowTiles]) {
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i) {
      acc[i] = vk::wmma_bf16(a0[i], b0, acc[i]);
      acc[i] = vk::wmma_bf16(a1[i], b1, acc[i]);
      pin(acc[i]);
    }
  }

  // Keeps each group's operand loads and decode after the previous group's WMMAs, so the live
  // operands of one group at a time stay in registers (the unit's weight loads are already issued).
  VK_DEVICE static void group_fence() {
#if defined(VK_GPU_CODE)
    __builtin_amdgcn_sched_barrier(0);
#endif
  }

  // ---- Q3_K and Q5_K: the next unit's loads issued before the unit's decode ------------------------
  // A trip issues group 0's activation, takes the unit's chunks and scales out of the registers the
  // previous trip loaded, issues the next unit's chunks and scales into them, and only then
  // decodes. Loads complete in order, so a wait for an activation load issued after the next
  // unit's loads waits for those as well: the first such wait (group 1's) comes after group 0's
  // decode and products and group 1's decode, and group 0's activation, issued before them, is
  // waited for alone. The scales come with the chunks a trip ahead: the unit's half of the row's
  // scale bytes and the row's super-block scales (which both units of a block read), so no trip
  // waits for a scale load it issued itself. Every load addresses the band (or the row block of A)
  // through a uniform base and a lane offset fixed over the loop.
  static constexpr bool kKqAhead =
      kKQuant && (IsKQuantWeight<W>::format == kQ3_K || IsKQuantWeight<W>::format == kQ5_K);

  // The meta bytes of one unit (half hb of its block): Q3_K bytes 8 hb .. 8 hb + 7 of the row's
  // scales and d; Q5_K scale bytes 4 hb .. 4 hb + 3, min bytes 8 + 4 hb .. 8 + 4 hb + 3, and
  // d | dmin << 16.
  struct UnitMeta {
    uint32_t sc[2];
    uint32_t ex;
  };

  // The scales of the lane's part of group gi (0..3) of the unit, as scales_of gives them.
  struct UnitScales {
    float d, dmin;
    uint32_t sc[2];  // Q3_K: the unit's scale words shifted right by 8 x part (the part's bytes
                     // at bits 0 and 16); Q5_K: the scale and min words
    VK_DEVICE float a(int gi) const {
      if constexpr (W::kFormat == kQ3_K)
        return d * static_cast<float>(signed_byte(sc[gi >> 1] >> (16 * (gi & 1))));
      else
        return d * byte_float(sc[0], gi);
    }
    VK_DEVICE float b(int gi) const {
      if constexpr (W::kFormat == kQ3_K)
        return 0.0f;
      else
        return dmin * byte_float(sc[1], gi);
    }
  };
  VK_DEVICE static UnitScales unit_scales(const UnitMeta& m, uint32_t p) {
    UnitScales s;
    s.d = canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(m.ex & 0xffffu)));
    if constexpr (W::kFormat == kQ3_K) {
      s.dmin = 0.0f;
      s.sc[0] = m.sc[0] >> (8 * p);
      s.sc[1] = m.sc[1] >> (8 * p);
    } else {
      s.dmin = canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(m.ex >> 16)));
      s.sc[0] = m.sc[0];
      s.sc[1] = m.sc[1];
    }
    return s;
  }

  // Q5_K at S = 32 loads group 0's activation after the group's decode, as the other groups: its
  // two row tiles live across the unit's chunks and scales would take the kernels past 120
  // registers (12 waves a SIMD); its first wait then covers the next unit's loads.
  static constexpr bool kAFirst = !(S == 32 && IsKQuantWeight<W>::format == kQ5_K);
  template <bool AllA>
  VK_DEVICE static void run_ahead(const vk::bf16* a, const WeightArgT<W>& w, int64_t M,
                                  int64_t tile, int64_t row0, int64_t k_begin, int64_t k_end,
                                  const Lane& L, vk::f32x8 (&acc)[kRowTiles]) {
    constexpr int Q = W::kFormat;
    constexpr int64_t K = Kc;
    static_assert(K % 256 == 0, "k-quant decode streams take whole 256-column blocks");
    static_assert(kRaw1 == 1 && P::meta_bytes % 16 == 0);
    constexpr int64_t kb = K / 256;
    constexpr int E = P::extra_per_row;
    const int64_t kQuantBlock = kquant_quant_block_offset<Q>(K, 0, 1);  // bytes of a block
    const uint32_t kChunks1 = static_cast<uint32_t>(kquant_subplane1_offset<Q>(256));
    // The wave's band (uniform: a wave's 16 rows are half a band) and the lane's row in it.
    const int64_t band = tile * 4 + (L.wave % kColWaves) / 2;
    const uint32_t r = (L.wave & 1u) * 16 + L.slot;
    const uint8_t* const quant =
        reinterpret_cast<const uint8_t*>(w.quant) + kquant_quant_block_offset<Q>(K, band, 0);
    const uint8_t* const meta = w.meta + kquant_meta_block_offset<Q>(kb, band, 0);
    // Lane offsets: the half's chunks of sub-plane 0 (load_half's), the sub-plane 1 chunk (both
    // halves), the row's scale bytes and super-block scales.
    // (an even count of sub-plane-0 chunks: the half's chunks are consecutive, one offset apart)
    constexpr int per0 = kMine0;
    static_assert(kRaw0 == 2 * per0);
    const uint32_t off0 = static_cast<uint32_t>(kquant_chunk_offset(L.half * per0, r));
    const uint32_t off1 = static_cast<uint32_t>(kquant_chunk_offset(0, r));
    const uint32_t off_sc = 16 * r, off_ex = 512 + E * r;
    // The activation: row tile i's lane row (clamped as load_a clamps it) from the row block's
    // first row, a byte offset from the uniform base a + row0 x K + k.
    uint32_t off_a[kRowTiles];
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i) {
      const int64_t row = row0 + i * 16 + L.slot;
      off_a[i] = static_cast<uint32_t>(((row < M ? row : M - 1) - row0) * K * 2);
    }
    auto load_a_at = [&](int64_t k, vk::i16x16 (&a0)[kRowTiles], vk::i16x16 (&a1)[kRowTiles]) {
      const uint8_t* base = reinterpret_cast<const uint8_t*>(a + row0 * K + k);
      #pragma unroll
      for (int i = 0; i < kRowTiles; ++i) {
        vk::u32x4 c[4];
        #pragma unroll
        for (int q = 0; q < 4; ++q) c[q] = vk::load16(base + off_a[i] + 16 * q);
        a0[i] = join(c[0], c[1]);
        a1[i] = join(c[2], c[3]);
      }
    };

    auto load_unit = [&](int64_t k, Mine& m, UnitMeta& um) {
      const int64_t j = k / 256, hb = (k % 256) / 128;
      const uint8_t* qb = quant + j * kQuantBlock;
      const vk::UniformPtr p0 = vk::uniform_ptr(qb + hb * kRaw0 * 512);
      #pragma unroll
      for (int i = 0; i < per0; ++i) m.c0[i] = vk::load16(p0, off0 + 512 * i);
      m.c1[0] = vk::load16(vk::uniform_ptr(qb + kChunks1 + hb * 512), off1);
      const uint8_t* mb = meta + j * P::meta_bytes;
      if constexpr (Q == kQ3_K) {
        const vk::u32x2 sc = vk::load8(vk::uniform_ptr(mb + 8 * hb), off_sc);
        um.sc[0] = sc[0];
        um.sc[1] = sc[1];
        um.ex = vk::load2(vk::uniform_ptr(mb), off_ex);
      } else {
        const vk::UniformPtr ps = vk::uniform_ptr(mb + 4 * hb);
        um.sc[0] = vk::load4(ps, off_sc);
        um.sc[1] = vk::load4(ps, off_sc + 8);
        um.ex = vk::load4(vk::uniform_ptr(mb), off_ex);
      }
    };

    Mine mine;
    UnitMeta um;
    load_unit(k_begin, mine, um);
    auto trip = [&](int64_t k, auto more) {
      vk::i16x16 a0[kRowTiles], a1[kRowTiles];
      vk::i16x16 all0[AllA ? 4 : 1][kRowTiles], all1[AllA ? 4 : 1][kRowTiles];
      if constexpr (AllA) {
        #pragma unroll
        for (int gi = 0; gi < 4; ++gi) load_a_at(k + 32 * gi, all0[gi], all1[gi]);
        group_fence();  // the unit's meta loads too, ahead of the first wait
      } else if constexpr (kAFirst) {
        load_a_at(k, a0, a1);
      }
      Raw raw;
      share<kRaw0>(mine.c0, L, raw.c0);
      share<kRaw1>(mine.c1, L, raw.c1);
      const UnitScales us = unit_scales(um, L.part);
      if constexpr (decltype(more)::value) load_unit(k + 128, mine, um);
      group_fence();
      #pragma unroll
      for (int gi = 0; gi < 4; ++gi) {
        uint32_t v[8];
        part_values(raw, us.a(gi), us.b(gi), gi, L.part, v);
        vk::i16x16 b0, b1;
        part_operands(v, b0, b1);
        if constexpr (AllA) {
          mma_pinned(all0[gi], all1[gi], b0, b1, acc);
        } else {
          if (gi > 0 || !kAFirst) {
            group_fence();
            load_a_at(k + 32 * gi, a0, a1);
          }
          mma_pinned(a0, a1, b0, b1, acc);
        }
        group_fence();
      }
    };
#pragma unroll 1
    for (int64_t k = k_begin; k + 128 < k_end; k += 128) trip(k, std::true_type{});
    trip(k_end - 128, std::false_type{});
  }

  // ---- the K loop ----------------------------------------------------------------------------------
  // Accumulates columns [k_begin, k_end) (multiples of 128) of row block `row0` and column tile
  // `tile` into acc. AllA (k-quant weights; the wide rungs' slices of 1 to 4 units at 16 rows,
  // where each trip's round trips are the call's latency) issues a unit's four groups of activation
  // at the top of its trip, with its meta, before anything is waited for: one round trip to the
  // first WMMA instead of one a group, for 64 more registers (occupancy does not bind a grid of 32
  // blocks; at 32 rows, 128 more would leave 6 waves a SIMD). The arithmetic and its order are the
  // same.
  template <bool AllA = false>
  VK_DEVICE static void run(const vk::bf16* a, const WeightArgT<W>& w, int64_t M, int64_t N,
                            int64_t tile, int64_t row0, int64_t k_begin, int64_t k_end,
                            const Lane& L, vk::f32x8 (&acc)[kRowTiles]) {
    constexpr int64_t K = Kc;
    const int64_t n = tile * 128 + L.n_local;  // weight row
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i) acc[i] = vk::f32x8{};
    if (!L.col_valid) return;  // S = 32: waves 8..15 own no columns

    if constexpr (kKqAhead) {
      run_ahead<AllA>(a, w, M, tile, row0, k_begin, k_end, L, acc);
    } else if constexpr (kKQuant) {
      constexpr int Q = W::kFormat;
      static_assert(K % 256 == 0, "k-quant decode streams take whole 256-column blocks");
      constexpr int64_t kb = K / 256;
      const int64_t band = n / kKqBandRows;
      const int r = static_cast<int>(n % kKqBandRows);
      constexpr int E = KQuantPlanes<Q>::extra_per_row;
      // The half's chunks of unit k. AllA: sub-plane 1 (which every group reads) first, then
      // sub-plane 0 in pairs, in column order (load_pairs).
      auto load_raw = [&](int64_t k, Mine& m) {
        const int64_t j = k / 256;
        const int hb = static_cast<int>((k % 256) / 128);
        const uint8_t* qb = reinterpret_cast<const uint8_t*>(w.quant) +
                            kquant_quant_block_offset<Q>(K, band, j);
        if constexpr (AllA) {
          if constexpr (kRaw1 != 0)
            load_pairs<kRaw1>(qb + kquant_subplane1_offset<Q>(256), hb * kRaw1, r, L, m.c1);
          load_pairs<kRaw0>(qb, hb * kRaw0, r, L, m.c0);
        } else {
          load_half<kRaw0>(qb, hb * kRaw0, r, L, m.c0);
          if constexpr (kRaw1 != 0)
            load_half<kRaw1>(qb + kquant_subplane1_offset<Q>(256), hb * kRaw1, r, L, m.c1);
        }
      };
      vk::u32x4 meta_row{};
      uint32_t meta_ex = 0;
      // The row's super-block scales out of the word holding them (2 bytes at 512 + E r).
      auto ex_of = [&](uint32_t word) {
        return E == 4 ? word : (word >> (8 * ((512 + E * r) & 3))) & 0xffffu;
      };
      Mine mine;
      // One trip: unit k, its chunks already issued into `mine`; with More, the next unit's
      // chunks are issued into `mine` after the trip's last activation loads, so they stay in
      // flight across the back edge while the last WMMAs run and the next trip begins.
      // AllA: group gi takes apart only the chunk pairs it reads, and a slice of one unit (first)
      // issues the unit's chunks in the trip, after its scales and activation (from L2, early):
      // loads complete in order, so a group waits for its own pairs and those before them, and
      // with all of the call's bytes issued at once the unit's first groups run while its last
      // pairs still stream. The chunks, the values and the order of the products are the same.
      auto trip = [&](int64_t k, auto more, auto first) {
        const int64_t j = k / 256;
        const int hb = static_cast<int>((k % 256) / 128);
        if (hb == 0 || k == k_begin) {
          // Every lane loads its row's 16 scale bytes and the word holding its super-block
          // scales, both issued before either is waited for: one round trip, where loads split
          // between the halves (under EXEC masks, into the same registers) were waited one after
          // the other. The two halves read the same bytes, so the DRAM bytes are the same.
          const uint8_t* mb = w.meta + kquant_meta_block_offset<Q>(kb, band, j);
          meta_row = vk::load16(mb + 16 * r);
          if constexpr (E != 0) {
            const uint32_t word = vk::load4(mb + ((512 + E * r) & ~3));
            // AllA: the word as loaded, its scales taken out where they are used, so that
            // nothing waits for it before the chunks issue
            meta_ex = AllA ? word : ex_of(word);
          }
        }
        if constexpr (decltype(first)::value) group_fence();  // the scales' loads ahead
        vk::i16x16 all0[AllA ? 4 : 1][kRowTiles], all1[AllA ? 4 : 1][kRowTiles];
        if constexpr (AllA) {
          #pragma unroll
          for (int gi = 0; gi < 4; ++gi) load_a(a, M, K, row0, k + 32 * gi, L, all0[gi], all1[gi]);
          if constexpr (decltype(first)::value) load_raw(k, mine);
          group_fence();
        }
        Raw raw;
        if constexpr (!AllA) {
          share<kRaw0>(mine.c0, L, raw.c0);
          if constexpr (kRaw1 != 0) share<kRaw1>(mine.c1, L, raw.c1);
        }
        #pragma unroll
        for (int gi = 0; gi < 4; ++gi) {
          if constexpr (AllA) {
            // pair i of sub-plane 0 holds groups 4i / kMine0 ..; sub-plane 1 serves every group
            if constexpr (kRaw1 != 0)
              if (gi == 0)
                #pragma unroll
                for (int i = 0; i < kMine1; ++i) share_pair<kRaw1>(mine.c1, i, raw.c1);
            if (gi * kMine0 % 4 == 0) share_pair<kRaw0>(mine.c0, gi * kMine0 / 4, raw.c0);
          }
          const KQuantGroupScales s =
              scales_of(meta_row, AllA ? ex_of(meta_ex) : meta_ex, 4 * hb + gi);
          uint32_t v[8];
          part_group(raw, s, gi, L.part, v);
          vk::i16x16 b0, b1;
          part_operands(v, b0, b1);
          // Every row tile's A after the weights are decoded, issued together: the second tile's
          // round trip runs under the first's.
          group_fence();
          if constexpr (AllA) {
            if constexpr (decltype(more)::value)
              if (gi == 3) load_raw(k + 128, mine);
            mma_pinned(all0[gi], all1[gi], b0, b1, acc);
          } else {
            vk::i16x16 a0[kRowTiles], a1[kRowTiles];
            load_a(a, M, K, row0, k + 32 * gi, L, a0, a1);
            if constexpr (decltype(more)::value)
              if (gi == 3) load_raw(k + 128, mine);
            mma_pinned(a0, a1, b0, b1, acc);
          }
          group_fence();
        }
      };
      if (AllA && k_begin + 128 == k_end) {  // (a constant in the split kernels)
        trip(k_begin, std::false_type{}, std::bool_constant<AllA>{});
      } else {
        load_raw(k_begin, mine);
#pragma unroll 1
        for (int64_t k = k_begin; k + 128 < k_end; k += 128)
          trip(k, std::true_type{}, std::false_type{});
        trip(k_end - 128, std::false_type{}, std::false_type{});
      }
    } else if constexpr (kFp8) {
      // Weight form, one byte per element: a slice of 128 rows x 32 columns is 4096 bytes; a block
      // row is two 16-value chunks, chunk j stored at j ^ ((r >> 1) & 1).
      const int64_t r = L.n_local % 32;
      const uint8_t* base = w.data + tile * (K / 32) * 4096 + (L.n_local / 32) * 1024 + r * 32;
      const vk::bf16* scales = w.scales + tile * (K / 128);
      const bool swap = ((r >> 1) & 1) != 0;
      // the lanes whose own chunk holds columns 16..31 of the slice
      const uint32_t second_lanes = vk::ballot((L.half != 0) != swap);
      auto load_w = [&](int64_t k) { return vk::load16(base + (k / 32) * 4096 + 16 * L.half); };
      // Two steps a trip (K / sk is a multiple of 128), both chunks of the next trip issued after
      // the trip's last activation loads, so a trip's 1 KiB of weight is in flight across the
      // back edge. A step decodes its chunk first (each half the chunk it loaded, columns
      // 16 (half ^ swap) .. + 15, taking the other 16 from its partner as packed bf16), then loads
      // the activation one row tile at a time, so that one step's operands are live at a time.
      vk::u32x4 mine[2] = {load_w(k_begin), load_w(k_begin + 32)};
      auto step = [&](int64_t k, vk::u32x4 cur, float scale, auto prefetch) {
        vk::u32x4 d0 = dequant8(cur[0], cur[1], scale);
        vk::u32x4 d1 = dequant8(cur[2], cur[3], scale);
        vk::u32x4 o0 = vk::shfl_xor_reg<16>(d0), o1 = vk::shfl_xor_reg<16>(d1);
        swap_where(second_lanes, d0, o0);
        swap_where(second_lanes, d1, o1);
        const vk::i16x16 b0 = join(d0, d1), b1 = join(o0, o1);
#pragma unroll
        for (int i = 0; i < kRowTiles; ++i) {
          group_fence();
          vk::i16x16 a0, a1;
          load_a_tile(a, M, K, row0 + 16 * i, k, L, a0, a1);
          if (i == kRowTiles - 1) prefetch();
          acc[i] = vk::wmma_bf16(a0, b0, acc[i]);
          acc[i] = vk::wmma_bf16(a1, b1, acc[i]);
          pin(acc[i]);
        }
        group_fence();
      };
      auto trip = [&](int64_t k, auto more) {
        const float scale = scales[k / 128].to_float();  // steps k and k + 32 share a block
        const vk::u32x4 cur0 = mine[0], cur1 = mine[1];
        step(k, cur0, scale, [] {});
        step(k + 32, cur1, scale, [&] {
          if constexpr (decltype(more)::value) {
            mine[0] = load_w(k + 64);
            mine[1] = load_w(k + 96);
          }
        });
      };
#pragma unroll 1
      for (int64_t k = k_begin; k + 64 < k_end; k += 64) trip(k, std::true_type{});
      trip(k_end - 64, std::false_type{});
    } else {
      // Weight form, bf16: a slice is 128 rows x 32 columns (8192 bytes); a block row is four
      // 8-column chunks, chunk j stored at j ^ ((r >> 1) & 3). Half h loads stored chunks 2h, 2h+1.
      const int64_t r = L.n_local % 32;
      const vk::bf16* base = w + tile * (K / 32) * 4096 + (L.n_local / 32) * 1024 + r * 32;
      const uint32_t sw = static_cast<uint32_t>((r >> 1) & 3);
      // Step k with its chunks already loaded into `mine`; with More, the next step's chunks
      // are loaded after this step's activation, in flight across the back edge.
      vk::u32x4 mine[2];
      auto load_w = [&](int64_t k) {
#pragma unroll
        for (int i = 0; i < 2; ++i) mine[i] = vk::load16(base + (k / 32) * 4096 + 16 * L.half + 8 * i);
      };
      load_w(k_begin);
      auto step = [&](int64_t k, auto more) {
        vk::i16x16 a0[kRowTiles], a1[kRowTiles];
        load_a(a, M, K, row0, k, L, a0, a1);
        vk::u32x4 x[4];  // stored order
        x[0] = mine[0];
        x[1] = mine[1];
        exchange(x[0], x[0], x[2]);
        exchange(x[1], x[1], x[3]);
        // logical chunk j = stored j ^ sw
        vk::u32x4 y[4], z[4];
#pragma unroll
        for (int j = 0; j < 4; ++j) y[j] = sel((sw & 2) != 0, x[j ^ 2], x[j]);
#pragma unroll
        for (int j = 0; j < 4; ++j) z[j] = sel((sw & 1) != 0, y[j ^ 1], y[j]);
        // The next step's chunks load into `mine` only once its chunks are taken apart, so the
        // loads target the loop's own registers: no copy waits for them before the back edge.
        group_fence();
        if constexpr (decltype(more)::value) load_w(k + 32);
        group_fence();
        mma(a0, a1, join(z[0], z[1]), join(z[2], z[3]), acc);
      };
#pragma unroll 1
      for (int64_t k = k_begin; k + 32 < k_end; k += 32) step(k, std::true_type{});
      step(k_end - 32, std::false_type{});
    }
  }

  // Writes the block's sums unrounded, two neighbouring columns a store (8 bytes), into the
  // row-major fp32 matrix `out` of row stride ld: rows row0 .. row0 + S - 1 below M, the columns of
  // tile `tile`.
  VK_DEVICE static void store_f32(float* out, int64_t ld, int64_t M, int64_t tile, int64_t row0,
                                  const Lane& L, const vk::f32x8 (&acc)[kRowTiles]) {
    const int64_t col = tile * 128 + L.n_local;
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i)
      #pragma unroll
      for (int r = 0; r < 8; ++r) {
        const float mine = acc[i][r];
        const float next = vk::shfl_xor_reg<1>(mine);
        const int64_t row = row0 + i * 16 + 2 * r + L.half;
        if ((L.slot & 1) == 0 && L.col_valid && row < M)
          vk::store8(out + row * ld + col, vk::u32x2{vk::float_bits(mine), vk::float_bits(next)});
      }
  }

  // The same as bf16 (nearest even), two neighbouring columns a 4-byte store. (The two loops stay
  // apart: one loop taking the store as a callable costs every decode kernel a register on gfx1151.)
  VK_DEVICE static void store_bf16(vk::bf16* out, int64_t ld, int64_t M, int64_t tile,
                                   int64_t row0, const Lane& L,
                                   const vk::f32x8 (&acc)[kRowTiles]) {
    const int64_t col = tile * 128 + L.n_local;
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i)
      #pragma unroll
      for (int r = 0; r < 8; ++r) {
        const float mine = acc[i][r];
        const float next = vk::shfl_xor_reg<1>(mine);
        const int64_t row = row0 + i * 16 + 2 * r + L.half;
        if ((L.slot & 1) == 0 && L.col_valid && row < M)
          vk::store4(out + row * ld + col, pack(mine, next));
      }
  }

  VK_DEVICE static void mma(const vk::i16x16 (&a0)[kRowTiles], const vk::i16x16 (&a1)[kRowTiles],
                            vk::i16x16 b0, vk::i16x16 b1, vk::f32x8 (&acc)[kRowTiles]) {
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i) {
      acc[i] = vk::wmma_bf16(a0[i], b0, acc[i]);
      acc[i] = vk::wmma_bf16(a1[i], b1, acc[i]);
    }
  }
};

// ---- the decode-stream gemm_kernel ---------------------------------------------------------------
// Block (x, y): columns 128x .. 128x + 127, rows Sy .. Sy + S - 1, all of K. Rows at and past M
// are neither read nor written. The output pairs two neighbouring columns into one 4-byte store.
// The flag selects no different arithmetic: both values of it run this body.
template <class W, int64_t Nt, int Kc, int S, bool Flag>
struct ProjKernel<ProjConfigFor<W, Nt, Kc, ProjDecodeStream<S>, Flag>> {
  using Cfg = ProjConfigFor<W, Nt, Kc, ProjDecodeStream<S>, Flag>;
  using Core = DecodeCore<W, Nt, Kc, S>;
  static_assert(Kc % 128 == 0 && Kc > 0 && Nt % 128 == 0);

  VK_DEVICE static void run(const typename Cfg::Params& p) {
    const typename Core::Lane L = Core::lane_info();
    const int64_t N = Nt != 0 ? Nt : p.N;
    const int64_t tile = blockIdx.x, row0 = static_cast<int64_t>(blockIdx.y) * S;
    vk::f32x8 acc[Core::kRowTiles];
    Core::run(p.a, p.w, p.M, N, tile, row0, 0, Kc, L, acc);
    Core::store_bf16(p.c, N, p.M, tile, row0, L, acc);
  }
};

// ---- split-K -------------------------------------------------------------------------------------

// The narrow ids' wide rungs (16 and 32 slices, attention/mla/dsv4_proj_wide.h; no ladder reaches
// them) run the K loop with AllA (16 rows) and end wave by wave: a counter for each column wave of
// a tile, so that the last of the sk waves of a column band adds that band's partials while the
// other bands are still arriving, with no barrier and no LDS. The ladders keep one counter a tile
// (a slot then covers 4096 tiles) and the block-wide ending.
template <int Sk>
inline constexpr bool kSplitkWaveEnding = Sk == 16 || Sk == 32;
template <int Sk>
inline constexpr int kSplitkCountersPerTile = kSplitkWaveEnding<Sk> ? 8 : 1;

// The ending of a wave-ending split (kSplitkWaveEnding): wave w of every slice of a tile stored
// the partials of columns 16 w .. 16 w + 15; its arrival on the band's counter tells whether it is
// the band's last. The last adds the band's sk partials in slice order from +0.0 (the bits of the
// tile-wide ending and of splitk_reduce_kernel), every lane two neighbouring columns of its rows
// (below), with all the loads of a group of rows issued before the first add, and returns the
// counter to 0.
template <class Core, int S, int sk, class Params>
VK_DEVICE void splitk_wave_ending(const Params& p, int64_t N, int64_t M, int64_t tile,
                                  int64_t row0, const typename Core::Lane& L) {
  if (!L.col_valid) return;  // S = 32: waves 8..15 stored nothing
  const uint32_t band = L.wave % Core::kColWaves;
  int32_t* counter = p.counters +
                     (static_cast<int64_t>(blockIdx.y) * gridDim.x + blockIdx.x) * Core::kColWaves +
                     band;
  __threadfence();
  // (every lane's stores before the count: on the CPU target the lanes of a wave meet only at its
  // collectives, and the last rows' stores follow the last shuffle of store_f32)
  (void)vk::ballot(true);
  int32_t arrived = 0;
  if (L.lane == 0) arrived = vk::atomic_add(counter, 1);
  if (vk::readfirstlane(arrived) != sk - 1) return;
  __threadfence();
  const int64_t col = tile * 128 + band * Core::kCols + 2 * (L.lane % 8);
  const int64_t rows = (M - row0 < S ? M - row0 : S);
  const int64_t plane = M * N;  // floats between two slices' partials
  // A lane adds rows r + lane / 8 (S = 16) or r + lane / 8 and r + 4 + lane / 8 (S = 32, where a
  // band's wave has up to 32 rows: half the trips, for 64 more registers) of each group of 4 x At
  // rows, from a uniform base a group and slice, so the lane offset stays small. At 32 rows a row
  // past the block's last is read as row r again (loaded, not stored), so that the loads of a
  // group issue under one EXEC.
  constexpr int kAt = S == 32 ? 2 : 1;
  for (int64_t r = 0; r < rows; r += 4 * kAt) {  // uniform
    const float* base = p.splitk_ws + (row0 + r) * N;
    uint32_t off[kAt];
    bool mine[kAt];
    #pragma unroll
    for (int i = 0; i < kAt; ++i) {
      const int64_t rr = L.lane / 8 + 4 * i;
      mine[i] = r + rr < rows;
      off[i] = static_cast<uint32_t>(((mine[i] ? rr : 0) * N + col) * 4);
    }
    if (kAt == 1 && !mine[0]) continue;
    vk::u32x2 v[kAt][sk];
    #pragma unroll
    for (int zz = 0; zz < sk; ++zz) {
      const vk::UniformPtr slice = vk::uniform_ptr(base + zz * plane);
      #pragma unroll
      for (int i = 0; i < kAt; ++i) v[i][zz] = vk::load8(slice, off[i]);
    }
    Core::group_fence();  // every load in flight before the first add waits
    #pragma unroll
    for (int i = 0; i < kAt; ++i) {
      float s0 = 0.0f, s1 = 0.0f;
      #pragma unroll
      for (int zz = 0; zz < sk; ++zz) {
        s0 += vk::bits_float(v[i][zz][0]);
        s1 += vk::bits_float(v[i][zz][1]);
      }
      if (mine[i]) vk::store4(p.c + (row0 + r + L.lane / 8 + 4 * i) * N + col, Core::pack(s0, s1));
    }
  }
  if (L.lane == 0) vk::atomic_exch(counter, 0);
}

// Block (x, y, z): the tile of the decode stream over slice z of K (K/sk columns). Writes its fp32
// partial tile; with a counter slot, the block that completes a tile last adds the sk partials in
// slice order, writes the bf16 tile and returns the tile's counter to 0 (the wide rungs: the wave
// that completes a column band last, splitk_wave_ending).
template <class Cfg>
__global__ void __launch_bounds__(16 * Cfg::kRows) proj_decode_splitk_kernel(typename Cfg::Params p) {
  constexpr int S = Cfg::kRows, sk = Cfg::kSplit;
  constexpr int64_t Kc = Cfg::kK, Nt = Cfg::kNt;
  using Core = DecodeCore<typename Cfg::Weight, Nt, static_cast<int>(Kc), S>;
  static_assert(Kc % (128 * sk) == 0, "every slice is whole 128-column units");

  const typename Core::Lane L = Core::lane_info();
  const int64_t N = Nt != 0 ? Nt : p.N;
  const int64_t M = p.M;
  const int64_t tile = blockIdx.x, row0 = static_cast<int64_t>(blockIdx.y) * S;
  const int64_t z = blockIdx.z;
  constexpr int64_t slice = Kc / sk;
  vk::f32x8 acc[Core::kRowTiles];
  Core::template run<kSplitkWaveEnding<sk> && S == 16>(p.a, p.w, M, N, tile, row0, z * slice,
                                                       (z + 1) * slice, L, acc);

  Core::store_f32(p.splitk_ws + z * M * N, N, M, tile, row0, L, acc);
  if (p.counters == nullptr) return;
  if constexpr (kSplitkWaveEnding<sk>) {
    splitk_wave_ending<Core, S, sk>(p, N, M, tile, row0, L);
  } else {
    __shared__ int32_t last;  // 4 bytes
    const uint32_t t = threadIdx.x;
    int32_t* counter = p.counters + blockIdx.y * gridDim.x + blockIdx.x;
    __threadfence();
    __syncthreads();
    if (t == 0) last = vk::atomic_add(counter, 1) == sk - 1;
    __syncthreads();
    if (!last) return;
    __threadfence();
    // 16 threads a row, 8 columns each.
    const int64_t row = row0 + t / 16;
    const int64_t c8 = tile * 128 + (t % 16) * 8;
    if (row < M) {
      float sum[8] = {};
      #pragma unroll
      for (int zz = 0; zz < sk; ++zz) {
        const float* src = p.splitk_ws + (zz * M + row) * N + c8;
        const vk::u32x4 x0 = vk::load16(src), x1 = vk::load16(src + 4);
        #pragma unroll
        for (int e = 0; e < 4; ++e) {
          sum[e] += vk::bits_float(x0[e]);
          sum[4 + e] += vk::bits_float(x1[e]);
        }
      }
      vk::store16(p.c + row * N + c8,
                  vk::u32x4{Core::pack(sum[0], sum[1]), Core::pack(sum[2], sum[3]),
                            Core::pack(sum[4], sum[5]), Core::pack(sum[6], sum[7])});
    }
    if (t == 0) vk::atomic_exch(counter, 0);
  }
}

// ---- band split --------------------------------------------------------------------------------
// A wide rung whose 16-column bands alone fill the device (Hidden256 at 16 slices: 16 bands,
// attention/mla/dsv4_proj_wide.hip) splits K inside the block instead. Block (b, y) is band b
// (columns 16 b .. 16 b + 15: tile b / 8, column wave b % 8 of it) of row block y (16 rows), and
// its Sk waves are the slices: wave z runs the decode stream's K loop over slice z for the band, as
// the split kernel's wave of that band and slice does (the same loads and products), and leaves its
// sums in LDS. After one barrier, 128 threads each add two neighbouring columns of a row over the
// slices in slice order from +0.0 and write them as one bf16 pair: the split kernel's bits, without
// its partials in global memory, its fences, its counter and its second round of loads.
template <class Cfg>
__global__ void __launch_bounds__(32 * Cfg::kSplit)
    proj_decode_band_kernel(typename Cfg::Params p) {
  constexpr int S = Cfg::kRows, sk = Cfg::kSplit;
  constexpr int64_t Kc = Cfg::kK, Nt = Cfg::kNt;
  using Core = DecodeCore<typename Cfg::Weight, Nt, static_cast<int>(Kc), S>;
  static_assert(S == 16 && Kc % (128 * sk) == 0, "16 rows, every slice whole 128-column units");
  __shared__ float sums[sk][S][Core::kCols];  // 16 KiB at 16 slices

  const uint32_t z = static_cast<uint32_t>(vk::readfirstlane(static_cast<int>(threadIdx.x >> 5)));
  const uint32_t band = blockIdx.x % Core::kColWaves;
  const typename Core::Lane L = Core::lane_info(band);  // the split kernel's wave of this band
  const int64_t N = Nt != 0 ? Nt : p.N;
  const int64_t M = p.M;
  const int64_t tile = blockIdx.x / Core::kColWaves, row0 = static_cast<int64_t>(blockIdx.y) * S;
  constexpr int64_t slice = Kc / sk;
  vk::f32x8 acc[Core::kRowTiles];
  const int64_t k0 = static_cast<int64_t>(z) * slice;  // (the slice's units a constant count)
  Core::template run<true>(p.a, p.w, M, N, tile, row0, k0, k0 + slice, L, acc);
  #pragma unroll
  for (int r = 0; r < 8; ++r) sums[z][2 * r + L.half][L.slot] = acc[0][r];
  __syncthreads();
  const uint32_t t = threadIdx.x, row = t / 8, col = 2 * (t % 8);
  if (t >= 8 * S || row0 + row >= M) return;
  float s0 = 0.0f, s1 = 0.0f;
  #pragma unroll
  for (int zz = 0; zz < sk; ++zz) {
    s0 += sums[zz][row][col];
    s1 += sums[zz][row][col + 1];
  }
  vk::store4(p.c + (row0 + row) * N + tile * 128 + band * Core::kCols + col, Core::pack(s0, s1));
}

// Element i of sk planes of `count` partials: their sum in slice order 0..sk-1 from +0.0.
VK_DEVICE float splitk_slice_sum(const float* partials, int64_t count, int64_t i, int32_t sk) {
  float s = 0.0f;
  for (int32_t z = 0; z < sk; ++z) s += vk::bits_float(vk::load4(partials + z * count + i));
  return s;
}

// The reduction when no counter slot was free: element i of the count = M x N outputs is the sum,
// in slice order, of partials[z x count + i], rounded to the output type.
template <class T>
__global__ void __launch_bounds__(256)
    splitk_reduce_kernel(const float* partials, T* out, int64_t count, int32_t sk) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= count) return;
  const float s = splitk_slice_sum(partials, count, i, sk);
  if constexpr (__is_same(T, float))
    out[i] = s;
  else
    out[i] = T::from_float(s);
}

// ---- multi-arm decode kernels --------------------------------------------------------------------
// One launch runs several projections of the same activation. Grid x is the concatenation of the
// arms' runs of blocks: arm a holds blocks [first_block_a, first_block_a + blocks_a). A block runs
// the arm whose run holds its x, found from the records' first_block (not from the records' order:
// an arm's record may come before an arm whose blocks it follows), with that arm's record. Every
// arm is DecodeCore's K loop and stores over its own weight, so it computes exactly what the
// single decode kernel of that weight computes:
//   stream arm, ProjConfigFor<W, 0, K, ProjDecodePairStream<S>, true>: N/128 blocks; block j is
//     column tile j over the whole K, written as bf16 into c at row x N + column (the decode
//     stream's bits).
//   split arm, ProjPairSplitKConfig<W, K, Sk, S, NB>: NB x Sk blocks; block j is column tile
//     j mod NB over K slice j div NB (K/Sk columns), its fp32 sums stored (never added) at
//     partials[slice x M x N + row x N + column], N = 128 NB (the split kernel's bits);
//     splitk_reduce_kernel then adds the slices in order into c.
// Grid y is the row block of S rows. Rows at and past M are neither read nor written. No LDS, no
// atomics, nothing taken from blockDim or gridDim. The body takes any number of arms (the pairs
// two, the linear-attention triple three); another kind of arm is another DecodeArm, and the body
// and the kernels stay.

// The weight tag whose decode an arm's weight tag runs.
template <class W>
struct DecodeWeight {
  using type = W;
};
template <int Q>
struct DecodeWeight<WDenseKQuantShifted<Q>> {
  using type = WDenseKQuant<Q>;
};
template <int Q, int NB>
struct DecodeWeight<WDenseKQuantPairSplit<Q, NB>> {
  using type = WDenseKQuant<Q>;
};
template <int NB>
struct DecodeWeight<WDenseBf16PairSplit<NB>> {
  using type = WDenseBf16;
};
template <class W>
using DecodeWeightT = typename DecodeWeight<W>::type;

// One arm: blocks(p), its run length, and run(p, j), block j of the run.
template <class Cfg>
struct DecodeArm;

template <class W, int Kc, int S>
struct DecodeArm<ProjConfigFor<W, 0, Kc, ProjDecodePairStream<S>, true>> {
  using Params = typename ProjConfigFor<W, 0, Kc, ProjDecodePairStream<S>, true>::Params;
  using Core = DecodeCore<DecodeWeightT<W>, 0, Kc, S>;
  static constexpr int kRows = S;
  static_assert(Kc % 128 == 0 && Kc > 0);

  VK_DEVICE static uint32_t blocks(const Params& p) { return static_cast<uint32_t>(p.N / 128); }
  VK_DEVICE static void run(const Params& p, uint32_t j) {
    const typename Core::Lane L = Core::lane_info();
    const int64_t row0 = static_cast<int64_t>(blockIdx.y) * S;
    vk::f32x8 acc[Core::kRowTiles];
    Core::run(p.a, p.w, p.M, p.N, j, row0, 0, Kc, L, acc);
    Core::store_bf16(p.c, p.N, p.M, j, row0, L, acc);
  }
};

template <class W, int Kc, int Sk, int S, int NB>
struct DecodeArm<ProjPairSplitKConfig<W, Kc, Sk, S, NB>> {
  using Params = typename ProjPairSplitKConfig<W, Kc, Sk, S, NB>::Params;
  using Core = DecodeCore<DecodeWeightT<W>, 0, Kc, S>;
  static constexpr int kRows = S;
  static constexpr int64_t kN = 128 * NB, kSlice = Kc / Sk;
  static_assert(Kc % (128 * Sk) == 0, "every slice is whole 128-column units");

  VK_DEVICE static uint32_t blocks(const Params&) { return uint32_t{NB} * Sk; }
  VK_DEVICE static void run(const Params& p, uint32_t j) {
    const typename Core::Lane L = Core::lane_info();
    const int64_t tile = j % NB, slice = j / NB;
    const int64_t row0 = static_cast<int64_t>(blockIdx.y) * S;
    vk::f32x8 acc[Core::kRowTiles];
    Core::run(p.a, p.w, p.M, kN, tile, row0, slice * kSlice, (slice + 1) * kSlice, L, acc);
    Core::store_f32(p.partials + slice * p.M * kN, kN, p.M, tile, row0, L, acc);
  }
};

// The body of every multi-arm decode kernel: the arms of Cfgs, records in the same order.
template <class... Cfgs>
struct MultiArmDecode {
  static constexpr int kRows = (DecodeArm<Cfgs>::kRows, ...);
  static_assert(((DecodeArm<Cfgs>::kRows == kRows) && ...), "the arms share the block's rows");

  VK_DEVICE static void run(const typename Cfgs::Params&... p) {
    const uint32_t x = blockIdx.x;
    (void)(run_if_mine<Cfgs>(p, x) || ...);
  }

 private:
  // Block j of the arm's run when x lies in it (an x below first_block wraps past the run).
  template <class Cfg>
  VK_DEVICE static bool run_if_mine(const typename Cfg::Params& p, uint32_t x) {
    const uint32_t j = x - static_cast<uint32_t>(p.first_block);
    if (j >= DecodeArm<Cfg>::blocks(p)) return false;
    DecodeArm<Cfg>::run(p, j);
    return true;
  }
};

// Two stream arms (records: first arm, second arm).
template <class Cfg0, class Cfg1>
__global__ void __launch_bounds__(16 * DecodeArm<Cfg0>::kRows)
    proj_decode_pair_kernel(typename Cfg0::Params p0, typename Cfg1::Params p1) {
  MultiArmDecode<Cfg0, Cfg1>::run(p0, p1);
}

// A stream arm and a split arm of NB column tiles (records: stream arm, split arm).
template <class CfgStream, class CfgSplit, int NB>
__global__ void __launch_bounds__(16 * DecodeArm<CfgStream>::kRows)
    proj_decode_pair_splitk_kernel(typename CfgStream::Params stream,
                                   typename CfgSplit::Params split) {
  static_assert(CfgSplit::kTiles == NB);
  MultiArmDecode<CfgStream, CfgSplit>::run(stream, split);
}

// Three arms (records: stream arm, k-quant split arm of NBz tiles, bf16 split arm of NBb tiles):
// the linear-attention triple (gemm_entry_proj_triple.h).
template <class CfgStream, class CfgZ, class CfgBa, int NBz, int NBb>
__global__ void __launch_bounds__(16 * DecodeArm<CfgStream>::kRows)
    proj_decode_triple_splitk_kernel(typename CfgStream::Params qkv, typename CfgZ::Params z,
                                     typename CfgBa::Params ba) {
  static_assert(CfgZ::kTiles == NBz && CfgBa::kTiles == NBb);
  MultiArmDecode<CfgStream, CfgZ, CfgBa>::run(qkv, z, ba);
}

// ---- the grouped decode kernel -------------------------------------------------------------------
// G projections of one shape in one launch (records: G grouped stream records, group 0 first).
// Grid x holds G runs of T column tiles, group g's run from its record's first_block (g x T);
// grid y the row blocks of S rows. Block x runs group g = x / T: tile x - first_block of that
// group's weight over its activation block (all of K), stored as the decode stream stores, at
// the record's output row stride. So each group's bits are those of the single decode stream of
// its weight. No LDS, no atomics.
template <class Cfg, int G, int T>
__global__ void __launch_bounds__(16 * Cfg::Sched::kRows)
    proj_decode_grouped_kernel(ProjGroupedArgs<typename Cfg::Params, G> args) {
  constexpr int S = Cfg::Sched::kRows;
  constexpr int Kc = static_cast<int>(Cfg::kK);
  using Core = DecodeCore<DecodeWeightT<typename Cfg::Weight>, 0, Kc, S>;
  static_assert(Kc % 128 == 0 && Kc > 0);
  const uint32_t g = blockIdx.x / T;
  // The group's record, picked by uniform selects (an index into the argument would copy it to
  // scratch).
  typename Cfg::Params p = args.rec[0];
#pragma unroll
  for (int i = 1; i < G; ++i)
    if (g == static_cast<uint32_t>(i)) p = args.rec[i];
  const typename Core::Lane L = Core::lane_info();
  const int64_t tile = static_cast<int64_t>(blockIdx.x) - p.first_block;
  const int64_t row0 = static_cast<int64_t>(blockIdx.y) * S;
  vk::f32x8 acc[Core::kRowTiles];
  Core::run(p.a, p.w, p.M, p.N, tile, row0, 0, Kc, L, acc);
  Core::store_bf16(p.c, p.row_stride, p.M, tile, row0, L, acc);
}

// The triple's reduction, one thread an output of two consecutive bf16 planes: element i < nZ of
// out is element i of the skZ planes of nZ z partials, element nZ + j element j of the skB planes
// of nB b|a partials, each summed as splitk_reduce_kernel sums (slice order from +0.0) and rounded
// as it rounds (nearest even; a NaN stays a NaN of its sign, quiet). The template argument
// selects nothing.
template <int Variant>
__global__ void __launch_bounds__(1024)
    proj_splitk_reduce2_kernel(const float* z_partials, const float* ba_partials, vk::bf16* out,
                               int64_t nZ, int64_t nB, int32_t skZ, int32_t skB) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < nZ)
    out[i] = vk::bf16::from_float(splitk_slice_sum(z_partials, nZ, i, skZ));
  else if (i < nZ + nB)
    out[i] = vk::bf16::from_float(splitk_slice_sum(ba_partials, nB, i - nZ, skB));
}

// ---- host: launchers that check nothing (instantiated once, gemm_entry_proj_decode.h) ------------

// One plain decode-stream launch: grid (T, R), 16 x S threads, no LDS. Returns its status.
template <class W, int64_t Nt, int64_t K, int S, bool Flag>
hipError_t launch_proj_decode_plain(
    const typename ProjConfigFor<W, Nt, static_cast<int>(K), ProjDecodeStream<S>, Flag>::Params&
        params,
    hipStream_t stream) {
  using Cfg = ProjConfigFor<W, Nt, static_cast<int>(K), ProjDecodeStream<S>, Flag>;
  const int64_t T = params.N / 128, R = (params.M + S - 1) / S;
  return vk::launch<&gemm_kernel<Cfg>>(
      dim3(static_cast<uint32_t>(T), static_cast<uint32_t>(R), 1), dim3(16 * S, 1, 1), 0, stream,
      params);
}

// One rung: takes a counter slot for the R x T tiles, launches the split kernel, and the reduction
// when no slot was free. Returns the status of the last launch.
template <class W, int64_t Nt, int64_t K, int Sk, int S>
hipError_t launch_proj_decode_splitk(
    const typename ProjSplitKConfigFor<W, Nt, static_cast<int>(K), Sk, S>::Params& record,
    int64_t N, hipStream_t stream) {
  using Cfg = ProjSplitKConfigFor<W, Nt, static_cast<int>(K), Sk, S>;
  static_assert(splitk_rung_compiled(K, Sk), "not a rung of this K");
  const int64_t T = N / 128, R = (record.M + S - 1) / S;
  typename Cfg::Params params = record;
  params.counters = splitk_counter_slot(static_cast<int32_t>(R * T * kSplitkCountersPerTile<Sk>));
  const hipError_t split = vk::launch<&proj_decode_splitk_kernel<Cfg>>(
      dim3(static_cast<uint32_t>(T), static_cast<uint32_t>(R), static_cast<uint32_t>(Sk)),
      dim3(16 * S, 1, 1), 0, stream, params);
  if (params.counters != nullptr) return split;
  const int64_t count = record.M * N;
  return vk::launch<&splitk_reduce_kernel<vk::bf16>>(
      dim3(static_cast<uint32_t>((count + 255) / 256)), dim3(256), 0, stream,
      static_cast<const float*>(record.splitk_ws), record.c, count, static_cast<int32_t>(Sk));
}

// One band split (proj_decode_band_kernel): grid (N / 16, ceil(M / 16)), 32 x Sk threads, no
// dynamic LDS; the record's workspace and counters are not read.
template <class W, int64_t Nt, int64_t K, int Sk>
hipError_t launch_proj_decode_band(
    const typename ProjSplitKConfigFor<W, Nt, static_cast<int>(K), Sk, 16>::Params& params,
    int64_t N, hipStream_t stream) {
  using Cfg = ProjSplitKConfigFor<W, Nt, static_cast<int>(K), Sk, 16>;
  const int64_t R = (params.M + 15) / 16;
  return vk::launch<&proj_decode_band_kernel<Cfg>>(
      dim3(static_cast<uint32_t>(N / 16), static_cast<uint32_t>(R), 1), dim3(32 * Sk, 1, 1), 0,
      stream, params);
}

// The rungs compiled for depth K at S rows, taken from splitk_rung_compiled: launch(sk, ...)
// launches rung sk (its status in `status`) and returns true, or returns false when sk is none of
// them. One class per weight form, depth and S, so that its launchers are instantiated (and shared
// through extern template) as one: gemm_entry_proj_decode.h, gemm_core/proj_chain_instances.h.
template <class W, int64_t Nt, int64_t K, int S>
struct SplitkRungs {
  static bool launch(int sk, const vk::bf16* a, const WeightArgT<W>& w, float* ws, vk::bf16* c,
                     int64_t M, int64_t N, hipStream_t stream, hipError_t& status);

 private:
  template <int R>
  static bool try_rung(int sk, const vk::bf16* a, const WeightArgT<W>& w, float* ws, vk::bf16* c,
                       int64_t M, int64_t N, hipStream_t stream, hipError_t& status) {
    if constexpr (splitk_rung_compiled(K, R)) {
      if (sk == R) {
        using Cfg = ProjSplitKConfigFor<W, Nt, static_cast<int>(K), R, S>;
        const typename Cfg::Params record{a, w, ws, c, M, N, K, 0, nullptr};
        status = launch_proj_decode_splitk<W, Nt, K, R, S>(record, N, stream);
        return true;
      }
    }
    return false;
  }
};

// Defined outside the class, so that an extern template declaration of the class keeps every
// other unit from instantiating it (and the kernels behind it).
template <class W, int64_t Nt, int64_t K, int S>
bool SplitkRungs<W, Nt, K, S>::launch(int sk, const vk::bf16* a, const WeightArgT<W>& w,
                                      float* ws, vk::bf16* c, int64_t M, int64_t N,
                                      hipStream_t stream, hipError_t& status) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (try_rung<kSplitkRungCandidates[I]>(sk, a, w, ws, c, M, N, stream, status) || ...);
  }(std::make_index_sequence<std::size(kSplitkRungCandidates)>{});
}

// ---- host: the reporting chain -------------------------------------------------------------------
// H is the holder whose path the reports print (gemm_proj_core.h, proj_holders.h).

namespace detail {
inline constexpr int kSplitkRungLine = 315;
inline constexpr int kSplitkWorkspaceLine = 333;
}  // namespace detail

// The rung switch: launches the rung sk of this K, or stops when sk is not one. Returns the status
// of the rung's last launch.
template <class W, int64_t N, int64_t K, int S, class H = IncludingUnit>
hipError_t dispatch_splitk_by_rung(int sk, const vk::bf16* a, const WeightArgT<W>& w,
                                   float* splitk_ws, vk::bf16* c, int64_t M, hipStream_t stream) {
  static_assert(N <= kSplitkMaxN, "wider projections never split");
  hipError_t status = hipSuccess;
  if (!SplitkRungs<W, kProjNt<W, N>, K, S>::launch(sk, a, w, splitk_ws, c, M, N, stream, status))
    fatal(header_path(H::kDir, "csrc/gemm_core/gemm_proj_core"), detail::kSplitkRungLine,
          "split-K decode: sk=%d is not a compiled rung for K=%lld", sk, static_cast<long long>(K));
  return status;
}

// Plain stream or split, by the compute-unit count (projections up to N = 8192); a split needs the
// caller's workspace of sk x M x N floats. Returns the status of the last launch.
template <class W, int64_t N, int64_t K, int S, class H = IncludingUnit>
hipError_t launch_proj_decode_stream(const char* name, float* splitk_ws, const vk::bf16* a,
                                     const WeightArgT<W>& w, vk::bf16* c, int64_t M,
                                     hipStream_t stream) {
  static_assert(N % 128 == 0 && K % 128 == 0);
  if constexpr (N <= kSplitkMaxN) {
    const int32_t cus = device_num_cus();
    if (cus >= 2 * (N / 128)) {
      if (splitk_ws == nullptr)
        fatal(header_path(H::kDir, "csrc/gemm_core/gemm_proj_core"),
              detail::kSplitkWorkspaceLine, "%s decode needs splitk_ws at N=%lld (got null)", name,
              static_cast<long long>(N));
      return dispatch_splitk_by_rung<W, N, K, S, H>(select_splitk_rung(N, K, cus), a, w,
                                                    splitk_ws, c, M, stream);
    }
  }
  constexpr int64_t Nt = kProjNt<W, N>;
  constexpr bool Flag = kDecodeFlag<W, N>;
  const typename ProjConfigFor<W, Nt, static_cast<int>(K), ProjDecodeStream<S>, Flag>::Params
      params{a, w, c, M, N, K, 0, 0};
  return launch_proj_decode_plain<W, Nt, K, S, Flag>(params, stream);
}

// ---- host: the pair launches ---------------------------------------------------------------------
// A pair of projections of one activation A (M x K) into one output: the first arm's M x N1 plane
// at out, the second's M x N2 plane at out + M x N1 elements. Grid (N1/128 + the second arm's
// blocks, ceil(M/S)), 16 x S threads, no LDS.

// Two stream arms. Returns the launch's status.
template <class W0, class W1, int64_t K, int S, int64_t N1, int64_t N2>
hipError_t launch_proj_decode_pair(const vk::bf16* a, const WeightArgT<W0>& w0,
                                   const WeightArgT<W1>& w1, vk::bf16* out, int64_t M,
                                   hipStream_t stream) {
  static_assert(N1 % 128 == 0 && N2 % 128 == 0);
  using Cfg0 = ProjConfigFor<W0, 0, static_cast<int>(K), ProjDecodePairStream<S>, true>;
  using Cfg1 = ProjConfigFor<W1, 0, static_cast<int>(K), ProjDecodePairStream<S>, true>;
  const typename Cfg0::Params p0{a, w0, out, M, N1, K, 0, 0};
  const typename Cfg1::Params p1{a, w1, out + M * N1, M, N2, K, static_cast<int32_t>(N1 / 128), 0};
  return vk::launch<&proj_decode_pair_kernel<Cfg0, Cfg1>>(
      dim3(static_cast<uint32_t>(N1 / 128 + N2 / 128), static_cast<uint32_t>((M + S - 1) / S), 1),
      dim3(16 * S, 1, 1), 0, stream, p0, p1);
}

// A stream arm and a split arm (Wp's NB tiles, N2 = 128 NB, K in Sk slices), then the reduction
// of the partials (Sk x M x N2 floats) into the second plane, launched also when the pair's
// launch failed. Returns the reduction's status.
template <class Ws, class Wp, int64_t K, int Sk, int S, int64_t N1>
hipError_t launch_proj_decode_pair_splitk(const vk::bf16* a, const WeightArgT<Ws>& ws,
                                          const WeightArgT<Wp>& wp, vk::bf16* out,
                                          float* partials, int64_t M, hipStream_t stream) {
  constexpr int NB = Wp::kTiles;
  constexpr int64_t N2 = 128 * NB;
  static_assert(N1 % 128 == 0);
  using CfgStream = ProjConfigFor<Ws, 0, static_cast<int>(K), ProjDecodePairStream<S>, true>;
  using CfgSplit = ProjPairSplitKConfig<Wp, static_cast<int>(K), Sk, S, NB>;
  vk::bf16* const out2 = out + M * N1;
  const typename CfgStream::Params stream_arm{a, ws, out, M, N1, K, 0, 0};
  const typename CfgSplit::Params split_arm{a,  wp, partials, out2, M, N2,
                                            K,  static_cast<int32_t>(N1 / 128), 0};
  (void)vk::launch<&proj_decode_pair_splitk_kernel<CfgStream, CfgSplit, NB>>(
      dim3(static_cast<uint32_t>(N1 / 128 + NB * Sk), static_cast<uint32_t>((M + S - 1) / S), 1),
      dim3(16 * S, 1, 1), 0, stream, stream_arm, split_arm);
  const int64_t count = M * N2;
  return vk::launch<&splitk_reduce_kernel<vk::bf16>>(
      dim3(static_cast<uint32_t>((count + 255) / 256), 1, 1), dim3(256, 1, 1), 0, stream,
      static_cast<const float*>(partials), out2, count, static_cast<int32_t>(Sk));
}

// The triple: a stream arm (Wq, Nq columns), a k-quant split arm (Wz: NBz tiles, K in Zs slices)
// and a bf16 split arm (WDenseBf16PairSplit<1>: one tile, K in Bs slices) in one launch, grid
// (Nq/128 + Bs + NBz Zs, ceil(M/S)): qkv blocks first, then b|a, then z. Then
// proj_splitk_reduce2_kernel, launched also when the triple's launch failed. Planes at out: qkv
// M x Nq, z M x 128 NBz, b|a M x 128; partials: Zs x M x 128 NBz z floats, then Bs x M x 128 b|a
// floats. Returns the reduction's status.
template <class Wq, class Wz, int64_t K, int Zs, int Bs, int S, int64_t Nq>
hipError_t launch_proj_decode_triple_splitk(const vk::bf16* a, const KQuantWeight& wq,
                                            const KQuantWeight& wz, const vk::bf16* wba,
                                            vk::bf16* out, float* partials, int64_t M,
                                            hipStream_t stream) {
  constexpr int NBz = Wz::kTiles;
  constexpr int64_t Nz = 128 * NBz, Nb = 128, Tq = Nq / 128;
  static_assert(Nq % 128 == 0);
  using CfgQ = ProjConfigFor<Wq, 0, static_cast<int>(K), ProjDecodePairStream<S>, true>;
  using CfgZ = ProjPairSplitKConfig<Wz, static_cast<int>(K), Zs, S, NBz>;
  using CfgB = ProjPairSplitKConfig<WDenseBf16PairSplit<1>, static_cast<int>(K), Bs, S, 1>;
  float* const ba_partials = partials + M * Zs * Nz;
  const typename CfgQ::Params pq{a, wq, out, M, Nq, K, 0, 0};
  const typename CfgZ::Params pz{a, wz, partials, nullptr, M, Nz, K, Tq + Bs, 0};
  const typename CfgB::Params pb{a, wba, ba_partials, nullptr, M, Nb, K, Tq, 0};
  (void)vk::launch<&proj_decode_triple_splitk_kernel<CfgQ, CfgZ, CfgB, NBz, 1>>(
      dim3(static_cast<uint32_t>(Tq + Bs + NBz * Zs), static_cast<uint32_t>((M + S - 1) / S), 1),
      dim3(16 * S, 1, 1), 0, stream, pq, pz, pb);
  return vk::launch<&proj_splitk_reduce2_kernel<0>>(
      dim3(static_cast<uint32_t>((M * (Nz + Nb) + 255) / 256), 1, 1), dim3(256, 1, 1), 0, stream,
      static_cast<const float*>(partials), static_cast<const float*>(ba_partials), out + M * Nq,
      M * Nz, M * Nb, static_cast<int32_t>(Zs), static_cast<int32_t>(Bs));
}

template <class W, int64_t N, int64_t K, class H>
hipError_t proj_gemm_decode(const vk::bf16* a, const WeightArgT<W>& w, vk::bf16* c, int64_t M,
                            hipStream_t stream, float* splitk_ws) {
  check_chain_rows<H>("proj_gemm_decode", M, proj_decode_max_rows(N));
  if (M <= 16)
    return launch_proj_decode_stream<W, N, K, 16, H>("proj_gemm_decode", splitk_ws, a, w, c, M,
                                                     stream);
  return launch_proj_decode_stream<W, N, K, 32, H>("proj_gemm_decode", splitk_ws, a, w, c, M,
                                                   stream);
}

}  // namespace velkora::gemm_core
