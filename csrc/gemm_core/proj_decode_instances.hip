// The decode half of the projection chain at the output-projection shapes, bf16 and fp8 weights:
// plain row streams and split-K rung launchers (and through them the kernels and the reduction).
#define VELKORA_PROJ_DECODE_INSTANCES
#include "gemm_core/gemm_entry_proj_decode.h"

namespace velkora::gemm_core {

VELKORA_DECODE_DENSE_INSTANCES()

}  // namespace velkora::gemm_core
