// The fp8 expert weight of the grouped expert GEMM family: its tag, record and reader.
//
// Data: e4m3 bytes in the weight form of the blk32 layout (docs/blk32.md, "fp8 weights";
// docs/moe_expert_layout.md), experts back to back (N x K bytes each). Row n's 32 bytes of a K
// step are one block row: two 16-byte chunks of 16 values, logical chunk c at stored position
// c ^ ((n >> 1) & 1).
//
// Scales: one bf16 per 128 x 128 block, experts back to back ((N / 128) x (K / 128) each), laid out
// by the scale shuffles:
//   down     scale (p, kb) of panel p (rows 128 p ..) and K block kb at p (K / 128) + kb
//   gate_up  gate and up scales side by side: panel p holds gate and up rows of block row p / 2,
//            its bands 0 and 2 (gate) take the first value of pair (p / 2, kb), bands 1 and 3 (up)
//            the second: at 2 ((p / 2) (K / 128) + kb) + band mod 2
//
// Arithmetic: the encoding is e4m3 (finite: no infinities, largest value 448, 0x7f and 0xff NaN),
// and each weight enters the GEMM as bf16_rne(value x scale), the rule of the dense fp8
// projections: fp8 and bf16 experts holding the same values compute the same thing. gfx1151 has no
// fp8 instructions; the decode is integer and float arithmetic (fp8_top_scaled).
#pragma once

#include <cstdint>

#include <velkora/device.h>

#include "gemm_core/gemm_core_moe_expert.h"
#include "gemm_core/gemm_proj_core.h"

namespace velkora::gemm_core {

struct MoeWFp8 {};

// What the launchers and switches see: the record ({data, scales}, 16 bytes) and no 3-row kernel.
template <>
struct MoeWeightReader<MoeWFp8> {
  using Record = Fp8Weight;
  static constexpr bool kDot2Rows3 = false;
};

namespace moe_detail {
static_assert(check_records<MoeWFp8, 16>());  // 104 bytes: A 0, data 8, scales 16, C 24, map 40
}  // namespace moe_detail

// 16 e4m3 bytes (one fp8 chunk: 16 consecutive columns) as two bf16 chunks of 8, each value
// bf16_rne(value x scale) (pack_bf16x2_quiet: the decoder's NaNs are canonical or a bf16 scale's).
// The values of fp8_top_scaled (a NaN code gives a NaN, not necessarily the canonical one), with
// the NaN test done for a word's four codes at once and each code's mask hidden from the compiler:
// it would otherwise turn the masks back into comparisons whose results pile up in scalar
// registers over a batch of 128 codes.
VK_DEVICE void moe_fp8_chunk_to_bf16(vk::u32x4 q, float scale, vk::u32x4& lo, vk::u32x4& hi) {
#pragma unroll
  for (int w = 0; w < 4; ++w) {
    const uint32_t nan_bytes = fp8_nan_bytes(q[w]);
    float f[4];
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      const uint32_t t = q[w] << (24 - 8 * i);
      const uint32_t raw = static_cast<uint32_t>(static_cast<int32_t>(t) >> 4) & 0x87f00000u;
      const uint32_t nan = vk::opaque(
          static_cast<uint32_t>(static_cast<int32_t>(nan_bytes << (24 - 8 * i)) >> 31));
      // a NaN code keeps its sign and low bits under the quiet-NaN exponent: a NaN whose low 16
      // bits are zero, as pack_bf16x2_quiet needs
      f[i] = vk::bits_float(raw | (0x7fc00000u & nan)) * 0x1p120f * scale;
    }
    vk::u32x4& out = w < 2 ? lo : hi;
    out[2 * (w & 1)] = pack_bf16x2_quiet(f[0], f[1]);
    out[2 * (w & 1) + 1] = pack_bf16x2_quiet(f[2], f[3]);
  }
}

template <MoeRole R>
struct MoeRoleReader<MoeWFp8, R> : MoeWeightReader<MoeWFp8> {
  using Dense = PrefillWeightStage<WDenseFp8>;

  VK_HD static Fp8Weight expert(Fp8Weight w, int64_t e, int64_t N, int64_t K) {
    return {w.data + e * N * K, w.scales + e * (N / 128) * (K / 128)};
  }

  // The scale index of row n in K block kb of one expert.
  VK_HD static int64_t scale_index(int64_t n, int64_t kb, int64_t K) {
    if constexpr (R == MoeRole::GateUp) return (n >> 8) * 2 * (K >> 7) + 2 * kb + ((n >> 5) & 1);
    return (n >> 7) * (K >> 7) + kb;
  }

  // Two-phase chunks (moe_weight_batch): C bf16 chunks (C even, j0 even) of K step s of row n are
  // the fp8 chunks j0 / 2 .. (one 16-byte load each) decoded with the row's block scale.
  template <int C>
  struct Raw {
    vk::u32x4 q[C / 2];
    float scale;
  };
  template <int C>
  VK_DEVICE static void load(const Fp8Weight& w, int64_t K, int64_t n, int64_t s, int j0,
                             Raw<C>& raw) {
    static_assert(C % 2 == 0);
    const uint32_t r = static_cast<uint32_t>(n) & 31u, sw = (r >> 1) & 1u;
    const vk::u32x4* row = reinterpret_cast<const vk::u32x4*>(w.data) +
                           (((n >> 7) * (K >> 5) + s) * 4 + ((n >> 5) & 3)) * 64 + r * 2;
#pragma unroll
    for (int i = 0; i < C / 2; ++i) raw.q[i] = vk::load16(row + ((j0 / 2 + i) ^ sw));
    raw.scale = w.scales[scale_index(n, s >> 2, K)].to_float();
  }
  template <int C>
  VK_DEVICE static void decode(const Raw<C>& raw, vk::u32x4 (&out)[C]) {
#pragma unroll
    for (int i = 0; i < C / 2; ++i) moe_fp8_chunk_to_bf16(raw.q[i], raw.scale, out[2 * i], out[2 * i + 1]);
  }

  // The LDS stage: the dense fp8 prefill stage's loads (8 bytes a thread, decoded to bf16 on the
  // way into LDS, so the stage is a bf16 one) and its values, with the block scale of the thread's
  // band for gate_up; the down layout is the dense one. The scale is the wave's (a band is four
  // waves), so it comes through the scalar cache in both roles.
  struct Stage {
    static constexpr int kKMultiple = Dense::kKMultiple;
    using Regs = Dense::Regs;
    VK_DEVICE static void fetch(const Fp8Weight& w, int64_t bn, int64_t steps, int step,
                                uint32_t t, Regs& r) {
      Dense::fetch(w, bn, steps, step, t, r);
      if constexpr (R == MoeRole::GateUp) {
        const int64_t band = vk::readfirstlane(static_cast<int>(t >> 7));
        r.scale = vk::bf16::from_bits(vk::load2_scalar(
                      w.scales + scale_index(bn * 128 + band * 32, step >> 2, steps * 32)))
                      .to_float();
      }
    }
    VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& r, uint32_t t, int) {
      stage_w[blk32_stage_index(Dense::place(t))] = value(r);
    }
    // The thread's 8 weights as bf16: Dense::value's bits (each code as fp16 at 2^-8 of its value
    // into one v_fma_mix_f32 with scale x 2^8, rounded once), its exact form for a NaN code or a
    // scale of 2^120 or more. The codes reach fp16 in three instructions a pair: codes 0 and 2 of
    // a word (or 1 and 3) spread to the low bytes of the halves, c, then (c + (c & 0x80)) << 7
    // moves the sign to bit 15 over a zero bit 14 and the other seven bits to 13..7.
    VK_DEVICE static vk::u32x4 value(const Regs& r) {
      const uint32_t nan_bytes = fp8_nan_bytes(r.b[0]) | fp8_nan_bytes(r.b[1]);
      if (__builtin_expect(nan_bytes != 0 || !(__builtin_fabsf(r.scale) < 0x1p120f), 0))
        return Dense::value_exact(r);
      const float s = r.scale * 0x1p8f;
      vk::u32x4 out;
#pragma unroll
      for (int h = 0; h < 2; ++h) {
        const uint32_t w = r.b[h];
        const uint32_t even = w & 0x00ff00ffu, odd = vk::byte_perm(0u, w, 0x0c030c01u);
        const uint32_t he = (even + (w & 0x00800080u)) << 7;    // codes 0 (low half) and 2
        const uint32_t ho = (odd + (odd & 0x00800080u)) << 7;   // codes 1 and 3
        out[2 * h] = pack_bf16x2_quiet(half_times<false>(he, s), half_times<false>(ho, s));
        out[2 * h + 1] = pack_bf16x2_quiet(half_times<true>(he, s), half_times<true>(ho, s));
      }
      return out;
    }
  };
};

// No activation limit on any fp8 kernel (geometry 2's gate_up included); Y = 2 on the down wide
// decode kernel (two accumulator chains).
template <MoeRole R, int H>
inline constexpr int kMoeX<MoeWFp8, R, H> = 0;
template <>
inline constexpr int kMoeY<MoeWFp8, MoeRole::Down, MoeDecodeWmmaBN<128>> = 2;

}  // namespace velkora::gemm_core
