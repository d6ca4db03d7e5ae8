// The fp8 expert member's instances: one (geometry, role, policy) table. Each block (role, H, I)
// compiles the six policies below, in its own unit (moe_fp8_<geometry>_<role>.hip) so the blocks
// compile in parallel; every other unit sees the launchers as extern instantiations.
//
//   policy                   taken when
//   MoeDecodeDot2<1, 128>    narrow, M <= 1
//   MoeDecodeDot2<2, 128>    narrow, M = 2
//   MoeDecodeDot2<4, 128>    narrow, M = 3 or 4 (no 3-row kernel)
//   MoeDecodeWmmaBN<128>     LDS flag clear, M above moe_fp8_narrow_max_m
//   MoePrefillLds<64, 128>   LDS flag set, tile 64
//   MoePrefillLds<128, 128>  LDS flag set, tile 128
//
// X is 0 everywhere (no activation limit, geometry 2 included); Y is 2 on the down WmmaBN kernels
// (two accumulator chains) and 1 elsewhere (kMoeX, kMoeY in moe_fp8_reader.h).
#pragma once

#include "moe/moe_experts_table.h"
#include "moe/moe_fp8_reader.h"

// The list of a block: the six policies and the block's narrow switch.
#define VELKORA_MOE_FP8_LIST(P, S, R, H, I)                                                \
  P(MoeWFp8, R, H, I, MoeDecodeDot2<1, 128>) P(MoeWFp8, R, H, I, MoeDecodeDot2<2, 128>)   \
  P(MoeWFp8, R, H, I, MoeDecodeDot2<4, 128>) P(MoeWFp8, R, H, I, MoeDecodeWmmaBN<128>)    \
  P(MoeWFp8, R, H, I, MoePrefillLds<64, 128>) P(MoeWFp8, R, H, I, MoePrefillLds<128, 128>) \
  S(MoeWFp8, R, H, I, 128)

#define VELKORA_MOE_FP8_EXTERN_BLOCK(R, H, I) VELKORA_MOE_EXTERN_LIST(VELKORA_MOE_FP8_LIST, R, H, I)

// The instances of one block, in its unit.
#define VELKORA_MOE_FP8_BLOCK_INSTANCES(R, H, I)                  \
  namespace velkora::gemm_core {                                  \
  VELKORA_MOE_INSTANCE_LIST(VELKORA_MOE_FP8_LIST, R, H, I)        \
  }

namespace velkora::gemm_core {
VELKORA_MOE_BLOCKS(VELKORA_MOE_FP8_EXTERN_BLOCK)
}  // namespace velkora::gemm_core
