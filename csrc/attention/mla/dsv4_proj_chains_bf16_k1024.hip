// The geometry-2 bf16 projections of depth 1024 (group DSV4_BF16_K1024 of
// gemm_core/proj_rows_dsv4.h): the QUp and IndexQUp rows with the depth's plain streams, prefill
// kernel and split-K rungs (IndexQUp's).
#include "gemm_core/proj_chain_instances.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(DSV4_BF16_K1024)

}  // namespace velkora::gemm_core
