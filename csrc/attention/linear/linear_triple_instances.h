// The linear-attention triple projection (gemm_core/gemm_entry_proj_triple.h), held by this
// directory: one entry per geometry (VELKORA_LA_TRIPLE_GEOMETRIES), with everything below it (its
// 7 z switches, 42 ordered format pairs, 84 launchers and triple kernels) compiled in three units
// by qkv format (VELKORA_DENSE_PROJECTION_UNIT<n>), so that the geometries and the formats compile
// in parallel: linear_triple_proj_k<K>.hip holds the entry and the z switches of list 0,
// linear_triple_proj_k<K>_fq<n>.hip those of list n; the reduction kernel is in the first unit of
// geometry 0. Other units include this header, call the entries with AttentionLinearHolder and
// link to them.
//
// A unit of geometry K defines VELKORA_LA_TRIPLE_K before the include: it then sees the z switches
// of every qkv format of K declared, and defines its own list's with VELKORA_LA_TRIPLE_FQ_DEFINE.
#pragma once

#include "gemm_core/dense_projection_units.h"
#include "gemm_core/gemm_entry_proj_triple.h"

#define VELKORA_LA_TRIPLE_EXTERN(K, NQ, NZ, ZS) VELKORA_LA_TRIPLE_ENTRY(extern, K, NQ, NZ, ZS)
#define VELKORA_LA_TRIPLE_DEFINE(K, NQ, NZ, ZS) VELKORA_LA_TRIPLE_ENTRY(, K, NQ, NZ, ZS)
#define VELKORA_LA_TRIPLE_REDUCTION(EXT)                                              \
  EXT template __global__ void proj_splitk_reduce2_kernel<0>(                         \
      const float*, const float*, vk::bf16*, int64_t, int64_t, int32_t, int32_t);

// The z switch of qkv format F at depth K, declared (EXT extern) or defined.
#define VELKORA_LA_TRIPLE_FQ(EXT, K, F)                                                    \
  EXT template hipError_t dispatch_proj_triple_by_format<                                   \
      WDenseKQuantShifted<F>, LaTripleRow<K>::Nq, LaTripleRow<K>::Nz, 128, K,               \
      AttentionLinearHolder>(int32_t, const TripleProjArgs&);

namespace velkora::gemm_core {

// The widths of the geometry row at depth K.
template <int64_t K>
struct LaTripleRow;
#define VELKORA_LA_TRIPLE_ROW(k, nq, nz, zs) \
  template <>                                \
  struct LaTripleRow<k> {                    \
    static constexpr int64_t Nq = nq, Nz = nz; \
  };
VELKORA_LA_TRIPLE_GEOMETRIES(VELKORA_LA_TRIPLE_ROW)
#undef VELKORA_LA_TRIPLE_ROW

#if defined(VELKORA_LA_TRIPLE_K)
#define VELKORA_LA_TRIPLE_FQ_EXTERN(F) VELKORA_LA_TRIPLE_FQ(extern, VELKORA_LA_TRIPLE_K, F)
#define VELKORA_LA_TRIPLE_FQ_DEFINE(F) VELKORA_LA_TRIPLE_FQ(, VELKORA_LA_TRIPLE_K, F)
VELKORA_DENSE_PROJECTION_UNIT0(VELKORA_LA_TRIPLE_FQ_EXTERN)
VELKORA_DENSE_PROJECTION_UNIT1(VELKORA_LA_TRIPLE_FQ_EXTERN)
VELKORA_DENSE_PROJECTION_UNIT2(VELKORA_LA_TRIPLE_FQ_EXTERN)
#endif

#if !defined(VELKORA_LA_TRIPLE_INSTANCES)
VELKORA_LA_TRIPLE_GEOMETRIES(VELKORA_LA_TRIPLE_EXTERN)
#endif
#if !defined(VELKORA_LA_TRIPLE_REDUCTION_INSTANCE)
VELKORA_LA_TRIPLE_REDUCTION(extern)
#endif

}  // namespace velkora::gemm_core
