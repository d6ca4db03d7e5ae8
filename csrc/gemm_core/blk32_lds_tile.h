// The K loop of an LDS tile that stages the unpadded blk32 image of a K step, over any
// TileShape<BM, BN, 32, WM, WN> and its stagers: one tile a workgroup, BN / 128 weight panels of
// 128 rows. The expert family's prefill tiles (gemm_core_moe_expert.h, TileShape<bm, bn, 32, 4, 4>)
// and the hyper-connection up-fold run on it, each with its own stagers, operand rows and
// epilogue.
//
// LDS: two stages, each the blk32 image of one K step: the A tile (BM / 32 blocks of 32 x 32, rows
// in tile order, chunks swizzled by (r >> 1) & 3) then each panel's 4 blocks (the weight stager's
// PrefillWeightStage form), (BM + BN) x 64 bytes a stage. The image needs no padding: an operand
// read (16 rows, one 16-byte chunk each, the lane's swizzle applied) touches 8 distinct 16-byte
// bank groups per 8 lanes.
//
// Pipeline per K step (run_steps): issue the global loads of step s + 1, run the WMMAs of step s
// from its stage, write step s + 1 into the other stage, one barrier; two steps a loop trip. The
// kernel brings the three pieces: what a thread fetches (fetch), where it lands (store) and the
// WMMAs (compute, usually mma_step over the wave's operand rows).
#pragma once

#include <cstdint>

#include <velkora/device.h>

#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_w_kquant.h"
#include "gemm_core/tile_shape.h"

namespace velkora::gemm_core {

template <class Tile>
struct Blk32LdsTile {
  static_assert(Tile::kK == 32 && Tile::kM % 32 == 0 && Tile::kN % 128 == 0);
  static constexpr int kPanels = Tile::kN / 128;
  static constexpr int kAChunks = Tile::kM * 4;
  static constexpr int kWChunks = 512 * kPanels;
  static constexpr int kStageChunks = kAChunks + kWChunks;
  static constexpr int kLdsChunks = 2 * kStageChunks;  // (BM + BN) x 128 bytes

  // The first stage chunk of tile row r of a region (the A tile, or one panel): its logical chunk
  // j is at row_base(r) + (j ^ ((r >> 1) & 3)).
  VK_DEVICE static uint32_t row_base(uint32_t r) { return (r >> 5) * 128 + (r & 31) * 4; }
  VK_DEVICE static uint32_t a_slot(uint32_t r, uint32_t j) {
    return row_base(r) + (j ^ ((r >> 1) & 3));
  }

  VK_DEVICE static void order_before_store() { vk::schedule_fence(); }

  // The WMMAs of one K step: RT row tiles of A whose lane rows start at stage chunks a_row[i], and
  // P x C column tiles of W at b_row[q][c] (a kernel groups its column tiles by panel, or as one
  // group). Tiles start at multiples of 16 rows, so the swizzle sw is the lane's:
  // ((lane % 16) >> 1) & 3.
  template <int RT, int P, int C>
  VK_DEVICE static void mma_step(const vk::u32x4* stage, const uint32_t (&a_row)[RT],
                                 const uint32_t (&b_row)[P][C], uint32_t sw,
                                 vk::f32x8 (&acc)[RT][P][C]) {
#pragma unroll
    for (uint32_t ks = 0; ks < 2; ++ks) {
      const uint32_t c0 = (2 * ks) ^ sw, c1 = (2 * ks + 1) ^ sw;
      vk::i16x16 av[RT], bv[P][C];
#pragma unroll
      for (int i = 0; i < RT; ++i) av[i] = join(stage[a_row[i] + c0], stage[a_row[i] + c1]);
#pragma unroll
      for (int q = 0; q < P; ++q)
#pragma unroll
        for (int c = 0; c < C; ++c)
          bv[q][c] = join(stage[b_row[q][c] + c0], stage[b_row[q][c] + c1]);
#pragma unroll
      for (int i = 0; i < RT; ++i)
#pragma unroll
        for (int q = 0; q < P; ++q)
#pragma unroll
          for (int c = 0; c < C; ++c) acc[i][q][c] = vk::wmma_bf16(av[i], bv[q][c], acc[i][q][c]);
      if (ks == 0) order_before_store();
    }
  }

  // Keeps the WMMAs that made the accumulators before this point: with two steps a trip the
  // optimiser would otherwise sink the first step's WMMAs below the second step's LDS reads,
  // keeping both steps' operands live.
  template <int RT, int P, int C>
  VK_DEVICE static void pin(vk::f32x8 (&acc)[RT][P][C]) {
#if defined(VK_GPU_CODE)
#pragma unroll
    for (int i = 0; i < RT; ++i)
#pragma unroll
      for (int q = 0; q < P; ++q)
#pragma unroll
        for (int c = 0; c < C; ++c) __asm__ volatile("" : "+v"(acc[i][q][c]));
#else
    (void)acc;
#endif
  }

  VK_DEVICE static vk::i16x16 join(vk::u32x4 lo, vk::u32x4 hi) {
    using u32x8 = uint32_t __attribute__((ext_vector_type(8)));
    return __builtin_bit_cast(
        vk::i16x16, static_cast<u32x8>(__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7)));
  }

  // The `steps` K steps through the two stages of lds: fetch(s, fe) loads step s into registers,
  // store(stage, fe, s) writes them into a stage, compute(stage) runs a stage's WMMAs. Ends after
  // the last step's WMMAs, without a barrier: the caller syncs before it reuses the stages.
  //
  // With Pairs the loop takes two steps a trip, stage 0 then stage 1, so that both stages are
  // fixed: every LDS address of a trip is a lane's base plus a constant (the instruction's offset
  // field), and no address is formed again per step.
  //
  // Without, one step a trip (the stage addresses formed per step): fewer registers, for a kernel
  // that holds two tiles' loops (the merged expert kernel).
  template <class Fetch, bool Pairs = false, class Steps, class FetchFn, class StoreFn,
            class ComputeFn>
  VK_DEVICE static void run_steps(vk::u32x4* lds, Steps steps, FetchFn&& fetch, StoreFn&& store,
                                  ComputeFn&& compute) {
    vk::u32x4* const stage1 = lds + kStageChunks;
    Fetch fe{};
    fetch(0, fe);
    store(lds, fe, 0);
    vk::lds_barrier();
    // One step: the loads of step s + 1, the WMMAs of step s from `cur`, step s + 1 into `next`.
    auto step = [&](int s, const vk::u32x4* cur, vk::u32x4* next) {
      fetch(s + 1, fe);
      compute(cur);
      order_before_store();
      store(next, fe, s + 1);
      vk::lds_barrier();
    };
    if constexpr (!Pairs) {
#pragma clang loop unroll(disable)
      for (int s = 0; s + 1 < steps; ++s)
        step(s, lds + (s & 1) * kStageChunks, lds + ((s & 1) ^ 1) * kStageChunks);
      compute(lds + ((steps - 1) & 1) * kStageChunks);
      return;
    }
    int s = 0;  // step s is in stage 0 at the top of a trip
#pragma clang loop unroll(disable)
    for (; s + 2 < steps; s += 2) {
      step(s, lds, stage1);
      order_before_store();  // the steps of a trip stay apart (no loads hoisted over the WMMAs)
      step(s + 1, stage1, lds);
    }
    if (s + 1 < steps) {
      step(s, lds, stage1);
      compute(stage1);
    } else {
      compute(lds);
    }
  }
};

// ---- stagers of a Blk32LdsTile ------------------------------------------------------------------

// A in the activation form of the blk32 layout (256-row panels; a BM-row tile is 256 / BM of a
// panel's blocks): the tile's BM / 32 blocks of one K step are one contiguous run, copied verbatim
// (the image's swizzle is the layout's), BM x 4 / T chunks a thread.
template <class Tile>
struct ABlk32DenseLdsRT {
  static_assert(256 % Tile::kM == 0 && Tile::kM * 4 % Tile::kThreads == 0);
  static constexpr int kPer = Tile::kM * 4 / Tile::kThreads;
  struct Regs {
    vk::u32x4 v[kPer];
  };
  struct At {
    const vk::u32x4* tile;  // the tile's chunks of K step 0
    int64_t steps;
  };
  VK_DEVICE static At at(const vk::bf16* a, uint32_t bm, int64_t steps) {
    constexpr uint32_t kTiles = 256 / Tile::kM;  // tiles a panel
    return {reinterpret_cast<const vk::u32x4*>(a) + (bm / kTiles) * steps * 1024 +
                (bm % kTiles) * (Tile::kM * 4),
            steps};
  }
  VK_DEVICE static void fetch(const At& at, int step, uint32_t t, Regs& r) {
    const vk::UniformPtr p = vk::uniform_ptr(at.tile + static_cast<int64_t>(step) * 1024);
#pragma unroll
    for (int k = 0; k < kPer; ++k) r.v[k] = vk::load16(p, (t + k * Tile::kThreads) * 16);
  }
  VK_DEVICE static void store(vk::u32x4* stage_a, const Regs& r, uint32_t t) {
#pragma unroll
    for (int k = 0; k < kPer; ++k) stage_a[t + k * Tile::kThreads] = r.v[k];
  }
};

// Which four 32-row bands of a weight a 128-row stage holds, top to bottom: first, first + stride,
// first + 2 stride, first + 3 stride (panel bn is {4 bn, 1}; the hyper-connection up-fold stages the
// four atoms of one 32-column tile).
struct BandRun {
  int64_t first;
  int64_t stride;
};

// The record whose panel 0 starts at band `band` of the weight (K = 32 steps): a 512-chunk stager
// then stages band `band` from its chunks 0..127 (its band 0). bf16: the blk32 weight form keeps a
// panel's K steps contiguous, 4 blocks of 128 chunks each; k-quant: the planes are band-major.
VK_HD const vk::bf16* band_record(const vk::bf16* w, int64_t band, int64_t steps) {
  return w + ((band >> 2) * steps * 512 + (band & 3) * 128) * 8;
}
template <int Q>
VK_HD KQuantWeight band_record(const KQuantWeight& w, int64_t band, int64_t steps) {
  const int64_t K = steps * 32;
  return {w.quant + kquant_quant_block_offset<Q>(K, band, 0) / 4,
          w.meta + kquant_meta_block_offset<Q>(kquant_blocks_per_row(K), band, 0)};
}

// One 128-row weight stage of four chosen bands through a 512-chunk stager (PrefillWeightStage
// form; the stager itself is unchanged): a block of T threads stages chunks u = t, t + T, ... (512 /
// T each); chunk u is chunk u % 128 of band s = u / 128 of `bands`, fetched as chunk u % 128 of
// the band's own record (band_record) and placed where the stager places chunk u (row 32 s + its
// row). s is uniform in a wave.
template <class Tile, class Stage, int Q>
struct BBandsLds {
  static_assert(512 % Tile::kThreads == 0);
  static constexpr int kCalls = 512 / Tile::kThreads;
  struct Regs {
    typename Stage::Regs r[kCalls];
  };
  template <class Rec>
  VK_DEVICE static Rec band_of(const Rec& w, int64_t band, int64_t steps) {
    if constexpr (Q == 0)
      return band_record(w, band, steps);
    else
      return band_record<Q>(w, band, steps);
  }
  template <class Rec>
  VK_DEVICE static void fetch(const Rec& w, BandRun bands, int64_t steps, int step, uint32_t t,
                              Regs& f) {
#pragma unroll
    for (int k = 0; k < kCalls; ++k) {
      const uint32_t u = t + k * Tile::kThreads;
      // the band is the wave's: its record becomes scalar (a buffer resource), not a lane value
      const int s = vk::readfirstlane(static_cast<int>(u >> 7));
      const Rec band = band_of(w, bands.first + int64_t{s} * bands.stride, steps);
      Stage::fetch(band, 0, steps, step, u & 127, f.r[k]);
    }
  }
  VK_DEVICE static void store(vk::u32x4* stage_w, const Regs& f, uint32_t t, int step) {
#pragma unroll
    for (int k = 0; k < kCalls; ++k) Stage::store(stage_w, f.r[k], t + k * Tile::kThreads, step);
  }
};

// A bf16 weight in the weight form of the blk32 layout (any K a multiple of 32: a band's K steps
// are addressed block by block).
template <class Tile>
struct BBlk32DenseLdsRT : BBandsLds<Tile, PrefillWeightStage<WDenseBf16>, 0> {
  static constexpr int kKMultiple = 32;
};

}  // namespace velkora::gemm_core
