// The k-quant members of the expert GEMM family: the weight tag MoeWKQuant<q>, its reader, and the
// mode switch of the formats that carry a shared-expert set.
//
// Weights: the planes of velkora_moe_kquant_shuffle_gate_up / _down (docs/kquant_layout.md), all
// experts of the call back to back: expert e's N x K matrix at e x kquant_matrix_words<q>(N, K)
// words of the quant plane and e x kquant_matrix_meta_bytes<q>(N, K) bytes of the meta plane.
// Gate_up keeps the 32-row bands of the bf16 gate|up layout (band 2b gate rows, band 2b + 1 the
// same features' up rows), so moe_gate_row serves both.
//
// Every policy sees the weight as the k-quant projection core dequantises it: value = a x q - b of
// the group's scales (kquant_half_scale), rounded to bf16 (nearest even, NaN quietened), then bf16
// products summed in fp32. The narrow and wide decode kernels decode one 32-column group of a row
// in registers (a lane its half-group for the wide ones); the LDS kernels stage through the
// projection prefill's k-quant stager. Q8_0 and IQ4_NL accept a K that is a multiple of 32 (the
// last 256-column block of a row is then narrower: geometry 3's down at K = 640).
//
// Sets (one (geometry, role, format) block, N = bn x grid.x):
//   routed       MoeDecodeDot2<1 | 2 | 4, 128>, MoeDecodeWmmaBN<128>, MoePrefillLds<64, 128>,
//                MoePrefillLds<128, 256>
//   shared       MoeDecodeDot2<1 | 2 | 4, 32>, MoeDecodeWmmaBN<32>, MoePrefillLds<128, 128> (and the
//                routed set's MoePrefillLds<64, 128>)
// Formats 2, 3 and 4 carry the routed set only; 5, 6, 8, 20 and 23 both, chosen by
// dispatch_moe_kquant_by_mode.
#pragma once

#include <cstdint>

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_core_moe_expert.h"
#include "gemm_core/gemm_proj_kquant.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora::gemm_core {

template <int Q>
struct MoeWKQuant {
  static constexpr int kFormat = Q;
};

// Formats with a shared-expert set.
constexpr bool moe_kquant_has_shared_set(int32_t q) { return q != kQ2_K && q != kQ3_K && q != kQ4_K; }

// The LDS stage of a K step: the projection prefill's k-quant stager, which reads the ragged last
// block of the 32-weight formats as well (its sub-plane 0 offsets do not depend on the block's
// width); K needs whole 256-column blocks for the others.
template <int Q>
struct MoeKQuantStage : PrefillWeightStage<WDenseKQuant<Q>> {
  static constexpr int kKMultiple = KQuantTraits<Q>::block_weights;
};

template <int Q>
struct MoeWeightReader<MoeWKQuant<Q>> {
  using Record = KQuantWeight;
  using Stage = MoeKQuantStage<Q>;
  using P = KQuantPlanes<Q>;
  static constexpr bool kDot2Rows3 = false;
  // The narrow kernels' batch: 4 / m steps, so m rows' A operands of a batch stay at 64 words (the
  // scalar registers the decode's addressing needs beside them).
  template <int M>
  static constexpr int kDot2Batch = 4 / M;
  // Q2_K's table decode leaves the wide kernel the registers of full A rows (no A shuffles).
  static constexpr bool kWideAFull = Q == kQ2_K;
  // How a group's scale bytes sit in the row's 16 (kquant_half_scale): by 16-column half, two a
  // group (2g, 2g + 1: Q2_K, Q3_K, Q6_K, and the fp16 scale of Q8_0 and IQ4_NL), or one a group
  // (g) plus one at 8 + g (Q4_K, Q5_K), or one a group (IQ4_XS).
  static constexpr bool kPairScales = Q == kQ2_K || Q == kQ3_K || Q == kQ6_K || Q == kQ8_0 ||
                                      Q == kIQ4_NL;
  static constexpr bool kSplitScales = Q == kQ4_K || Q == kQ5_K;

  VK_HD static Record expert(Record w, int64_t e, int64_t N, int64_t K) {
    return {w.quant + e * kquant_matrix_words<Q>(N, K), w.meta + e * kquant_matrix_meta_bytes<Q>(N, K)};
  }

  // The scale bytes and extras of B consecutive groups g0 .. g0 + B - 1 (g0 a multiple of B, B = 1,
  // 2 or 4) of one row: only the bytes those groups use, read once (bytes 2 g0 .. of the pair
  // layout; bytes g0 .. and 8 + g0 .. of the split one, at 0 and B of `sc`).
  struct Scales {
    uint64_t sc;
    uint32_t ex;
  };
  template <int B>
  VK_DEVICE static uint64_t load_bytes(vk::UniformPtr p, uint32_t off) {
    if constexpr (B == 1)
      return vk::load1(p, off);
    else if constexpr (B == 2)
      return vk::load2(p, off);
    else if constexpr (B == 4)
      return vk::load4(p, off);
    else {
      const vk::u32x2 v = vk::load8(p, off);
      return v[0] | static_cast<uint64_t>(v[1]) << 32;
    }
  }
  template <int B>
  VK_DEVICE static Scales load_scales(vk::UniformPtr mp, uint32_t row_sc, uint32_t row_ex, int g0) {
    Scales s{0, 0};
    const uint32_t g = static_cast<uint32_t>(g0);
    if constexpr (kPairScales) {
      s.sc = load_bytes<2 * B>(mp, row_sc + 2 * g);
    } else if constexpr (kSplitScales) {
      s.sc = load_bytes<B>(mp, row_sc + g) | load_bytes<B>(mp, row_sc + 8 + g) << (8 * B);
    } else {
      s.sc = load_bytes<B>(mp, row_sc + g);
    }
    if constexpr (P::extra_per_row == 4)
      s.ex = vk::load4(mp, row_ex);
    else if constexpr (P::extra_per_row == 2)
      s.ex = vk::load2(mp, row_ex);
    return s;
  }
  // a and b of half h of group g0 + b from its batch's Scales.
  template <int B>
  VK_DEVICE static KQuantHalfScale half_scale(const Scales& s, int b, uint32_t h) {
    const KQuantHalfScale x = kquant_half_scale<Q>(
        [&](int i) {
          // i as kquant_half_scale asks for group b: 2b (+ 1), or b and 8 + b, or b
          int at = i;
          if constexpr (kPairScales) {
            if ((Q == kQ2_K || Q == kQ3_K || Q == kQ6_K) && i == 2 * b) at = 2 * b + static_cast<int>(h);
          } else if constexpr (kSplitScales) {
            at = i < 8 ? i : i - 8 + B;
          }
          return static_cast<uint32_t>(s.sc >> (8 * at)) & 0xffu;
        },
        [&](int i) { return static_cast<uint16_t>(s.ex >> (16 * i)); }, b, 0);
    return {canonical_nan(x.a), canonical_nan(x.b)};
  }

  // Half h (columns 16 h .. 16 h + 15) of group g of one row as 8 bf16 pairs, from the group's
  // chunks. h may vary between lanes. Codes go four at a time, one to a byte of a word (the
  // prefill stager's decode: the IQ4 levels by kquant_table16x4).
  VK_DEVICE static void half_group(const KQuantGroupChunks& c, int g, uint32_t h,
                                   KQuantHalfScale s, uint32_t (&out)[8]) {
    const vk::u32x4 lo = h != 0 && P::w0 == 8 ? c.lo[1] : c.lo[0];
    const uint32_t part = P::w0 == 2 ? 2 * static_cast<uint32_t>(g & 1) + h : h;
    if constexpr (Q == kQ2_K) {
      // Four values per (a, b): a table lookup per code, the bits of the fma below (code2_table).
      const Code2Table tab = code2_table(s.a, s.b);
#pragma unroll
      for (int k = 0; k < 4; ++k)
        code2_pick(tab, (lo[k] >> (2 * part)) & 0x03030303u, out[2 * k], out[2 * k + 1]);
      return;
    }
    float v[16];
#pragma unroll
    for (int k = 0; k < 4; ++k) {  // columns 4k .. 4k + 3 of the half
      uint32_t u = lo[k];
      if constexpr (P::w0 != 8) u = (u >> (P::w0 * part)) & (0x01010101u * ((1u << P::w0) - 1u));
      if constexpr (P::w1 == 1) {
        // bits 16h + 4k .. + 3, one to a byte: x * 0x204081 puts bit i at 8i (no carries)
        const uint32_t x = (c.hi[g & 3] >> (16 * h + 4 * k)) & 15u;
        u |= ((x * 0x204081u) & 0x01010101u) << P::w0;
      } else if constexpr (P::w1 == 2) {
        u |= ((c.hi[k] >> (2 * (2 * (g & 1) + h))) & 0x03030303u) << P::w0;
      }
      if constexpr (Q == kIQ4_NL || Q == kIQ4_XS)
        u = kquant_table16x4(kvalues_iq4nl_lo, kvalues_iq4nl_hi, u);
#pragma unroll
      for (int i = 0; i < 4; ++i) {
        const uint32_t byte = (u >> (8 * i)) & 0xffu;
        if constexpr (Q == kIQ4_NL || Q == kIQ4_XS || Q == kQ8_0)
          v[4 * k + i] = s.a * static_cast<float>(static_cast<int8_t>(static_cast<uint8_t>(byte)));
        else if constexpr (Q == kQ3_K || Q == kQ6_K)
          v[4 * k + i] = s.a * static_cast<float>(Stage::biased_code(u, i));
        else  // a x q is exact (an fp16 d, a scale byte, a code of at most 5 bits): one rounding
          v[4 * k + i] = vk::fmaf_(s.a, static_cast<float>(byte), -s.b);
      }
    }
#pragma unroll
    for (int i = 0; i < 8; ++i) out[i] = pack_bf16x2_quiet(v[2 * i], v[2 * i + 1]);
  }

  // The chunks of group g of the row at lane offsets `qrow` (quant block of kc columns).
  VK_DEVICE static KQuantGroupChunks load_group(vk::UniformPtr qp, uint32_t qrow, int64_t kc, int g) {
    KQuantGroupChunks c{};
    const uint32_t gg = static_cast<uint32_t>(g);
    if constexpr (P::w0 == 8) {
      c.lo[0] = vk::load16(qp, qrow + static_cast<uint32_t>(kquant_chunk_offset(2 * gg, 0)));
      c.lo[1] = vk::load16(qp, qrow + static_cast<uint32_t>(kquant_chunk_offset(2 * gg + 1, 0)));
    } else {
      c.lo[0] = vk::load16(qp, qrow + static_cast<uint32_t>(kquant_chunk_offset(gg * P::w0 / 4, 0)));
    }
    if constexpr (P::w1 != 0)
      c.hi = vk::load16(qp, qrow + static_cast<uint32_t>(kquant_subplane1_offset<Q>(kc) +
                                                         kquant_chunk_offset(gg * P::w1 / 4, 0)));
    return c;
  }

  // Where row n's data of the block holding K step s starts, as 32-bit offsets from the expert's
  // planes (an expert's planes stay far below 4 GiB).
  struct RowAt {
    uint32_t quant, sc, ex;
    int64_t kc;
  };
  VK_DEVICE static RowAt row_at(int64_t K, int64_t n, int64_t s) {
    const int64_t kb = kquant_blocks_per_row(K), band = n >> 5, jb = s >> 3;
    const uint32_t r = static_cast<uint32_t>(n & 31);
    const uint32_t mb = static_cast<uint32_t>(kquant_meta_block_offset<Q>(kb, band, jb));
    return {static_cast<uint32_t>(kquant_quant_block_offset<Q>(K, band, jb)) + 16 * r, mb + 16 * r,
            mb + 512 + static_cast<uint32_t>(P::extra_per_row) * r, kquant_block_cols(K, jb)};
  }

  // Chunks j0 .. j0 + C - 1 of K steps s0 .. s0 + B - 1 (s0 a multiple of B, B dividing 8: one
  // block) of row n: C = 4 the whole groups, C = 2 the half j0 / 2 (which may vary between lanes).
  // The batch's scale bytes are read once, and every load of the batch is issued before the first
  // decode. The wide kernel's halves (C = 2) take it for Q2_K only, whose decode leaves the
  // registers of a whole batch's chunks.
  template <int B, int C>
    requires(C == 4 || (C == 2 && Q == kQ2_K))
  VK_DEVICE static void batch(Record w, int64_t K, int64_t n, int64_t s0, int j0,
                              vk::u32x4 (&out)[B][C]) {
    static_assert(8 % B == 0);
    const vk::UniformPtr qp = vk::uniform_ptr(w.quant), mp = vk::uniform_ptr(w.meta);
    const RowAt at = row_at(K, n, s0);
    const int g0 = static_cast<int>(s0 & 7);
    const Scales sc = load_scales<B>(mp, at.sc, at.ex, g0);
    KQuantGroupChunks c[B];
#pragma unroll
    for (int b = 0; b < B; ++b) c[b] = load_group(qp, at.quant, at.kc, g0 + b);
#if defined(VK_GPU_CODE)
    if constexpr (C == 2) __builtin_amdgcn_sched_barrier(0);  // the loads stay ahead of the decode
#endif
#pragma unroll
    for (int b = 0; b < B; ++b)
#pragma unroll
      for (int i = 0; i < C / 2; ++i) {
        const uint32_t h = C == 4 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(j0 / 2);
        uint32_t v[8];
        half_group(c[b], g0 + b, h, half_scale<B>(sc, b, h), v);
        out[b][2 * i] = vk::u32x4{v[0], v[1], v[2], v[3]};
        out[b][2 * i + 1] = vk::u32x4{v[4], v[5], v[6], v[7]};
      }
  }
  // The narrow kernels' batch: all four chunks of each step.
  template <int B>
  VK_DEVICE static void steps(Record w, int64_t K, int64_t n, int64_t s0, vk::u32x4 (&out)[B][4]) {
    batch<B, 4>(w, K, n, s0, 0, out);
  }

  // Chunks j0 .. j0 + C - 1 of K step s of row n: C = 4 the whole group, C = 2 the half j0 / 2
  // (which may vary between lanes).
  template <int C>
  VK_DEVICE static void chunks(Record w, int64_t K, int64_t n, int64_t s, int j0,
                               vk::u32x4 (&out)[C]) {
    static_assert(C == 2 || C == 4);
    if constexpr (C == 4) {
      vk::u32x4 one[1][4];
      steps<1>(w, K, n, s, one);
#pragma unroll
      for (int j = 0; j < 4; ++j) out[j] = one[0][j];
    } else {
      const vk::UniformPtr qp = vk::uniform_ptr(w.quant), mp = vk::uniform_ptr(w.meta);
      const RowAt at = row_at(K, n, s);
      const int g = static_cast<int>(s & 7);
      const uint32_t h = static_cast<uint32_t>(j0 / 2);
      const KQuantGroupChunks c = load_group(qp, at.quant, at.kc, g);
      uint32_t v[8];
      half_group(c, g, h, half_scale<1>(load_scales<1>(mp, at.sc, at.ex, g), 0, h), v);
      out[0] = vk::u32x4{v[0], v[1], v[2], v[3]};
      out[1] = vk::u32x4{v[4], v[5], v[6], v[7]};
    }
  }
};

namespace moe_detail {
static_assert(check_records<MoeWKQuant<4>, 16>());  // 104 bytes: A 0, W 8, C 24, columns 32, map 40
}  // namespace moe_detail

// Formats 5, 6, 8, 20 and 23: shared first (the 32-column set), then narrow, then LDS tiles, else
// the wide decode kernel of the set.
template <MoeRole R, class W, int H, int I>
void dispatch_moe_kquant_by_mode(int64_t M, bool narrow, bool shared, const MoeTileConfig& tc,
                                 const vk::bf16* a, const uint32_t* quant, const uint8_t* meta,
                                 const GroupedGemmTiles* tiles, vk::bf16* c, hipStream_t stream) {
  const KQuantWeight w{quant, meta};
  const MoeSwitchOperands<W> s{a, w, *tiles, c, stream};
  const MoePath path = narrow ? MoePath::Narrow : tc.lds != 0 ? MoePath::Prefill : MoePath::Wide;
  if (shared)
    run_moe_role<R, W, H, I, 32, 128>(path, tc, M, s);
  else
    run_moe_role<R, W, H, I, 128, 256>(path, tc, M, s);
}

}  // namespace velkora::gemm_core
