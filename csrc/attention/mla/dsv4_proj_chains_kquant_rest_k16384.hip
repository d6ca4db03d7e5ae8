// The plain streams and split-K rung launchers of k-quant formats 3, 5, 20 and 23 at depth 16384
// (group DSV4_KQUANT_REST_K16384 of gemm_core/proj_rows_dsv4.h), for the HcFn row of group
// KQUANT_K16384 (formats 4, 6 and 8 there are the draft's).
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(DSV4_KQUANT_REST_K16384)

}  // namespace velkora::gemm_core
