// The geometry-2 bf16 projection of depth 8192 (group DSV4_BF16_K8192 of
// gemm_core/proj_rows_dsv4.h): the OOut row with the depth's plain streams, prefill kernel and
// split-K rungs.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(DSV4_BF16_K8192)

}  // namespace velkora::gemm_core
