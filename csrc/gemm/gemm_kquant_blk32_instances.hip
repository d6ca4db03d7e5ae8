// The k-quant GEMM instances that write a band of a blk32 matrix, every format of the general-GEMM
// set.
#include "gemm/gemm_general_kernels.h"

namespace velkora {
VELKORA_KQUANT_SET_GENERAL_GEMM(VELKORA_GEMM_KQUANT_BLK32)
}  // namespace velkora
