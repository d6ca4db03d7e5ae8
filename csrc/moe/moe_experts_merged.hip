// The merged low-bit + k-quant shared-expert launch: predicate and entry.
#include "moe/moe_experts_merged.h"

namespace velkora {

bool moe_merged_ok(int32_t, int32_t, int32_t, int32_t, int64_t) { return false; }

void grouped_expert_gemm_merged(int32_t, int32_t, int32_t, int32_t, const vk::bf16*, const void*,
                                const void*, const void*, int64_t, const void*, const void*,
                                const void*, int64_t, const uint32_t*, const uint8_t*,
                                const uint32_t*, const uint8_t*, int32_t, const int32_t*,
                                const int32_t*, const int32_t*, int64_t, int64_t, vk::bf16*,
                                vk::bf16*, const vk::bf16*, hipStream_t) {}

}  // namespace velkora
