// The linear-attention triple of geometry 0 (K 2048): its entry and the 84 triple kernels below it,
// and the reduction kernel of all three geometries.
#define VELKORA_LA_TRIPLE_INSTANCES
#define VELKORA_LA_TRIPLE_REDUCTION_INSTANCE
#include "attention/linear/linear_triple_instances.h"

namespace velkora::gemm_core {

VELKORA_LA_TRIPLE_G0(VELKORA_LA_TRIPLE_DEFINE)
VELKORA_LA_TRIPLE_REDUCTION()

}  // namespace velkora::gemm_core
