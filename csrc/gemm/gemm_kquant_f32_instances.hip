// The k-quant GEMM instances with fp32 output, plain and split-K, every format of the general-GEMM
// set.
#include "gemm/gemm_general_kernels.h"

namespace velkora {
VELKORA_KQUANT_SET_GENERAL_GEMM(VELKORA_GEMM_KQUANT_F32)
}  // namespace velkora
