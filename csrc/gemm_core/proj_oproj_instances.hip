// The projection chain at the output-projection shapes, bf16 and fp8 weights: prefill launchers
// (and through them the prefill GEMM kernels) and weight re-layout launchers.
#define VELKORA_PROJ_OPROJ_INSTANCES
#include "gemm_core/gemm_entry_proj.h"

namespace velkora::gemm_core {

#define VELKORA_EMPTY
VELKORA_PROJ_OPROJ_SHAPES(VELKORA_EMPTY)
VELKORA_PROJ_OPROJ_KERNELS(VELKORA_EMPTY)
#undef VELKORA_EMPTY

}  // namespace velkora::gemm_core
