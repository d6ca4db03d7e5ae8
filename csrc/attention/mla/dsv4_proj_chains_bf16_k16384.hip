// The flag-true bf16 plain streams of depth 16384 (group DSV4_BF16_K16384 of
// gemm_core/proj_rows_dsv4.h), for the HcFn row of group BF16_K16384 (whose prefill kernel and
// rungs are the draft's).
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(DSV4_BF16_K16384)

}  // namespace velkora::gemm_core
