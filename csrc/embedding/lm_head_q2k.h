// The LM head's Q2_K decode stream: DecodeCore's k-quant trip (gemm_decode_proj.h) for 2-bit codes
// with the same products in the same order, so the same logits bit for bit, at less VALU work a
// 128-column unit. The block, its waves, the lanes' rows and parts and the loads a trip ahead are
// DecodeCore's; what differs, per unit and lane:
//   - every lane loads both chunks of its row's unit (the two halves load the same 512 bytes: no
//     more DRAM bytes), the 8 scale bytes of the unit's half of its block and the (d, dmin) word,
//     all a trip ahead, so no chunk or scale passes between the halves and no meta load waits at
//     the top of a block's first trip;
//   - one byte permute gathers the lane's four scale bytes of the unit (byte 2g + h, its part h of
//     each group g) into a word, so a group's (a, b) is a byte convert and a product each;
//   - the halves' decoded parts reach the WMMA operands through ds_bpermute (the LDS crossbar,
//     no LDS allocated), each operand word read from the lane that decoded it, where DecodeCore
//     spends a permlane and an exec-masked swap a word on the VALU;
//   - weights and meta are read from wave-uniform bases (buffer loads) and the activation from a
//     uniform base with 32-bit lane offsets, so no 64-bit lane address lives across the loop.
// The values: a group's table is code2_table(a, b) with a = d x (scale & 15) and b = dmin x (scale
// >> 4) (d and dmin canonical_nan'd), its codes looked up with code2_pick, as DecodeCore's
// scales_of and part_group make them.
#pragma once

#include <cstdint>

#include <velkora/device.h>
#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_proj_core.h"

namespace velkora::lm_head {

template <int64_t K, int S>
struct Q2KDecode {
  using W = gemm_core::WDenseKQuant<kQ2_K>;
  using Core = gemm_core::DecodeCore<W, 0, static_cast<int>(K), S>;
  using Lane = typename Core::Lane;
  static constexpr int kRowTiles = Core::kRowTiles;
  static_assert(K % 256 == 0, "whole 256-column blocks");
  // Strides of one row of a band (docs/kquant_layout.md): one sub-plane of 2-bit codes, a unit
  // (32 rows x 128 columns) 1024 bytes, its two chunks 32 x 16 bytes apart; meta blocks (16 scale
  // bytes a row, then a (d, dmin) word a row) kMetaBytes apart.
  static constexpr int64_t kChunkBytes = gemm_core::kKqBandRows * 16;
  static constexpr int64_t kUnitBytes = gemm_core::kKqBandRows * 128 * 2 / 8;
  static constexpr int64_t kMetaBytes = KQuantTraits<kQ2_K>::meta_bytes;
  static_assert(gemm_core::KQuantPlanes<kQ2_K>::w0 == 2 && gemm_core::KQuantPlanes<kQ2_K>::w1 == 0 &&
                gemm_core::KQuantPlanes<kQ2_K>::extra_per_row == 4);

  // Accumulates all K columns of row block `row0` and column tile `tile` into acc.
  VK_DEVICE static void run(const vk::bf16* a, gemm_core::KQuantWeight w, int64_t M, int64_t tile,
                            int64_t row0, const Lane& L, vk::f32x8 (&acc)[kRowTiles]) {
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i) acc[i] = vk::f32x8{};
    if (!L.col_valid) return;  // S = 32: waves 8..15 own no columns
    // The wave's 16 rows lie in one band (rows 16 (wave % 2) .. + 15 of it): the planes are read
    // from wave-uniform bases with lane offsets, the bases moved by uniform steps.
    const uint32_t slot16 = (L.wave % Core::kColWaves) * Core::kCols;  // n_local - slot, uniform
    const int64_t band = (tile * 128 + slot16) / gemm_core::kKqBandRows;
    const uint32_t r = slot16 % gemm_core::kKqBandRows + L.slot;
    const uint8_t* quant = reinterpret_cast<const uint8_t*>(w.quant) +
                           gemm_core::kquant_quant_block_offset<kQ2_K>(K, band, 0);
    const uint8_t* meta = w.meta + gemm_core::kquant_meta_block_offset<kQ2_K>(K / 256, band, 0);
    const uint32_t q_off = static_cast<uint32_t>(gemm_core::kquant_chunk_offset(0, r));
    const uint32_t m_off = 16 * r, ex_off = 512 + 4 * r;
    // Each row tile's activation row, as a byte offset from row block's first: rows at and past M
    // read row M - 1 again (DecodeCore::load_a_tile).
    const uint8_t* a_block = reinterpret_cast<const uint8_t*>(a + row0 * K);
    uint32_t a_off[kRowTiles];
    #pragma unroll
    for (int i = 0; i < kRowTiles; ++i) {
      const int64_t row = row0 + 16 * i + L.slot;
      a_off[i] = static_cast<uint32_t>(((row < M ? row : M - 1) - row0) * K * 2);
    }
    // Byte 2g + h of the row's scales belongs to part h of group g: bytes h, h + 2 of words 2hb
    // and 2hb + 1 are the lane's groups 0..3 of unit hb.
    const uint32_t gather = 0x06040200u + 0x01010101u * L.half;
    const int from_lo = static_cast<int>(L.slot), from_hi = static_cast<int>(L.slot) + 16;

    // A unit's chunks and the meta it needs (the 8 scale bytes of the unit's half of the block and
    // the (d, dmin) word), issued a trip ahead.
    vk::u32x4 mine[2];
    vk::u32x2 meta_half;
    uint32_t meta_ex;
    auto load_unit = [&](int unit) {  // (32-bit: the bases stay in scalar registers)
      const vk::UniformPtr qb = vk::uniform_ptr(quant + unit * kUnitBytes);
      mine[0] = vk::load16(qb, q_off);
      mine[1] = vk::load16(qb, q_off + kChunkBytes);
      const uint8_t* mb = meta + (unit >> 1) * kMetaBytes;
      meta_half = vk::load8(vk::uniform_ptr(mb + 8 * (unit & 1)), m_off);
      meta_ex = vk::load4(vk::uniform_ptr(mb), ex_off);
    };
    auto trip = [&](int unit, auto more) {
      const float d = Core::canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(meta_ex & 0xffffu)));
      // b = dmin x s as DecodeCore forms it: a negated dmin, negated back after the product, gives
      // the other NaN sign for inf x 0 wherever the two negations are not folded away (at -O0)
      const float dmin = Core::canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(meta_ex >> 16)));
      // the scale nibbles four to a word, hidden so that each converts as a byte of its word
      const uint32_t sc = vk::byte_perm(meta_half[1], meta_half[0], gather);
      const uint32_t sa = vk::opaque(sc & 0x0f0f0f0fu), sb = vk::opaque((sc >> 4) & 0x0f0f0f0fu);
      const vk::u32x4 raw[2] = {mine[0], mine[1]};
      #pragma unroll
      for (int gi = 0; gi < 4; ++gi) {
        const float ga = d * Core::byte_float(sa, gi), gb = dmin * Core::byte_float(sb, gi);
        const gemm_core::Code2Table tab = gemm_core::code2_table(ga, gb);
        const uint32_t sh = 2 * (2 * (gi & 1) + L.half);
        uint32_t v[8];
        #pragma unroll
        for (int i = 0; i < 4; ++i)
          gemm_core::code2_pick(tab, (raw[gi >> 1][i] >> sh) & 0x03030303u, v[2 * i], v[2 * i + 1]);
        const vk::u32x4 m0{v[0], v[1], v[2], v[3]}, m1{v[4], v[5], v[6], v[7]};
        // k 0..15 from the lane's half-0 partner, k 16..31 from its half-1 partner
        const vk::i16x16 b0 = Core::join(vk::shfl(m0, from_lo), vk::shfl(m1, from_lo));
        const vk::i16x16 b1 = Core::join(vk::shfl(m0, from_hi), vk::shfl(m1, from_hi));
        Core::group_fence();
        // every row tile's 32 activations of the group, issued together
        vk::i16x16 a0[kRowTiles], a1[kRowTiles];
        #pragma unroll
        for (int i = 0; i < kRowTiles; ++i) {
          // (the offset hidden: the 64-bit lane address is not kept across the loop, the load
          // takes the uniform base in scalar registers and the offset as its 32-bit VGPR operand)
          const uint8_t* p = a_block + unit * 256 + 64 * gi + vk::opaque(a_off[i]);
          a0[i] = Core::join(vk::load16(p), vk::load16(p + 16));
          a1[i] = Core::join(vk::load16(p + 32), vk::load16(p + 48));
        }
        #pragma unroll
        for (int i = 0; i < kRowTiles; ++i) {
          acc[i] = vk::wmma_bf16(a0[i], b0, acc[i]);
          acc[i] = vk::wmma_bf16(a1[i], b1, acc[i]);
          Core::pin(acc[i]);
        }
        // The next unit's loads behind the last products, into registers the group's operands
        // leave: in flight across the back edge.
        if constexpr (decltype(more)::value)
          if (gi == 3) load_unit(unit + 1);
        Core::group_fence();
      }
    };
    constexpr int kUnits = static_cast<int>(K / 128);
    load_unit(0);
#pragma unroll 1
    for (int unit = 0; unit + 1 < kUnits; ++unit) trip(unit, std::true_type{});
    trip(kUnits - 1, std::false_type{});
  }
};

}  // namespace velkora::lm_head
