// fp8 expert kernels, geometry 0 gate_up: the six policies of moe_experts_fp8_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_fp8_table.h"

VELKORA_MOE_FP8_BLOCK_INSTANCES(GateUp, 2048, 512)
