// The shared projection chains of depth 2560, bf16 weights: the fused QKV (geometry 3) and indexer
// rows of group BF16_K2560 of gemm_core/proj_holders.h, with the depth's plain streams and split-K
// rungs, for every bf16 projection of this depth.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(BF16_K2560)

}  // namespace velkora::gemm_core
