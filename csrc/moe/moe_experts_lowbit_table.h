// The low-bit expert members' instances: one (block, format, policy) table. Each block (role, H, I)
// compiles the six policies of each of its five weight tags, in its own unit
// (moe_lowbit_<geometry>_<role>.hip) so the blocks compile in parallel; every other unit sees the
// launchers and narrow switches as extern instantiations.
//
//   format   weight tag                       b0   128-row LDS tile            LDS tables  record
//   0        MoeWIQuant<IQuant::IQ2_XXS>       4   MoePrefillLds<128, 256>      6144        120
//   1        MoeWIQuant<IQuant::IQ3_XXS>       8   MoePrefillLds<128, 256>      4096        120
//   2        MoeWMxfp4                        16   MoePrefillLds<128, 128>      1024        112
//   3        MoeWIQuant<IQuant::IQ2_S>         8   MoePrefillLds<128, 128>     20480        120
//   4        MoeWIQuant<IQuant::IQ3_S>         8   MoePrefillLds<128, 256>      8192        120
//
// (b0, the tile width and the table bytes are MoeLowbitTraits<W>; the record is 88 bytes plus the
// weight record.) Policies of every tag:
//
//   MoeDecodeDot2<1, 128>    narrow, M <= 1
//   MoeDecodeDot2<2, 128>    narrow, M = 2
//   MoeDecodeDot2<4, 128>    narrow, M = 3 or 4
//   MoeDecodeWmmaBN<128>     LDS flag clear, not narrow
//   MoePrefillLds<64, 128>   LDS flag set, tile 64
//   MoePrefillLds<128, BN>   LDS flag set, tile 128
//
// X is the limit (10000 on geometry 2's gate_up), Y is 1: 6 blocks x 5 tags x 6 policies = 180.
#pragma once

#include "gemm_core/gemm_w_iquant.h"
#include "moe/moe_experts_table.h"

// F(role, H, I, weight tag) for each format of a block.
#define VELKORA_MOE_LOWBIT_TAGS(F, ...)                                                       \
  F(__VA_ARGS__, MoeWIQuant<IQuant::IQ2_XXS>) F(__VA_ARGS__, MoeWIQuant<IQuant::IQ3_XXS>)     \
  F(__VA_ARGS__, MoeWMxfp4) F(__VA_ARGS__, MoeWIQuant<IQuant::IQ2_S>)                         \
  F(__VA_ARGS__, MoeWIQuant<IQuant::IQ3_S>)

// The list of one tag: its six policies and its narrow switch (which lives with its kernels).
#define VELKORA_MOE_LOWBIT_TAG(P, S, R, H, I, W)                                         \
  P(W, R, H, I, MoeDecodeDot2<1, 128>) P(W, R, H, I, MoeDecodeDot2<2, 128>)             \
  P(W, R, H, I, MoeDecodeDot2<4, 128>) P(W, R, H, I, MoeDecodeWmmaBN<128>)              \
  P(W, R, H, I, MoePrefillLds<64, 128>)                                                 \
  P(W, R, H, I, MoePrefillLds<128, MoeLowbitTraits<W>::kBN>) S(W, R, H, I, 128)
// The list of a block: the five tags'.
#define VELKORA_MOE_LOWBIT_LIST(P, S, R, H, I) \
  VELKORA_MOE_LOWBIT_TAGS(VELKORA_MOE_LOWBIT_TAG, P, S, R, H, I)

// The i-quant plane checks of a block (K = H for gate_up, I for down) live with its kernels too.
#define VELKORA_MOE_LOWBIT_CHECK(R, H, I, T) \
  void check_iquant_plane<IQuant::T, (MoeRole::R == MoeRole::GateUp ? H : I)>(int64_t);
#define VELKORA_MOE_LOWBIT_CHECKS(C, R, H, I) \
  C(R, H, I, IQ2_XXS) C(R, H, I, IQ3_XXS) C(R, H, I, IQ2_S) C(R, H, I, IQ3_S)
#define VELKORA_MOE_LOWBIT_EXTERN_CHECK(R, H, I, T) extern template VELKORA_MOE_LOWBIT_CHECK(R, H, I, T)
#define VELKORA_MOE_LOWBIT_INSTANCE_CHECK(R, H, I, T) template VELKORA_MOE_LOWBIT_CHECK(R, H, I, T)

#define VELKORA_MOE_LOWBIT_EXTERN_BLOCK(R, H, I)                   \
  VELKORA_MOE_EXTERN_LIST(VELKORA_MOE_LOWBIT_LIST, R, H, I)       \
  VELKORA_MOE_LOWBIT_CHECKS(VELKORA_MOE_LOWBIT_EXTERN_CHECK, R, H, I)

// The instances of one block, in its unit.
#define VELKORA_MOE_LOWBIT_BLOCK_INSTANCES(R, H, I)                     \
  namespace velkora::gemm_core {                                        \
  VELKORA_MOE_INSTANCE_LIST(VELKORA_MOE_LOWBIT_LIST, R, H, I)           \
  VELKORA_MOE_LOWBIT_CHECKS(VELKORA_MOE_LOWBIT_INSTANCE_CHECK, R, H, I) \
  }

namespace velkora::gemm_core {
VELKORA_MOE_BLOCKS(VELKORA_MOE_LOWBIT_EXTERN_BLOCK)
}  // namespace velkora::gemm_core
