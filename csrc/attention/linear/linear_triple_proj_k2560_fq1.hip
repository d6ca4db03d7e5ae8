// The linear-attention triple of geometry 3 (K 2560): the z switches of qkv-format list 1, with the
// triple kernels below them.
#define VELKORA_LA_TRIPLE_K 2560
#include "attention/linear/linear_triple_instances.h"

namespace velkora::gemm_core {

VELKORA_DENSE_PROJECTION_UNIT1(VELKORA_LA_TRIPLE_FQ_DEFINE)

}  // namespace velkora::gemm_core
