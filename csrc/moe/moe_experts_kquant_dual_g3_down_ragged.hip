// Dual-format k-quant decode kernels, geometry 3 down: routed formats Q8_0, IQ4_NL (K = 640) of
// moe_experts_kquant_dual_table.h, shared Q8_0.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_kquant_dual_table.h"

VELKORA_MOE_DUAL_UNIT(Down, 2560, 640, VELKORA_MOE_KQUANT_RAGGED)
