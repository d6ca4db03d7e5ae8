// The linear-attention layer (fused_linear_attn.h).
#include "attention/linear/fused_linear_attn.h"

namespace velkora {

hipError_t fused_linear_attn(const vk::bf16*, vk::bf16*, const vk::bf16*, float,
                             const LinearAttnWeights*, const int32_t*, const int32_t*,
                             const int32_t*, const int32_t*, vk::bf16*, float*, const int32_t*,
                             const int32_t*, int64_t, vk::bf16*, float*, void*, vk::bf16*, int64_t,
                             int64_t, ProjMode, hipStream_t, const LinearAttnRetain*) {
  return hipSuccess;  // placeholder until the layer lands
}

}  // namespace velkora
