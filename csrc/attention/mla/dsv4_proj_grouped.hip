// The grouped decode projection of geometry 2 (gemm_core/gemm_entry_proj_grouped.h): the format
// switch at N 1024, K 4096 held by csrc/attention/mla, and through it the fourteen launchers and
// kernels (seven formats, S 16 and 32).
#define VELKORA_PROJ_GROUPED_INSTANCES
#include "gemm_core/gemm_entry_proj_grouped.h"

namespace velkora::gemm_core {

VELKORA_PROJ_GROUPED_DSV4()

}  // namespace velkora::gemm_core
