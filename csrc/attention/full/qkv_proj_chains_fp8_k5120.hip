// The shared projection chains of depth 5120, fp8 weights: the rows of group FP8_K5120 of
// gemm_core/proj_holders.h, the fused QKV row and the dense MLP's gate|up row, each under its own
// holder (their launchers and plain streams).
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(FP8_K5120)

}  // namespace velkora::gemm_core
