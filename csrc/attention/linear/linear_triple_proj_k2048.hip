// The linear-attention triple of geometry 0 (K 2048): its entry and the z switches of the first
// qkv-format list with the triple kernels below them, and the reduction kernel of all three
// geometries.
#define VELKORA_LA_TRIPLE_INSTANCES
#define VELKORA_LA_TRIPLE_REDUCTION_INSTANCE
#define VELKORA_LA_TRIPLE_K 2048
#include "attention/linear/linear_triple_instances.h"

namespace velkora::gemm_core {

VELKORA_LA_TRIPLE_G0(VELKORA_LA_TRIPLE_DEFINE)
VELKORA_DENSE_PROJECTION_UNIT0(VELKORA_LA_TRIPLE_FQ_DEFINE)
VELKORA_LA_TRIPLE_REDUCTION()

}  // namespace velkora::gemm_core
