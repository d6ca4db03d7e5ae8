// The k-quant GEMM instances with bf16 output, plain and split-K, every format of the general-GEMM
// set.
#include "gemm/gemm_general_kernels.h"

namespace velkora {
VELKORA_KQUANT_SET_GENERAL_GEMM(VELKORA_GEMM_KQUANT_BF16)
}  // namespace velkora
