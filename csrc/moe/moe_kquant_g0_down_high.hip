// K-quant expert kernels, geometry 0 down: formats Q6_K, Q8_0, IQ4_NL, IQ4_XS of moe_experts_kquant_table.h.
#define VELKORA_MOE_EXPERT_INSTANCES
#include "moe/moe_experts_kquant_table.h"

VELKORA_MOE_KQUANT_UNIT(Down, 2048, 512, VELKORA_MOE_KQUANT_HIGH)
