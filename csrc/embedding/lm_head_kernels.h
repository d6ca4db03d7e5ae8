// The LM head's kernels: configuration tags with their by-value records, the gemm_kernel body of
// each (the decode row stream of the projection chain, DecodeCore, and the prefill tile engine,
// PrefillTile, both with fp32 row-major output) and the launch of one instance.
//
// The tags live in an unnamed namespace: each instance belongs to the one lm_head_*_instances unit
// that compiles it, reached through lm_head::launch (embedding.h).
//
//   LmHeadDecodeConfig<G, S>, LmHeadKQuantDecodeConfig<G, S, fmt>
//       block (x, y): columns 128x .. 128x + 127 and rows Sy .. Sy + S - 1 of the logits, all of K
//       = H; 16 x S threads; sums stored as fp32 pairs, as the split-K kernel stores partials.
//   LmHeadPrefillConfig<G>, LmHeadKQuantPrefillConfig<G, fmt>
//       block b: the 256 x 128 tile (b / (V/128), b % (V/128)) over A in the activation form;
//       512 threads, 55296 bytes of LDS.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velkora/device.h>

#include "embedding/embedding.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_proj_kquant.h"
#include "embedding/lm_head_q2k.h"

namespace velkora {
namespace {

using gemm_core::KQuantWeight;

// Records: bf16 {a, w, out, M, N = V} (40 bytes); k-quant {a, {quant, meta}, out, M, N = V, K = H}
// (56 bytes). a is x in decode, a_scratch in prefill.
struct LmHeadParams {
  const vk::bf16* a;
  const vk::bf16* w;
  float* out;
  int64_t M;
  int64_t N;
};
struct LmHeadKQuantParams {
  const vk::bf16* a;
  KQuantWeight w;
  float* out;
  int64_t M;
  int64_t N;
  int64_t K;
};
static_assert(sizeof(LmHeadParams) == 40 && offsetof(LmHeadParams, w) == 8 &&
              offsetof(LmHeadParams, out) == 16 && offsetof(LmHeadParams, M) == 24 &&
              offsetof(LmHeadParams, N) == 32);
static_assert(sizeof(LmHeadKQuantParams) == 56 && offsetof(LmHeadKQuantParams, w) == 8 &&
              offsetof(LmHeadKQuantParams, out) == 24 && offsetof(LmHeadKQuantParams, M) == 32 &&
              offsetof(LmHeadKQuantParams, N) == 40 && offsetof(LmHeadKQuantParams, K) == 48);

// What every LM-head tag carries: the geometry's shape, the weight tag, the rows of a decode block
// (0 for prefill) and the stream policy gemm_kernel takes its block size from.
template <class G, class W, int S>
struct LmHeadConfigBase {
  static constexpr bool kLmHead = true;
  static constexpr int64_t kV = G::kVocab, kH = G::kHidden;
  static_assert(kV % 128 == 0, "whole 128-column tiles");
  using Weight = W;
  static constexpr int kRows = S;
};
template <class G, int S>
struct LmHeadDecodeConfig : LmHeadConfigBase<G, gemm_core::WDenseBf16, S> {
  using Sched = gemm_core::ProjDecodeStream<S>;
  using Params = LmHeadParams;
};
template <class G>
struct LmHeadPrefillConfig : LmHeadConfigBase<G, gemm_core::WDenseBf16, 0> {
  using Sched = gemm_core::ProjPrefillLds;
  using Params = LmHeadParams;
};
template <class G, int S, int Fmt>
struct LmHeadKQuantDecodeConfig : LmHeadConfigBase<G, gemm_core::WDenseKQuant<Fmt>, S> {
  using Sched = gemm_core::ProjDecodeStream<S>;
  using Params = LmHeadKQuantParams;
};
template <class G, int Fmt>
struct LmHeadKQuantPrefillConfig : LmHeadConfigBase<G, gemm_core::WDenseKQuant<Fmt>, 0> {
  using Sched = gemm_core::ProjPrefillLds;
  using Params = LmHeadKQuantParams;
};

// The tag of instance (G, Q, S): Q 0 for bf16, S 0 for prefill.
template <class G, int Q, int S>
struct LmHeadConfigOf {
  using type = LmHeadKQuantDecodeConfig<G, S, Q>;
};
template <class G, int S>
struct LmHeadConfigOf<G, 0, S> {
  using type = LmHeadDecodeConfig<G, S>;
};
template <class G, int Q>
struct LmHeadConfigOf<G, Q, 0> {
  using type = LmHeadKQuantPrefillConfig<G, Q>;
};
template <class G>
struct LmHeadConfigOf<G, 0, 0> {
  using type = LmHeadPrefillConfig<G>;
};

}  // namespace
}  // namespace velkora

namespace velkora::gemm_core {

template <class Cfg>
concept LmHeadConfig = requires { Cfg::kLmHead; };

template <class Cfg>
  requires LmHeadConfig<Cfg>
struct ProjKernel<Cfg> {
  using W = typename Cfg::Weight;
  static constexpr int64_t kV = Cfg::kV, kH = Cfg::kH;

  VK_DEVICE static void run(const typename Cfg::Params& p) {
    if constexpr (Cfg::kRows == 0)
      prefill(p);
    else
      decode(p);
  }

  VK_DEVICE static void decode(const typename Cfg::Params& p) {
    using Core = DecodeCore<W, 0, static_cast<int>(kH), Cfg::kRows>;
    const typename Core::Lane L = Core::lane_info();
    const int64_t tile = blockIdx.x, row0 = static_cast<int64_t>(blockIdx.y) * Cfg::kRows;
    vk::f32x8 acc[Core::kRowTiles];
    if constexpr (__is_same(W, WDenseKQuant<kQ2_K>))
      lm_head::Q2KDecode<kH, Cfg::kRows>::run(p.a, p.w, p.M, tile, row0, L, acc);
    else
      Core::run(p.a, p.w, p.M, kV, tile, row0, 0, kH, L, acc);
    Core::store_f32(p.out, kV, p.M, tile, row0, L, acc);
  }

  VK_DEVICE static void prefill(const typename Cfg::Params& p) {
    using Engine = PrefillTile<W>;
    static_assert(kH % Engine::WStage::kKMultiple == 0);
    __shared__ vk::u32x4 lds[Engine::kLdsChunks];  // 55296 bytes
    Engine::run_tile(lds, p.a, p.w, blockIdx.x, static_cast<uint32_t>(kV / 128),
                     static_cast<int>(kH / 32), OutF32RowMajor{p.out, kV, p.M});
  }
};

}  // namespace velkora::gemm_core

namespace velkora::lm_head {

template <class G, int Q, int S>
hipError_t launch(const Operands& o, hipStream_t stream) {
  using Cfg = typename LmHeadConfigOf<G, Q, S>::type;
  constexpr int64_t tiles = Cfg::kV / 128;
  typename Cfg::Params p{};
  if constexpr (Q == 0)
    p = {o.a, reinterpret_cast<const vk::bf16*>(o.w.quant), o.out, o.M, Cfg::kV};
  else
    p = {o.a, o.w, o.out, o.M, Cfg::kV, Cfg::kH};
  dim3 grid(static_cast<uint32_t>(tiles), 1, 1);
  if constexpr (S == 0)
    grid.x = static_cast<uint32_t>((o.M + 255) / 256 * tiles);
  else if constexpr (S == 32)
    grid.y = static_cast<uint32_t>((o.M + 31) / 32);
  return vk::launch<&gemm_core::gemm_kernel<Cfg>>(grid, dim3(Cfg::Sched::kThreads), 0, stream, p);
}

// The instances of weight form Q, over every geometry (the unit of Q's instances expands it).
#define VELKORA_LM_HEAD_DEFINE_ONE(G, Q, S) \
  template hipError_t launch<G, Q, S>(const Operands&, hipStream_t);
#define VELKORA_LM_HEAD_DEFINE_GEOMETRY(G, Q) VELKORA_LM_HEAD_FORMS(VELKORA_LM_HEAD_DEFINE_ONE, G, Q)
#define VELKORA_LM_HEAD_INSTANCES(Q) VELKORA_EDGE_GEOMETRIES(VELKORA_LM_HEAD_DEFINE_GEOMETRY, Q)

}  // namespace velkora::lm_head
