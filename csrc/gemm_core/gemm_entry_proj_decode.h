// Decode-half and k-quant chain instances shared across units, compiled once in
// gemm_core/proj_decode_instances.hip (bf16, fp8 decode), proj_kquant_prefill_instances.hip
// (k-quant prefill) and proj_kquant_decode_k4096_instances.hip, proj_kquant_decode_k6144_instances.hip
// (k-quant decode); other units include this header and link to them.
//
//   bf16, k-quant: one kernel per K (N comes from the record), so (5120, 6144) and (2560, 6144)
//                  share every kernel at K 6144; fp8: kernels per (N, K).
//   Per weight and K: two plain decode streams (S 16, 32), and the split-K rung launchers of every
//   rung the K compiles (SplitkRungs, from splitk_rung_compiled) at S 16 and 32.
//   K-quant additionally: the prefill launcher of every shape and the prefill kernel of each
//   depth, for each format of the dense-projection set.
#pragma once

#include <velkora/kquant_sets.h>

#include "gemm_core/gemm_entry_proj.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_proj_kquant.h"

namespace velkora::gemm_core {

// The rung launchers of one depth at S = 16 and 32.
#define VELKORA_DECODE_SPLITK(EXT, W, Nt, K)      \
  EXT template struct SplitkRungs<W, Nt, K, 16>; \
  EXT template struct SplitkRungs<W, Nt, K, 32>;

// The two plain streams.
#define VELKORA_DECODE_PLAIN(EXT, W, Nt, K, FLAG)                                                  \
  EXT template hipError_t launch_proj_decode_plain<W, Nt, K, 16, FLAG>(                            \
      const typename ProjConfigFor<W, Nt, K, ProjDecodeStream<16>, FLAG>::Params&, hipStream_t);   \
  EXT template hipError_t launch_proj_decode_plain<W, Nt, K, 32, FLAG>(                            \
      const typename ProjConfigFor<W, Nt, K, ProjDecodeStream<32>, FLAG>::Params&, hipStream_t);

// Everything of one weight tag at one K (Nt as for the tag).
#define VELKORA_DECODE_AT(EXT, W, Nt, K, FLAG) \
  VELKORA_DECODE_PLAIN(EXT, W, Nt, K, FLAG)    \
  VELKORA_DECODE_SPLITK(EXT, W, Nt, K)

// bf16 (per K) and fp8 (per shape) at the output-projection shapes.
#define VELKORA_DECODE_DENSE_INSTANCES(EXT)                \
  VELKORA_DECODE_AT(EXT, WDenseBf16, 0, 4096, false)       \
  VELKORA_DECODE_AT(EXT, WDenseBf16, 0, 6144, false)       \
  VELKORA_DECODE_AT(EXT, WDenseFp8, 2048, 4096, false)     \
  VELKORA_DECODE_AT(EXT, WDenseFp8, 5120, 6144, false)     \
  VELKORA_DECODE_AT(EXT, WDenseFp8, 2560, 6144, false)

// One k-quant format: its prefill launchers at the three shapes (K 6144 shares one kernel), and
// its decode chain at K 4096 and at K 6144.
#define VELKORA_KQ_PREFILL(EXT, Q, N, K)                                                           \
  EXT template hipError_t launch_proj_prefill<WDenseKQuant<Q>, N, K>(                              \
      const vk::bf16*, const WeightArgT<WDenseKQuant<Q>>&, vk::bf16*, int64_t, hipStream_t);
#define VELKORA_KQ_PREFILL_SHAPES(EXT, Q)                  \
  VELKORA_KQ_PREFILL(EXT, Q, 2048, 4096)                   \
  VELKORA_KQ_PREFILL(EXT, Q, 5120, 6144)                   \
  VELKORA_KQ_PREFILL(EXT, Q, 2560, 6144)                   \
  VELKORA_PROJ_PREFILL_KERNEL(EXT, WDenseKQuant<Q>, 4096) \
  VELKORA_PROJ_PREFILL_KERNEL(EXT, WDenseKQuant<Q>, 6144)
#define VELKORA_KQ_DECODE(EXT, Q, K) VELKORA_DECODE_AT(EXT, WDenseKQuant<Q>, 0, K, true)

// Over the dense-projection set (kquant_sets).
#define VELKORA_KQ_EXTERN_PREFILL(Q) VELKORA_KQ_PREFILL_SHAPES(extern, Q)
#define VELKORA_KQ_DEFINE_PREFILL(Q) VELKORA_KQ_PREFILL_SHAPES(, Q)
#define VELKORA_KQ_EXTERN_4096(Q) VELKORA_KQ_DECODE(extern, Q, 4096)
#define VELKORA_KQ_EXTERN_6144(Q) VELKORA_KQ_DECODE(extern, Q, 6144)
#define VELKORA_KQ_DEFINE_4096(Q) VELKORA_KQ_DECODE(, Q, 4096)
#define VELKORA_KQ_DEFINE_6144(Q) VELKORA_KQ_DECODE(, Q, 6144)

#if !defined(VELKORA_PROJ_DECODE_INSTANCES)
VELKORA_DECODE_DENSE_INSTANCES(extern)
#endif
#if !defined(VELKORA_PROJ_KQUANT_PREFILL_INSTANCES)
VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_KQ_EXTERN_PREFILL)
#endif
#if !defined(VELKORA_PROJ_KQUANT_4096_INSTANCES)
VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_KQ_EXTERN_4096)
#endif
#if !defined(VELKORA_PROJ_KQUANT_6144_INSTANCES)
VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_KQ_EXTERN_6144)
#endif

}  // namespace velkora::gemm_core
