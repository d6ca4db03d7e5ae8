// The shared projection chains of depth 25600, k-quant weights (formats 4, 6, 8): the rows of
// group KQUANT_K25600 of gemm_core/proj_holders.h.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(KQUANT_K25600)

}  // namespace velkora::gemm_core
