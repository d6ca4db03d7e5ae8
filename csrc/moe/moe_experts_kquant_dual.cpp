// The dual-format k-quant decode entry (kernels to follow; until then no call is eligible).
#include "moe/moe_experts_kquant_dual.h"

namespace velkora {

bool moe_dual_ok(int32_t, int32_t, int64_t) { return false; }

void grouped_expert_gemm_kquant_dual(int32_t, int32_t, const vk::bf16*, const uint32_t*,
                                     const uint8_t*, const uint32_t*, const uint8_t*,
                                     const uint32_t*, const uint8_t*, const uint32_t*,
                                     const uint8_t*, const int32_t*, const int32_t*,
                                     const int32_t*, int64_t, int64_t, vk::bf16*, vk::bf16*,
                                     const vk::bf16*, hipStream_t) {}

}  // namespace velkora
