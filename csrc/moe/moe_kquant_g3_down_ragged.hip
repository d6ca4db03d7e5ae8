// K-quant expert kernels, geometry 3 down: formats Q8_0, IQ4_NL (K = 640) of moe_experts_kquant_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_kquant_table.h"

VELKORA_MOE_KQUANT_UNIT(Down, 2560, 640, VELKORA_MOE_KQUANT_RAGGED)
