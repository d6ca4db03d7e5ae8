// Projection chain instances shared across units. The output-projection shapes (N, K) = (2048,
// 4096), (5120, 6144) and (2560, 6144) are compiled once, in gemm_core/proj_oproj_instances.hip,
// for bf16 and fp8 weights; units that call them include this header and link to that copy.
//   bf16: one prefill kernel per K (N comes from the record), so (5120, 6144) and (2560, 6144)
//         share gemm_kernel<ProjConfigFor<WDenseBf16, 0, 6144, ProjPrefillLds, false>>.
//   fp8:  one prefill kernel per (N, K).
#pragma once

#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_shuffle.h"

namespace velkora::gemm_core {

#define VELKORA_PROJ_OPROJ_SHAPE(X, N, K)                                                        \
  X template hipError_t launch_proj_prefill<WDenseBf16, N, K>(                                   \
      const vk::bf16*, const WeightArgT<WDenseBf16>&, vk::bf16*, int64_t, hipStream_t);          \
  X template hipError_t launch_proj_prefill<WDenseFp8, N, K>(                                    \
      const vk::bf16*, const WeightArgT<WDenseFp8>&, vk::bf16*, int64_t, hipStream_t);           \
  X template void launch_shuffle_blk32_w<DenseALoader, N, K>(const vk::bf16*, void*, hipStream_t); \
  X template void launch_shuffle_blk32_w<Fp8ChunkLoader, N, K>(const uint8_t*, void*, hipStream_t);

#define VELKORA_PROJ_OPROJ_SHAPES(X)       \
  VELKORA_PROJ_OPROJ_SHAPE(X, 2048, 4096) \
  VELKORA_PROJ_OPROJ_SHAPE(X, 5120, 6144) \
  VELKORA_PROJ_OPROJ_SHAPE(X, 2560, 6144)

// The prefill GEMM kernel of a weight form at depth K (N from the record): one per depth, so that
// a new width at the depth (a launcher of its own) reuses it.
#define VELKORA_PROJ_PREFILL_KERNEL(X, W, K)                                                      \
  X template __global__ void gemm_kernel<ProjConfigFor<W, 0, K, ProjPrefillLds, false>>(         \
      typename ProjConfigFor<W, 0, K, ProjPrefillLds, false>::Params);
#define VELKORA_PROJ_OPROJ_KERNELS(X)                  \
  VELKORA_PROJ_PREFILL_KERNEL(X, WDenseBf16, 4096) \
  VELKORA_PROJ_PREFILL_KERNEL(X, WDenseBf16, 6144)

#if !defined(VELKORA_PROJ_OPROJ_INSTANCES)
VELKORA_PROJ_OPROJ_SHAPES(extern)
VELKORA_PROJ_OPROJ_KERNELS(extern)
#endif

}  // namespace velkora::gemm_core
