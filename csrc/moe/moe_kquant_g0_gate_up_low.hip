// K-quant expert kernels, geometry 0 gate_up: formats Q2_K, Q3_K, Q4_K, Q5_K of moe_experts_kquant_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_kquant_table.h"

VELKORA_MOE_KQUANT_UNIT(GateUp, 2048, 512, VELKORA_MOE_KQUANT_LOW)
