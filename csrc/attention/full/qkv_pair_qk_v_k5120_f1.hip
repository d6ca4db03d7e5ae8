// The qk|v segmented pair at K 5120 (geometry 1): the second-format switches of first-format
// list 1, with the pair kernels below them.
#define VELKORA_QKV_PAIR_QKV_G Qwen3627B
#include "attention/full/qkv_pair_instances.h"

namespace velkora {

VELKORA_DENSE_PROJECTION_UNIT1(VELKORA_QKV_PAIR_SECOND_DEFINE)

}  // namespace velkora
