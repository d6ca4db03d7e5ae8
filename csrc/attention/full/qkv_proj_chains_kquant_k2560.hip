// The shared projection chains of depth 2560, k-quant weights: the fused QKV row (geometry 3) of
// group KQUANT_K2560 of gemm_core/proj_holders.h, over the dense-projection set, with the depth's
// plain streams.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(KQUANT_K2560)

}  // namespace velkora::gemm_core
