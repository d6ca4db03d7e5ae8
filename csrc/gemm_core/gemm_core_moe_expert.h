// The grouped expert GEMM family of the MoE layer: every expert weight format (bf16, and the
// members that add a weight reader and a table row) runs these kernels, switches and launcher.
//
// The GEMM multiplies the sorted, tile-padded rows of the layer (docs/moe.md, "Sorted layout") by
// the weights of the expert that owns each row tile, in two roles:
//
//   gate_up (MoeRole 0): A = the token rows of x (or of the router's tile-layout copy), W = the
//            expert's 2I x H gate|up matrix, C = `act`: I activated columns a row
//   down    (MoeRole 1): A = `act`, one row per sorted row, W = the expert's H x I down matrix,
//            C = `down_out`: H columns a row
//
// One kernel is gemm_kernel<MoeExpertConfig<R, T, W, H, I, X, Y>>, taking the config's Params (88
// bytes plus the weight record) by value. T, the policy, says how it works:
//
//   MoeDecodeDot2<m, bn>    narrow decode: bn threads, one weight row each, m rows of A at a time,
//                           v_dot2_f32_bf16 on 16-byte weight loads
//   MoeDecodeWmmaBN<bn>     wide decode: 2 bn threads, 16 rows at a time on gfx11 WMMA, operands
//                           straight from memory (no LDS)
//   MoePrefillLds<bm, bn>   prefill: 512 threads, bm x bn tiles staged through LDS in the blk32
//                           image the projection prefill GEMM uses (docs/blk32.md), WMMA; bn is
//                           one or two 128-row weight panels
//
// Grid (N / bn, T, 1): workgroup x takes bn GEMM columns, workgroup y the sorted tile of the launch
// (moe_launch_tile; y past the tiles of the launch's expert set exits at once). Every kernel
// computes all real rows of its tile, whatever the tile's height (a forced 64- or 128-row tile
// reaches the decode kernels too, and bucket E may hold more rows than M). A padding row computes
// from the tile's first row and is never written, so a launch writes exactly the real rows of its
// tiles.
//
// Columns. A down workgroup x covers weight rows x bn .. x bn + bn - 1. A gate_up workgroup x
// covers the bn / 2 intermediate features x bn / 2 .. and reads, for feature f, the gate row and
// the up row of the gate|up layout (docs/moe_expert_layout.md: 32-row bands, gate then up):
// moe_gate_row(f) and moe_gate_row(f) + 32. Each policy arranges its lanes so that one lane holds
// the fp32 sums g and u of the same (row, feature), and the gate_up epilogue (moe_act) writes
// bf16_rne(silu(g) u), with the limit of X = 10000 applied first.
//
// Weight readers (MoeWeightReader<W>): how a policy gets 32-weight groups of a row of expert e as
// bf16 chunks, and how the LDS policy stages a K step of a 128-row weight panel. A new weight
// format adds its reader and its rows in the instance table, nothing else.
//
// Reports: the narrow switch stops at line 540 of this header as the block units in csrc/moe reach
// it; the prefill switch uses the dispatch tables of include/velkora/dispatch.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>
#include <velkora/dispatch.h>
#include <velkora/report.h>

#include "device/geometry.h"
#include "gemm_core/blk32_lds_tile.h"
#include "gemm_core/gemm_proj_core.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_plan.h"
#include "moe/moe_sorted_layout.h"

namespace velkora::gemm_core {

// ---- tags ----------------------------------------------------------------------------------------

enum class MoeRole : int32_t { GateUp = 0, Down = 1 };

template <int M, int BN>
struct MoeDecodeDot2 {
  static_assert(M >= 1 && M <= 4 && (BN == 32 || BN == 128));
  static constexpr int kRows = M, kBN = BN, kThreads = BN;
};
template <int BN>
struct MoeDecodeWmmaBN {
  static_assert(BN == 32 || BN == 128);
  static constexpr int kBN = BN, kThreads = 2 * BN;
};
template <int BM, int BN>
struct MoePrefillLds {
  static_assert((BM == 64 || BM == 128) && (BN == 128 || (BM == 128 && BN == 256)));
  static constexpr int kBM = BM, kBN = BN, kThreads = 512;
  using Tile = TileShape<BM, BN, 32, 4, 4>;
};

// Weight tags.
struct MoeWBf16 {};

// The weight reader of a tag (one specialisation per weight format):
//   Record                   the weight record at offset 8 of Params
//   kDot2Rows3               whether the member compiles MoeDecodeDot2<3, bn>
//   expert(w, e, N, K)       the record of expert e's N x K matrix alone
//   chunks<C>(w, K, n, s, j0, out)
//                            logical chunks j0 .. j0 + C - 1 (8 bf16 each: columns 32 s + 8 j ..)
//                            of K step s of row n of that matrix
//   steps<B>(w, K, n, s0, out) (optional) the four chunks of K steps s0 .. s0 + B - 1 (s0 a
//                            multiple of B) at once, for the narrow kernels' batches
//   Stage                    the LDS stager of a K step of a 128-row panel (PrefillWeightStage form)
// A reader that decodes may give, instead of chunks, a two-phase form: Raw<C> (what the loads of
// C chunks bring), load<C>(w, K, n, s, j0, raw) and decode<C>(raw, out); the decode kernels then
// issue a whole batch's loads before the first decode (moe_weight_batch). Or its own batched form,
// batch<B, C>(w, K, n, s0, j0, out): chunks j0 .. j0 + C - 1 of K steps s0 .. s0 + B - 1.
// A reader of two weight sets (the dual-format k-quant member) gives with_expert(w, e, body): it
// calls body with the reader, record and index of expert e in the set that holds it; only the
// narrow kernels take such a tag (moe_with_expert).
template <class W>
struct MoeWeightReader;

// bf16: the weight form of the blk32 layout per expert, experts back to back (N x K elements
// each). Row n's 64 bytes of a K step sit in block (n mod 128) / 32 of panel n / 128, logical chunk
// j at stored position j ^ ((n >> 1) & 3).
template <>
struct MoeWeightReader<MoeWBf16> {
  using Record = const vk::bf16*;
  using Stage = PrefillWeightStage<WDenseBf16>;
  static constexpr bool kDot2Rows3 = true;

  VK_HD static Record expert(Record w, int64_t e, int64_t N, int64_t K) { return w + e * N * K; }

  template <int C>
  VK_DEVICE static void chunks(Record w, int64_t K, int64_t n, int64_t s, int j0,
                               vk::u32x4 (&out)[C]) {
    const uint32_t r = static_cast<uint32_t>(n) & 31u, sw = (r >> 1) & 3u;
    const vk::u32x4* row = reinterpret_cast<const vk::u32x4*>(w) +
                           (((n >> 7) * (K >> 5) + s) * 4 + ((n >> 5) & 3)) * 128 + r * 4;
#pragma unroll
    for (int i = 0; i < C; ++i) out[i] = vk::load16(row + ((j0 + i) ^ sw));
  }
};

template <class W>
using MoeWeightRecordT = typename MoeWeightReader<W>::Record;

// The reader a role's kernels use: the weight's reader, unless a member lays out a role's weights
// apart (fp8: the gate|up block scales pair a gate and an up block).
template <class W, MoeRole R>
struct MoeRoleReader : MoeWeightReader<W> {};

// ---- configuration -------------------------------------------------------------------------------

// The MoE shape of the geometry with hidden size H and expert intermediate size I.
template <int H, int I>
struct MoeGeometryOf;
template <>
struct MoeGeometryOf<Qwen36MoeA3B::kHidden, Qwen36MoeA3B::kMoeInter> : MoeShape<Qwen36MoeA3B> {};
template <>
struct MoeGeometryOf<DeepSeekV4Flash::kHidden, DeepSeekV4Flash::kMoeInter>
    : MoeShape<DeepSeekV4Flash> {};
template <>
struct MoeGeometryOf<Qwen38FlashNext::kHidden, Qwen38FlashNext::kMoeInter>
    : MoeShape<Qwen38FlashNext> {};

// GEMM columns N and output columns of a role.
constexpr int64_t moe_gemm_n(MoeRole r, int64_t H, int64_t I) {
  return r == MoeRole::GateUp ? 2 * I : H;
}
constexpr int64_t moe_out_cols(MoeRole r, int64_t H, int64_t I) {
  return r == MoeRole::GateUp ? I : H;
}

// X = 10000: the gate_up epilogue limits g to at most 10 and u to [-10, 10] first; 0: no limit.
inline constexpr int kMoeActLimitX = 10000;
inline constexpr float kMoeActLimit = 10.0f;

template <MoeRole R, class T, class W, int H, int I, int X, int Y>
struct MoeExpertConfig {
  static_assert(X == 0 || X == kMoeActLimitX);
  static_assert(X == 0 || R == MoeRole::GateUp, "the limit belongs to the gate_up epilogue");
  using Sched = T;
  using Weight = W;
  using Reader = MoeRoleReader<W, R>;
  static constexpr MoeRole kRole = R;
  static constexpr bool kGateUp = R == MoeRole::GateUp;
  static constexpr int kH = H, kI = I, kX = X, kY = Y;
  static constexpr int64_t kN = moe_gemm_n(R, H, I);
  static constexpr int64_t kK = kGateUp ? H : I;
  static constexpr int64_t kOutCols = moe_out_cols(R, H, I);
  static constexpr int32_t kSlots = static_cast<int32_t>(MoeGeometryOf<H, I>::kSlots);
  static_assert(kK % 128 == 0 && kN % T::kBN == 0);

  struct Params {
    const vk::bf16* a;           // gate_up: x (M x H); down: act (P x I)
    MoeWeightRecordT<W> w;       // all experts of the call
    vk::bf16* c;                 // gate_up: act (P x I); down: down_out (P x H)
    int64_t out_cols;            // I for gate_up, H for down
    GroupedGemmTiles tiles;      // the caller's tile map
  };
};

namespace moe_detail {
template <class W, size_t Wbytes>
constexpr bool check_records() {
  using P = typename MoeExpertConfig<MoeRole::GateUp, MoeDecodeDot2<1, 128>, W, 2048, 512, 0,
                                     1>::Params;
  static_assert(sizeof(P) == 88 + Wbytes);
  static_assert(offsetof(P, a) == 0 && offsetof(P, w) == 8 && offsetof(P, c) == 8 + Wbytes);
  static_assert(offsetof(P, out_cols) == 16 + Wbytes && offsetof(P, tiles) == 24 + Wbytes);
  return true;
}
static_assert(check_records<MoeWBf16, 8>());  // 96 bytes: A 0, W 8, C 16, columns 24, map 32
}  // namespace moe_detail

// ---- shared device pieces -------------------------------------------------------------------------

// Row of the gate|up matrix holding the gate weights of feature f (its up row is 32 further): in
// each 128-row panel, features 64 p .. 64 p + 31 are bands 0 (gate) and 1 (up), features
// 64 p + 32 .. 64 p + 63 bands 2 and 3.
VK_HD int64_t moe_gate_row(int64_t f) { return (f >> 6) * 128 + (f & 31) + ((f >> 5) & 1) * 64; }

// The gate_up epilogue: silu(g) u = g / (1 + e^-g) u in fp32 (accurate exponential and division),
// after g = min(g, 10), u = min(max(u, -10), 10) when X = 10000. The caller rounds to bf16.
template <int X>
VK_DEVICE float moe_act(float g, float u) {
  if constexpr (X == kMoeActLimitX) {
    g = vk::fminf_(g, kMoeActLimit);
    u = vk::fminf_(vk::fmaxf_(u, -kMoeActLimit), kMoeActLimit);
  }
  return g / (1.0f + vk::expf_(-g)) * u;
}

// c + a.lo b.lo + a.hi b.hi for two bf16 pairs (v_dot2_f32_bf16 on gfx1151; the products are exact
// in fp32).
VK_DEVICE float dot2_bf16(uint32_t a, uint32_t b, float c) {
#if defined(VK_GPU_CODE)
  typedef __bf16 bf16x2 __attribute__((ext_vector_type(2)));
  return __builtin_amdgcn_fdot2_f32_bf16(__builtin_bit_cast(bf16x2, a),
                                         __builtin_bit_cast(bf16x2, b), c, false);
#else
  const float p = vk::bits_float(a << 16) * vk::bits_float(b << 16) +
                  vk::bits_float(a & 0xffff0000u) * vk::bits_float(b & 0xffff0000u);
  return c + p;
#endif
}

// The tile a workgroup works on: its first sorted row, height and expert.
struct MoeTile {
  int64_t row0;
  int32_t rows;
  int32_t expert;
};
// Workgroup y of a launch over `map`: false when it has no tile (moe_launch_tile).
VK_DEVICE bool moe_tile_at(const GroupedGemmTiles& map, uint32_t y, MoeTile& t) {
  const int32_t tile = moe_launch_tile(map, y);
  if (tile == kMoeNoTile) return false;
  t.rows = map.sort_meta[kMetaTileRows];
  t.row0 = static_cast<int64_t>(tile) * t.rows;
  t.expert = moe_tile_weight_index(map, map.tile_expert[tile]);
  return true;
}
VK_DEVICE bool moe_tile_of(const GroupedGemmTiles& map, MoeTile& t) {
  return moe_tile_at(map, blockIdx.y, t);
}

// Where the A values of tile row r are: logical chunk j (columns 32 s + 8 j .. + 7) of K step s at
// p + s step + 8 (j ^ sw).
//   down:                   act row-major, p = act + row I
//   gate_up, x:             p = x + token H
//   gate_up, tile-layout:   the token's row in the router's copy (blk32 activation form with
//                           panels of the tile rows t): a K step moves t / 32 blocks
// A padding row, or a row past the tile, is not `real`: it reads the tile's first row (always a
// real one) instead, so loads need no branch, and its results are never written.
struct MoeARow {
  const vk::bf16* p;
  uint32_t step;
  uint32_t sw;
  bool real;
  VK_DEVICE vk::u32x4 chunk(int64_t s, uint32_t j) const {
    return vk::load16(p + s * step + 8 * (j ^ sw));
  }
};
template <class Cfg>
VK_DEVICE MoeARow moe_a_row(const typename Cfg::Params& p, const MoeTile& t, int32_t r) {
  const GroupedGemmTiles& map = p.tiles;
  int64_t row = t.row0 + r;
  int32_t id = r < t.rows ? map.sorted_ids[row] : kMoePadRow;
  const bool real = id >= 0;
  if (!real) {
    row = t.row0;
    id = map.sorted_ids[row];
  }
  if constexpr (!Cfg::kGateUp) {
    return {p.a + row * Cfg::kI, 32, 0, real};
  } else {
    const int64_t token = id / Cfg::kSlots;
    // The copy exists with the LDS tiles (64 or 128 rows); x serves any other tile.
    if (map.experts >= 0 && map.hidden_shuffled != nullptr && t.rows % 32 == 0) {
      const int64_t tr = t.rows, in = token % tr;
      const int64_t block = (token / tr) * (Cfg::kH / 32) * (tr / 32) + in / 32;
      return {map.hidden_shuffled + block * 1024 + 32 * (in & 31),
              static_cast<uint32_t>(tr / 32 * 1024), static_cast<uint32_t>((in >> 1) & 3), real};
    }
    return {p.a + token * Cfg::kH, 32, 0, real};
  }
}

VK_DEVICE void moe_store_bf16(vk::bf16* c, int64_t i, float v) {
  c[i] = vk::bf16::from_bits(static_cast<uint16_t>(bf16_bits_rne(v)));
}

VK_DEVICE vk::i16x16 moe_join(vk::u32x4 lo, vk::u32x4 hi) {
  using u32x8 = uint32_t __attribute__((ext_vector_type(8)));
  return __builtin_bit_cast(vk::i16x16,
                            static_cast<u32x8>(__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7)));
}

// The weight chunks of K steps s0 .. s0 + B - 1 of row n: all loads of the batch first, then the
// decodes of a two-phase reader.
template <class Reader, int B, int C, class Rec>
VK_DEVICE void moe_weight_batch(const Rec& w, int64_t K, int64_t n, int64_t s0, int j0,
                                vk::u32x4 (&out)[B][C]) {
  if constexpr (requires { Reader::template batch<B, C>(w, K, n, s0, j0, out); }) {
    Reader::template batch<B, C>(w, K, n, s0, j0, out);  // the reader's own batched form
  } else if constexpr (requires { typename Reader::template Raw<C>; }) {
    typename Reader::template Raw<C> raw[B];
#pragma unroll
    for (int b = 0; b < B; ++b) Reader::template load<C>(w, K, n, s0 + b, j0, raw[b]);
#pragma unroll
    for (int b = 0; b < B; ++b) Reader::template decode<C>(raw[b], out[b]);
#if defined(VK_GPU_CODE)
    // The A addresses the products need are computed after the decode, not held across it.
    __builtin_amdgcn_sched_barrier(0);
#endif
  } else {
#pragma unroll
    for (int b = 0; b < B; ++b) Reader::template chunks<C>(w, K, n, s0 + b, j0, out[b]);
  }
}

// Calls body(std::type_identity<Rd>, record, index): the reader, weight record and index of expert
// e in it. For most readers (Reader, w, e); a reader of two weight sets (one with_expert of its
// own) gives the set that holds e (the narrow kernels branch once per tile).
template <class Reader, class Rec, class Body>
VK_DEVICE void moe_with_expert(const Rec& w, int32_t e, Body&& body) {
  if constexpr (requires { Reader::with_expert(w, e, body); })
    Reader::with_expert(w, e, body);
  else
    body(std::type_identity<Reader>{}, w, e);
}

template <class Cfg, class T>
struct MoeExpertKernel;

// Whether the narrow kernel at m = 1 loads a batch's A before its weights (the reader says, with
// kDot2AFirst: a decode whose registers leave room for them).
template <class Reader>
inline constexpr bool kDot2AFirst = requires { Reader::kDot2AFirst; };

// K steps a narrow kernel loads before its products: four for m <= 2 and two above (the registers of
// m rows' operands), unless the reader says (kDot2Batch<m>: its decode needs registers too).
template <class Reader, int M>
constexpr int moe_dot2_batch() {
  if constexpr (requires { Reader::template kDot2Batch<M>; })
    return Reader::template kDot2Batch<M>;
  else
    return M <= 2 ? 4 : 2;
}

// ---- MoeDecodeDot2<m, bn> -------------------------------------------------------------------------
// Thread t holds one weight row n and accumulates it against m rows of A at a time, walking the
// tile's rows until the first padding row. gate_up: wave w holds the features 16 w .. 16 w + 15 of
// the workgroup, lanes 0..15 their gate rows and lanes 16..31 their up rows; lane l < 16 takes u
// from lane l + 16 and writes the feature. down: thread t holds row x bn + t.
//
// Per K step (32 weights) a thread loads its row's 64 bytes (four 16-byte loads) and each of the m
// rows' 64 bytes (the same address in every lane); steps go four at a time for m <= 2 and two at a
// time above (the registers of m rows' operands), all loads of a batch issued before any product.
// At m = 1 a reader with kDot2AFirst has the batch's A loaded before its weights.
template <class Cfg, int M, int BN>
struct MoeExpertKernel<Cfg, MoeDecodeDot2<M, BN>> {
  using Params = typename Cfg::Params;
  using Reader = typename Cfg::Reader;
  static constexpr int64_t kSteps = Cfg::kK / 32;

  VK_DEVICE static void run(const Params& p) {
    MoeTile t;
    if (!moe_tile_of(p.tiles, t)) return;
    moe_with_expert<Reader>(
        p.w, t.expert, [&](auto rd, const auto& set, int32_t e) __attribute__((always_inline)) {
          rows<typename decltype(rd)::type>(p, t, set, e);
        });
  }

  // The tile's rows against expert e of weight set `set`, read by Rd.
  template <class Rd, class Rec>
  VK_DEVICE static void rows(const Params& p, const MoeTile& t, const Rec& set, int32_t e) {
    constexpr int kBatch = moe_dot2_batch<Rd, M>();
    static_assert(kSteps % kBatch == 0);
    const uint32_t tid = threadIdx.x, lane = tid & 31, wave = tid >> 5;
    const int64_t x = blockIdx.x;
    int64_t n, f = 0;
    if constexpr (Cfg::kGateUp) {
      f = x * (BN / 2) + wave * 16 + (lane & 15);
      n = moe_gate_row(f) + (lane >= 16 ? 32 : 0);
    } else {
      n = x * BN + tid;
    }
    const auto w = Rd::expert(set, e, Cfg::kN, Cfg::kK);

    for (int32_t g0 = 0; g0 < t.rows; g0 += M) {
      if (p.tiles.sorted_ids[t.row0 + g0] < 0) break;  // the rest of the tile is padding
      MoeARow a[M];
#pragma unroll
      for (int i = 0; i < M; ++i) a[i] = moe_a_row<Cfg>(p, t, g0 + i);
      float acc[M];
#pragma unroll
      for (int i = 0; i < M; ++i) acc[i] = 0.0f;

#pragma clang loop unroll(disable)
      for (int64_t s0 = 0; s0 < kSteps; s0 += kBatch) {
        // kAFirst: the batch's A chunks are issued before its weights, so that they arrive under
        // the weights' DRAM round trip instead of one L2 round trip each after the decode.
        constexpr bool kAFirst = M == 1 && kDot2AFirst<Rd>;
        vk::u32x4 af[kAFirst ? kBatch : 1][4];
        if constexpr (kAFirst) {
#pragma unroll
          for (int b = 0; b < kBatch; ++b)
#pragma unroll
            for (uint32_t j = 0; j < 4; ++j) af[b][j] = a[0].chunk(s0 + b, j);
        }
        vk::u32x4 wv[kBatch][4];
        if constexpr (requires { Rd::template steps<kBatch>(w, Cfg::kK, n, s0, wv); }) {
          Rd::template steps<kBatch>(w, Cfg::kK, n, s0, wv);  // the reader's batched form
        } else {
          moe_weight_batch<Rd>(w, Cfg::kK, n, s0, 0, wv);
        }
#pragma unroll
        for (int b = 0; b < kBatch; ++b)
#pragma unroll
          for (int i = 0; i < M; ++i)
#pragma unroll
            for (uint32_t j = 0; j < 4; ++j) {
              const vk::u32x4 av = kAFirst ? af[b][j] : a[i].chunk(s0 + b, j);
#pragma unroll
              for (int q = 0; q < 4; ++q) acc[i] = dot2_bf16(av[q], wv[b][j][q], acc[i]);
            }
      }

#pragma unroll
      for (int i = 0; i < M; ++i) {
        const int64_t row = t.row0 + g0 + i;
        if constexpr (Cfg::kGateUp) {
          const float u = vk::shfl_xor_reg<16>(acc[i]);
          if (a[i].real && lane < 16)
            moe_store_bf16(p.c, row * Cfg::kOutCols + f, moe_act<Cfg::kX>(acc[i], u));
        } else {
          if (a[i].real) moe_store_bf16(p.c, row * Cfg::kOutCols + n, acc[i]);
        }
      }
    }
  }
};

// Whether the wide kernel loads full A rows (the reader says, with kWideAFull).
template <class Reader>
constexpr bool moe_wide_a_full() {
  if constexpr (requires { Reader::kWideAFull; })
    return Reader::kWideAFull;
  else
    return false;
}
// Whether the wide kernel issues a batch's A chunks before its weights (full A rows always are; a
// reader whose decode leaves the registers says so with kWideAFirst).
template <class Reader>
constexpr bool moe_wide_a_first() {
  if constexpr (requires { Reader::kWideAFirst; })
    return moe_wide_a_full<Reader>() || Reader::kWideAFirst;
  else
    return moe_wide_a_full<Reader>();
}

// ---- MoeDecodeWmmaBN<bn> --------------------------------------------------------------------------
// Wave w of bn / 16 holds 16 weight rows as the WMMA's B columns and runs the tile's rows 16 at a
// time as A (slot l mod 16 of each operand). gate_up: slots 0..7 hold the gate rows and slots 8..15
// the up rows of the wave's 8 features, so the accumulator of slot s < 8 meets its u in slot s + 8
// (a lane shuffle). down: slots hold rows x bn + 16 w + slot.
//
// Operands come from memory without LDS: per K step each half-wave loads two of the four 16-byte
// chunks of its lane's weight row and A row (half 0 columns 0..15, half 1 columns 16..31) and takes
// the other two from its partner lane, as the WMMA wants both halves to hold the same operands. A
// reader with kWideAFull (a decode light enough to leave the registers) has every lane load all
// four A chunks instead, before the weights: no A shuffles, and the A loads under the weights'
// round trip. A reader with kWideAFirst has its half-row A chunks loaded before the weights too.
//
// Y = 2: two accumulator chains, even K steps into one and odd into the other, added at the end, so
// consecutive WMMAs do not wait on each other's result. Only the order of the fp32 sums changes.
template <class Cfg, int BN>
struct MoeExpertKernel<Cfg, MoeDecodeWmmaBN<BN>> {
  using Params = typename Cfg::Params;
  using Reader = typename Cfg::Reader;
  static constexpr int64_t kSteps = Cfg::kK / 32;
  static constexpr int kBatch = 4;
  static constexpr int kChains = Cfg::kY == 2 ? 2 : 1;
  static constexpr bool kAFull = moe_wide_a_full<Reader>();
  static constexpr bool kAFirst = moe_wide_a_first<Reader>();
  static_assert(kSteps % kBatch == 0);

  // Both halves' operands of k halves 0 and 1 from the lane's two chunks (half h: chunks 2h, 2h+1).
  VK_DEVICE static void share(const vk::u32x4 (&mine)[2], bool upper, vk::i16x16& k0,
                              vk::i16x16& k1) {
    const vk::u32x4 o0 = vk::shfl_xor_reg<16>(mine[0]), o1 = vk::shfl_xor_reg<16>(mine[1]);
    const vk::i16x16 own = moe_join(mine[0], mine[1]), other = moe_join(o0, o1);
    k0 = upper ? other : own;
    k1 = upper ? own : other;
  }

  VK_DEVICE static void run(const Params& p) {
    MoeTile t;
    if (!moe_tile_of(p.tiles, t)) return;
    const uint32_t tid = threadIdx.x, lane = tid & 31, wave = tid >> 5;
    const uint32_t slot = lane & 15, half = lane >> 4;
    const bool upper = half != 0;
    const int64_t x = blockIdx.x;
    int64_t n, f = 0;
    if constexpr (Cfg::kGateUp) {
      f = x * (BN / 2) + wave * 8 + (slot & 7);
      n = moe_gate_row(f) + (slot >= 8 ? 32 : 0);
    } else {
      n = x * BN + wave * 16 + slot;
    }
    const auto w = Reader::expert(p.w, t.expert, Cfg::kN, Cfg::kK);

    for (int32_t g0 = 0; g0 < t.rows; g0 += 16) {
      if (p.tiles.sorted_ids[t.row0 + g0] < 0) break;  // the rest of the tile is padding
      const MoeARow a = moe_a_row<Cfg>(p, t, g0 + static_cast<int32_t>(slot));
      const uint32_t real = vk::ballot(a.real) & 0xffffu;  // real rows of the 16
      vk::f32x8 chain[kChains] = {};

#pragma clang loop unroll(disable)
      for (int64_t s0 = 0; s0 < kSteps; s0 += kBatch) {
        // kAFull: every lane loads its A row's four chunks itself, before the weights (no A
        // shuffles; the loads arrive under the weights' round trip).
        constexpr int kAChunks = kAFull ? 4 : 2;
        vk::u32x4 wv[kBatch][2], av[kBatch][kAChunks];
        auto load_a = [&] {
#pragma unroll
          for (int b = 0; b < kBatch; ++b)
#pragma unroll
            for (uint32_t j = 0; j < kAChunks; ++j)
              av[b][j] = a.chunk(s0 + b, kAFull ? j : 2 * half + j);
        };
        if constexpr (kAFirst) load_a();
        moe_weight_batch<Reader>(w, Cfg::kK, n, s0, 2 * static_cast<int>(half), wv);
        if constexpr (!kAFirst) load_a();
#pragma unroll
        for (int b = 0; b < kBatch; ++b) {
          vk::i16x16 a0, a1, b0, b1;
          if constexpr (kAFull) {
            a0 = moe_join(av[b][0], av[b][1]);
            a1 = moe_join(av[b][2], av[b][3]);
          } else {
            share(av[b], upper, a0, a1);
          }
          share(wv[b], upper, b0, b1);
          vk::f32x8& acc = chain[b % kChains];
          acc = vk::wmma_bf16(a0, b0, acc);
          acc = vk::wmma_bf16(a1, b1, acc);
        }
      }
      vk::f32x8 acc = chain[0];
      if constexpr (kChains == 2) acc += chain[1];

      // Lane l holds column slot l mod 16 of rows 2 r + l / 16.
      vk::f32x8 u{};
      if constexpr (Cfg::kGateUp) {
#pragma unroll
        for (int r = 0; r < 8; ++r) u[r] = vk::shfl_xor_reg<8>(acc[r]);
      }
#pragma unroll
      for (int r = 0; r < 8; ++r) {
        const uint32_t rr = 2 * r + half;
        if (((real >> rr) & 1u) == 0) continue;
        const int64_t row = t.row0 + g0 + rr;
        if constexpr (Cfg::kGateUp) {
          if (slot < 8) moe_store_bf16(p.c, row * Cfg::kOutCols + f, moe_act<Cfg::kX>(acc[r], u[r]));
        } else {
          moe_store_bf16(p.c, row * Cfg::kOutCols + n, acc[r]);
        }
      }
    }
  }
};

// ---- MoePrefillLds<bm, bn> ------------------------------------------------------------------------
// One bm x bn tile a workgroup, bn / 128 weight panels of 128 rows (panel P of the expert's matrix
// is weight rows 128 P .. 128 P + 127; workgroup x takes panels x bn / 128 ..). 16 waves as
// 4 (rows) x 4 (columns); wave (wm, wn) owns rows bm / 4 wm .. (bm / 64 WMMA row tiles) and, in
// every panel, the column pair wn: 16-column tiles g and g + 2 with g = (wn mod 2) + 4 (wn / 2),
// i.e. a gate tile and the up tile of the same features for gate_up (bands 0 | 1 and 2 | 3), so the
// epilogue pairs g and u in registers.
//
// LDS: two stages, each the blk32 image of one K step: the A tile (bm / 32 blocks of 32 x 32, rows
// in tile order, chunks swizzled by (r >> 1) & 3) then each panel's 4 blocks (the weight reader's
// stage, PrefillWeightStage form): 24576 bytes for <64, 128>, 32768 for <128, 128>, 49152 for
// <128, 256>. Thread t < 4 bm gathers chunk t mod 4 of tile row t / 4 (its token's row of x or of
// the tile-layout copy, or its act row; zeros for padding) and places it with the swizzle; every
// thread stages its weight chunk of each panel. The K loop and its WMMA step are those of
// Blk32LdsTile (blk32_lds_tile.h), the tile TileShape<bm, bn, 32, 4, 4>: the loads of step s + 1
// are in flight during the WMMAs of step s, one barrier a step.
//
// Output, one pass a panel (a 128 x 256 bf16 tile would not fit the stages): the panel's bf16
// results go through LDS (16-byte chunks swizzled by row), then every thread writes 16-byte pieces
// of the real rows.
// The LDS of the prefill tiles: one array per size, whatever the configuration.
template <int Chunks>
VK_DEVICE vk::u32x4* moe_prefill_lds() {
  __shared__ vk::u32x4 lds[Chunks];
  return lds;
}

template <class Cfg, int BM, int BN>
struct MoeExpertKernel<Cfg, MoePrefillLds<BM, BN>> {
  using Loop = Blk32LdsTile<typename MoePrefillLds<BM, BN>::Tile>;
  using Params = typename Cfg::Params;
  using Reader = typename Cfg::Reader;
  using Stage = typename Reader::Stage;
  static constexpr int kPanels = BN / 128;
  static constexpr int kSteps = static_cast<int>(Cfg::kK / 32);
  static constexpr int kAChunks = BM * 4;
  static constexpr int kWChunks = 512 * kPanels;
  static constexpr int kStageChunks = kAChunks + kWChunks;
  static constexpr int kLdsChunks = 2 * kStageChunks;  // (bm + bn) x 128 bytes
  static constexpr int kRowTiles = BM / 64;             // WMMA row tiles a wave
  static constexpr int kOutCols = Cfg::kGateUp ? 64 : 128;  // output columns of one panel
  static_assert(static_cast<int64_t>(BM) * kOutCols * 2 <= kLdsChunks * 16);
  static_assert(Cfg::kK % Stage::kKMultiple == 0);

  struct Fetch {
    vk::u32x4 a;
    typename Stage::Regs w[kPanels];
  };

  VK_DEVICE static uint32_t a_slot(uint32_t r, uint32_t j) {
    return (r >> 5) * 128 + (r & 31) * 4 + (j ^ ((r >> 1) & 3));
  }

  VK_DEVICE static void run(const Params& p) {
    MoeTile t;
    if (moe_tile_of(p.tiles, t)) run_tile(p, t);
  }

  // The work of tile t. A kernel may run two configurations of one tile shape on its tiles (two
  // weight formats): both then use the same stages (moe_prefill_lds), and take the K loop one step
  // a trip (Pairs false: the registers of two loops).
  template <bool Pairs = true>
  VK_DEVICE static void run_tile(const Params& p, const MoeTile& t) {
    vk::u32x4* const lds = moe_prefill_lds<kLdsChunks>();
    const uint32_t tid = threadIdx.x, lane = tid & 31, wave = tid >> 5;
    const uint32_t wm = wave >> 2, wn = wave & 3, lr = lane & 15, half = lane >> 4;
    const int64_t panel0 = static_cast<int64_t>(blockIdx.x) * kPanels;
    const auto w = Reader::expert(p.w, t.expert, Cfg::kN, Cfg::kK);

    // This thread's A chunk: tile row tid / 4 (threads past the tile's chunks load nothing).
    const uint32_t ar = tid >> 2, aj = tid & 3;
    const bool stages_a = tid < static_cast<uint32_t>(kAChunks);
    const MoeARow a = moe_a_row<Cfg>(p, t, stages_a ? static_cast<int32_t>(ar) : 0);
    const uint32_t a_dst = a_slot(ar, aj);

    auto fetch = [&](int s, Fetch& fe) {
      if (stages_a) fe.a = a.chunk(s, aj);
#pragma unroll
      for (int q = 0; q < kPanels; ++q) Stage::fetch(w, panel0 + q, kSteps, s, tid, fe.w[q]);
    };
    auto store = [&](vk::u32x4* stage, const Fetch& fe, int s) {
      if (stages_a) stage[a_dst] = fe.a;
#pragma unroll
      for (int q = 0; q < kPanels; ++q) Stage::store(stage + kAChunks + 512 * q, fe.w[q], tid, s);
    };

    // Operand rows: A row tile i of the wave starts at tile row (BM / 4) wm + 16 i; the pair's
    // column tiles are g and g + 2 of each panel. Tiles start at multiples of 16, so the swizzle is
    // the lane's.
    const uint32_t sw = (lr >> 1) & 3;
    const uint32_t g = (wn & 1) + 4 * (wn >> 1);
    uint32_t a_row[kRowTiles], b_row[kPanels][2];
#pragma unroll
    for (int i = 0; i < kRowTiles; ++i) {
      const uint32_t r = (BM / 4) * wm + 16 * i + lr;
      a_row[i] = (r >> 5) * 128 + (r & 31) * 4;
    }
#pragma unroll
    for (int q = 0; q < kPanels; ++q)
#pragma unroll
      for (int c = 0; c < 2; ++c) {
        const uint32_t r = 16 * (g + 2 * c) + lr;
        b_row[q][c] = kAChunks + 512 * q + (r >> 5) * 128 + (r & 31) * 4;
      }

    vk::f32x8 acc[kRowTiles][kPanels][2];
#pragma unroll
    for (int i = 0; i < kRowTiles; ++i)
#pragma unroll
      for (int q = 0; q < kPanels; ++q) acc[i][q][0] = acc[i][q][1] = vk::f32x8{};

    auto compute = [&](const vk::u32x4* stage) {
      Loop::mma_step(stage, a_row, b_row, sw, acc);
      if constexpr (Pairs) Loop::pin(acc);
    };

    Loop::template run_steps<Fetch, Pairs>(lds, kSteps, fetch, store, compute);

    // Output staging of a panel: tile row r, column c (bf16) at chunk r * kOutCols / 8 +
    // ((c / 8) ^ (r & 7)).
    uint16_t* out = reinterpret_cast<uint16_t*>(lds);
    auto out_at = [](uint32_t r, uint32_t c) {
      return r * kOutCols + ((((c >> 3) ^ (r & 7)) << 3) | (c & 7));
    };
    constexpr uint32_t kRowChunks = kOutCols / 8;
#pragma unroll
    for (int q = 0; q < kPanels; ++q) {
      vk::lds_barrier();  // the staging overlaps the stages, then the previous panel's output
#pragma unroll
      for (int i = 0; i < kRowTiles; ++i) {
#pragma unroll
        for (int r = 0; r < 8; ++r) {
          const uint32_t row = (BM / 4) * wm + 16 * i + 2 * r + half;
          if constexpr (Cfg::kGateUp) {
            // Feature of the gate tile's column lr inside the panel's 64.
            const uint32_t col = (g < 4 ? 16 * g : 16 * (g - 2)) + lr;
            out[out_at(row, col)] = static_cast<uint16_t>(
                bf16_bits_rne(moe_act<Cfg::kX>(acc[i][q][0][r], acc[i][q][1][r])));
          } else {
#pragma unroll
            for (int c = 0; c < 2; ++c)
              out[out_at(row, 16 * (g + 2 * c) + lr)] =
                  static_cast<uint16_t>(bf16_bits_rne(acc[i][q][c][r]));
          }
        }
      }
      vk::lds_barrier();

      const int64_t col0 = (panel0 + q) * kOutCols;
#pragma unroll 1
      for (uint32_t e = tid; e < static_cast<uint32_t>(BM) * kRowChunks; e += 512) {
        const uint32_t r = e / kRowChunks, c = e % kRowChunks;
        if (static_cast<int32_t>(r) >= t.rows) break;
        const int64_t row = t.row0 + r;
        if (p.tiles.sorted_ids[row] < 0) continue;
        const vk::u32x4 v = lds[r * kRowChunks + (c ^ (r & 7))];
        vk::store16(p.c + row * Cfg::kOutCols + col0 + 8 * c, v);
      }
    }
  }
};

template <MoeRole R, class T, class W, int H, int I, int X, int Y>
struct ProjKernel<MoeExpertConfig<R, T, W, H, I, X, Y>> {
  using Cfg = MoeExpertConfig<R, T, W, H, I, X, Y>;
  VK_DEVICE static void run(const typename Cfg::Params& p) { MoeExpertKernel<Cfg, T>::run(p); }
};

// ---- host: launcher, switches, path rule ----------------------------------------------------------

// The activation limit and Y of a member's configuration (bf16: the limit on geometry 2's gate_up).
template <class W, MoeRole R, int H>
inline constexpr int kMoeX = R == MoeRole::GateUp && H == DeepSeekV4Flash::kHidden ? kMoeActLimitX : 0;
template <class W, MoeRole R, class T>
inline constexpr int kMoeY = 1;

// The operands of one launch: references to A, the weight record and C.
template <class W>
struct MoeOperands {
  const vk::bf16* const& a;
  const MoeWeightRecordT<W>& w;
  vk::bf16* const& c;
};
// The operands of a switch: A, the weight record, the tile map, C and the stream.
template <class W>
struct MoeSwitchOperands {
  const vk::bf16* const& a;
  const MoeWeightRecordT<W>& w;
  const GroupedGemmTiles& tiles;
  vk::bf16* const& c;
  const hipStream_t& stream;
};

// Fills the record when the launch asks for it, i.e. after the configuration was pushed.
template <class Cfg>
struct MoeParamsFill {
  const MoeOperands<typename Cfg::Weight>& ops;
  const GroupedGemmTiles& tiles;
  operator typename Cfg::Params() const {
    return {ops.a, ops.w, ops.c, Cfg::kOutCols, tiles};
  }
};

// One kernel: grid (N / bn, low 32 bits of T, 1), the policy's block, no dynamic LDS, the caller's
// stream. A grid with a zero dimension launches nothing. Returns the launch status (callers leave
// it to the export's hipGetLastError). Defined in the instance units of each member (explicit
// instantiations); the entries see extern declarations.
template <MoeRole R, class T, class W, int H, int I, int X, int Y>
hipError_t launch_moe_expert(int64_t N, const GroupedGemmTiles& tiles, hipStream_t stream,
                             const MoeOperands<W>& ops);

#if defined(VELKORA_MOE_EXPERT_INSTANCES)
template <MoeRole R, class T, class W, int H, int I, int X, int Y>
hipError_t launch_moe_expert(int64_t N, const GroupedGemmTiles& tiles, hipStream_t stream,
                             const MoeOperands<W>& ops) {
  using Cfg = MoeExpertConfig<R, T, W, H, I, X, Y>;
  const dim3 grid(static_cast<uint32_t>(N / T::kBN), static_cast<uint32_t>(tiles.max_tiles), 1);
  if (grid.x == 0 || grid.y == 0) return hipSuccess;
  return vk::launch<&gemm_kernel<Cfg>>(grid, dim3(T::kThreads), 0, stream,
                                       MoeParamsFill<Cfg>{ops, tiles});
}
#endif

template <MoeRole R, class T, class W, int H, int I>
hipError_t launch_moe_role(const MoeSwitchOperands<W>& s) {
  return launch_moe_expert<R, T, W, H, I, kMoeX<W, R, H>, kMoeY<W, R, T>>(
      moe_gemm_n(R, H, I), s.tiles, s.stream, MoeOperands<W>{s.a, s.w, s.c});
}

// The narrow switch: the smallest compiled m >= M (M <= 1, 0 and negative included, takes m = 1;
// a member without m = 3 takes m = 4 for M = 3); M above 4 stops.
// Compiled once per block, in the member's instance unit (never inlined elsewhere), so the report
// names csrc\moe\..\gemm_core\gemm_core_moe_expert whoever calls it.
inline constexpr int kMoeNarrowLine = 540;
template <MoeRole R, class W, int H, int I, int BN>
[[gnu::noinline]] void dispatch_moe_narrow_by_m(int64_t M, const MoeSwitchOperands<W>& s) {
  constexpr int kM3 = MoeWeightReader<W>::kDot2Rows3 ? 3 : 4;
  if (M <= 1) {
    (void)launch_moe_role<R, MoeDecodeDot2<1, BN>, W, H, I>(s);
  } else if (M == 2) {
    (void)launch_moe_role<R, MoeDecodeDot2<2, BN>, W, H, I>(s);
  } else if (M == 3) {
    (void)launch_moe_role<R, MoeDecodeDot2<kM3, BN>, W, H, I>(s);
  } else if (M == 4) {
    (void)launch_moe_role<R, MoeDecodeDot2<4, BN>, W, H, I>(s);
  } else {
    fatal(header_path(VELKORA_UNIT_DIR, "csrc/gemm_core/gemm_core_moe_expert"), kMoeNarrowLine,
          "moe narrow decode covers M in 1..%d; got %lld", kMoeNarrowMaxM, static_cast<long long>(M));
  }
}

// A prefill variant: the LDS launcher of policy T with the role's N.
template <MoeRole R, class W, int H, int I, class T>
void moe_prefill_variant_thunk(const MoeSwitchOperands<W>& s) {
  (void)launch_moe_role<R, T, W, H, I>(s);
}

// The prefill switch on the tile rows: 64 -> MoePrefillLds<64, 128>, 128 -> MoePrefillLds<128, BN>;
// any other value stops with the dispatch tables' report.
template <MoeRole R, class W, int H, int I, int BN>
void dispatch_moe_prefill_by_tile(int32_t tile_rows, const MoeSwitchOperands<W>& s) {
  using Fn = void(const MoeSwitchOperands<W>&);
  static constexpr Variant<Fn> kByTile[] = {
      {64, &moe_prefill_variant_thunk<R, W, H, I, MoePrefillLds<64, 128>>},
      {128, &moe_prefill_variant_thunk<R, W, H, I, MoePrefillLds<128, BN>>}};
  dispatch_variant(kByTile, tile_rows, s);
}

// The path of a call, chosen once for both roles from the tile config of M: narrow when the LDS
// flag is clear and M is at most the member's narrow maximum, else LDS tiles with the flag, else
// the wide decode kernels.
enum class MoePath { Narrow, Wide, Prefill };
inline MoePath moe_expert_path(MoeTileConfig tc, int64_t M, int64_t narrow_max) {
  if (tc.lds == 0 && M <= narrow_max) return MoePath::Narrow;
  return tc.lds != 0 ? MoePath::Prefill : MoePath::Wide;
}

// One role on the chosen path: BN is the narrow and wide decode width and TileBN the tile-128 width.
template <MoeRole R, class W, int H, int I, int BN, int TileBN = BN>
void run_moe_role(MoePath path, MoeTileConfig tc, int64_t M, const MoeSwitchOperands<W>& s) {
  switch (path) {
    case MoePath::Narrow:
      dispatch_moe_narrow_by_m<R, W, H, I, BN>(M, s);
      return;
    case MoePath::Prefill:
      dispatch_moe_prefill_by_tile<R, W, H, I, TileBN>(tc.tile_rows, s);
      return;
    case MoePath::Wide:
      (void)launch_moe_role<R, MoeDecodeWmmaBN<BN>, W, H, I>(s);
      return;
  }
}

}  // namespace velkora::gemm_core
