// The dual-format k-quant decode instances: one (geometry, role) x routed format x m table. Each
// (geometry, role, format) compiles one narrow switch and the launchers of
// MoeDecodeDot2<1 | 2 | 4, 128> with MoeWKQuantDual<F, 8>:
//
//   geometry  role     H     I     N     formats F
//   0         gate_up  2048  512   1024  2, 3, 4, 5, 6, 8, 20, 23
//   0         down     2048  512   2048  2, 3, 4, 5, 6, 8, 20, 23
//   2         gate_up  4096  2048  4096  2, 3, 4, 5, 6, 8, 20, 23   (X = 10000, as the split path)
//   2         down     4096  2048  4096  2, 3, 4, 5, 6, 8, 20, 23
//   3         gate_up  2560  640   1280  2, 3, 4, 5, 6, 8, 20, 23
//   3         down     2560  640   2560  8, 20 (K = 640: the ragged-K set)
//
// 42 switches, 126 kernels. X and Y are the family's kMoeX / kMoeY, the same as the single-format
// k-quant kernels', so geometry 2's gate_up applies the activation limit on both paths. A block's
// format halves compile in their own units (moe_experts_kquant_dual_<geometry>_<role>_<half>.hip);
// every other unit sees the launchers and switches as extern instantiations.
#pragma once

#include "gemm_core/gemm_moe_kquant_dual.h"
#include "moe/moe_experts_kquant_table.h"
#include "moe/moe_experts_table.h"

// B(role, H, I, formats) for each block (formats: a format list of moe_experts_kquant_table.h).
#define VELKORA_MOE_DUAL_BLOCKS(B) VELKORA_MOE_KQUANT_BLOCKS(B)

// The list of format q in block (R, H, I): the m of the narrow switch, and the switch.
#define VELKORA_MOE_DUAL_LIST(P, S, R, H, I, q)                                         \
  P(MoeWKQuantDualQ8<q>, R, H, I, MoeDecodeDot2<1, 128>)                                \
  P(MoeWKQuantDualQ8<q>, R, H, I, MoeDecodeDot2<2, 128>)                                \
  P(MoeWKQuantDualQ8<q>, R, H, I, MoeDecodeDot2<4, 128>)                                \
  S(MoeWKQuantDualQ8<q>, R, H, I, 128)

#define VELKORA_MOE_DUAL_EXTERN_FORMAT(R, H, I, q) \
  VELKORA_MOE_EXTERN_LIST(VELKORA_MOE_DUAL_LIST, R, H, I, q)
#define VELKORA_MOE_DUAL_EXTERN_BLOCK(R, H, I, FORMATS) FORMATS(VELKORA_MOE_DUAL_EXTERN_FORMAT, R, H, I)

// The instances of a block's formats (FORMATS: one of the lists of moe_experts_kquant_table.h).
#define VELKORA_MOE_DUAL_INSTANCE_FORMAT(R, H, I, q) \
  VELKORA_MOE_INSTANCE_LIST(VELKORA_MOE_DUAL_LIST, R, H, I, q)
#define VELKORA_MOE_DUAL_UNIT(R, H, I, FORMATS)              \
  namespace velkora::gemm_core {                             \
  FORMATS(VELKORA_MOE_DUAL_INSTANCE_FORMAT, R, H, I)         \
  }

namespace velkora::gemm_core {
VELKORA_MOE_DUAL_BLOCKS(VELKORA_MOE_DUAL_EXTERN_BLOCK)
}  // namespace velkora::gemm_core
