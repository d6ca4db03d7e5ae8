// The shared projection chains of depth 10240, bf16 weights: the rows of group BF16_K10240 of
// gemm_core/proj_holders.h (the MTP fc of geometry 1 and the hyper-connection down projection of
// geometry 3, whose reports print csrc/hyper's path), and the depth's ten split-K rung launchers
// (mtp/mtp.h), which both rows run.
#include "gemm_core/proj_chain_instances.h"
#include "mtp/mtp.h"

namespace velkora::gemm_core {

VELKORA_CHAIN_GROUP_DEFINE(BF16_K10240)
VELKORA_MTP_K10240_RUNGS()

}  // namespace velkora::gemm_core
