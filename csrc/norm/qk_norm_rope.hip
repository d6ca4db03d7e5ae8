// Per-head q/k norm entries, with and without the fused rotary embedding.
#include "norm/qk_norm.h"

namespace velkora {
namespace {

// Calls f(tag) for the active geometry's tag; other geometries stop the process.
template <class F>
void with_attn_geometry(F&& f) {
  const int32_t g = active_geometry();
  switch (g) {
    case kQwen36MoeA3B: return f(Qwen36MoeA3B{});
    case kQwen3627B: return f(Qwen3627B{});
    case kQwen38FlashNext: return f(Qwen38FlashNext{});
    default: fail_geometry(g);
  }
}

}  // namespace

void qk_norm(const vk::bf16* x, int64_t stride, const vk::bf16* q_w, const vk::bf16* k_w,
             vk::bf16* q_out, vk::bf16* k_out, int64_t M, float eps, hipStream_t stream) {
  with_attn_geometry([&](auto tag) {
    using G = decltype(tag);
    if (M == 0) return;
    constexpr int heads = AttnHeads<G>::kQ + AttnHeads<G>::kKv;
    const int64_t blocks = (M * heads + 7) / 8;
    (void)vk::launch<&qk_norm_kernel<G>>(dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream,
                                         x, stride, q_w, k_w, q_out, k_out, M, eps);
  });
}

void qk_norm_rope_split_k(const vk::bf16* q, int64_t q_stride, const vk::bf16* k, int64_t k_stride,
                          const vk::bf16* q_w, const vk::bf16* k_w, const float* cos,
                          const float* sin, vk::bf16* q_out, vk::bf16* k_out, int64_t M, float eps,
                          hipStream_t stream) {
  with_attn_geometry([&](auto tag) {
    using G = decltype(tag);
    if (M == 0) return;
    launch_qk_norm_rope<AttnHeads<G>::kQ, AttnHeads<G>::kKv>(q, q_stride, k, k_stride, q_w, k_w,
                                                             cos, sin, q_out, k_out, M, eps,
                                                             stream);
  });
}

void qk_norm_rope(const vk::bf16* x, int64_t stride, const vk::bf16* q_w, const vk::bf16* k_w,
                  const float* cos, const float* sin, vk::bf16* q_out, vk::bf16* k_out, int64_t M,
                  float eps, hipStream_t stream) {
  with_attn_geometry([&](auto tag) {
    using G = decltype(tag);
    if (M == 0) return;
    const vk::bf16* k = x + 2 * AttnHeads<G>::kQ * 256;
    launch_qk_norm_rope<AttnHeads<G>::kQ, AttnHeads<G>::kKv>(x, stride, k, stride, q_w, k_w, cos,
                                                             sin, q_out, k_out, M, eps, stream);
  });
}

}  // namespace velkora
