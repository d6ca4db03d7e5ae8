// The up-fold GEMM of the hyper-connection mix (hyper/hyper_up_fold.h): nine gemm_kernel
// configurations on the two-stage blk32 LDS tile (gemm_core/blk32_lds_tile.h), three weight forms
// (bf16, Q8_0, IQ4_NL) by three variants (decode, prefill with blk32 output, prefill with
// row-major output), and their entries.
//
// A block takes output tile (bm, j): rows bm BM .. bm BM + BM - 1 and channels 32 j .. 32 j + 31.
// Its 128-row weight stage holds the four bands s E / 32 + j (s = 0..3), atom s in stage rows
// 32 s .. 32 s + 31, so the 128 GEMM columns of the tile are the four atoms of its 32 channels.
// Waves: WM x 2; wave (wm, wn) owns BM / WM rows and stage columns 64 wn .. 64 wn + 63 (atoms 2 wn
// and 2 wn + 1). After the last K step the waves of column 1 hand atoms 2 and 3 to the waves of
// column 0 through the stage LDS (BM x 64 floats), which fold all four with the normalised
// streams (hc_fold_epilogue, the one epilogue of every variant).
#include "hyper/hyper_up_fold.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <velkora/kquant_sets.h>
#include <velkora/report.h>

#include "device/checks.h"
#include "gemm_core/blk32.h"
#include "gemm_core/blk32_lds_tile.h"
#include "gemm_core/gemm_moe_kquant.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_w_kquant.h"
#include "hyper/hc_chunk.h"
#include "hyper/hyper_qwen4exp.h"
#include "hyper/hyper_qwen4exp_mix.h"

namespace velkora::gemm_core {

// The expert family's k-quant stager for formats 8 and 20 (one fp16 scale a 32-column group, no
// sub-plane 1), with its loads apart from its decode: fetch issues a chunk's 8 code bytes and its
// group's scale as one 2-byte load, and nothing reads them before store, which decodes the scale
// and the codes exactly as the stager does. So every chunk a thread stages in a K step is in
// flight at once, and the step waits for its weight once instead of once a chunk (the stager
// reads each scale byte through an opaque value, which orders the next chunk's loads after it).
template <int Q>
struct UpFoldKQuantStage : MoeKQuantStage<Q> {
  static_assert(Q == kQ8_0 || Q == kIQ4_NL);
  using Base = PrefillWeightStage<WDenseKQuant<Q>>;
  using P = KQuantPlanes<Q>;
  struct Regs {
    vk::u32x2 q0;  // the chunk's codes
    uint32_t d;    // its group's fp16 scale
  };
  // The stager's addresses: chunk t of band bn x 4 + t / 128, K step `step`.
  VK_DEVICE static void fetch(const KQuantWeight& w, int64_t bn, int64_t steps, int step,
                              uint32_t t, Regs& f) {
    const int64_t K = steps * 32, kb = kquant_blocks_per_row(K);
    const uint32_t j = t & 3, r = (t >> 2) & 31, b = t >> 7;
    const int64_t jb = step / 8;
    const int g = step % 8;
    const uint8_t* qb = reinterpret_cast<const uint8_t*>(w.quant) +
                        kquant_quant_block_offset<Q>(K, bn * 4, jb);
    const uint32_t qt = b * static_cast<uint32_t>(kquant_quant_block_offset<Q>(K, 1, 0)) + r * 16 +
                        8 * (j & 1);
    if constexpr (P::w0 == 8)
      f.q0 = vk::load8(vk::uniform_ptr(qb + kquant_chunk_offset(2 * g, 0)), qt + 512 * (j >> 1));
    else
      f.q0 = vk::load8(vk::uniform_ptr(qb + kquant_chunk_offset(g, 0)), qt);
    const uint8_t* mp = w.meta + kquant_meta_block_offset<Q>(kb, bn * 4, 0) + jb * P::meta_bytes;
    f.d = vk::load2(vk::uniform_ptr(mp),
                    b * static_cast<uint32_t>(kb * P::meta_bytes) + 16 * r + 2 * static_cast<uint32_t>(g));
  }
  VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& f, uint32_t t, int step) {
    typename Base::Regs v{};
    v.q0 = f.q0;
    v.sa = canonical_nan(vk::half_bits_to_float(static_cast<uint16_t>(f.d)));
    v.sb = static_cast<float>(Base::kBias) * v.sa;
    Base::store(stage_w, v, t, step);
  }
};

// A k-quant weight of format Q (8 or 20: any K that is a multiple of 32).
template <class Tile, int Q>
struct BKQuantBlk32Lds : BBandsLds<Tile, UpFoldKQuantStage<Q>, Q> {
  static constexpr int kKMultiple = MoeKQuantStage<Q>::kKMultiple;
};

}  // namespace velkora::gemm_core

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\hyper\\hyper_up_fold";
constexpr int kStreamsLine = 400;
constexpr int kTileLine = 403;
constexpr int kShuffledELine = 409;
constexpr int kLoTypeLine = 449;
constexpr int kLoTypeKQuantLine = 477;

constexpr int64_t kStreams = 4;

using gemm_core::TileShape;
using DecodeTile = TileShape<32, 128, 32, 2, 2>;
using PrefillTile = TileShape<128, 128, 32, 4, 2>;

// ---- A stager of the decode variant ---------------------------------------------------------------

// lo read row-major at its row stride and activated on its way into LDS: chunk t of a K step is
// logical chunk t % 4 of tile row t / 4 (BM x 4 / T chunks a thread), act(lo, scale) of its eight
// values; rows at and past M stage zeros. The loads are 16-byte vectors when lo's start and row
// stride allow them, else eight 2-byte loads (the same values).
template <class Tile>
struct AHcSiluRowLds {
  static_assert(Tile::kM * 4 % Tile::kThreads == 0);
  static constexpr int kPer = Tile::kM * 4 / Tile::kThreads;
  using Loop = gemm_core::Blk32LdsTile<Tile>;
  struct Regs {
    vk::u32x4 v[kPer];
  };
  struct At {
    const vk::bf16* row[kPer];  // the chunk's first value in K step 0 (a live row's)
    bool live[kPer];
    bool vectors;
  };
  VK_DEVICE static At at(const vk::bf16* a, int64_t stride, int64_t M, int64_t, uint32_t bm,
                         uint32_t t) {
    At at{};
    at.vectors = ((reinterpret_cast<uintptr_t>(a) | static_cast<uint64_t>(stride) * 2) & 15) == 0;
#pragma unroll
    for (int k = 0; k < kPer; ++k) {
      const uint32_t c = t + k * Tile::kThreads;
      const int64_t row = static_cast<int64_t>(bm) * Tile::kM + (c >> 2);
      at.live[k] = row < M;
      at.row[k] = a + (at.live[k] ? row : 0) * stride + 8 * (c & 3);
    }
    return at;
  }
  VK_DEVICE static void fetch(const At& at, int step, uint32_t, Regs& r) {
#pragma unroll
    for (int k = 0; k < kPer; ++k) {
      const vk::bf16* p = at.row[k] + static_cast<int64_t>(step) * 32;
      if (!at.live[k]) {
        r.v[k] = vk::u32x4{0u, 0u, 0u, 0u};
      } else if (at.vectors) {
        r.v[k] = vk::load16(p);
      } else {
        for (int i = 0; i < 4; ++i)
          r.v[k][i] = static_cast<uint32_t>(p[2 * i].bits) | static_cast<uint32_t>(p[2 * i + 1].bits) << 16;
      }
    }
  }
  VK_DEVICE static void store(vk::u32x4* stage_a, const Regs& r, const At& at, uint32_t t,
                              float scale) {
#pragma unroll
    for (int k = 0; k < kPer; ++k) {
      const uint32_t c = t + k * Tile::kThreads;
      vk::u32x4 v = {0u, 0u, 0u, 0u};
      if (at.live[k]) {
        float f[8];
        rows::unpack8(r.v[k], f);
        for (int i = 0; i < 4; ++i)
          v[i] = static_cast<uint32_t>(hyper::act(f[2 * i], scale).bits) |
                 static_cast<uint32_t>(hyper::act(f[2 * i + 1], scale).bits) << 16;
      }
      stage_a[Loop::a_slot(c >> 2, c & 3)] = v;
    }
  }
};

// The 128-row variants' A: the pre-activated blk32 scratch, staged verbatim (the scale is not
// applied again).
template <class Tile>
struct AHcBlk32Lds : gemm_core::ABlk32DenseLdsRT<Tile> {
  using Base = gemm_core::ABlk32DenseLdsRT<Tile>;
  using typename Base::At;
  using typename Base::Regs;
  VK_DEVICE static At at(const vk::bf16* a, int64_t, int64_t, int64_t steps, uint32_t bm,
                         uint32_t) {
    return Base::at(a, bm, steps);
  }
  VK_DEVICE static void store(vk::u32x4* stage_a, const Regs& r, const At&, uint32_t t, float) {
    Base::store(stage_a, r, t);
  }
};

// ---- the configuration ----------------------------------------------------------------------------

// Shuffled: the output is the blk32 activation form (else row-major). Activated: A is the blk32
// activation scratch and xn the blk32 normalised rows (else lo and row-major xn, the decode
// variant).
template <class W, class Tile, class AStage, class BStage, bool Shuffled, bool Activated>
struct HcUpFoldCfgT {
  using Weight = W;
  using TileT = Tile;
  using A = AStage;
  using B = BStage;
  static constexpr bool kShuffled = Shuffled;
  static constexpr bool kActivated = Activated;
  struct Sched {
    static constexpr int kThreads = Tile::kThreads;
  };
  struct Params {
    const vk::bf16* a;  // lo (decode), the activation scratch (prefill)
    gemm_core::WeightArgT<W> w;
    vk::bf16* out;
    int64_t M;
    int64_t N;  // n_hc E
    int64_t K;  // lr
    const vk::bf16* xn;
    int64_t E;
    int64_t a_stride;  // lo's row stride (decode), lr (prefill)
    float scale;       // 1 / n_hc, applied by the decode variant's A staging
    int32_t zero;
  };
};

// The table: three weight forms, each with its three variants.
template <class W, class Tile>
struct BStageOf {
  using type = gemm_core::BBlk32DenseLdsRT<Tile>;
};
template <int Q, class Tile>
struct BStageOf<gemm_core::WDenseKQuant<Q>, Tile> {
  using type = gemm_core::BKQuantBlk32Lds<Tile, Q>;
};
template <class W>
struct UpFoldForms {
  using Decode = HcUpFoldCfgT<W, DecodeTile, AHcSiluRowLds<DecodeTile>,
                              typename BStageOf<W, DecodeTile>::type, false, false>;
  using Shuffled = HcUpFoldCfgT<W, PrefillTile, AHcBlk32Lds<PrefillTile>,
                                typename BStageOf<W, PrefillTile>::type, true, true>;
  using RowMajor = HcUpFoldCfgT<W, PrefillTile, AHcBlk32Lds<PrefillTile>,
                                typename BStageOf<W, PrefillTile>::type, false, true>;
};

template <class W, size_t Wbytes>
constexpr bool check_params() {
  using P = typename UpFoldForms<W>::Decode::Params;
  static_assert(sizeof(P) == 72 + Wbytes);
  static_assert(offsetof(P, a) == 0 && offsetof(P, w) == 8 && offsetof(P, out) == 8 + Wbytes);
  static_assert(offsetof(P, M) == 16 + Wbytes && offsetof(P, N) == 24 + Wbytes &&
                offsetof(P, K) == 32 + Wbytes && offsetof(P, xn) == 40 + Wbytes);
  static_assert(offsetof(P, E) == 48 + Wbytes && offsetof(P, a_stride) == 56 + Wbytes &&
                offsetof(P, scale) == 64 + Wbytes && offsetof(P, zero) == 68 + Wbytes);
  return true;
}
static_assert(check_params<gemm_core::WDenseBf16, 8>());       // 80 bytes
static_assert(check_params<gemm_core::WDenseKQuant<8>, 16>());  // 88 bytes

// ---- the epilogue -------------------------------------------------------------------------------

// Normalised value (row, column) as fp32: row-major M x n_hc E, or the blk32 activation form.
template <bool Blk32>
VK_DEVICE float xn_at(const vk::bf16* xn, int64_t row, int64_t col, int64_t cols) {
  const int64_t i = Blk32 ? gemm_core::blk32_offset(row, col, cols, gemm_core::kBlk32ActPanel, 2)
                          : row * cols + col;
  return vk::bits_float(static_cast<uint32_t>(xn[i].bits) << 16);
}

// The fold of tile (bm, j) from the wave's accumulators (RT row tiles x 4 column tiles of 16):
// lane l holds rows 2 r + l / 16 (r = 0..7) of column l % 16 of each tile. The stage LDS is free
// once every wave has left its last K step.
template <class Cfg, int RT>
VK_DEVICE void hc_fold_epilogue(vk::u32x4* lds, const vk::f32x8 (&acc)[RT][1][4],
                                const typename Cfg::Params& p, uint32_t bm, uint32_t j) {
  using Tile = typename Cfg::TileT;
  const uint32_t tid = threadIdx.x, lane = tid & 31, wave = tid >> 5;
  const uint32_t wm = wave >> 1, wn = wave & 1, lr = lane & 15, half = lane >> 4;
  float* const x = reinterpret_cast<float*>(lds);  // atoms 2 and 3: tile row r at 64 r
  vk::lds_barrier();
  if (wn == 1) {
#pragma unroll
    for (int i = 0; i < RT; ++i)
#pragma unroll
      for (int c = 0; c < 4; ++c)
#pragma unroll
        for (int r = 0; r < 8; ++r)
          x[((RT * wm + i) * 16 + 2 * r + half) * 64 + 16 * c + lr] = acc[i][0][c][r];
  }
  vk::lds_barrier();
  if (wn != 0) return;
  const int64_t cols = kStreams * p.E;
#pragma unroll
  for (int i = 0; i < RT; ++i)
#pragma unroll
    for (int c = 0; c < 2; ++c)
#pragma unroll
      for (int r = 0; r < 8; ++r) {
        const uint32_t tr = (RT * wm + i) * 16 + 2 * r + half;
        const uint32_t cc = 16 * c + lr;
        const int64_t row = static_cast<int64_t>(bm) * Tile::kM + tr;
        const int64_t col = static_cast<int64_t>(j) * 32 + cc;
        uint16_t bits = 0;
        if (row < p.M) {
          const float atom[kStreams] = {acc[i][0][c][r], acc[i][0][c + 2][r], x[tr * 64 + cc],
                                        x[tr * 64 + 32 + cc]};
          float v = atom[0] * xn_at<Cfg::kActivated>(p.xn, row, col, cols);
          for (int s = 1; s < kStreams; ++s)
            v = vk::fmaf_(atom[s], xn_at<Cfg::kActivated>(p.xn, row, s * p.E + col, cols), v);
          bits = static_cast<uint16_t>(gemm_core::bf16_bits_rne(v));
        } else if (!Cfg::kShuffled) {
          continue;
        }
        const int64_t at = Cfg::kShuffled
                               ? gemm_core::blk32_offset(row, col, p.E, gemm_core::kBlk32ActPanel, 2)
                               : row * p.E + col;
        p.out[at] = vk::bf16::from_bits(bits);
      }
}

}  // namespace
}  // namespace velkora

namespace velkora::gemm_core {

// The up-fold: the whole K of tile blockIdx.x (row tile blockIdx.x / (N / 128), column tile the
// rest), then the fold.
template <class W, class Tile, class AStage, class BStage, bool Shuffled, bool Activated>
struct ProjKernel<HcUpFoldCfgT<W, Tile, AStage, BStage, Shuffled, Activated>> {
  using Cfg = HcUpFoldCfgT<W, Tile, AStage, BStage, Shuffled, Activated>;
  using Params = typename Cfg::Params;
  using Loop = Blk32LdsTile<Tile>;
  static_assert(Tile::kN == 128 && Tile::kWavesN == 2 && Tile::kM % (16 * Tile::kWavesM) == 0);
  static constexpr int kRowTiles = Tile::kM / (16 * Tile::kWavesM);

  struct Fetch {
    typename AStage::Regs a;
    typename BStage::Regs w;
  };

  VK_DEVICE static void run(const Params& p) {
    __shared__ vk::u32x4 lds[Loop::kLdsChunks];
    // the tile is the block's: read once, so that the A and weight bases stay scalar (the
    // division by a run-time tile count is vector arithmetic)
    const uint32_t tiles_n = static_cast<uint32_t>(p.N / 128);
    const uint32_t bm = static_cast<uint32_t>(vk::readfirstlane(static_cast<int>(blockIdx.x / tiles_n)));
    const uint32_t j = blockIdx.x - bm * tiles_n;
    const int steps = static_cast<int>(p.K / 32);
    const uint32_t tid = threadIdx.x, lane = tid & 31, wave = tid >> 5;
    const uint32_t wm = wave >> 1, wn = wave & 1, lr = lane & 15;

    const typename AStage::At at = AStage::at(p.a, p.a_stride, p.M, steps, bm, tid);
    const BandRun bands{static_cast<int64_t>(j), static_cast<int64_t>(tiles_n)};
    auto fetch = [&](int s, Fetch& fe) {
      AStage::fetch(at, s, tid, fe.a);
      BStage::fetch(p.w, bands, steps, s, tid, fe.w);
    };
    auto store = [&](vk::u32x4* stage, const Fetch& fe, int s) {
      AStage::store(stage, fe.a, at, tid, p.scale);
      BStage::store(stage + Loop::kAChunks, fe.w, tid, s);
    };

    const uint32_t sw = (lr >> 1) & 3;
    uint32_t a_row[kRowTiles], b_row[1][4];
#pragma unroll
    for (int i = 0; i < kRowTiles; ++i) a_row[i] = Loop::row_base((kRowTiles * wm + i) * 16 + lr);
#pragma unroll
    for (int c = 0; c < 4; ++c)
      b_row[0][c] = Loop::kAChunks + Loop::row_base(64 * wn + 16 * c + lr);
    vk::f32x8 acc[kRowTiles][1][4];
#pragma unroll
    for (int i = 0; i < kRowTiles; ++i)
#pragma unroll
      for (int c = 0; c < 4; ++c) acc[i][0][c] = vk::f32x8{};

    Loop::template run_steps<Fetch>(lds, steps, fetch, store, [&](const vk::u32x4* stage) {
      Loop::mma_step(stage, a_row, b_row, sw, acc);
    });
    hc_fold_epilogue<Cfg>(lds, acc, p, bm, j);
  }
};

}  // namespace velkora::gemm_core

namespace velkora {
namespace {

// Fills the record when the launch asks for it, i.e. after the configuration was pushed.
template <class Cfg>
struct UpFoldFill {
  const vk::bf16* a;
  const gemm_core::WeightArgT<typename Cfg::Weight>& w;
  vk::bf16* out;
  int64_t M, N, K;
  const vk::bf16* xn;
  int64_t E, a_stride;
  float scale;
  operator typename Cfg::Params() const { return {a, w, out, M, N, K, xn, E, a_stride, scale, 0}; }
};

// One launch of configuration Cfg: grid ceil(M / BM) x N / 128, the tile's threads.
template <class Cfg>
void launch_up_fold(const UpFoldFill<Cfg>& fill, hipStream_t stream) {
  using Tile = typename Cfg::TileT;
  const int64_t blocks = (fill.M + Tile::kM - 1) / Tile::kM * (fill.N / 128);
  (void)vk::launch<&gemm_core::gemm_kernel<Cfg>>(dim3(static_cast<uint32_t>(blocks)),
                                                 dim3(Tile::kThreads), 0, stream, fill);
}

struct UpFoldArgs {
  const char* op;
  int lo_type_line;
  const void* lo;
  const vk::bf16* xn;
  vk::bf16* out;
  int64_t M, lr, lo_stride;
  bool lo_bf16;
  int64_t n_hc, E;
  int32_t shuffled;
  vk::bf16* act;
  const void* meta;  // the k-quant weight's meta plane; the bf16 entry passes its weight again
};

// The steps both entries share; with_weight(f) calls f(std::type_identity<W>{}, record) for the
// entry's weight (the k-quant entry through its format switch).
template <class WithWeight>
void up_fold(const UpFoldArgs& u, const void* w, WithWeight&& with_weight, hipStream_t stream) {
  if (u.M == 0) return;
  if (u.n_hc != kStreams)
    fatal(kSrc, kStreamsLine,
          "qwen4exp_hc_up_fold: the epilogue is four N atoms, n_hc must be 4 (got %lld)",
          static_cast<long long>(u.n_hc));
  const int64_t N = u.n_hc * u.E;
  if (N % 128 != 0 || u.lr % 32 != 0)
    fatal(kSrc, kTileLine, "qwen4exp_hc_up_fold: [%lld, %lld] does not tile",
          static_cast<long long>(N), static_cast<long long>(u.lr));
  if (u.shuffled == 1 && u.E % 32 != 0)
    fatal(kSrc, kShuffledELine,
          "qwen4exp_hc_up_fold: E %lld is not a whole 32-column block of the shuffled output "
          "layout",
          static_cast<long long>(u.E));
  const bool decode = u.M <= 32 && u.shuffled == 0 && hc_fused_shape(u.n_hc, u.E, u.lo_stride, u.lr);
  if (decode && !u.lo_bf16)
    fatal(kSrc, u.lo_type_line,
          "%s: the decode arm silus `lo` in its A staging and reads it as bf16, but was handed "
          "an fp32 one",
          u.op);
  check_range(u.op, "E", u.E, 32, kMaxGridX);
  check_range(u.op, "lr", u.lr, 32, int64_t{1} << 30);
  check_range(u.op, "M", u.M, 1, kMaxGridX / (N / 128) * 32);
  check_range(u.op, "lo_stride", u.lo_stride, u.lr, INT64_MAX / u.M);
  check_not_null(u.op, "lo", u.lo);
  check_not_null(u.op, "w", w);
  check_not_null(u.op, "meta", u.meta);
  check_not_null(u.op, "xn", u.xn);
  check_not_null(u.op, "out", u.out);
  const float scale = 1.0f / static_cast<float>(u.n_hc);
  if (decode) {
    with_weight([&](auto tag, const auto& rec) {
      using Cfg = typename UpFoldForms<typename decltype(tag)::type>::Decode;
      launch_up_fold<Cfg>({static_cast<const vk::bf16*>(u.lo), rec, u.out, u.M, N, u.lr, u.xn, u.E,
                           u.lo_stride, scale},
                          stream);
    });
    return;
  }
  check_range(u.op, "M", u.M, 1, kMaxGridX / (N / 128) * 128);
  check_not_null(u.op, "act", u.act);
  qwen4exp_hc_lowrank_act_shuffled(u.lo, u.act, u.M, u.lr, u.lo_stride, u.lo_bf16, u.n_hc, stream);
  with_weight([&](auto tag, const auto& rec) {
    using Forms = UpFoldForms<typename decltype(tag)::type>;
    const auto launch = [&](auto cfg) {
      using Cfg = typename decltype(cfg)::type;
      launch_up_fold<Cfg>({u.act, rec, u.out, u.M, N, u.lr, u.xn, u.E, u.lr, scale}, stream);
    };
    if (u.shuffled == 1)
      launch(std::type_identity<typename Forms::Shuffled>{});
    else
      launch(std::type_identity<typename Forms::RowMajor>{});
  });
}

}  // namespace

void qwen4exp_hc_up_fold(const void* lo, const vk::bf16* w, const vk::bf16* xn, vk::bf16* out,
                         int64_t M, int64_t lr, int64_t lo_stride, bool lo_bf16, int64_t n_hc,
                         int64_t E, int32_t shuffled, vk::bf16* act, hipStream_t stream) {
  const UpFoldArgs u{"qwen4exp_hc_up_fold", kLoTypeLine, lo, xn, out, M, lr, lo_stride, lo_bf16,
                     n_hc, E, shuffled, act, w};
  up_fold(u, w, [&](auto&& f) { f(std::type_identity<gemm_core::WDenseBf16>{}, w); }, stream);
}

void qwen4exp_hc_up_fold_kquant(int32_t fmt, const void* lo, const uint32_t* quant,
                                const uint8_t* meta, const vk::bf16* xn, vk::bf16* out, int64_t M,
                                int64_t lr, int64_t lo_stride, bool lo_bf16, int64_t n_hc,
                                int64_t E, int32_t shuffled, vk::bf16* act, hipStream_t stream) {
  const UpFoldArgs u{"qwen4exp_hc_up_fold_kquant", kLoTypeKQuantLine, lo, xn, out, M, lr,
                     lo_stride, lo_bf16, n_hc, E, shuffled, act, meta};
  up_fold(u, quant, [&](auto&& f) {
    gemm_core::kquant_switch<RAGGED_K>(fmt, gemm_core::kRaggedKExtSwitchLine, [&](auto q) {
      f(std::type_identity<gemm_core::WDenseKQuant<decltype(q)::value>>{},
        gemm_core::KQuantWeight{quant, meta});
    });
  }, stream);
}

}  // namespace velkora
