// bf16 expert kernels, geometry 3 down: the seven policies of moe_experts_bf16_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_bf16_table.h"

VELKORA_MOE_BF16_BLOCK_INSTANCES(Down, 2560, 640)
