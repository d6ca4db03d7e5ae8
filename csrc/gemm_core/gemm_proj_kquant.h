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

#include "capi/checks.h"
#include "gemm_core/gemm_entry_proj_kquant.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora::gemm_core {

// ---- the k-quant weight stage of the prefill GEMM --------------------------------------------------
// The prefill GEMM (gemm_proj_core.h) with the W half of each stage decoded from the planes: a K step
// of 32 columns is exactly one 32-column group of the k-quant layout. Thread t decodes 8 weights,
// row t / 4 of the tile, columns 8 (t % 4) .. 8 (t % 4) + 7 of the step, and writes them as one bf16
// chunk where the blk32 weight form would hold it, so the WMMA reads are those of the bf16 kernel.
// Weights are rounded to bf16 (nearest even) from the fp32 dequantised value.
//
// K comes in as the step count, at compile or run time. Step s reads group s % 8 of block s / 8,
// so a split-K slice may start inside a block. Q8_0 and IQ4_NL accept a K that is a multiple of 32
// only: the last block is then narrower (ceil(K/256) blocks a row); the formats with a second
// sub-plane, whose offset depends on the block's width, need whole blocks.
template <int Q>
struct PrefillWeightStage<WDenseKQuant<Q>> {
  using P = KQuantPlanes<Q>;
  static constexpr int kKMultiple = 256;  // the projection chain compiles whole blocks only
  static_assert(P::w1 == 0 || KQuantTraits<Q>::block_weights == 256);

  struct Regs {
    vk::u32x2 q0;    // sub-plane 0: the 8 bytes holding this thread's codes
    uint32_t q1;     // sub-plane 1 bits (4 bytes of one 32-bit word, or 8 bytes as two)
    uint32_t q1b;
    float sa, sb;    // value = sa x q - sb
  };

  // The 8 codes of columns 8j .. 8j + 7 of group g of the thread's row, and their scales.
  VK_DEVICE static void fetch(const KQuantWeight& w, int64_t bn, int64_t steps, int step,
                              uint32_t t, Regs& f) {
    const int64_t K = steps * 32, kb = kquant_blocks_per_row(K);
    const int64_t n = bn * 128 + (t >> 2);  // weight row this thread decodes
    const uint32_t j = t & 3;
    const int64_t band = n / kKqBandRows, jb = step / 8;
    const int r = static_cast<int>(n % kKqBandRows), g = step % 8;
    const uint8_t* qb =
        reinterpret_cast<const uint8_t*>(w.quant) + kquant_quant_block_offset<Q>(K, band, jb);
    const uint32_t half8 = 8 * (j & 1);
    if constexpr (P::w0 == 8)
      f.q0 = vk::load8(qb + kquant_chunk_offset(2 * g + (j >> 1), r) + half8);
    else if constexpr (P::w0 == 4)
      f.q0 = vk::load8(qb + kquant_chunk_offset(g, r) + half8);
    else
      f.q0 = vk::load8(qb + kquant_chunk_offset(g >> 1, r) + half8);
    const uint8_t* hi = qb + kquant_subplane1_offset<Q>(256);
    if constexpr (P::w1 == 1) {
      f.q1 = vk::load4(hi + kquant_chunk_offset(g >> 2, r) + 4 * (g & 3));
    } else if constexpr (P::w1 == 2) {
      const vk::u32x2 x = vk::load8(hi + kquant_chunk_offset(g >> 1, r) + half8);
      f.q1 = x[0];
      f.q1b = x[1];
    }
    const KQuantGroupScales s =
        kquant_group_scales<Q>(w.meta + kquant_meta_block_offset<Q>(kb, band, jb), r, g);
    // no dynamic index: the pair stays in registers; NaN scales made canonical for the rounding
    f.sa = canonical_nan((j >> 1) ? s.a[1] : s.a[0]);
    f.sb = canonical_nan((j >> 1) ? s.b[1] : s.b[0]);
  }

  // Column i (0..7) of the thread's 8 as the integer of the value formula.
  VK_DEVICE static int32_t code(const Regs& f, int step, uint32_t j, int i) {
    const int g = step % 8;
    const uint32_t byte = (f.q0[i >> 2] >> (8 * (i & 3))) & 0xffu;
    uint32_t u;
    if constexpr (P::w0 == 8) {
      u = byte;
    } else if constexpr (P::w0 == 4) {
      u = (j >> 1) ? byte >> 4 : byte & 15u;
    } else {
      const uint32_t pp = 2 * (g & 1) + (j >> 1);
      u = (byte >> (2 * pp)) & 3u;
    }
    if constexpr (P::w1 == 1) {
      u |= ((f.q1 >> (8 * j + i)) & 1u) << P::w0;
    } else if constexpr (P::w1 == 2) {
      const uint32_t hb = (((i >> 2) ? f.q1b : f.q1) >> (8 * (i & 3))) & 0xffu;
      const uint32_t pp = 2 * (g & 1) + (j >> 1);
      u |= ((hb >> (2 * pp)) & 3u) << P::w0;
    }
    return kquant_code_value<Q>(u);
  }

  VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& f, uint32_t t, int step) {
    const uint32_t row = t >> 2, j = t & 3;
    const uint32_t block = row >> 5, r = row & 31;
    float v[8];
#pragma unroll
    for (int i = 0; i < 8; ++i) v[i] = f.sa * static_cast<float>(code(f, step, j, i)) - f.sb;
    const vk::u32x4 out{pack_bf16x2_quiet(v[0], v[1]), pack_bf16x2_quiet(v[2], v[3]),
                        pack_bf16x2_quiet(v[4], v[5]), pack_bf16x2_quiet(v[6], v[7])};
    stage_w[block * 128 + r * 4 + (j ^ ((r >> 1) & 3))] = out;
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
