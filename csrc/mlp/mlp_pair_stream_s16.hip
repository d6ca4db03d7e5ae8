// The dense MLP's segmented pairs of two stream arms (proj_decode_pair_kernel), at S = 16: the
// launchers and their kernels.
#define VELKORA_MLP_PAIR_INSTANCES
#include "mlp/mlp_pair_instances.h"

#define VELKORA_MLP_PAIR_DEFINE(G, U) VELKORA_MLP_PAIR_CELL(, false, 16, G, U)

namespace velkora::gemm_core {

VELKORA_KQUANT_PAIRS(VELKORA_MLP_PAIR_DEFINE)

}  // namespace velkora::gemm_core
