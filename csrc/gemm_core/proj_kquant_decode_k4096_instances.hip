// The k-quant decode chain at K 4096, every format of the dense-projection set: plain
// decode streams and split-K rung launchers.
#define VELKORA_PROJ_KQUANT_4096_INSTANCES
#include "gemm_core/gemm_entry_proj_decode.h"

namespace velkora::gemm_core {

VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_KQ_DEFINE_4096)

}  // namespace velkora::gemm_core
