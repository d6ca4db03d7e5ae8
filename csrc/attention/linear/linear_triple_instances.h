// The linear-attention triple projection (gemm_core/gemm_entry_proj_triple.h), held by this
// directory: one entry per geometry (VELKORA_LA_TRIPLE_GEOMETRIES), each compiled with everything
// below it (its 7 z switches, 42 ordered format pairs, 84 launchers and triple kernels) in its own
// unit, linear_triple_proj_k<K>.hip, so the geometries compile in parallel; the reduction kernel
// in the first. Other units include this header, call the entries with AttentionLinearHolder and
// link to them.
#pragma once

#include "gemm_core/gemm_entry_proj_triple.h"

#define VELKORA_LA_TRIPLE_EXTERN(K, NQ, NZ, ZS) VELKORA_LA_TRIPLE_ENTRY(extern, K, NQ, NZ, ZS)
#define VELKORA_LA_TRIPLE_DEFINE(K, NQ, NZ, ZS) VELKORA_LA_TRIPLE_ENTRY(, K, NQ, NZ, ZS)
#define VELKORA_LA_TRIPLE_REDUCTION(EXT)                                              \
  EXT template __global__ void proj_splitk_reduce2_kernel<0>(                         \
      const float*, const float*, vk::bf16*, int64_t, int64_t, int32_t, int32_t);

namespace velkora::gemm_core {

#if !defined(VELKORA_LA_TRIPLE_INSTANCES)
VELKORA_LA_TRIPLE_GEOMETRIES(VELKORA_LA_TRIPLE_EXTERN)
#endif
#if !defined(VELKORA_LA_TRIPLE_REDUCTION_INSTANCE)
VELKORA_LA_TRIPLE_REDUCTION(extern)
#endif

}  // namespace velkora::gemm_core
