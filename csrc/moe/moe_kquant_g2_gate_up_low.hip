// K-quant expert kernels, geometry 2 gate_up: formats Q2_K, Q3_K, Q4_K, Q5_K of moe_experts_kquant_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_kquant_table.h"

VELKORA_MOE_KQUANT_UNIT(GateUp, 4096, 2048, VELKORA_MOE_KQUANT_LOW)
