// The merged expert kernels' instances: one (geometry, role) x routed type x shared format table.
//
//   blocks         gate_up and down of geometries 0 and 2, gate_up of geometry 3 (its down, K = 640,
//                  takes no Q5_K / Q6_K weight)
//   routed types   IQ2_XXS, IQ3_XXS, IQ2_S, IQ3_S (MoePrefillLds<128, bn>, bn of the type: 128 for
//                  IQ2_S, else 256)
//   shared formats Q5_K, Q6_K
//
// 5 x 4 x 2 = 40 kernels, each reached through its launcher launch_moe_merged_role<R, H, I, T, Q>.
// A unit compiles the two shared formats of one (block, type)
// (moe_experts_merged_<geometry>_<role>_<type>.hip), so the units stay short and build in
// parallel; every other unit sees the launchers as extern instantiations.
#pragma once

#include "moe/moe_experts_lowbit_table.h"  // the i-quant plane checks, compiled with the low-bit blocks
#include "moe/moe_experts_merged_kernel.h"

// B(role, H, I) for each block.
#define VELKORA_MOE_MERGED_BLOCKS(B)                                                \
  B(GateUp, 2048, 512) B(Down, 2048, 512) B(GateUp, 4096, 2048) B(Down, 4096, 2048) \
  B(GateUp, 2560, 640)

// F(role, H, I, type) for each routed i-quant type of a block.
#define VELKORA_MOE_MERGED_TYPES(F, R, H, I) \
  F(R, H, I, IQ2_XXS) F(R, H, I, IQ3_XXS) F(R, H, I, IQ2_S) F(R, H, I, IQ3_S)

// S(role, H, I, type, q) for each shared format.
#define VELKORA_MOE_MERGED_SHARED(S, R, H, I, T) S(R, H, I, T, 5) S(R, H, I, T, 6)

#define VELKORA_MOE_MERGED_LAUNCHER(R, H, I, T, q)                                              \
  hipError_t launch_moe_merged_role<MoeRole::R, H, I, IQuant::T, q>(                           \
      const vk::bf16*, const vk::bf16*, const void*, const void*, const void*, int64_t,         \
      const uint32_t*, const uint8_t*, int32_t, const GroupedGemmTiles&, vk::bf16*, hipStream_t);
#define VELKORA_MOE_MERGED_EXTERN(R, H, I, T, q) extern template VELKORA_MOE_MERGED_LAUNCHER(R, H, I, T, q)
#define VELKORA_MOE_MERGED_INSTANCE(R, H, I, T, q) template VELKORA_MOE_MERGED_LAUNCHER(R, H, I, T, q)

#define VELKORA_MOE_MERGED_EXTERN_TYPE(R, H, I, T) \
  VELKORA_MOE_MERGED_SHARED(VELKORA_MOE_MERGED_EXTERN, R, H, I, T)
#define VELKORA_MOE_MERGED_EXTERN_BLOCK(R, H, I) \
  VELKORA_MOE_MERGED_TYPES(VELKORA_MOE_MERGED_EXTERN_TYPE, R, H, I)

// The instances of one (block, type), in its unit.
#define VELKORA_MOE_MERGED_UNIT(R, H, I, T)                             \
  namespace velkora::gemm_core {                                        \
  VELKORA_MOE_MERGED_SHARED(VELKORA_MOE_MERGED_INSTANCE, R, H, I, T)    \
  }

namespace velkora::gemm_core {
VELKORA_MOE_MERGED_BLOCKS(VELKORA_MOE_MERGED_EXTERN_BLOCK)
}  // namespace velkora::gemm_core
