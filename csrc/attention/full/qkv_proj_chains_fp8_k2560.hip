// The shared projection chains of depth 2560, fp8 weights: the fused QKV row of group FP8_K2560 of
// gemm_core/proj_holders.h (its launchers and plain streams).
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(FP8_K2560)

}  // namespace velkora::gemm_core
