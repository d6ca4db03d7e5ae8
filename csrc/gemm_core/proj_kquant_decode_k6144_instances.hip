// The k-quant decode chain at K 6144, every format of the dense-projection set: plain
// decode streams and split-K rung launchers.
#define VELKORA_PROJ_KQUANT_6144_INSTANCES
#include "gemm_core/gemm_entry_proj_decode.h"

namespace velkora::gemm_core {

VELKORA_KQUANT_SET_DENSE_PROJECTION(VELKORA_KQ_DEFINE_6144)

}  // namespace velkora::gemm_core
