// The qk|v segmented pair at K 2048 (geometry 0): its entry, and the 84 pair kernels below it.
#define VELKORA_QKV_PAIR_UNIT
#include "attention/full/qkv_pair_instances.h"

namespace velkora {

VELKORA_QKV_PAIR_ENTRY(, Qwen36MoeA3B, QkvPairKind::kQkV)

}  // namespace velkora
