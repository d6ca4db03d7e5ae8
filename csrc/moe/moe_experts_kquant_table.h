// The k-quant expert members' instances: one (geometry, role) x format x set table. Each format of
// a block compiles the routed set, and the formats with a shared-expert set that set too:
//
//   set     policy                   taken when
//   routed  MoeDecodeDot2<1, 128>    narrow, M <= 1
//           MoeDecodeDot2<2, 128>    narrow, M = 2
//           MoeDecodeDot2<4, 128>    narrow, M = 3 or 4
//           MoeDecodeWmmaBN<128>     LDS flag clear, M above the narrow maximum
//           MoePrefillLds<64, 128>   LDS flag set, tile 64 (both sets)
//           MoePrefillLds<128, 256>  LDS flag set, tile 128
//   shared  MoeDecodeDot2<1, 32>, MoeDecodeDot2<2, 32>, MoeDecodeDot2<4, 32>, MoeDecodeWmmaBN<32>,
//           MoePrefillLds<128, 128>  (mode 2, formats 5, 6, 8, 20, 23)
//
// Blocks: geometry 0, 2 and 3, gate_up and down, every format of the general-GEMM set but geometry
// 3's down (K = 640), which has the ragged-K formats 8 and 20 only: 5 x 73 + 22 = 387 kernels. X is
// the limit of geometry 2's gate_up (10000), Y is 1. A block's formats compile in their own units
// (moe_kquant_<geometry>_<role>_<formats>.hip, csrc/moe), so the blocks build in parallel; every
// other unit sees the launchers and narrow switches as extern instantiations.
#pragma once

#include "gemm_core/gemm_moe_kquant.h"
#include "moe/moe_experts_table.h"

// Formats of a block as F(..., q) lists, in the halves its units compile.
#define VELKORA_MOE_KQUANT_LOW(F, ...) F(__VA_ARGS__, 2) F(__VA_ARGS__, 3) F(__VA_ARGS__, 4) F(__VA_ARGS__, 5)
#define VELKORA_MOE_KQUANT_HIGH(F, ...) F(__VA_ARGS__, 6) F(__VA_ARGS__, 8) F(__VA_ARGS__, 20) F(__VA_ARGS__, 23)
#define VELKORA_MOE_KQUANT_GENERAL(F, ...) \
  VELKORA_MOE_KQUANT_LOW(F, __VA_ARGS__) VELKORA_MOE_KQUANT_HIGH(F, __VA_ARGS__)
#define VELKORA_MOE_KQUANT_RAGGED(F, ...) F(__VA_ARGS__, 8) F(__VA_ARGS__, 20)

// B(role, H, I, formats) for each block.
#define VELKORA_MOE_KQUANT_BLOCKS(B)                                   \
  B(GateUp, 2048, 512, VELKORA_MOE_KQUANT_GENERAL)                    \
  B(Down, 2048, 512, VELKORA_MOE_KQUANT_GENERAL)                      \
  B(GateUp, 4096, 2048, VELKORA_MOE_KQUANT_GENERAL)                   \
  B(Down, 4096, 2048, VELKORA_MOE_KQUANT_GENERAL)                     \
  B(GateUp, 2560, 640, VELKORA_MOE_KQUANT_GENERAL)                    \
  B(Down, 2560, 640, VELKORA_MOE_KQUANT_RAGGED)

// P(W, role, H, I, policy) for each policy of a set, W the tag of format q.
#define VELKORA_MOE_KQUANT_ROUTED(P, R, H, I, q)                                              \
  P(MoeWKQuant<q>, R, H, I, MoeDecodeDot2<1, 128>) P(MoeWKQuant<q>, R, H, I, MoeDecodeDot2<2, 128>) \
  P(MoeWKQuant<q>, R, H, I, MoeDecodeDot2<4, 128>) P(MoeWKQuant<q>, R, H, I, MoeDecodeWmmaBN<128>)  \
  P(MoeWKQuant<q>, R, H, I, MoePrefillLds<64, 128>) P(MoeWKQuant<q>, R, H, I, MoePrefillLds<128, 256>)
#define VELKORA_MOE_KQUANT_SHARED(P, R, H, I, q)                                              \
  P(MoeWKQuant<q>, R, H, I, MoeDecodeDot2<1, 32>) P(MoeWKQuant<q>, R, H, I, MoeDecodeDot2<2, 32>)   \
  P(MoeWKQuant<q>, R, H, I, MoeDecodeDot2<4, 32>) P(MoeWKQuant<q>, R, H, I, MoeDecodeWmmaBN<32>)    \
  P(MoeWKQuant<q>, R, H, I, MoePrefillLds<128, 128>)

// The list of format q in block (R, H, I): the routed set and its narrow switch, and the shared set
// and its switch where the format has one (the narrow switches of a set live with its kernels).
#define VELKORA_MOE_KQUANT_LIST(P, S, R, H, I, q)                                             \
  VELKORA_MOE_KQUANT_ROUTED(P, R, H, I, q) S(MoeWKQuant<q>, R, H, I, 128)                     \
  VELKORA_MOE_KQUANT_IF_SHARED_##q(VELKORA_MOE_KQUANT_SHARED(P, R, H, I, q)                   \
                                   S(MoeWKQuant<q>, R, H, I, 32))
#define VELKORA_MOE_KQUANT_IF_SHARED_2(...)
#define VELKORA_MOE_KQUANT_IF_SHARED_3(...)
#define VELKORA_MOE_KQUANT_IF_SHARED_4(...)
#define VELKORA_MOE_KQUANT_IF_SHARED_5(...) __VA_ARGS__
#define VELKORA_MOE_KQUANT_IF_SHARED_6(...) __VA_ARGS__
#define VELKORA_MOE_KQUANT_IF_SHARED_8(...) __VA_ARGS__
#define VELKORA_MOE_KQUANT_IF_SHARED_20(...) __VA_ARGS__
#define VELKORA_MOE_KQUANT_IF_SHARED_23(...) __VA_ARGS__

#define VELKORA_MOE_KQUANT_EXTERN_FORMAT(R, H, I, q) \
  VELKORA_MOE_EXTERN_LIST(VELKORA_MOE_KQUANT_LIST, R, H, I, q)
#define VELKORA_MOE_KQUANT_EXTERN_BLOCK(R, H, I, FORMATS) FORMATS(VELKORA_MOE_KQUANT_EXTERN_FORMAT, R, H, I)

// The instances of a block's formats (FORMATS: one of the lists above), in its unit.
#define VELKORA_MOE_KQUANT_INSTANCE_FORMAT(R, H, I, q) \
  VELKORA_MOE_INSTANCE_LIST(VELKORA_MOE_KQUANT_LIST, R, H, I, q)
#define VELKORA_MOE_KQUANT_UNIT(R, H, I, FORMATS)                    \
  namespace velkora::gemm_core {                                     \
  FORMATS(VELKORA_MOE_KQUANT_INSTANCE_FORMAT, R, H, I)               \
  }

namespace velkora::gemm_core {
VELKORA_MOE_KQUANT_BLOCKS(VELKORA_MOE_KQUANT_EXTERN_BLOCK)
}  // namespace velkora::gemm_core
