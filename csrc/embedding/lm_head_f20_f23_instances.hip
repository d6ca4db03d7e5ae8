// LM-head instances of the weight forms of this unit, on every geometry (lm_head_kernels.h).
#include "embedding/lm_head_kernels.h"

namespace velkora::lm_head {

VELKORA_LM_HEAD_INSTANCES(20)
VELKORA_LM_HEAD_INSTANCES(23)

}  // namespace velkora::lm_head
