// The split-K rung launchers of k-quant formats 3, 5, 20 and 23 at depth 1024 (group
// DSV4_RUNGS_KQUANT_REST_K1024 of gemm_core/proj_rows_dsv4.h): IndexQUp's.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(DSV4_RUNGS_KQUANT_REST_K1024)

}  // namespace velkora::gemm_core
