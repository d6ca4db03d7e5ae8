// The linear-attention triple of geometry 1 (K 5120): its entry and the 84 triple kernels below it.
#define VELKORA_LA_TRIPLE_INSTANCES
#include "attention/linear/linear_triple_instances.h"

namespace velkora::gemm_core {

VELKORA_LA_TRIPLE_G1(VELKORA_LA_TRIPLE_DEFINE)

}  // namespace velkora::gemm_core
