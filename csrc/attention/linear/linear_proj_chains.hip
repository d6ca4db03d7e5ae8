// Projection-chain instances held by the linear attention's directory (their reports print its
// path): the k-quant re-layout of the 8192 x 2048 weight, which the QKV projection's geometry-0 q
// half uses too.
#include "dflash/draft_proj_instances.h"

namespace velkora::gemm_core {

VELKORA_HELD_LINEAR_KQ_SHUFFLE()

}  // namespace velkora::gemm_core
