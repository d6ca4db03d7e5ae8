// The shared projection chains of depth 25600, bf16 weights: the rows of group BF16_K25600 of
// gemm_core/proj_holders.h.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(BF16_K25600)

}  // namespace velkora::gemm_core
