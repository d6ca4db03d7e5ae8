// The linear attention's output-projection chains: the rows of group LINEAR_OUT_PROJ of
// gemm_core/proj_holders.h (gemm_core/proj_rows_linear_out.h).
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(LINEAR_OUT_PROJ)

}  // namespace velkora::gemm_core
