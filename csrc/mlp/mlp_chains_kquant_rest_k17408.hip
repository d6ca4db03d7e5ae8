// The dense MLP's projection chains of depth 17408, k-quant weights of formats 3, 5, 20 and
// 23: the rows of group KQUANT_REST_K17408 of gemm_core/proj_holders.h.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(KQUANT_REST_K17408)

}  // namespace velkora::gemm_core
