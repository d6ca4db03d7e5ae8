// The qk|v segmented pair at K 2560 (geometry 3): the second-format switches of first-format
// list 2, with the pair kernels below them.
#define VELKORA_QKV_PAIR_QKV_G Qwen38FlashNext
#include "attention/full/qkv_pair_instances.h"

namespace velkora {

VELKORA_DENSE_PROJECTION_UNIT2(VELKORA_QKV_PAIR_SECOND_DEFINE)

}  // namespace velkora
