// Re-layout into the blk32 layout (blk32.h, docs/blk32.md): the source records, the kernel and its
// launchers for activations (activation form, rows padded to the GEMM's 256-row tile) and dense
// weights (weight form, bf16 or fp8), and the fp8 block-scale re-layout.
//
// Report sites in this header are spelled as the function's holder reaches the header
// (proj_holders.h): the including unit by default; the row-major activation re-layout
// launch_shuffle_blk32_a<DenseALoader, 0> is held by csrc/dflash, whoever calls it.
#pragma once

#include <cstdint>

#include <velkora/device.h>
#include <velkora/report.h>

#include "gemm_core/blk32.h"
#include "gemm_core/proj_holders.h"

namespace velkora::gemm_core {

// ---- source records (by value) -------------------------------------------------------------------
// A loader hands the re-layout kernel 8 consecutive elements of one source row: load(r, c) returns
// elements (r, c) .. (r, c + 7), c a multiple of 8.

// Row-major bf16 source: element (r, c) is src[r * ld + c]. Callers set ld to the column count.
struct DenseALoader {
  const vk::bf16* src;
  int32_t ld;

  VK_DEVICE vk::u32x4 load(int64_t r, int64_t c) const {
    return vk::load16(src + r * static_cast<int64_t>(ld) + c);
  }
};
static_assert(sizeof(DenseALoader) == 16);

// Row-major fp8 source, one byte per element: element (r, c) is the byte src[r * ld + c]. The
// bytes move unchanged; the encoding is the checkpoint's.
struct Fp8ChunkLoader {
  const uint8_t* src;
  int32_t ld;

  VK_DEVICE vk::u32x2 load(int64_t r, int64_t c) const {
    return vk::load8(src + r * static_cast<int64_t>(ld) + c);
  }
};
static_assert(sizeof(Fp8ChunkLoader) == 16);

// The vector one thread of the re-layout writes: 8 bf16 as 16 raw bytes, or 8 fp8 values.
using Blk32VecBf16 = vk::f32x4;
using Blk32VecFp8 = vk::u32x2;

template <class Loader>
struct Blk32VecOf {
  using type = Blk32VecBf16;
};
template <>
struct Blk32VecOf<Fp8ChunkLoader> {
  using type = Blk32VecFp8;
};

// ---- the re-layout kernel ------------------------------------------------------------------------
// One thread writes one 8-element vector of the destination, one block 2048 elements (two 32 x 32
// blocks); the destination is written front to back, so stores are contiguous per block.
//   activation form (Weight false): dim = C/32 (width in blocks), rows = source rows that exist;
//     rows at and past `rows` (pad rows) are written as zeros without reading the source.
//   weight form (Weight true): dim = R/32 (height in blocks), rows = R (or the rows that exist);
//     the width follows from the grid (R x C / 2048 blocks).
template <int BR, int BC, bool Weight, class Loader, class Vec>
__global__ void __launch_bounds__(256)
    shuffle_blk32_kernel(Loader loader, Vec* dst, int32_t dim, int32_t rows) {
  static_assert(BR == 32 && BC == 32, "the blk32 layout has 32 x 32 blocks");
  static_assert(sizeof(Vec) == 16 || sizeof(Vec) == 8);
  constexpr int64_t kElemBytes = sizeof(Vec) / 8;  // 2 (bf16) or 1 (fp8)
  constexpr int64_t kPanel = Weight ? kBlk32WeightPanel : kBlk32ActPanel;

  const int64_t g = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;  // vector index
  const int64_t width_blocks =
      Weight ? static_cast<int64_t>(gridDim.x) * 2 / dim : static_cast<int64_t>(dim);
  const auto [row, col] = blk32_vector_coords(g, width_blocks, kPanel, kElemBytes);

  Vec v{};
  if (row < rows) v = __builtin_bit_cast(Vec, loader.load(row, col));
  if constexpr (sizeof(Vec) == 16)
    vk::store16(dst + g, __builtin_bit_cast(vk::u32x4, v));
  else
    vk::store8(dst + g, __builtin_bit_cast(vk::u32x2, v));
}

// ---- launchers -----------------------------------------------------------------------------------

namespace detail {
inline constexpr int kShuffleShapeLine = 142;
inline constexpr int kShuffleWeightPanelLine = 151;

// Fails unless R x C divides into whole blk32 blocks and whole 2048-element launch blocks (the
// product tested on its low 32 bits).
template <class H>
void check_blk32_shape(int64_t r, int64_t c) {
  if (r % 32 != 0 || c % 32 != 0 || static_cast<uint32_t>(r * c) % 2048u != 0)
    fatal(header_path(H::kDir, "csrc/gemm_core/gemm_shuffle"), kShuffleShapeLine,
          "blk32 shuffle needs [%lld, %lld] to divide into whole blocks", static_cast<long long>(r),
          static_cast<long long>(c));
}

// Fails unless N rows fill whole 128-row panels of the weight form: a partial panel would need
// room past N x K elements, which the weight's buffer (its source's size) does not have.
template <class H>
void check_blk32_weight_panels(int64_t n) {
  if (n % kBlk32WeightPanel != 0)
    fatal(header_path(H::kDir, "csrc/gemm_core/gemm_shuffle"), kShuffleWeightPanelLine,
          "blk32 weight shuffle needs N=%lld to fill whole 128-row panels",
          static_cast<long long>(n));
}

template <bool Weight, class Loader>
void launch_blk32(const Loader& loader, void* dst, int64_t elems, int32_t dim, int32_t rows,
                  hipStream_t stream) {
  using Vec = typename Blk32VecOf<Loader>::type;
  (void)vk::launch<&shuffle_blk32_kernel<32, 32, Weight, Loader, Vec>>(
      dim3(static_cast<uint32_t>(elems / 2048)), dim3(256), 0, stream, loader,
      static_cast<Vec*>(dst), dim, rows);
}

// The holder of the run-time-K activation re-layout of a loader: csrc/dflash for the row-major
// bf16 source (the prefill re-layout of every projection), the including unit otherwise.
template <class Loader>
struct ActShuffleHolder {
  using type = IncludingUnit;
};
template <>
struct ActShuffleHolder<DenseALoader> {
  using type = DflashHolder;
};
}  // namespace detail

// Activation re-layout, column count at run time (K = 0): an R x C matrix (R the padded row
// count, M the source rows that exist, 0 meaning all R) into the activation form at `dst`.
template <class Loader, int64_t K, class H = typename detail::ActShuffleHolder<Loader>::type>
  requires(K == 0)
void launch_shuffle_blk32_a(const Loader& loader, void* dst, int64_t R, int64_t C,
                            hipStream_t stream, int64_t M) {
  detail::check_blk32_shape<H>(R, C);
  detail::launch_blk32<false>(loader, dst, R * C, static_cast<int32_t>(C / 32),
                              static_cast<int32_t>(M != 0 ? M : R), stream);
}

// Activation re-layout with the column count fixed at K (only R is tested).
template <class Loader, int64_t K, class H = IncludingUnit>
  requires(K != 0 && K % 32 == 0)
void launch_shuffle_blk32_a(const Loader& loader, void* dst, int64_t R, hipStream_t stream,
                            int64_t M) {
  if (R % 32 != 0 || static_cast<uint32_t>(R * K) % 2048u != 0)
    detail::check_blk32_shape<H>(R, K);
  detail::launch_blk32<false>(loader, dst, R * K, static_cast<int32_t>(K / 32),
                              static_cast<int32_t>(M != 0 ? M : R), stream);
}

// Weight re-layout of a fixed N x K shape: `src` row-major (bf16 for DenseALoader, fp8 bytes for
// Fp8ChunkLoader) into the weight form at `dst`. Checks nothing: the shape is whole by
// construction.
template <class Loader, int64_t N, int64_t K>
  requires(N != 0 && K != 0)
void launch_shuffle_blk32_w(decltype(Loader::src) src, void* dst, hipStream_t stream) {
  static_assert(N % 128 == 0 && K % 32 == 0, "weight form: 128-row panels of 32-column slices");
  detail::launch_blk32<true>(Loader{src, static_cast<int32_t>(K)}, dst, N * K,
                             static_cast<int32_t>(N / 32), static_cast<int32_t>(N), stream);
}

// Weight re-layout with N and K at run time; `rows` 0 means all N rows exist. N must fill whole
// 128-row panels.
template <class Loader, int64_t N, int64_t K, class H = IncludingUnit>
  requires(N == 0 && K == 0)
void launch_shuffle_blk32_w(const Loader& loader, void* dst, int64_t n, int64_t k,
                            hipStream_t stream, int64_t rows) {
  detail::check_blk32_shape<H>(n, k);
  detail::check_blk32_weight_panels<H>(n);
  detail::launch_blk32<true>(loader, dst, n * k, static_cast<int32_t>(n / 32),
                             static_cast<int32_t>(rows != 0 ? rows : n), stream);
}

// The weight-form re-layout kernels of the two row-major loaders: N comes from the grid, so one
// kernel serves every weight shape. Compiled once, by gemm_core/proj_scale_shuffle.hip; every
// launch_shuffle_blk32_w instance links to them.
#define VELKORA_BLK32_WEIGHT_KERNELS(EXT)                                                         \
  EXT template __global__ void shuffle_blk32_kernel<32, 32, true, DenseALoader, Blk32VecBf16>(    \
      DenseALoader, Blk32VecBf16*, int32_t, int32_t);                                            \
  EXT template __global__ void shuffle_blk32_kernel<32, 32, true, Fp8ChunkLoader, Blk32VecFp8>(  \
      Fp8ChunkLoader, Blk32VecFp8*, int32_t, int32_t);
#if !defined(VELKORA_BLK32_WEIGHT_KERNEL_UNIT)
VELKORA_BLK32_WEIGHT_KERNELS(extern)
#endif

}  // namespace velkora::gemm_core

namespace velkora {

// fp8 block scales of a projection weight (one bf16 per 128 x 128 block, (N/128) x (K/128) values,
// row-major as the checkpoint stores them) into the order the fp8 projection kernels read. The
// kernels read the scales of one 128-row panel along K, which is the checkpoint's own order, so the
// re-laid scales keep it: the re-layout is a copy into the library's buffer. One thread per scale.
void proj_scale_shuffle_fp8(const void* src, void* dst, int64_t N, int64_t K, hipStream_t stream);

}  // namespace velkora
