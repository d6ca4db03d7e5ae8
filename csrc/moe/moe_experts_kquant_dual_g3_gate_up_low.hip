// Dual-format k-quant decode kernels, geometry 3 gate_up: routed formats Q2_K, Q3_K, Q4_K, Q5_K of
// moe_experts_kquant_dual_table.h, shared Q8_0.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_kquant_dual_table.h"

VELKORA_MOE_DUAL_UNIT(GateUp, 2560, 640, VELKORA_MOE_KQUANT_LOW)
