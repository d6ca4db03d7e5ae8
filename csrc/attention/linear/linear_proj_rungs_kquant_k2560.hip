// The split-K rung launchers of k-quant formats 4, 6 and 8 at depth 2560 (group RUNGS_KQUANT_K2560
// of gemm_core/proj_holders_qkv_half.h), for every projection of that depth and format that splits.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(RUNGS_KQUANT_K2560)

}  // namespace velkora::gemm_core
