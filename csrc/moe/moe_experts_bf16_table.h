// The bf16 expert member's instances: one (geometry, role, policy) table. Each block (role, H, I)
// compiles the seven policies below, in its own unit (moe_bf16_<geometry>_<role>.hip) so the blocks
// compile in parallel; every other unit sees the launchers as extern instantiations.
//
//   policy                   taken when
//   MoeDecodeDot2<1, 128>    narrow, M <= 1
//   MoeDecodeDot2<2, 128>    narrow, M = 2
//   MoeDecodeDot2<3, 128>    narrow, M = 3
//   MoeDecodeDot2<4, 128>    narrow, M = 4
//   MoeDecodeWmmaBN<128>     LDS flag clear, M >= 5
//   MoePrefillLds<64, 128>   LDS flag set, tile 64
//   MoePrefillLds<128, 128>  LDS flag set, tile 128
//
// X is the member's limit (10000 on geometry 2's gate_up), Y is 1. Every member writes its own list
// of this shape, its weight tag in it (moe_experts_table.h holds the macros around the lists).
#pragma once

#include "gemm_core/gemm_core_moe_expert.h"
#include "moe/moe_experts_table.h"

// The list of a block: the seven policies and the block's narrow switch.
#define VELKORA_MOE_BF16_LIST(P, S, R, H, I)                                          \
  P(MoeWBf16, R, H, I, MoeDecodeDot2<1, 128>) P(MoeWBf16, R, H, I, MoeDecodeDot2<2, 128>) \
  P(MoeWBf16, R, H, I, MoeDecodeDot2<3, 128>) P(MoeWBf16, R, H, I, MoeDecodeDot2<4, 128>) \
  P(MoeWBf16, R, H, I, MoeDecodeWmmaBN<128>) P(MoeWBf16, R, H, I, MoePrefillLds<64, 128>) \
  P(MoeWBf16, R, H, I, MoePrefillLds<128, 128>) S(MoeWBf16, R, H, I, 128)

#define VELKORA_MOE_BF16_EXTERN_BLOCK(R, H, I) VELKORA_MOE_EXTERN_LIST(VELKORA_MOE_BF16_LIST, R, H, I)

// The instances of one block, in its unit.
#define VELKORA_MOE_BF16_BLOCK_INSTANCES(R, H, I)                   \
  namespace velkora::gemm_core {                                    \
  VELKORA_MOE_INSTANCE_LIST(VELKORA_MOE_BF16_LIST, R, H, I)         \
  }

namespace velkora::gemm_core {
VELKORA_MOE_BLOCKS(VELKORA_MOE_BF16_EXTERN_BLOCK)
}  // namespace velkora::gemm_core
