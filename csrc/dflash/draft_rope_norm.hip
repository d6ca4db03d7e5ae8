// The DFlash drafts' rotary tables and fused q/k norm-rope: the main models' kernel templates
// (rope/rope.h, norm/qk_norm.h) instantiated for whole-rotated 128-value heads.
#include "device/checks.h"
#include "dflash/draft_layers.h"
#include "norm/qk_norm.h"
#include "rope/rope.h"

namespace velkora {

namespace {

using DraftHead = HeadShape<draft::kHeadDim, draft::kHeadDim, false>;
constexpr int kBlock = 256;
constexpr int64_t kHeadsABlock = kBlock / (draft::kHeadDim / 8);  // 16

// The row count, input rows, the weight of each kind read, the tables and the outputs of a
// norm-rope over `heads` heads a row.
void check_norm_rope(const char* op, int64_t n, int64_t heads, const vk::bf16* in,
                     int64_t row_stride, const vk::bf16* q_weight, const vk::bf16* k_weight,
                     const float* cos, const float* sin, const vk::bf16* q_out,
                     const vk::bf16* k_out, bool fused) {
  check_range(op, "n", n, 1, grid_rows(heads, kHeadsABlock));
  check_not_null(op, fused ? "qk" : "k", in);
  check_aligned16(op, fused ? "qk" : "k", in);
  check_nonneg(op, "row_stride", row_stride);
  check_stride16(op, "row_stride", row_stride, 2);
  if (fused) {
    check_not_null(op, "q_weight", q_weight);
    check_aligned16(op, "q_weight", q_weight);
  }
  check_not_null(op, "k_weight", k_weight);
  check_aligned16(op, "k_weight", k_weight);
  check_not_null(op, "cos", cos);
  check_not_null(op, "sin", sin);
  if (fused) {
    check_not_null(op, "q_out", q_out);
    check_aligned16(op, "q_out", q_out);
  }
  check_not_null(op, "k_out", k_out);
  check_aligned16(op, "k_out", k_out);
}

template <int HQ>
void launch_norm_rope(const vk::bf16* q, const vk::bf16* k, int64_t row_stride,
                      const vk::bf16* q_weight, const vk::bf16* k_weight, const float* cos,
                      const float* sin, vk::bf16* q_out, vk::bf16* k_out, int64_t n, float eps,
                      hipStream_t stream) {
  constexpr int64_t heads = HQ + draft::kKvHeads;
  const int64_t blocks = (n * heads + kHeadsABlock - 1) / kHeadsABlock;
  (void)vk::launch<&qk_norm_rope_kernel<DraftHead, HQ, draft::kKvHeads, draft::kHeadDim, kBlock>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(kBlock), 0, stream, q, row_stride, k, row_stride,
      q_weight, k_weight, cos, sin, q_out, k_out, n, eps);
}

}  // namespace

void draft_rope_cos_sin(const int64_t* positions, const float* freq, float* cos, float* sin,
                        int64_t n, hipStream_t stream) {
  require_draft();
  if (n == 0) return;
  constexpr const char* op = "draft_rope_cos_sin";
  check_range(op, "n", n, 1, grid_rows(draft::kPairs, 256));
  check_not_null(op, "positions", positions);
  check_not_null(op, "freq", freq);
  check_not_null(op, "cos", cos);
  check_not_null(op, "sin", sin);
  launch_rope_cos_sin_pairs<draft::kPairs>(positions, freq, cos, sin, n, stream);
}

void draft_qk_norm_rope(const vk::bf16* qk, int64_t row_stride, const vk::bf16* q_weight,
                        const vk::bf16* k_weight, const float* cos, const float* sin,
                        vk::bf16* q_out, vk::bf16* k_out, int64_t n, float eps,
                        hipStream_t stream) {
  require_draft();
  if (n == 0) return;
  check_norm_rope("draft_qk_norm_rope", n, draft::kQHeads + draft::kKvHeads, qk, row_stride,
                  q_weight, k_weight, cos, sin, q_out, k_out, true);
  launch_norm_rope<draft::kQHeads>(qk, qk + draft::kQWidth, row_stride, q_weight, k_weight, cos, sin, q_out, k_out,
                                   n, eps, stream);
}

void draft_k_norm_rope(const vk::bf16* k, int64_t row_stride, const vk::bf16* k_weight,
                       const float* cos, const float* sin, vk::bf16* k_out, int64_t n, float eps,
                       hipStream_t stream) {
  require_draft();
  if (n == 0) return;
  check_norm_rope("draft_k_norm_rope", n, draft::kKvHeads, k, row_stride, nullptr, k_weight, cos,
                  sin, nullptr, k_out, false);
  launch_norm_rope<0>(k, k, row_stride, nullptr, k_weight, cos, sin, nullptr, k_out, n, eps,
                      stream);
}

}  // namespace velkora
