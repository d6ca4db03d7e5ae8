// The projection chain: C (M x N, bf16, row-major) = A (M x K, bf16) x W^T for a dense weight W of N
// rows and K columns, stored bf16 or fp8 in the weight form of the blk32 layout, or as k-quant
// planes.
//
//   proj_gemm<W, N, K>            entry: Prefill (re-lay A, then the LDS GEMM), PrefillShuffledA
//                                 (A already in the activation form) or Decode (row streams)
//   launch_proj_prefill<W, N, K>  the LDS GEMM over 256 x 128 tiles
//   proj_gemm_decode<W, N, K>     the decode half (row streams of 16 or 32 rows, split-K)
//
// Report sites in this header are spelled as the including unit reaches the header, so the host
// functions that can report (proj_gemm and the decode launchers) have internal linkage: every unit
// gets its own copy and prints its own path. Launchers that check nothing are ordinary templates,
// instantiated once (gemm_entry_proj.h lists the shared instances).
//
// Holders. A reporting host function takes as its last template argument the holder whose path it
// prints (proj_holders.h). The default, IncludingUnit, is the internal-linkage copy described
// above. A named holder fixes the path by the unit that holds the instance, whoever calls it: the
// instance is compiled once, in the holder's instance units, and declared extern template for
// every caller. proj_holders.h's table lists the shared chains and names the holder of each step
// of a row: the mode switch (proj_gemm, and the k-quant format switches) and the decode entry
// (proj_gemm_decode, its row streams and rung switch), which proj_gemm finds through
// DecodeEntryHolder. The row-major activation re-layout launch_shuffle_blk32_a<DenseALoader, 0>
// is always csrc/dflash's (gemm_shuffle.h). A unit that shares a chain calls it with the row's
// holder; a new caller's shape becomes a row, with its own holder tag when it is no draft shape.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velkora/device.h>
#include <velkora/report.h>

#include "device/checks.h"
#include "gemm_core/blk32.h"
#include "gemm_core/gemm_shuffle.h"
#include "gemm_core/gemm_w_kquant.h"
#include "gemm_core/proj_rows.h"
#include "gemm_core/tile_shape.h"

namespace velkora::gemm_core {

// ---- weights -------------------------------------------------------------------------------------

// fp8 weight: the re-laid data (weight form, one byte per element) and its re-laid bf16 scales,
// one per 128 x 128 block.
struct Fp8Weight {
  const uint8_t* data;
  const vk::bf16* scales;
};
static_assert(sizeof(Fp8Weight) == 16);

// k-quant weight: the quant plane's first word, then the meta plane's first byte (gemm_w_kquant.h).
static_assert(sizeof(KQuantWeight) == 16);

// Weight tags (template arguments only).
struct WDenseBf16 {};
struct WDenseFp8 {};
template <int Q>
struct WDenseKQuant {
  static constexpr int kFormat = Q;
};
// The k-quant weight of a multi-arm decode kernel's stream arm and of the grouped decode
// projection's groups: on the host exactly WDenseKQuant<Q> (the same planes, record and sizes); in
// the kernel it decodes as WDenseKQuant<Q>.
template <int Q>
struct WDenseKQuantShifted {
  static constexpr int kFormat = Q;
};
// The k-quant weight of a split-K arm of NB column tiles (the same planes as WDenseKQuant<Q>).
template <int Q, int NB>
struct WDenseKQuantPairSplit {
  static constexpr int kFormat = Q;
  static constexpr int kTiles = NB;
};
// The bf16 weight of a split-K arm of NB column tiles (the same blk32 weight form as WDenseBf16).
template <int NB>
struct WDenseBf16PairSplit {
  static constexpr int kTiles = NB;
};

// What the `w` field of a record holds for each tag.
template <class W>
struct WeightArg;
template <>
struct WeightArg<WDenseBf16> {
  using type = const vk::bf16*;
};
template <>
struct WeightArg<WDenseFp8> {
  using type = Fp8Weight;
};
template <int Q>
struct WeightArg<WDenseKQuant<Q>> {
  using type = KQuantWeight;
};
template <int Q>
struct WeightArg<WDenseKQuantShifted<Q>> {
  using type = KQuantWeight;
};
template <int Q, int NB>
struct WeightArg<WDenseKQuantPairSplit<Q, NB>> {
  using type = KQuantWeight;
};
template <int NB>
struct WeightArg<WDenseBf16PairSplit<NB>> {
  using type = const vk::bf16*;
};
template <class W>
using WeightArgT = typename WeightArg<W>::type;

// ---- stream policies and configurations ----------------------------------------------------------

// The prefill GEMM: tiles staged through LDS, A in the activation form of the blk32 layout.
struct ProjPrefillLds {
  using Tile = ProjPrefillTile;
  static constexpr int kThreads = Tile::kThreads;  // 512
};
// The decode row stream: A row-major, S rows a block.
template <int S>
struct ProjDecodeStream {
  static_assert(S == 16 || S == 32);
  static constexpr int kRows = S;
  static constexpr int kThreads = 16 * S;
};
// The stream arm of a multi-arm decode kernel: the decode row stream over the arm's own run of
// grid-x blocks (gemm_decode_proj.h).
template <int S>
struct ProjDecodePairStream {
  static_assert(S == 16 || S == 32);
  static constexpr int kRows = S;
  static constexpr int kThreads = 16 * S;
};
// The grouped decode stream: G projections of one shape, each with its own activation block,
// weight and output columns, in one launch; a group's blocks are its own run of grid x
// (gemm_decode_proj.h, proj_decode_grouped_kernel).
template <int S>
struct ProjDecodeGroupedStream {
  static_assert(S == 16 || S == 32);
  static constexpr int kRows = S;
  static constexpr int kThreads = 16 * S;
};

// The closing bytes of a record, written as zero; a 0 converts to them, so records keep their
// brace initialisers {..., 0, 0}.
template <int Bytes>
struct ZeroBytes {
  uint8_t bytes[Bytes] = {};
  constexpr ZeroBytes() = default;
  constexpr ZeroBytes(int) {}
};

// One gemm_kernel. Nt is the output width when it is fixed per kernel (fp8), else 0 and the
// record's N is used. Flag is the decode streams' variant switch (false in every prefill
// configuration); the host builds the same record and launch for both values.
template <class W, int64_t Nt, int Kc, class Policy, bool Flag>
struct ProjConfigFor {
  using Weight = W;
  using Sched = Policy;
  static constexpr int64_t kNt = Nt;
  static constexpr int64_t kK = Kc;
  static constexpr bool kFlag = Flag;

  struct Params {
    const vk::bf16* a;  // Prefill: activation form, rows padded to 256; decode: row-major M x K
    WeightArgT<W> w;
    vk::bf16* c;  // row-major M x N
    int64_t M;
    int64_t N;
    int64_t K;
    int32_t first_block;  // a multi-arm kernel's stream arm, a group: grid x of its first block; else 0
    int32_t reserved = 0;
    int64_t row_stride = 0;  // a group: the output's row stride in elements; else 0
  };
};

// The argument of a grouped decode kernel: G records back to back, group 0 first.
template <class Params, int G>
struct ProjGroupedArgs {
  Params rec[G];
};

// One proj_decode_splitk_kernel: K split into sk slices, S rows a block.
template <class W, int64_t Nt, int Kc, int Sk, int S>
struct ProjSplitKConfigFor {
  using Weight = W;
  static constexpr int64_t kNt = Nt;
  static constexpr int64_t kK = Kc;
  static constexpr int kSplit = Sk;
  static constexpr int kRows = S;

  struct Params {
    const vk::bf16* a;  // row-major M x K
    WeightArgT<W> w;
    float* splitk_ws;  // sk x M x N partials
    vk::bf16* c;       // row-major M x N
    int64_t M;
    int64_t N;
    int64_t K;
    int64_t reserved;   // 0
    int32_t* counters;  // split-K counter slot, or null
  };
};

// The split-K arm of a multi-arm decode kernel: NB column tiles, K split into Sk slices, S rows a
// block. The arm stores fp32 partials (Sk planes of M x N, N = 128 NB) for splitk_reduce_kernel.
template <class W, int Kc, int Sk, int S, int NB>
struct ProjPairSplitKConfig {
  using Weight = W;
  static constexpr int64_t kK = Kc;
  static constexpr int kSplit = Sk;
  static constexpr int kRows = S;
  static constexpr int kTiles = NB;

  struct Params {
    const vk::bf16* a;  // row-major M x K
    WeightArgT<W> w;
    float* partials;  // Sk x M x N
    vk::bf16* c;      // row-major M x N: where the reduction writes
    int64_t M;
    int64_t N;
    int64_t K;
    int32_t first_block;  // grid x of the arm's first block
    ZeroBytes<12> reserved;
  };
};

// fp8 e4m3 (finite form: no infinities, largest value 448, codes 0x7f and 0xff are NaN) to float,
// with selects instead of branches; the same values as vk::fp8_e4m3_to_float for all 256 codes.
VK_HD float fp8_e4m3_decode(uint32_t v) {
  const uint32_t mag = v & 0x7fu, sign = (v & 0x80u) << 24;
  const float normal = vk::bits_float(sign | ((mag << 20) + (120u << 23)));
  const float sub = vk::bits_float(sign | vk::float_bits(static_cast<float>(mag & 7u) * 0.001953125f));
  const float x = (mag >> 3) == 0 ? sub : normal;
  return mag == 0x7fu ? vk::bits_float(sign | 0x7fc00000u) : x;
}

namespace detail {
// The line of check_chain_rows's report.
inline constexpr int kChainRowsLine = 827;

template <class W, size_t Wbytes>
constexpr bool check_records() {
  using P = typename ProjConfigFor<W, 0, 128, ProjPrefillLds, false>::Params;
  static_assert(sizeof(P) == 56 + Wbytes);
  static_assert(offsetof(P, a) == 0 && offsetof(P, w) == 8 && offsetof(P, c) == 8 + Wbytes);
  static_assert(offsetof(P, M) == 16 + Wbytes && offsetof(P, N) == 24 + Wbytes &&
                offsetof(P, K) == 32 + Wbytes);
  static_assert(offsetof(P, first_block) == 40 + Wbytes && offsetof(P, reserved) == 44 + Wbytes);
  using S = typename ProjSplitKConfigFor<W, 0, 128, 2, 16>::Params;
  static_assert(sizeof(S) == 64 + Wbytes);
  static_assert(offsetof(S, a) == 0 && offsetof(S, w) == 8 && offsetof(S, splitk_ws) == 8 + Wbytes);
  static_assert(offsetof(S, c) == 16 + Wbytes && offsetof(S, M) == 24 + Wbytes &&
                offsetof(S, N) == 32 + Wbytes && offsetof(S, K) == 40 + Wbytes);
  static_assert(offsetof(S, reserved) == 48 + Wbytes && offsetof(S, counters) == 56 + Wbytes);
  return true;
}
static_assert(check_records<WDenseBf16, 8>());  // 64 and 72 bytes
static_assert(check_records<WDenseFp8, 16>());  // 72 and 80 bytes
static_assert(check_records<WDenseKQuant<4>, 16>());
// The multi-arm records: the stream arm's is the projection record (72 bytes with a k-quant
// weight, first_block at byte 56), the k-quant split arm's 80 bytes (first_block at byte 64), the
// bf16 split arm's 72 (first_block at byte 56).
using PairStreamRecord =
    ProjConfigFor<WDenseKQuantShifted<4>, 0, 5120, ProjDecodePairStream<16>, true>::Params;
static_assert(sizeof(PairStreamRecord) == 72 && offsetof(PairStreamRecord, c) == 24 &&
              offsetof(PairStreamRecord, first_block) == 56 &&
              offsetof(PairStreamRecord, reserved) == 60);
// The grouped records: the stream record with the group's first block (byte 56) and the output
// row stride (byte 64); eight of them are the grouped kernel's 576-byte argument.
using GroupedRecord =
    ProjConfigFor<WDenseKQuantShifted<4>, 0, 4096, ProjDecodeGroupedStream<16>, true>::Params;
static_assert(sizeof(GroupedRecord) == 72 && offsetof(GroupedRecord, w) == 8 &&
              offsetof(GroupedRecord, c) == 24 && offsetof(GroupedRecord, M) == 32 &&
              offsetof(GroupedRecord, N) == 40 && offsetof(GroupedRecord, K) == 48 &&
              offsetof(GroupedRecord, first_block) == 56 &&
              offsetof(GroupedRecord, reserved) == 60 && offsetof(GroupedRecord, row_stride) == 64);
static_assert(sizeof(ProjGroupedArgs<GroupedRecord, 8>) == 576);
// A bf16 record keeps 64 bytes, its two closing words at 48 and 56.
using Bf16StreamRecord = ProjConfigFor<WDenseBf16, 0, 4096, ProjDecodeStream<16>, false>::Params;
static_assert(sizeof(Bf16StreamRecord) == 64 && offsetof(Bf16StreamRecord, first_block) == 48 &&
              offsetof(Bf16StreamRecord, row_stride) == 56);
using PairSplitRecord =
    ProjPairSplitKConfig<WDenseKQuantPairSplit<8, 136>, 5120, 2, 16, 136>::Params;
static_assert(sizeof(PairSplitRecord) == 80 && offsetof(PairSplitRecord, w) == 8 &&
              offsetof(PairSplitRecord, partials) == 24 && offsetof(PairSplitRecord, c) == 32 &&
              offsetof(PairSplitRecord, M) == 40 && offsetof(PairSplitRecord, N) == 48 &&
              offsetof(PairSplitRecord, K) == 56 && offsetof(PairSplitRecord, first_block) == 64 &&
              offsetof(PairSplitRecord, reserved) == 68);
using PairBf16SplitRecord = ProjPairSplitKConfig<WDenseBf16PairSplit<8>, 2048, 8, 16, 8>::Params;
static_assert(sizeof(PairBf16SplitRecord) == 72 && offsetof(PairBf16SplitRecord, partials) == 16 &&
              offsetof(PairBf16SplitRecord, c) == 24 && offsetof(PairBf16SplitRecord, M) == 32 &&
              offsetof(PairBf16SplitRecord, first_block) == 56 &&
              offsetof(PairBf16SplitRecord, reserved) == 60);
}  // namespace detail

// ---- kernels -------------------------------------------------------------------------------------

// The body of each gemm_kernel, one partial form per stream policy: ProjPrefillLds below; the decode
// streams add theirs for ProjDecodeStream<S>.
template <class Cfg>
struct ProjKernel;

template <class Cfg>
__global__ void __launch_bounds__(Cfg::Sched::kThreads) gemm_kernel(typename Cfg::Params p) {
  ProjKernel<Cfg>::run(p);
}

// bf16 bits of f, rounded to nearest even, NaN kept quiet (the bits of vk::bf16::from_float, written
// without a branch).
VK_DEVICE uint32_t bf16_bits_rne(float f) {
  const uint32_t u = vk::float_bits(f);
  const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
  return (u & 0x7fffffffu) > 0x7f800000u ? ((u >> 16) | 0x40u) : rounded;
}
VK_DEVICE uint32_t pack_bf16x2(float lo, float hi) {
  return bf16_bits_rne(lo) | (bf16_bits_rne(hi) << 16);
}

// The same bits with no NaN test, for values that are finite, infinite, or NaNs whose low 16 bits
// are zero (the canonical 0x7fc00000, a bf16 value's NaN; either sign): the rounding carry then
// cannot leave the exponent field, and such a NaN stays NaN. The weight decoders make no other
// NaN: their scales enter as canonical NaNs (canonical_nan) or are bf16, the fp8 NaN codes give
// the canonical NaN, and float arithmetic passes an operand's NaN on or makes the default NaN.
VK_HD uint32_t bf16_round_high(float f) {  // the rounded bf16 in the high half
  const uint32_t u = vk::float_bits(f);
  return u + 0x7fffu + ((u >> 16) & 1u);
}
VK_HD uint32_t pack_bf16x2_quiet(float lo, float hi) {
  // bytes 2, 3 of lo, then bytes 2, 3 of hi
  return vk::byte_perm(bf16_round_high(hi), bf16_round_high(lo), 0x07060302u);
}
VK_HD float canonical_nan(float x) { return x != x ? vk::bits_float(0x7fc00000u) : x; }

// The bf16 values a x q - b of the four 2-bit codes q as byte tables: byte q of lo (hi) is the low
// (high) byte of bf16(fma(a, q, -b)), rounded as pack_bf16x2_quiet rounds (the k-quant decoders'
// values: a x q is exact there, so the fma rounds as the separate product and difference). With a
// word of four codes (one a byte) as its selector, one byte_perm looks up four low (or high) bytes.
struct Code2Table {
  uint32_t lo, hi;
};
VK_HD Code2Table code2_table(float a, float b) {
  uint32_t e[4];
#pragma unroll
  for (int q = 0; q < 4; ++q) e[q] = bf16_round_high(vk::fmaf_(a, static_cast<float>(q), -b));
  // entries 2i and 2i + 1: their low bytes, then their high bytes
  const uint32_t p0 = vk::byte_perm(e[1], e[0], 0x07030602u), p1 = vk::byte_perm(e[3], e[2], 0x07030602u);
  return {vk::byte_perm(p1, p0, 0x05040100u), vk::byte_perm(p1, p0, 0x07060302u)};
}
// The four codes of u (bytes, each 0..3) as two packed bf16 pairs: codes 0, 1 and codes 2, 3.
VK_HD void code2_pick(const Code2Table& t, uint32_t u, uint32_t& v01, uint32_t& v23) {
  const uint32_t lo = vk::byte_perm(0u, t.lo, u), hi = vk::byte_perm(0u, t.hi, u);
  v01 = vk::byte_perm(hi, lo, 0x05010400u);
  v23 = vk::byte_perm(hi, lo, 0x07030602u);
}

// fp8 e4m3 code times scale: fp8_e4m3_decode(code) x scale, without selects. The code in bits
// 24..31 of t (lower bits ignored): its sign and low 7 bits placed at float bits 31 and 26..20
// read as the code's value x 2^-120 (a subnormal float for exponent 0, kept exact: gfx1151 runs
// with fp32 denormals), scaled back by 2^120 exactly; the two NaN codes (0x7f, 0xff) give the
// canonical quiet NaN.
VK_HD float fp8_top_scaled(uint32_t t, float scale) {
  const uint32_t raw = static_cast<uint32_t>(static_cast<int32_t>(t) >> 4) & 0x87f00000u;
  const uint32_t nan =  // all ones for the NaN codes
      static_cast<uint32_t>(static_cast<int32_t>((t & 0x7f000000u) + 0x01000000u) >> 31);
  const float x = vk::bits_float((raw & ~nan) | (0x7fc00000u & nan)) * 0x1p120f;
  return x * scale;
}

// Bit 7 of each byte of w that holds an fp8 e4m3 NaN code (0x7f or 0xff: low 7 bits all ones),
// for four codes at once (no carry leaves a byte).
VK_HD uint32_t fp8_nan_bytes(uint32_t w) { return ((w & 0x7f7f7f7fu) + 0x01010101u) & 0x80808080u; }

// Four fp8 e4m3 codes (byte i of w is code i) as fp16 bits, codes 0 and 1 in the low and high
// half of the first word, 2 and 3 in the second: code s|e|m (sign, 4-bit exponent, 3-bit
// mantissa) becomes s|0|e|m|0000000, whose fp16 value is the code's value x 2^-8 for every finite
// code, subnormals included (the fp16 bias is 8 above e4m3's). The NaN codes become 1.875 x 2^-8.
// Seven instructions on gfx1151: a byte's upper bits (sign, then the code's bits 6..1) and its
// lowest bit, then one v_perm_b32 per pair.
VK_HD vk::u32x2 fp8_half_pairs(uint32_t w) {
  const uint32_t hi = (w & 0x80808080u) | ((w >> 1) & 0x3f3f3f3fu);  // byte i: s | 0 | bits 6..1
  const uint32_t lo = (w << 7) & 0x80808080u;                        // byte i: bit 0 | 0000000
  return {vk::byte_perm(hi, lo, 0x05010400u), vk::byte_perm(hi, lo, 0x07030602u)};
}

// Where a stager thread's 16-byte chunk belongs: row `row` (0..127) of the 128 x 32 tile and its
// logical chunk `chunk` (0..3, columns 8 chunk .. 8 chunk + 7).
struct StageChunk {
  uint32_t row, chunk;
};
// The chunk's index in a tile laid out as the blk32 weight form: 4 blocks of 32 rows, 4 chunks a
// row, swizzled by (row >> 1) & 3.
VK_DEVICE uint32_t blk32_stage_index(StageChunk c) {
  return c.row * 4 + (c.chunk ^ ((c.row >> 1) & 3));
}

// How one K step of the weight reaches the prefill GEMM's LDS stage. Whatever the weight's storage,
// the stage holds its 128 x 32 tile as bf16 in the weight form of the blk32 layout (4 blocks of 32
// rows, 16-byte chunks swizzled by (r >> 1) & 3), 512 chunks of 16 bytes; each of the 512 threads
// fetches its share of step `step` of column panel `bn` into registers (fetch) and writes it into
// the stage after the current step's WMMAs (store). K must be a multiple of kKMultiple. A stager
// also gives the chunk itself (value) and where it belongs (place), for a tile that lays its
// stage out otherwise (the prefill tile engine below).
template <class W>
struct PrefillWeightStage;

// bf16: the slice's 4 blocks are 8 KiB of contiguous memory, copied verbatim (one 16-byte load per
// thread).
template <>
struct PrefillWeightStage<WDenseBf16> {
  static constexpr int kKMultiple = 128;
  struct Regs {
    vk::u32x4 b;
  };
  VK_DEVICE static void fetch(const vk::bf16* w, int64_t bn, int64_t steps, int step, uint32_t t,
                              Regs& r) {
    r.b = vk::load16(vk::uniform_ptr(reinterpret_cast<const vk::u32x4*>(w) + (bn * steps + step) * 512),
                     t * 16);
  }
  VK_DEVICE static StageChunk place(uint32_t t) {
    const uint32_t row = t >> 2;
    return {row, (t & 3) ^ ((row >> 1) & 3)};
  }
  VK_DEVICE static vk::u32x4 value(const Regs& r, uint32_t, int) { return r.b; }
  VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& r, uint32_t t, int) {
    stage_w[t] = r.b;
  }
};

// fp8: the slice's 4 blocks are 4 KiB (one 8-byte load per thread) and one block scale covers the
// step (a 128-row panel and 128 columns of K share one). The thread's 8 bytes are columns c .. c + 7
// of one block row (the fp8 block keeps 16-value chunks, swizzled by bit 1 of the row); they become
// one bf16 chunk of that row, placed with the bf16 swizzle.
//
// The encoding is e4m3 (finite: no infinities, largest value 448), the usual encoding of fp8
// checkpoints with 128 x 128 block scales. gfx1151 has no fp8 instructions, so the decode is integer
// and float arithmetic: the codes as fp16 bits into v_fma_mix_f32 (value), or fp8_top_scaled (the
// select-free twin of vk::fp8_e4m3_to_float) where a NaN code or a scale of 2^120 or more rules
// that out (value_exact). Each weight enters the GEMM as bf16(value x scale), the fp32 product
// rounded to nearest even: exactly what the GEMM computes for a bf16 weight holding those values.
// The scale is the same for the whole block, so it comes through the scalar cache.
template <>
struct PrefillWeightStage<WDenseFp8> {
  static constexpr int kKMultiple = 128;
  struct Regs {
    vk::u32x2 b;
    float scale;
  };
  VK_DEVICE static void fetch(const Fp8Weight& w, int64_t bn, int64_t steps, int step, uint32_t t,
                              Regs& r) {
    r.b = vk::load8(vk::uniform_ptr(w.data + (bn * steps + step) * 4096), t * 8);
    r.scale = vk::bf16::from_bits(vk::load2_scalar(w.scales + bn * (steps / 4) + (step >> 2))).to_float();
  }
  // The exact form: any code, any scale.
  VK_DEVICE static vk::u32x4 value_exact(const Regs& r) {
    vk::u32x4 out;
    for (int h = 0; h < 2; ++h) {
      const uint32_t bytes = r.b[h];
      float f[4];
      for (int i = 0; i < 4; ++i) f[i] = fp8_top_scaled(bytes << (24 - 8 * i), r.scale);
      out[2 * h] = pack_bf16x2_quiet(f[0], f[1]);
      out[2 * h + 1] = pack_bf16x2_quiet(f[2], f[3]);
    }
    return out;
  }
  // The same bits, the usual way: the codes become fp16 at 2^-8 of their values (fp8_half_pairs)
  // and each is multiplied by scale x 2^8 inside one v_fma_mix_f32, the exact product rounded once
  // as before. That needs finite codes and a scale below 2^120 (so that scale x 2^8 is finite);
  // a lane with a NaN code or another scale takes the exact form.
  VK_DEVICE static vk::u32x4 value(const Regs& r, uint32_t, int) {
    const uint32_t nan_bytes = fp8_nan_bytes(r.b[0]) | fp8_nan_bytes(r.b[1]);
    if (__builtin_expect(nan_bytes != 0 || !(__builtin_fabsf(r.scale) < 0x1p120f), 0))
      return value_exact(r);
    const float s = r.scale * 0x1p8f;
    vk::u32x4 out;
    for (int h = 0; h < 2; ++h) {
      const vk::u32x2 p = fp8_half_pairs(r.b[h]);
      for (int j = 0; j < 2; ++j)
        out[2 * h + j] = pack_bf16x2_quiet(half_times<false>(p[j], s), half_times<true>(p[j], s));
    }
    return out;
  }
  VK_DEVICE static StageChunk place(uint32_t t) {
    const uint32_t row = (t >> 2) & 31;
    const uint32_t fp8_chunk = ((t >> 1) & 1) ^ ((row >> 1) & 1), half = t & 1;
    return {(t >> 7) * 32 + row, 2 * fp8_chunk + half};
  }
  // Exact: always the exact form (for a kernel whose registers cannot take the fp16 path's).
  template <bool Exact = false>
  VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& r, uint32_t t, int step) {
    stage_w[blk32_stage_index(place(t))] = Exact ? value_exact(r) : value(r, t, step);
  }
};

// The prefill tile engine: one 256 x 128 tile of C per 512-thread block, for every GEMM that reads
// A in the activation form of the blk32 layout (the projection chain's prefill GEMM and the general
// GEMMs). A kernel hands it the LDS, the tile and a range of K steps, and then an output policy for
// the accumulators (below).
//
// Waves: 16, as 8 (rows) x 2 (columns); wave (wm, wn) owns rows 32 wm .. 32 wm + 31 and columns
// 64 wn .. 64 wn + 63 of the tile, as 2 x 4 WMMA tiles of 16 x 16 with fp32 accumulators.
//
// LDS: two stages, each a 256 x 32 A tile and a 128 x 32 W tile in bf16, rows of 64 bytes with a
// 16-byte pad after every second row (18 KiB and 9 KiB), 55296 bytes in all. A stage fills from
// one K step's two contiguous runs of the blk32 layout: the activation form keeps the 8 blocks of a
// 256-row panel's 32-column slice contiguous, the weight form the 4 blocks of a 128-row panel's
// slice (A: two 16-byte loads per thread, bf16 W: one; fp8 W: one 8-byte load, decoded to 16 bytes
// of bf16 on the way into LDS; k-quant W: the planes, decoded likewise). Each chunk lands at its
// row's place in logical order (the layout's XOR swizzle undone on the way in): an operand read
// (16 rows, one 16-byte chunk each) hits 8 distinct 16-byte bank groups per 8 lanes, free of
// conflicts, and every chunk a lane reads is its base plus a constant.
//
// Pipeline per K step: issue the global loads of step k + 1, run the 16 WMMAs of step k from its
// stage, write step k + 1 into the other stage, one barrier. A block runs the steps [s0, s1) of the
// `steps` steps of K (all of them, or one split-K slice); the step index is that of the whole K, so
// the weight stagers address their blocks the same way for a slice.
//
// Output: accumulators go through LDS (per wave) so that each lane writes 16-byte pieces of the
// destination; rows at and past M are never written. Rounding to bf16 is to nearest even.
template <class W>
struct PrefillTile {
  using Tile = ProjPrefillTile;
  using WStage = PrefillWeightStage<W>;
  static_assert(Tile::kM == 256 && Tile::kN == 128 && Tile::kK == 32 && Tile::kWavesM == 8 &&
                Tile::kWavesN == 2);

  static constexpr int kAChunks = 256 * 32 * 2 / 16;  // 1024 16-byte chunks of A per K step
  // LDS: row r of a stage's tile (A rows 0..255, then W rows 0..127) holds its 4 chunks in order
  // from chunk 4r + r / 2: a 16-byte pad after every second row. The 8 rows that 8 lanes read
  // then start on 8 distinct 16-byte bank groups, and a lane's chunks of every row tile it reads
  // sit at constant distances from its first (with the blk32 swizzle, a per-lane xor, the four
  // chunks of a row take four offsets).
  static constexpr int kALdsChunks = 256 * 4 + 128;  // 1152
  static constexpr int kBLdsChunks = 128 * 4 + 64;   // 576
  static constexpr int kStageChunks = kALdsChunks + kBLdsChunks;
  static constexpr int kLdsChunks = 2 * kStageChunks;  // 55296 bytes
  static constexpr uint32_t kTileRows16 = 16 * 4 + 8;  // the distance of rows r and r + 16

  // The LDS chunk of logical chunk j of tile row r.
  VK_DEVICE static uint32_t lds_chunk(uint32_t r, uint32_t j) { return r * 4 + (r >> 1) + j; }
  static constexpr int kEpiPitch = 72;     // bf16 elements per row of the bf16 output staging
  static constexpr int kEpiPitchF32 = 36;  // floats per row of the fp32 output staging (32 + 4)

  using u32x8 = uint32_t __attribute__((ext_vector_type(8)));

  // The accumulators of one wave: 2 x 4 WMMA tiles.
  struct Acc {
    vk::f32x8 v[2][4];
  };

  // What one thread carries from global memory to LDS for one K step.
  struct Fetch {
    vk::u32x4 a0, a1;
    typename WStage::Regs w;
  };

  VK_DEVICE static vk::i16x16 join(vk::u32x4 lo, vk::u32x4 hi) {
    return __builtin_bit_cast(vk::i16x16, static_cast<u32x8>(__builtin_shufflevector(
                                              lo, hi, 0, 1, 2, 3, 4, 5, 6, 7)));
  }

  // Thread t's share of a K step: every stager's W chunk lies on tile row t / 4; the thread
  // fetches the A chunks of that row and of row t / 4 + 128 with the same logical chunk (stored
  // at chunk ^ ((row >> 1) & 3) in the activation form), so that its three LDS writes sit at one
  // offset plus constants.
  struct Places {
    uint32_t a_src;  // byte offset of the A chunk in a K step of the panel
    uint32_t lds;    // LDS chunk of the A chunk in a stage
  };
  VK_DEVICE static Places places(uint32_t t) {
    const StageChunk c = WStage::place(t);  // c.row is t / 4
    return {(c.row * 4 + (c.chunk ^ ((c.row >> 1) & 3))) * 16, lds_chunk(c.row, c.chunk)};
  }

  VK_DEVICE static void fetch(const WeightArgT<W>& w, const vk::u32x4* a_panel, int64_t bn,
                              int64_t steps, int step, uint32_t t, Places at, Fetch& f) {
    const vk::UniformPtr a = vk::uniform_ptr(a_panel + static_cast<int64_t>(step) * kAChunks);
    f.a0 = vk::load16(a, at.a_src);
    f.a1 = vk::load16(a, at.a_src + 512 * 16);
    WStage::fetch(w, bn, steps, step, t, f.w);
  }

  // Writes K step `step` into a stage.
  VK_DEVICE static void store(vk::u32x4* stage, const Fetch& f, Places at, uint32_t t, int step) {
    stage[at.lds] = f.a0;
    stage[at.lds + lds_chunk(128, 0)] = f.a1;
    stage[at.lds + kALdsChunks] = WStage::value(f.w, t, step);
  }

  // Keeps the next stage's LDS writes after this stage's WMMAs, so the global loads they wait for
  // have the whole compute of a step to arrive.
  VK_DEVICE static void order_before_store() { vk::schedule_fence(); }

  // The kernel shares nothing through global memory inside a block: its barriers order LDS only.
  VK_DEVICE static void lds_barrier() { vk::lds_barrier(); }

  // Accumulates K steps [s0, s1) of tile (bm, bn) into acc (zeroed first): A panel bm (256 rows)
  // of an activation with `steps` K steps, W panel bn (128 rows). Ends with a barrier, so the
  // caller may reuse the LDS at once.
  VK_DEVICE static void mma(vk::u32x4* lds, const vk::bf16* a, const WeightArgT<W>& w, uint32_t bm,
                            uint32_t bn, int64_t steps, int s0, int s1, Acc& acc) {
    const uint32_t t = threadIdx.x;
    const uint32_t lane = t & 31, wave = t >> 5;
    const uint32_t wm = wave >> 1, wn = wave & 1;

    const vk::u32x4* a_panel =
        reinterpret_cast<const vk::u32x4*>(a) + static_cast<int64_t>(bm) * steps * kAChunks;

    // Operand addressing: lane l reads row l % 16 of each 16-row tile. Wave wm's A rows are
    // 32 wm .. 32 wm + 31; its W rows 64 wn .. 64 wn + 63.
    const uint32_t lr = lane & 15;
    const uint32_t a_row = lds_chunk(wm * 32 + lr, 0);
    const uint32_t b_row = kALdsChunks + lds_chunk(wn * 64 + lr, 0);

    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j) acc.v[i][j] = vk::f32x8{};
    if (s1 <= s0) return;  // K = 0: the product is zero

    auto compute = [&](const vk::u32x4* stage) {
      for (uint32_t ks = 0; ks < 2; ++ks) {
        const uint32_t c0 = 2 * ks, c1 = 2 * ks + 1;
        vk::i16x16 av[2], bv[4];
        for (uint32_t i = 0; i < 2; ++i)
          av[i] = join(stage[a_row + i * kTileRows16 + c0], stage[a_row + i * kTileRows16 + c1]);
        for (uint32_t j = 0; j < 4; ++j)
          bv[j] = join(stage[b_row + j * kTileRows16 + c0], stage[b_row + j * kTileRows16 + c1]);
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 4; ++j) acc.v[i][j] = vk::wmma_bf16(av[i], bv[j], acc.v[i][j]);
        if (ks == 0) order_before_store();
      }
    };

    Fetch f{};
    const Places at = places(t);
    fetch(w, a_panel, bn, steps, s0, t, at, f);
    store(lds, f, at, t, s0);
    lds_barrier();

    // Steps s0 .. s1 - 2 prefetch the next step; the last one only computes. Not unrolled: the
    // register budget (8 waves per SIMD) holds one step's operands, at every K (a loop over step
    // pairs, whose LDS addresses would be constants, spills in the step after it). A step adds
    // its stage to three lane offsets: the A and W reads and the writes.
    auto step_from = [&](int step, const vk::u32x4* cur, vk::u32x4* next) {
      fetch(w, a_panel, bn, steps, step + 1, t, at, f);
      compute(cur);
      order_before_store();
      store(next, f, at, t, step + 1);
      lds_barrier();
    };
    vk::u32x4* cur = lds;  // the stages, swapped each step (wave-uniform)
    vk::u32x4* next = lds + kStageChunks;
#pragma clang loop unroll(disable)
    for (int step = s0; step + 1 < s1; ++step) {
      step_from(step, cur, next);
      vk::u32x4* const done = cur;
      cur = next;
      next = done;
    }
    compute(cur);
    // The output staging overlaps the last stage, which slower waves may still be reading.
    lds_barrier();
  }

  // The whole K (`steps` steps) of output tile `tile`, row tile tile / tiles_n and column tile
  // tile % tiles_n, written through the output policy `out`.
  template <class Out>
  VK_DEVICE static void run_tile(vk::u32x4* lds, const vk::bf16* a, const WeightArgT<W>& w,
                                 uint32_t tile, uint32_t tiles_n, int steps, const Out& out) {
    const uint32_t bm = tile / tiles_n, bn = tile % tiles_n;
    Acc acc;
    mma(lds, a, w, bm, bn, steps, 0, steps, acc);
    epilogue(lds, acc, bm, bn, out);
  }

  // Writes the tile's accumulators through the output policy `out` (OutBf16RowMajor,
  // OutBf16Blk32Band, OutF32RowMajor, or a policy of the same form with an epilogue of its own),
  // tile (bm, bn) of the output.
  template <class Out>
  VK_DEVICE static void epilogue(vk::u32x4* lds, const Acc& acc, uint32_t bm, uint32_t bn,
                                 const Out& out) {
    const uint32_t t = threadIdx.x;
    const uint32_t lane = t & 31, wave = t >> 5;
    const uint32_t wm = wave >> 1, wn = wave & 1;
    const uint32_t lr = lane & 15;
    const int64_t row0 = static_cast<int64_t>(bm) * 256 + wm * 32;
    const int64_t col0 = static_cast<int64_t>(bn) * 128 + wn * 64;
    if constexpr (Out::kFloat) {
      // One 16 x 32 quarter of the wave's 32 x 64 at a time, staged as fp32 (pitch 36 floats, so
      // the two half-waves write different banks); each lane then hands four pieces of 4 floats
      // (16 bytes) to the policy's put4. The quarter loops stay unrolled whatever put4 costs, so
      // that the accumulators are indexed by constants and stay in registers.
      float* epi = reinterpret_cast<float*>(lds) + wave * 16 * kEpiPitchF32;
#pragma unroll
      for (int i = 0; i < 2; ++i) {
#pragma unroll
        for (int h = 0; h < 2; ++h) {
          for (int j = 0; j < 2; ++j)
            for (int r = 0; r < 8; ++r)
              epi[(2 * r + (lane >> 4)) * kEpiPitchF32 + j * 16 + lr] = acc.v[i][2 * h + j][r];
          lds_barrier();
          for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t rr = k * 4 + (lane >> 3), cc = lane & 7;
            const int64_t row = row0 + i * 16 + rr;
            const vk::u32x4 v = *reinterpret_cast<const vk::u32x4*>(epi + rr * kEpiPitchF32 + cc * 4);
            if (row < out.M) out.put4(row, col0 + h * 32 + cc * 4, v);
          }
          if (i == 0 || h == 0) lds_barrier();
        }
      }
    } else {
      // One 16-row half of the wave's 32 x 64 at a time: lane l holds, per 16 x 16 tile, rows
      // 2 r + l / 16 (r = 0..7) of column l % 16. Each wave stages its 16 x 64 bf16 in its own LDS
      // region (pitch 72 elements, so the two half-waves write different banks), then every lane
      // writes four 16-byte pieces.
      uint16_t* epi = reinterpret_cast<uint16_t*>(lds) + wave * 16 * kEpiPitch;
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 4; ++j)
          for (int r = 0; r < 8; ++r)
            epi[(2 * r + (lane >> 4)) * kEpiPitch + j * 16 + lr] =
                static_cast<uint16_t>(bf16_bits_rne(acc.v[i][j][r]));
        lds_barrier();
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t rr = k * 4 + (lane >> 3), cc = lane & 7;
          const int64_t row = row0 + i * 16 + rr;
          const vk::u32x4 v = *reinterpret_cast<const vk::u32x4*>(epi + rr * kEpiPitch + cc * 8);
          if (row < out.M) vk::store16(out.chunk(row, col0 + cc * 8), v);
        }
        if (i == 0) lds_barrier();
      }
    }
  }
};

// ---- output policies of the tile engine ----------------------------------------------------------
// Each gives the row count M past which nothing is written. A bf16 policy (kFloat false) names
// where the 16-byte piece of output row `row` starting at column `col` (a multiple of 8) goes; an
// fp32 policy (kFloat true) takes the four fp32 sums of row `row` from column `col` (a multiple of
// 4) with put4, which stores them, or finishes them first (the vision GEMM's bias, activation and
// residual).

// bf16, row-major with a row stride of ld elements.
struct OutBf16RowMajor {
  static constexpr bool kFloat = false;
  vk::bf16* c;
  int64_t ld;
  int64_t M;
  VK_DEVICE vk::bf16* chunk(int64_t row, int64_t col) const { return c + row * ld + col; }
};

// fp32, row-major with a row stride of ld elements (a whole output, or one slice of split-K
// partials).
struct OutF32RowMajor {
  static constexpr bool kFloat = true;
  float* c;
  int64_t ld;
  int64_t M;
  VK_DEVICE void put4(int64_t row, int64_t col, vk::u32x4 v) const {
    vk::store16(c + row * ld + col, v);
  }
};

// bf16 into a column band of a matrix in the activation form of the blk32 layout: the tile's
// column c is destination column col_offset + c (col_offset a multiple of 32) of a destination
// width_blocks x 32 columns wide. Eight bf16 of one block row are one stored chunk.
struct OutBf16Blk32Band {
  static constexpr bool kFloat = false;
  vk::bf16* dst;
  int64_t width_blocks;
  int64_t col_offset;
  int64_t M;
  VK_DEVICE vk::bf16* chunk(int64_t row, int64_t col) const {
    const int64_t c = col_offset + col;
    const int64_t block = ((row >> 8) * width_blocks + (c >> 5)) * 8 + ((row >> 5) & 7);
    return dst + block * 1024 + blk32_inner(row & 31, c & 31, 2);
  }
};

// The projection chain's prefill GEMM: the whole K of tile blockIdx.x, bf16 row-major output.
template <class W, int64_t Nt, int Kc, bool Flag>
struct ProjKernel<ProjConfigFor<W, Nt, Kc, ProjPrefillLds, Flag>> {
  using Cfg = ProjConfigFor<W, Nt, Kc, ProjPrefillLds, Flag>;
  using Params = typename Cfg::Params;
  using Engine = PrefillTile<W>;
  static_assert(Kc % Engine::WStage::kKMultiple == 0 && Kc > 0, "K is a whole number of weight steps");
  static_assert(Nt % 128 == 0, "N is a multiple of 128");
  static constexpr int kSteps = Kc / 32;

  VK_DEVICE static void run(const Params& p) {
    __shared__ vk::u32x4 lds[Engine::kLdsChunks];
    const int64_t N = Nt != 0 ? Nt : p.N;
    Engine::run_tile(lds, p.a, p.w, blockIdx.x, static_cast<uint32_t>(N / 128), kSteps,
                     OutBf16RowMajor{p.c, N, p.M});
  }
};

// ---- host launchers ------------------------------------------------------------------------------

// The prefill GEMM on A in the activation form (rows padded to a multiple of 256): grid
// (ceil(M/256) x N/128), 512 threads, 55296 bytes of static LDS. Returns the launch's status.
template <class W, int64_t N, int64_t K>
hipError_t launch_proj_prefill(const vk::bf16* a, const WeightArgT<W>& w, vk::bf16* c, int64_t M,
                               hipStream_t stream) {
  static_assert(N % 128 == 0 && K % 128 == 0);
  using Cfg = ProjConfigFor<W, __is_same(W, WDenseFp8) ? N : 0, static_cast<int>(K),
                            ProjPrefillLds, false>;
  const int64_t blocks = (M + 255) / 256 * (N / 128);
  typename Cfg::Params params{a, w, c, M, N, K, 0, 0};
  return vk::launch<&gemm_kernel<Cfg>>(dim3(static_cast<uint32_t>(blocks)), dim3(512), 0, stream,
                                       params);
}

// The decode half of the chain: row streams of 16 (M <= 16) or 32 rows, split-K by the compute-unit
// count; returns the status of its last launch. Defined with the decode streams.
template <class W, int64_t N, int64_t K, class H = IncludingUnit>
hipError_t proj_gemm_decode(const vk::bf16* a, const WeightArgT<W>& w, vk::bf16* c, int64_t M,
                            hipStream_t stream, float* splitk_ws);

// The chain's own row bound (proj_rows.h), the function every operator's checks in front of the
// chain take theirs from (the same bound, or a smaller one): the reporting entries stop a row count
// past it before their first launch, so that a check and the grids behind it cannot drift apart.
// Reported at the holder's spelling of this header: "<name>: M must lie in 0..<max> (got <M>)".
template <class H>
void check_chain_rows(const char* name, int64_t M, int64_t max_rows) {
  (void)check_count(M, max_rows, header_path(H::kDir, "csrc/gemm_core/gemm_proj_core"),
                    detail::kChainRowsLine, name, "M");
}

// The projection entry. M = 0 does nothing. Prefill re-lays the row-major A into `scratch`
// (roundup(M, 256) x K x 2 bytes) and runs the LDS GEMM on it; PrefillShuffledA runs the GEMM on A
// as given (already in the activation form); Decode runs the decode half with `scratch` as its
// split-K workspace. Any other mode is Prefill. H holds the mode switch; the decode entry is
// DecodeEntryHolder's.
template <class W, int64_t N, int64_t K, class H = IncludingUnit>
void proj_gemm(const char* name, const vk::bf16* a, const WeightArgT<W>& w, vk::bf16* c,
               int64_t M, ProjMode mode, void* scratch, hipStream_t stream) {
  if (M == 0) return;
  check_chain_rows<H>(name, M, proj_max_rows(N, K, mode));
  if (mode == PrefillShuffledA) {
    (void)launch_proj_prefill<W, N, K>(a, w, c, M, stream);
    return;
  }
  if (mode == Decode) {
    (void)proj_gemm_decode<W, N, K, DecodeEntryHolderT<W, N, K, H>>(
        a, w, c, M, stream, static_cast<float*>(scratch));
    return;
  }
  if (scratch == nullptr)
    fatal(header_path(H::kDir, "csrc/gemm_core/gemm_proj_core"), 365,
          "%s prefill needs a_scratch of proj_scratch_bytes(M) (got null)", name);
  const int64_t rows = (M + 255) / 256 * 256;
  const DenseALoader loader{a, static_cast<int32_t>(K)};
  launch_shuffle_blk32_a<DenseALoader, 0>(loader, scratch, rows, K, stream, M);
  (void)launch_proj_prefill<W, N, K>(static_cast<const vk::bf16*>(scratch), w, c, M, stream);
}

}  // namespace velkora::gemm_core

// The decode half (row streams, split-K, the reduction).
#include "gemm_core/gemm_decode_proj.h"
