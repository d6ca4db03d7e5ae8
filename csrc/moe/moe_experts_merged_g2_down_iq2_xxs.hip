// Merged expert kernels, geometry 2 down, routed IQ2_XXS: the two shared formats of
// moe_experts_merged_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_merged_table.h"

VELKORA_MOE_MERGED_UNIT(Down, 4096, 2048, IQ2_XXS)
