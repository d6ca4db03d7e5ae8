// The shared projection chains of depth 2048, bf16 weights: the rows of group BF16_K2048 of
// gemm_core/proj_holders.h, and the held row-major activation re-layout.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(BF16_K2048)
VELKORA_HELD_ACT_SHUFFLE()

}  // namespace velkora::gemm_core
