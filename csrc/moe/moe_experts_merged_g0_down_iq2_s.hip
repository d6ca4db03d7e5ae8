// Merged expert kernels, geometry 0 down, routed IQ2_S: the two shared formats of
// moe_experts_merged_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_merged_table.h"

VELKORA_MOE_MERGED_UNIT(Down, 2048, 512, IQ2_S)
