// The split-K rung launchers of k-quant formats 3, 5, 20 and 23 at depth 5120 (group
// RUNGS_KQUANT_REST_K5120 of gemm_core/proj_holders_qkv_half.h), for every projection of that depth
// and format that splits.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(RUNGS_KQUANT_REST_K5120)

}  // namespace velkora::gemm_core
