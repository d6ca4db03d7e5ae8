// The k-quant prefill launchers at the output-projection shapes, every format of the
// dense-projection set (and through them the prefill GEMM kernels with the k-quant stager).
#define VELKORA_PROJ_KQUANT_PREFILL_INSTANCES
#include "gemm_core/gemm_entry_proj_decode.h"

namespace velkora::gemm_core {

VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_KQ_DEFINE_PREFILL)

}  // namespace velkora::gemm_core
