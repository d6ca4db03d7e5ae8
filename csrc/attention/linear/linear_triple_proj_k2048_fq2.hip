// The linear-attention triple of geometry 0 (K 2048): the z switches of qkv-format list 2, with the
// triple kernels below them.
#define VELKORA_LA_TRIPLE_K 2048
#include "attention/linear/linear_triple_instances.h"

namespace velkora::gemm_core {

VELKORA_DENSE_PROJECTION_UNIT2(VELKORA_LA_TRIPLE_FQ_DEFINE)

}  // namespace velkora::gemm_core
