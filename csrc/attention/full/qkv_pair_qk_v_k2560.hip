// The qk|v segmented pair at K 2560 (geometry 3): its entry, and the 84 pair kernels below it.
#define VELKORA_QKV_PAIR_UNIT
#include "attention/full/qkv_pair_instances.h"

namespace velkora {

VELKORA_QKV_PAIR_ENTRY(, Qwen38FlashNext, QkvPairKind::kQkV)

}  // namespace velkora
