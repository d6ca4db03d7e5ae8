// Per-head RMS norm of the query and key heads of a token's projected row, optionally fused with
// the rotary embedding of rope.h, writing compact q and k outputs.
//
// Input row (row stride in elements): the q region, 2 x HQ x 256 values in which query head h
// takes the 256 values at h x 512 (the next 256 are its gate, never read); then the HKV key heads
// of 256 values; then the values (never read).
// Arithmetic: one weight vector of 256 values for all query heads and one for all key heads; per
// head the squares are summed in fp32, scale = 1 / sqrt(sum / 256 + eps), y = bf16(v x scale x w);
// the rope forms then rotate dims i and i + 32 (i < 32) of y exactly as rope_apply_kernel does, so
// qk_norm followed by rope_apply_q / rope_apply_k gives the same bits as qk_norm_rope.
// The kernel template also serves other head shapes (HeadShape): the DFlash drafts normalise and
// rotate whole 128-value heads with it (dflash/draft_rope_norm.h).
#pragma once

#include <velkora/device.h>

#include <cstdint>

#include "device/geometry.h"
#include "device/row_math.h"
#include "rope/rope.h"

namespace velkora {

// Head geometry of the fused norm-and-rope kernel: head dim, rotated dims, partial rotation.
template <int D, int Rot, bool Partial>
struct HeadShape {
  static constexpr int kDim = D;
  static constexpr int kRot = Rot;
  static constexpr bool kPartial = Partial;
};

// Query and key heads of a full-attention geometry.
template <class G>
struct AttnHeads {
  static constexpr int kQ = G::kQHeads, kKv = G::kKvHeads;
};

inline constexpr int kQHeadSpan = 512;  // a query head and its gate

namespace norm {

// D / 8 lanes normalise (and rotate) one head of HeadShape HS; lane l of the head holds values
// 8l .. 8l+7, so a wave takes 32 / (D / 8) heads. The sum of squares runs over the head's lanes in
// the tree of wave_sum. With the rotation, the first Rot / 8 lanes hold the rotated dims: dims i
// and i + Rot / 2 are partners, Rot / 16 lanes apart, and a table row holds Rot / 2 floats.
template <class HS, bool Rope>
VK_DEVICE void qk_norm_head(const vk::bf16* src, const vk::bf16* w, vk::bf16* dst,
                            const float* cos, const float* sin, int64_t token, float eps) {
  constexpr int kLanes = HS::kDim / 8;     // lanes a head
  constexpr int kRotLanes = HS::kRot / 8;  // lanes holding rotated dims
  constexpr int kHalf = kRotLanes / 2;     // lanes from a dim to its partner
  constexpr int kPairs = HS::kRot / 2;     // floats a table row
  static_assert(HS::kDim % 8 == 0 && kLanes <= vk::kWaveSize && (kLanes & (kLanes - 1)) == 0,
                "a power-of-two count of lanes, at most a wave, takes a head");
  static_assert(HS::kRot % 16 == 0 && HS::kRot <= HS::kDim && HS::kPartial == (HS::kRot < HS::kDim),
                "whole lanes of rotated dims, partial exactly when fewer than the head");
  const int id = static_cast<int>(vk::lane_id());
  const int lane = kLanes == vk::kWaveSize ? id : id % kLanes;
  float y[8];
  rows::unpack8(vk::load16(src + lane * 8), y);
  const float scale = rows::rms_scale(rows::group_sum<kLanes>(rows::sumsq8(y)), HS::kDim, eps);
  float w8[8];
  rows::unpack8(vk::load16(w + lane * 8), w8);
  for (int i = 0; i < 8; ++i) y[i] = vk::round_bf16(y[i] * scale * w8[i]);
  if constexpr (Rope) {
    // Lanes 0 .. kHalf - 1 hold dims 0 .. kPairs - 1, the next kHalf lanes their partners.
    float o[8];
    for (int i = 0; i < 8; ++i) o[i] = vk::shfl_xor(y[i], kHalf, kLanes);
    if (lane < kRotLanes) {
      const bool first = lane < kHalf;
      const float* cs = cos + token * kPairs + (lane & (kHalf - 1)) * 8;
      const float* sn = sin + token * kPairs + (lane & (kHalf - 1)) * 8;
      for (int i = 0; i < 8; ++i) {
        float ra, rb;
        if (first) {
          rope::rotate(y[i], o[i], cs[i], sn[i], ra, rb);
          y[i] = ra;
        } else {
          rope::rotate(o[i], y[i], cs[i], sn[i], ra, rb);
          y[i] = rb;
        }
      }
    }
  }
  vk::store16(dst + lane * 8, rows::pack8(y));
}

}  // namespace norm

// (token, head) items, D / 8 lanes each (eight a block of 256 threads for 256-value heads,
// sixteen for 128-value heads); query heads of a token first, then its key heads. HQ = 0 is the
// key-only form: it reads neither q nor its weight and writes no q_out.
template <class HS, int HQ, int HKV, int Span, int Block>
__global__ void __launch_bounds__(Block)
    qk_norm_rope_kernel(const vk::bf16* q, int64_t q_stride, const vk::bf16* k, int64_t k_stride,
                        const vk::bf16* q_w, const vk::bf16* k_w, const float* cos,
                        const float* sin, vk::bf16* q_out, vk::bf16* k_out, int64_t M,
                        float eps) {
  constexpr int D = HS::kDim;
  constexpr int kLanes = D / 8;
  static_assert(Block % kLanes == 0, "whole heads a block");
  const int64_t item = static_cast<int64_t>(blockIdx.x) * (Block / kLanes) + threadIdx.x / kLanes;
  if (item >= M * (HQ + HKV)) return;
  const int64_t m = item / (HQ + HKV);
  const int h = static_cast<int>(item % (HQ + HKV));
  const bool is_q = h < HQ;
  const vk::bf16* src = is_q ? q + m * q_stride + h * Span : k + m * k_stride + (h - HQ) * D;
  vk::bf16* dst = is_q ? q_out + (m * HQ + h) * D : k_out + (m * HKV + h - HQ) * D;
  norm::qk_norm_head<HS, true>(src, is_q ? q_w : k_w, dst, cos, sin, m, eps);
}

// The norm alone, on the fused row of geometry G.
template <class G>
__global__ void __launch_bounds__(256)
    qk_norm_kernel(const vk::bf16* x, int64_t stride, const vk::bf16* q_w, const vk::bf16* k_w,
                   vk::bf16* q_out, vk::bf16* k_out, int64_t M, float eps) {
  constexpr int HQ = AttnHeads<G>::kQ, HKV = AttnHeads<G>::kKv, D = 256;
  const int64_t item = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (item >= M * (HQ + HKV)) return;
  const int64_t m = item / (HQ + HKV);
  const int h = static_cast<int>(item % (HQ + HKV));
  const bool is_q = h < HQ;
  const vk::bf16* row = x + m * stride;
  const vk::bf16* src = is_q ? row + h * kQHeadSpan : row + 2 * HQ * D + (h - HQ) * D;
  vk::bf16* dst = is_q ? q_out + (m * HQ + h) * D : k_out + (m * HKV + h - HQ) * D;
  norm::qk_norm_head<HeadShape<256, 64, true>, false>(src, is_q ? q_w : k_w, dst, nullptr, nullptr,
                                                      m, eps);
}

template <int HQ, int HKV>
void launch_qk_norm_rope(const vk::bf16* q, int64_t q_stride, const vk::bf16* k, int64_t k_stride,
                         const vk::bf16* q_w, const vk::bf16* k_w, const float* cos,
                         const float* sin, vk::bf16* q_out, vk::bf16* k_out, int64_t M, float eps,
                         hipStream_t stream) {
  const int64_t blocks = (M * (HQ + HKV) + 7) / 8;
  (void)vk::launch<&qk_norm_rope_kernel<HeadShape<256, 64, true>, HQ, HKV, kQHeadSpan, 256>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(256), 0, stream, q, q_stride, k, k_stride, q_w, k_w,
      cos, sin, q_out, k_out, M, eps);
}

// Entries (active geometry 0, 1 or 3, else the process stops, also at M = 0; M = 0 launches
// nothing). q_out: M x HQ x 256 values, k_out: M x HKV x 256, both compact; cos/sin from
// rope_cos_sin, row m of the tables for token m. Row starts and strides keep 16-byte alignment.
void qk_norm(const vk::bf16* x, int64_t stride, const vk::bf16* q_w, const vk::bf16* k_w,
             vk::bf16* q_out, vk::bf16* k_out, int64_t M, float eps, hipStream_t stream);
void qk_norm_rope(const vk::bf16* x, int64_t stride, const vk::bf16* q_w, const vk::bf16* k_w,
                  const float* cos, const float* sin, vk::bf16* q_out, vk::bf16* k_out, int64_t M,
                  float eps, hipStream_t stream);
void qk_norm_rope_split_k(const vk::bf16* q, int64_t q_stride, const vk::bf16* k, int64_t k_stride,
                          const vk::bf16* q_w, const vk::bf16* k_w, const float* cos,
                          const float* sin, vk::bf16* q_out, vk::bf16* k_out, int64_t M, float eps,
                          hipStream_t stream);

}  // namespace velkora
