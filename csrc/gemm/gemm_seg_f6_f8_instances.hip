// The two-arm GEMM instances whose fp32 arm has format 6 or 8, with every bf16-arm format of the
// general-GEMM set.
#include "gemm/gemm_general_kernels.h"

namespace velkora {
#define VELKORA_GEMM_SEG2_F0 6
VELKORA_GEMM_SEG2_ROW
#undef VELKORA_GEMM_SEG2_F0
#define VELKORA_GEMM_SEG2_F0 8
VELKORA_GEMM_SEG2_ROW
#undef VELKORA_GEMM_SEG2_F0
}  // namespace velkora
