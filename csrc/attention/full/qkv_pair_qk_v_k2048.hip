// The qk|v segmented pair at K 2048 (geometry 0): its entry, and the second-format switches of
// first-format list 0 with the pair kernels below them.
#define VELKORA_QKV_PAIR_UNIT
#define VELKORA_QKV_PAIR_QKV_G Qwen36MoeA3B
#include "attention/full/qkv_pair_instances.h"

namespace velkora {

VELKORA_QKV_PAIR_ENTRY(, Qwen36MoeA3B, QkvPairKind::kQkV)
VELKORA_DENSE_PROJECTION_UNIT0(VELKORA_QKV_PAIR_SECOND_DEFINE)

}  // namespace velkora
