// The shared projection chains of depth 5120, k-quant weights: the rows of group KQUANT_K5120 of
// gemm_core/proj_holders.h (the draft's, the fused QKV's and the dense MLP's gate|up rows) and
// the depth's streams and rungs, each compiled once.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(KQUANT_K5120)

}  // namespace velkora::gemm_core
