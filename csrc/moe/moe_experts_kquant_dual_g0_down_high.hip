// Dual-format k-quant decode kernels, geometry 0 down: routed formats Q6_K, Q8_0, IQ4_NL, IQ4_XS of
// moe_experts_kquant_dual_table.h, shared Q8_0.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_kquant_dual_table.h"

VELKORA_MOE_DUAL_UNIT(Down, 2048, 512, VELKORA_MOE_KQUANT_HIGH)
