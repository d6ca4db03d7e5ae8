// Per-head q/k norm entries, with and without the fused rotary embedding.
#include "norm/qk_norm.h"

#include "device/checks.h"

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

// One input of fused rows: the row start and its stride keep 16-byte alignment.
void check_rows_in(const char* op, const char* arg, const vk::bf16* p, const char* stride_arg,
                   int64_t stride) {
  check_not_null(op, arg, p);
  check_aligned16(op, arg, p);
  check_nonneg(op, stride_arg, stride);
  check_stride16(op, stride_arg, stride, 2);
}

// The row count, the weights, the outputs and (with rope) the tables of a launch over `heads`
// heads a row, eight heads a block.
void check_qk_args(const char* op, int64_t M, int heads, const vk::bf16* q_w, const vk::bf16* k_w,
                   const float* cos, const float* sin, bool rope, const vk::bf16* q_out,
                   const vk::bf16* k_out) {
  check_range(op, "M", M, 1, grid_rows(heads, 8));
  check_not_null(op, "q_weight", q_w);
  check_aligned16(op, "q_weight", q_w);
  check_not_null(op, "k_weight", k_w);
  check_aligned16(op, "k_weight", k_w);
  if (rope) {
    check_not_null(op, "cos", cos);
    check_not_null(op, "sin", sin);
  }
  check_not_null(op, "q_out", q_out);
  check_aligned16(op, "q_out", q_out);
  check_not_null(op, "k_out", k_out);
  check_aligned16(op, "k_out", k_out);
}

}  // namespace

void qk_norm(const vk::bf16* x, int64_t stride, const vk::bf16* q_w, const vk::bf16* k_w,
             vk::bf16* q_out, vk::bf16* k_out, int64_t M, float eps, hipStream_t stream) {
  with_attn_geometry([&](auto tag) {
    using G = decltype(tag);
    if (M == 0) return;
    constexpr int heads = AttnHeads<G>::kQ + AttnHeads<G>::kKv;
    check_qk_args("qk_norm", M, heads, q_w, k_w, nullptr, nullptr, false, q_out, k_out);
    check_rows_in("qk_norm", "x", x, "row_stride", stride);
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
    check_qk_args("qk_norm_rope_split_k", M, AttnHeads<G>::kQ + AttnHeads<G>::kKv, q_w, k_w, cos,
                  sin, true, q_out, k_out);
    check_rows_in("qk_norm_rope_split_k", "q", q, "q_stride", q_stride);
    check_rows_in("qk_norm_rope_split_k", "k", k, "k_stride", k_stride);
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
    check_qk_args("qk_norm_rope", M, AttnHeads<G>::kQ + AttnHeads<G>::kKv, q_w, k_w, cos, sin,
                  true, q_out, k_out);
    check_rows_in("qk_norm_rope", "x", x, "row_stride", stride);
    const vk::bf16* k = x + 2 * AttnHeads<G>::kQ * 256;
    launch_qk_norm_rope<AttnHeads<G>::kQ, AttnHeads<G>::kKv>(x, stride, k, stride, q_w, k_w, cos,
                                                             sin, q_out, k_out, M, eps, stream);
  });
}

}  // namespace velkora
