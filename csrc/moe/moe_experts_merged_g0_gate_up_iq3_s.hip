// Merged expert kernels, geometry 0 gate_up, routed IQ3_S: the two shared formats of
// moe_experts_merged_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_merged_table.h"

VELKORA_MOE_MERGED_UNIT(GateUp, 2048, 512, IQ3_S)
