// The geometry-2 bf16 projections of depth 4096 (group DSV4_BF16_K4096 of
// gemm_core/proj_rows_dsv4.h): host functions, and the flag-true plain streams of the rows of
// N <= 512 (Kv512, Hidden256, IndexProj); the flag-false streams, the rungs and the prefill
// kernel are the projection core's.
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(DSV4_BF16_K4096)

}  // namespace velkora::gemm_core
