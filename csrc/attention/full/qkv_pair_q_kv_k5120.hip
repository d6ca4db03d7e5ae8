// The q|kv segmented pair at K 5120 (geometry 1): its entry, and the 14 pair kernels below it.
#define VELKORA_QKV_PAIR_UNIT
#include "attention/full/qkv_pair_instances.h"

namespace velkora {

VELKORA_QKV_PAIR_ENTRY(, Qwen3627B, QkvPairKind::kQKv)

}  // namespace velkora
