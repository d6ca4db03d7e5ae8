// The linear-attention triple of geometry 1 (K 5120): its entry and the z switches of the first
// qkv-format list with the triple kernels below them.
#define VELKORA_LA_TRIPLE_INSTANCES
#define VELKORA_LA_TRIPLE_K 5120
#include "attention/linear/linear_triple_instances.h"

namespace velkora::gemm_core {

VELKORA_LA_TRIPLE_G1(VELKORA_LA_TRIPLE_DEFINE)
VELKORA_DENSE_PROJECTION_UNIT0(VELKORA_LA_TRIPLE_FQ_DEFINE)

}  // namespace velkora::gemm_core
