// The geometry-2 projections of depth 4096 (group DSV4_KQUANT_K4096 of
// gemm_core/proj_rows_dsv4.h): host functions only; the kernels and rung launchers are the
// projection core's.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(DSV4_KQUANT_K4096)

}  // namespace velkora::gemm_core
