// The linear attention's fp8 qkv|z input-projection chain at depth 2560 (group LINEAR_IN_FP8_K2560
// of gemm_core/proj_rows_linear_in.h): fp8 kernels carry N, so its streams and prefill kernel
// are its own.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(LINEAR_IN_FP8_K2560)

}  // namespace velkora::gemm_core
