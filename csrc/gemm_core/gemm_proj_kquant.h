// K-quant weights in the projection chain: the prefill GEMM whose stager decodes the quant and
// meta planes into the LDS tiles, and the format switches that turn a run-time format id into the
// chain compiled for that format.
//
//   dispatch_proj_prefill_by_format<N, K>  -> launch_proj_prefill<WDenseKQuant<q>, N, K>
//   dispatch_proj_decode_by_format<N, K>   -> proj_gemm_decode<WDenseKQuant<q>, N, K>
//   dispatch_proj_by_format<N, K>          -> proj_gemm<WDenseKQuant<q>, N, K>
//
// Each switches over the dense-projection set {3, 4, 5, 6, 8, 20, 23}; another id stops with the
// set's report from gemm_entry_proj, line 126, before anything else is looked at. Like proj_gemm,
// by default they have internal linkage: the reports behind them print the including unit's path.
// dispatch_proj_decode_by_format and dispatch_proj_by_format also take a holder (proj_holders.h),
// and dispatch_proj_by_format the set (DRAFT_PROJECTION {4, 6, 8}: line 132).
#pragma once

#include <cstdint>

#include <velkora/device.h>
#include <velkora/kquant_sets.h>

#include "device/checks.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora::gemm_core {

// ---- the k-quant weight stage of the prefill GEMM --------------------------------------------------
// The prefill GEMM (gemm_proj_core.h) with the W half of each stage decoded from the planes: a K step
// of 32 columns is exactly one 32-column group of the k-quant layout. Thread t decodes 8 weights,
// row t / 4 of the tile, columns 8 (t % 4) .. 8 (t % 4) + 7 of the step, and writes them as one bf16
// chunk at that chunk's place in the stage, so the WMMA reads are those of the bf16 kernel.
// Weights are rounded to bf16 (nearest even) from the fp32 dequantised value.
//
// K comes in as the step count, at compile or run time. Step s reads group s % 8 of block s / 8,
// so a split-K slice may start inside a block. Q8_0 and IQ4_NL accept a K that is a multiple of 32
// only: the last block is then narrower (ceil(K/256) blocks a row); the formats with a second
// sub-plane, whose offset depends on the block's width, need whole blocks.
//
// The loads address the block through uniform bases (vk::UniformPtr) plus one 32-bit offset per
// lane, fixed for the whole K loop. The decode works on four codes at once, one a byte of a word,
// and converts each byte to float with one instruction where the code is unsigned (Q2_K, Q4_K,
// Q5_K), whose a * q - b is one fma: a * q is exact in fp32 there (an fp16 d, a scale byte and a
// code of at most 5 bits: at most 24 significant bits), so the fused and the separate forms round
// the same.
template <int Q>
struct PrefillWeightStage<WDenseKQuant<Q>> {
  using P = KQuantPlanes<Q>;
  static constexpr int kKMultiple = 256;  // the projection chain compiles whole blocks only
  static_assert(P::w1 == 0 || KQuantTraits<Q>::block_weights == 256);
  // Codes whose integer is not the raw code: an offset or the IQ4 table.
  static constexpr bool kSigned = Q == kQ3_K || Q == kQ6_K || Q == kQ8_0 || Q == kIQ4_NL ||
                                  Q == kIQ4_XS;
  // What the decode adds to a signed code to make it an unsigned byte (value below).
  static constexpr int kBias = Q == kQ3_K ? 4 : Q == kQ6_K ? 32 : kSigned ? 128 : 0;

  struct Regs {
    vk::u32x2 q0;  // sub-plane 0: the 8 bytes holding this thread's codes
    vk::u32x2 q1;  // sub-plane 1: one word (1-bit codes, bits 8j .. 8j + 7) or 8 bytes (2-bit)
    float sa, sb;  // value = sa x q - sb
  };

  // The 8 codes of columns 8j .. 8j + 7 of group g of the thread's row, and their scales. Rows
  // 32b .. 32b + 31 of the panel are band 4 bn + b; the lane offsets stay below 4 bands of a row
  // block (128 K bits/8 bytes of quant, 4 x meta rows), far inside 32 bits.
  VK_DEVICE static void fetch(const KQuantWeight& w, int64_t bn, int64_t steps, int step,
                              uint32_t t, Regs& f) {
    const int64_t K = steps * 32, kb = kquant_blocks_per_row(K);
    const uint32_t j = t & 3, r = (t >> 2) & 31, b = t >> 7;
    const int64_t jb = step / 8;
    const int g = step % 8;
    const uint8_t* qb = reinterpret_cast<const uint8_t*>(w.quant) +
                        kquant_quant_block_offset<Q>(K, bn * 4, jb);
    const uint32_t qt = b * static_cast<uint32_t>(kquant_quant_block_offset<Q>(K, 1, 0)) + r * 16;
    const uint32_t half8 = 8 * (j & 1);
    if constexpr (P::w0 == 8)
      f.q0 = vk::load8(vk::uniform_ptr(qb + kquant_chunk_offset(2 * g, 0)), qt + 512 * (j >> 1) + half8);
    else if constexpr (P::w0 == 4)
      f.q0 = vk::load8(vk::uniform_ptr(qb + kquant_chunk_offset(g, 0)), qt + half8);
    else
      f.q0 = vk::load8(vk::uniform_ptr(qb + kquant_chunk_offset(g >> 1, 0)), qt + half8);
    const uint8_t* hi = qb + kquant_subplane1_offset<Q>(256);
    if constexpr (P::w1 == 1)
      f.q1[0] = vk::load4(vk::uniform_ptr(hi + kquant_chunk_offset(g >> 2, 0) + 4 * (g & 3)), qt);
    else if constexpr (P::w1 == 2)
      f.q1 = vk::load8(vk::uniform_ptr(hi + kquant_chunk_offset(g >> 1, 0)), qt + half8);

    const uint8_t* mp = w.meta + kquant_meta_block_offset<Q>(kb, bn * 4, 0) + jb * P::meta_bytes;
    const uint32_t mt = b * static_cast<uint32_t>(kb * P::meta_bytes);
    const uint32_t sc_row = mt + 16 * r, ex_row = mt + 512 + P::extra_per_row * r;
    const uint32_t h = j >> 1;  // the thread's half of the group: read only its own scale byte
    const KQuantHalfScale s = kquant_half_scale<Q, true>(
        [&](int i) {
          // byte i of the row, the group's part of i in the base (uniform, so the lane's offset
          // stays fixed over the K loop); half 0's byte, 2g, stands for the thread's own, 2g + h
          const bool own = (Q == kQ2_K || Q == kQ3_K || Q == kQ6_K) && i == 2 * g;
          // (a full word to the compiler: a signed byte then sign-extends in one instruction)
          return vk::opaque(vk::load1(vk::uniform_ptr(mp + i), sc_row + (own ? h : 0)));
        },
        [&](int i) { return vk::load2(vk::uniform_ptr(mp), ex_row + 2 * i); }, g, 0);
    // NaN scales made canonical for the rounding
    f.sa = canonical_nan(s.a);
    f.sb = canonical_nan(s.b);
    // the biased codes' b: the bias times a, exact (a power of two times a; a canonical NaN stays
    // one)
    if constexpr (kBias != 0) f.sb = static_cast<float>(kBias) * f.sa;
  }

  // Codes i = 4k .. 4k + 3 of the thread's 8 as the bytes of one word (raw codes; the IQ4 table
  // level's index for IQ4_NL and IQ4_XS).
  VK_DEVICE static uint32_t code_bytes(const Regs& f, int step, uint32_t j, int k) {
    // 2-bit field pp = 2 (step % 2) + j / 2 of the thread's codes, at bit 2 pp of each byte
    const uint32_t pp2 = 4 * static_cast<uint32_t>(step & 1) + 2 * (j >> 1);
    uint32_t u;
    if constexpr (P::w0 == 8)
      u = f.q0[k];
    else if constexpr (P::w0 == 4)
      u = (f.q0[k] >> (4 * (j >> 1))) & 0x0f0f0f0fu;
    else
      u = (f.q0[k] >> pp2) & 0x03030303u;
    if constexpr (P::w1 == 1) {
      // bits 8j + 4k .. 8j + 4k + 3, one to a byte: x * 0x204081 puts bit i at 8i (no carries)
      const uint32_t x = (f.q1[0] >> (8 * j + 4 * k)) & 15u;
      u |= (mul_u24(x, 0x204081u) & 0x01010101u) << P::w0;
    } else if constexpr (P::w1 == 2) {
      // the field rotated to bits w0 .. w0 + 1 of each byte (the bits that wrap are masked off)
      u |= __builtin_rotateright32(f.q1[k], (pp2 + 32 - P::w0) & 31) & (0x03030303u << P::w0);
    }
    return vk::opaque(u);
  }

  // x y for x, y below 2^24: on gfx1151 the full-rate 24-bit multiply (the compiler picks the
  // quarter-rate 32-bit one).
  VK_DEVICE static uint32_t mul_u24(uint32_t x, uint32_t y) {
#if defined(VK_GPU_CODE)
    uint32_t r;
    __asm__("v_mul_u32_u24 %0, %1, %2" : "=v"(r) : "v"(x), "v"(y));
    return r;
#else
    return x * y;
#endif
  }

  // The IQ4 levels + 128 of the 4-bit indices in byte fields 4 sh .. 4 sh + 3 of q's bytes, four
  // at a time: three v_perm_b32 on gfx1151 (kquant_table16x4 on indices taken in place).
  VK_DEVICE static uint32_t iq4_levels(uint32_t q, uint32_t sh) {
    constexpr uint64_t lo = kvalues_iq4nl_lo ^ 0x8080808080808080ull;
    constexpr uint64_t hi = kvalues_iq4nl_hi ^ 0x8080808080808080ull;
    return vk::opaque(kquant_table16x4(lo, hi, q >> sh));
  }

  // Q3_K and Q6_K: code i of the packed word u less the offset 2^(bits-1): the code with its top
  // bit flipped is the difference in bits-bit two's complement, sign-extended by one extract.
  VK_DEVICE static int32_t biased_code(uint32_t u, int i) {
    constexpr int b = P::bits;
    const uint32_t x = u ^ (0x01010101u << (b - 1));
    return static_cast<int32_t>(x << (32 - 8 * i - b)) >> (32 - b);
  }

  VK_DEVICE static StageChunk place(uint32_t t) { return {t >> 2, t & 3}; }
  VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& f, uint32_t t, int step) {
    stage_w[blk32_stage_index(place(t))] = value(f, t, step);
  }
  // The thread's chunk: its 8 weights as bf16. Every code enters as an unsigned byte q + kBias
  // (Q8_0's byte with its sign bit flipped, the IQ4 level from a table of levels + 128), converted
  // exactly, and the weight is fma(a, q + kBias, -b) with b = kBias x a for the biased codes: the
  // exact a x q, rounded once, as the product a x q rounds (a zero weight may come out +0 where
  // the product gives -0; the GEMM's sums, which start from +0, cannot tell them apart).
  VK_DEVICE static vk::u32x4 value(const Regs& f, uint32_t t, int step) {
    const uint32_t j = t & 3;
    float v[8];
#pragma unroll
    for (int k = 0; k < 2; ++k) {
      uint32_t u;
      if constexpr (Q == kIQ4_NL || Q == kIQ4_XS) {
        u = iq4_levels(f.q0[k], 4 * (j >> 1));
      } else {
        u = code_bytes(f, step, j, k);
        if constexpr (Q == kQ8_0) u ^= 0x80808080u;
      }
#pragma unroll
      for (int i = 0; i < 4; ++i)
        v[4 * k + i] = vk::fmaf_(f.sa, static_cast<float>((u >> (8 * i)) & 0xffu), -f.sb);
    }
    return vk::u32x4{pack_bf16x2_quiet(v[0], v[1]), pack_bf16x2_quiet(v[2], v[3]),
                     pack_bf16x2_quiet(v[4], v[5]), pack_bf16x2_quiet(v[6], v[7])};
  }
};

// ---- format switches -----------------------------------------------------------------------------

// The prefill GEMM of format fmt on A in the activation form (rows padded to 256). Returns the
// launch's status.
template <int64_t N, int64_t K>
static hipError_t dispatch_proj_prefill_by_format(int32_t fmt, const vk::bf16* a,
                                                  const uint32_t* quant, const uint8_t* meta,
                                                  vk::bf16* c, int64_t M, hipStream_t stream) {
  return dense_projection_switch(fmt, [&](auto q) {
    const KQuantWeight w{quant, meta};
    return launch_proj_prefill<WDenseKQuant<decltype(q)::value>, N, K>(a, w, c, M, stream);
  });
}

// The decode half of format fmt on row-major A; splitk_ws may be null when no split is taken.
// Returns the status of the last launch. H holds the switch; each format's decode entry is the
// shared chain's (ChainDecodeHolderT).
template <int64_t N, int64_t K, class H = IncludingUnit>
hipError_t dispatch_proj_decode_by_format(int32_t fmt, const vk::bf16* a, const uint32_t* quant,
                                          const uint8_t* meta, vk::bf16* c, int64_t M,
                                          hipStream_t stream, float* splitk_ws) {
  return dense_projection_switch(
      fmt,
      [&](auto q) {
        using W = WDenseKQuant<decltype(q)::value>;
        const KQuantWeight w{quant, meta};
        return proj_gemm_decode<W, N, K, ChainDecodeHolderT<W, N, K, H>>(a, w, c, M, stream,
                                                                         splitk_ws);
      },
      H::kDir);
}

// The projection entry of format fmt (scratch: a_scratch in Prefill, splitk_ws in Decode), for
// the formats of the projection set Set; H holds the switch, and each format's mode switch is the
// shared chain's (ChainHolderT).
template <int64_t N, int64_t K, class Set = DENSE_PROJECTION, class H = IncludingUnit>
void dispatch_proj_by_format(int32_t fmt, const vk::bf16* a, const uint32_t* quant,
                             const uint8_t* meta, void* scratch, vk::bf16* c, int64_t M,
                             const char* name, int32_t mode, hipStream_t stream) {
  projection_switch<Set>(
      fmt,
      [&](auto q) {
        using W = WDenseKQuant<decltype(q)::value>;
        const KQuantWeight w{quant, meta};
        proj_gemm<W, N, K, ChainHolderT<W, N, K, H>>(name, a, w, c, M,
                                                     static_cast<ProjMode>(mode), scratch, stream);
      },
      H::kDir);
}

}  // namespace velkora::gemm_core
