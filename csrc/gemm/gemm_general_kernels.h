// The kernels of the general GEMMs (gemm_general.h): configuration tags with their by-value
// records, the tile runner on the prefill tile engine, gemm_kernel / gemm_splitk_kernel /
// gemm_seg2_kernel, and the per-instance launchers.
//
// The tags live in an unnamed namespace: each instance belongs to the one unit that launches it
// (gemm_bf16, and the k-quant and two-arm instance units), which reach each other through the
// launchers declared in gemm_general.h. Tests include this header for the records' layout.
//
// Tile mapping: block b of a grid of ceil(M/256) x N/128 tiles computes row tile b / (N/128) and
// column tile b % (N/128). A split-K block (b, z) of sk slices runs K steps [z kt/sk, (z+1) kt/sk)
// of the kt = K/32 steps and writes its fp32 partial at ws + (z x M + m) x N for rows m < M.
#pragma once

#include <cstddef>
#include <cstdint>

#include <velkora/device.h>

#include "gemm/gemm_general.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_proj_kquant.h"

namespace velkora::gemm_core {

// A configuration of the general GEMMs: the weight tag, the record and its output policy.
template <class Cfg>
concept GeneralGemmConfig = requires { Cfg::kGeneralGemm; };

// One output tile of a general GEMM: K steps of slice z of sk, through Cfg's output policy.
template <class Cfg>
VK_DEVICE void gemm_general_tile(vk::u32x4* lds, const typename Cfg::Params& p, uint32_t tile,
                                 uint32_t z, uint32_t sk) {
  using Engine = PrefillTile<typename Cfg::Weight>;
  const uint32_t tiles_n = static_cast<uint32_t>(p.N / 128);
  const uint32_t bm = tile / tiles_n, bn = tile % tiles_n;
  const int64_t steps = p.K / 32;
  const int per = static_cast<int>(steps / sk);
  typename Engine::Acc acc;
  Engine::mma(lds, p.A, Cfg::weight(p), bm, bn, steps, static_cast<int>(z) * per,
              static_cast<int>(z + 1) * per, acc);
  Engine::epilogue(lds, acc, bm, bn, Cfg::output(p, z));
}

// gemm_kernel<Cfg> of a general configuration: the whole K of tile blockIdx.x.
template <class Cfg>
  requires GeneralGemmConfig<Cfg>
struct ProjKernel<Cfg> {
  VK_DEVICE static void run(const typename Cfg::Params& p) {
    __shared__ vk::u32x4 lds[PrefillTile<typename Cfg::Weight>::kLdsChunks];  // 55296 bytes
    gemm_general_tile<Cfg>(lds, p, blockIdx.x, 0, 1);
  }
};

// Split-K: tile blockIdx.x, slice blockIdx.y of gridDim.y, partials into the record's ws.
template <class Cfg>
__global__ void __launch_bounds__(512) gemm_splitk_kernel(typename Cfg::Params p) {
  __shared__ vk::u32x4 lds[PrefillTile<typename Cfg::Weight>::kLdsChunks];
  gemm_general_tile<Cfg>(lds, p, blockIdx.x, blockIdx.y, gridDim.y);
}

}  // namespace velkora::gemm_core

namespace velkora {

// Two arms in one grid: blocks below arm 1's first tile compute arm 0's tiles, the rest arm 1's.
template <class C0, class C1>
__global__ void __launch_bounds__(512)
    gemm_seg2_kernel(typename C0::Params p0, typename C1::Params p1) {
  __shared__ vk::u32x4 lds[gemm_core::PrefillTile<typename C0::Weight>::kLdsChunks];
  const uint32_t b = blockIdx.x, seam = static_cast<uint32_t>(p1.first_tile);
  if (b < seam)
    gemm_core::gemm_general_tile<C0>(lds, p0, b, 0, 1);
  else
    gemm_core::gemm_general_tile<C1>(lds, p1, b - seam, 0, 1);
}

namespace {

using gemm_core::KQuantWeight;
using gemm_core::OutBf16Blk32Band;
using gemm_core::OutBf16RowMajor;
using gemm_core::OutF32RowMajor;

// Output policy of a row-major C of element Out (float or vk::bf16).
template <class Out>
VK_DEVICE auto row_major_out(Out* c, int64_t M, int64_t N) {
  if constexpr (__is_same(Out, float))
    return OutF32RowMajor{c, N, M};
  else
    return OutBf16RowMajor{c, N, M};
}

// Slice z's partials of an M x N output.
VK_DEVICE OutF32RowMajor partials_out(float* ws, uint32_t z, int64_t M, int64_t N) {
  return OutF32RowMajor{ws + static_cast<int64_t>(z) * M * N, N, M};
}

template <class Out>
struct GemmBf16Config {
  static constexpr bool kGeneralGemm = true;
  using Weight = gemm_core::WDenseBf16;
  using Sched = gemm_core::ProjPrefillLds;
  struct Params {
    const vk::bf16* A;  // activation form, rows padded to 256
    const vk::bf16* B;  // weight form
    Out* C;             // row-major M x N
    int64_t M;
    int64_t N;
    int64_t K;
  };
  VK_DEVICE static const vk::bf16* weight(const Params& p) { return p.B; }
  VK_DEVICE static auto output(const Params& p, uint32_t) { return row_major_out(p.C, p.M, p.N); }
};

template <class Out>
struct GemmBf16SplitKConfig {
  static constexpr bool kGeneralGemm = true;
  using Weight = gemm_core::WDenseBf16;
  using Sched = gemm_core::ProjPrefillLds;
  struct Params {
    const vk::bf16* A;
    const vk::bf16* B;
    Out* C;  // written by the reduction, not by this kernel
    int64_t M;
    int64_t N;
    int64_t K;
    float* ws;  // sk x M x N partials
  };
  VK_DEVICE static const vk::bf16* weight(const Params& p) { return p.B; }
  VK_DEVICE static OutF32RowMajor output(const Params& p, uint32_t z) {
    return partials_out(p.ws, z, p.M, p.N);
  }
};

template <int q, class Out>
struct GemmKQuantConfig {
  static constexpr bool kGeneralGemm = true;
  using Weight = gemm_core::WDenseKQuant<q>;
  using Sched = gemm_core::ProjPrefillLds;
  struct Params {
    const vk::bf16* A;
    KQuantWeight W;
    Out* C;
    int64_t M;
    int64_t N;
    int64_t K;
  };
  VK_DEVICE static KQuantWeight weight(const Params& p) { return p.W; }
  VK_DEVICE static auto output(const Params& p, uint32_t) { return row_major_out(p.C, p.M, p.N); }
};

template <int q, class Out>
struct GemmKQuantSplitKConfig {
  static constexpr bool kGeneralGemm = true;
  using Weight = gemm_core::WDenseKQuant<q>;
  using Sched = gemm_core::ProjPrefillLds;
  struct Params {
    const vk::bf16* A;
    KQuantWeight W;
    Out* C;
    int64_t M;
    int64_t N;
    int64_t K;
    float* ws;
  };
  VK_DEVICE static KQuantWeight weight(const Params& p) { return p.W; }
  VK_DEVICE static OutF32RowMajor output(const Params& p, uint32_t z) {
    return partials_out(p.ws, z, p.M, p.N);
  }
};

template <int q>
struct GemmKQuantBlk32Config {
  static constexpr bool kGeneralGemm = true;
  using Weight = gemm_core::WDenseKQuant<q>;
  using Sched = gemm_core::ProjPrefillLds;
  struct Params {
    const vk::bf16* A;
    KQuantWeight W;
    vk::bf16* C;  // the blk32 destination (activation form)
    int64_t M;
    int64_t N;
    int64_t K;
    int64_t dst_blocks;  // destination width / 32
    int64_t col_offset;  // first destination column, a multiple of 32
  };
  VK_DEVICE static KQuantWeight weight(const Params& p) { return p.W; }
  VK_DEVICE static OutBf16Blk32Band output(const Params& p, uint32_t) {
    return OutBf16Blk32Band{p.C, p.dst_blocks, p.col_offset, p.M};
  }
};

// The weight tag of format q in the two-arm GEMM.
template <int q>
struct SegWKQuant {
  using Weight = gemm_core::WDenseKQuant<q>;
};

template <class WTag, class Out>
struct GemmSegConfig {
  static constexpr bool kGeneralGemm = true;
  using Weight = typename WTag::Weight;
  struct Params {
    const vk::bf16* A;
    KQuantWeight W;
    Out* C;
    int64_t M;
    int64_t N;
    int64_t K;
    int32_t first_tile;  // arm 0: 0; arm 1: arm 0's tile count
    int32_t reserved;    // 0
  };
  VK_DEVICE static KQuantWeight weight(const Params& p) { return p.W; }
  VK_DEVICE static auto output(const Params& p, uint32_t) { return row_major_out(p.C, p.M, p.N); }
};

// Record layouts: 8-byte fields, the k-quant weight 16 bytes.
template <class P, size_t Wb, size_t Size>
constexpr bool check_gemm_record() {
  static_assert(sizeof(P) == Size);
  static_assert(offsetof(P, A) == 0 && offsetof(P, C) == 8 + Wb && offsetof(P, M) == 16 + Wb &&
                offsetof(P, N) == 24 + Wb && offsetof(P, K) == 32 + Wb);
  return true;
}
static_assert(check_gemm_record<GemmBf16Config<float>::Params, 8, 48>());
static_assert(check_gemm_record<GemmBf16SplitKConfig<vk::bf16>::Params, 8, 56>());
static_assert(offsetof(GemmBf16Config<float>::Params, B) == 8);
static_assert(offsetof(GemmBf16SplitKConfig<float>::Params, ws) == 48);
using KQuantParams = GemmKQuantConfig<4, float>::Params;
using KQuantSplitParams = GemmKQuantSplitKConfig<4, vk::bf16>::Params;
using KQuantBlk32Params = GemmKQuantBlk32Config<4>::Params;
static_assert(check_gemm_record<KQuantParams, 16, 56>());
static_assert(check_gemm_record<KQuantSplitParams, 16, 64>());
static_assert(offsetof(KQuantParams, W) == 8 && offsetof(KQuantSplitParams, ws) == 56);
static_assert(check_gemm_record<KQuantBlk32Params, 16, 72>());
static_assert(offsetof(KQuantBlk32Params, dst_blocks) == 56 &&
              offsetof(KQuantBlk32Params, col_offset) == 64);
using SegParams = GemmSegConfig<SegWKQuant<4>, float>::Params;
static_assert(check_gemm_record<SegParams, 16, 64>());
static_assert(offsetof(SegParams, first_tile) == 56 && offsetof(SegParams, reserved) == 60);

// Output tiles of an M x N GEMM: ceil(M/256) x N/128.
inline int64_t gemm_tiles(int64_t M, int64_t N) { return (M + 255) / 256 * (N / 128); }

// Plain: grid (tiles), 512 threads, static LDS only. Split: grid (tiles, sk).
template <class Cfg>
hipError_t launch_gemm_plain(const typename Cfg::Params& p, hipStream_t stream) {
  return vk::launch<&gemm_core::gemm_kernel<Cfg>>(
      dim3(static_cast<uint32_t>(gemm_tiles(p.M, p.N))), dim3(512), 0, stream, p);
}
template <class Cfg>
hipError_t launch_gemm_split(const typename Cfg::Params& p, int32_t sk, hipStream_t stream) {
  return vk::launch<&gemm_core::gemm_splitk_kernel<Cfg>>(
      dim3(static_cast<uint32_t>(gemm_tiles(p.M, p.N)), static_cast<uint32_t>(sk)), dim3(512), 0,
      stream, p);
}

}  // namespace

// ---- the per-instance launchers (explicitly instantiated by the instance units) ------------------

namespace gemm_core {

template <int Q, class Out>
hipError_t launch_gemm_kquant_tiles(const vk::bf16* A, KQuantWeight w, Out* C, int64_t M,
                                    int64_t N, int64_t K, float* ws, int32_t sk,
                                    hipStream_t stream) {
  if (sk <= 1) return launch_gemm_plain<GemmKQuantConfig<Q, Out>>({A, w, C, M, N, K}, stream);
  return launch_gemm_split<GemmKQuantSplitKConfig<Q, Out>>({A, w, C, M, N, K, ws}, sk, stream);
}

template <int Q>
hipError_t launch_gemm_kquant_blk32_tiles(const vk::bf16* A, KQuantWeight w, vk::bf16* dst,
                                          int64_t M, int64_t N, int64_t K, int64_t dst_width,
                                          int64_t col_offset, hipStream_t stream) {
  return launch_gemm_plain<GemmKQuantBlk32Config<Q>>(
      {A, w, dst, M, N, K, dst_width / 32, col_offset}, stream);
}

template <int F0, int F1>
hipError_t launch_gemm_seg2_tiles(const vk::bf16* A, const GemmSegArm arms[2], int64_t M,
                                  int64_t K, int32_t tiles0, int32_t tiles1, hipStream_t stream) {
  using C0 = GemmSegConfig<SegWKQuant<F0>, float>;
  using C1 = GemmSegConfig<SegWKQuant<F1>, vk::bf16>;
  const typename C0::Params p0{A, arms[0].w, static_cast<float*>(arms[0].C), M, arms[0].N, K, 0, 0};
  const typename C1::Params p1{A,  arms[1].w, static_cast<vk::bf16*>(arms[1].C), M, arms[1].N, K,
                               tiles0, 0};
  return vk::launch<&gemm_seg2_kernel<C0, C1>>(dim3(static_cast<uint32_t>(tiles0 + tiles1)),
                                               dim3(512), 0, stream, p0, p1);
}

}  // namespace gemm_core

// Explicit instances, from the general-GEMM set: X(q) for the k-quant GEMMs of format q (one
// output type, plain and split; or the blk32 band); VELKORA_GEMM_SEG2_ROW for the 8 two-arm
// instances whose arm 0 has the format VELKORA_GEMM_SEG2_F0 (the unit defines it before each row).
#define VELKORA_GEMM_KQUANT_TILES(q, Out)                                                        \
  template hipError_t gemm_core::launch_gemm_kquant_tiles<q, Out>(                               \
      const vk::bf16*, gemm_core::KQuantWeight, Out*, int64_t, int64_t, int64_t, float*, int32_t, \
      hipStream_t);
#define VELKORA_GEMM_KQUANT_F32(q) VELKORA_GEMM_KQUANT_TILES(q, float)
#define VELKORA_GEMM_KQUANT_BF16(q) VELKORA_GEMM_KQUANT_TILES(q, vk::bf16)
#define VELKORA_GEMM_KQUANT_BLK32(q)                                                            \
  template hipError_t gemm_core::launch_gemm_kquant_blk32_tiles<q>(                             \
      const vk::bf16*, gemm_core::KQuantWeight, vk::bf16*, int64_t, int64_t, int64_t, int64_t, \
      int64_t, hipStream_t);
#define VELKORA_GEMM_SEG2_PAIR(f0, f1)                                                     \
  template hipError_t gemm_core::launch_gemm_seg2_tiles<f0, f1>(                           \
      const vk::bf16*, const GemmSegArm[2], int64_t, int64_t, int32_t, int32_t, hipStream_t);
#define VELKORA_GEMM_SEG2_ARM1(f1) VELKORA_GEMM_SEG2_PAIR(VELKORA_GEMM_SEG2_F0, f1)
#define VELKORA_GEMM_SEG2_ROW VELKORA_KQUANT_SET_GENERAL_GEMM(VELKORA_GEMM_SEG2_ARM1)

}  // namespace velkora
