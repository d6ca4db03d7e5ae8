// Low-bit expert kernels, geometry 2 gate_up: the five weight tags x six policies of
// moe_experts_lowbit_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_lowbit_table.h"

VELKORA_MOE_LOWBIT_BLOCK_INSTANCES(GateUp, 4096, 2048)
