// The dense MLP's projection chains of depth 17408, fp8 weights: the rows of group
// FP8_K17408 of gemm_core/proj_holders.h.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(FP8_K17408)

}  // namespace velkora::gemm_core
