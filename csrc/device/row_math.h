// Row arithmetic shared by the kernels of several subsystems (norms, linear attention, the MoE
// router and sort, sampling, vision, the MTP head, hyper-connections, the indexers): unpacking
// 16-byte vectors of eight bf16 values, the sum of squares and the scale of an RMS norm, the wave
// and group sums and the block running sum. Every norm kernel reduces a row in the same tree
// (eight squares per vector in column order, pairs of vectors, then groups of 256 columns summed
// left to right), so the row-major and blk32 forms of a norm give the same bits.
#pragma once

#include <velkora/device.h>

namespace velkora::rows {

VK_HD void unpack8(vk::u32x4 v, float* f) {
  for (int i = 0; i < 4; ++i) {
    f[2 * i] = vk::bits_float(v[i] << 16);
    f[2 * i + 1] = vk::bits_float(v[i] & 0xffff0000u);
  }
}

// Eight consecutive input values as floats: one 16-byte vector of bf16, or two of fp32.
VK_DEVICE void load8(const vk::bf16* p, float* f) { unpack8(vk::load16(p), f); }
VK_DEVICE void load8(const float* p, float* f) {
  for (int h = 0; h < 2; ++h) {
    const vk::u32x4 v = vk::load16(p + 4 * h);
    for (int i = 0; i < 4; ++i) f[4 * h + i] = vk::bits_float(v[i]);
  }
}

// Rounds eight floats to bf16 (nearest even) and packs them.
VK_HD vk::u32x4 pack8(const float* f) {
  vk::u32x4 v;
  for (int i = 0; i < 4; ++i)
    v[i] = static_cast<uint32_t>(vk::to_bf16(f[2 * i]).bits) |
           static_cast<uint32_t>(vk::to_bf16(f[2 * i + 1]).bits) << 16;
  return v;
}

// Sum of the squares of eight values, in column order.
VK_HD float sumsq8(const float* f) {
  float s = 0.0f;
  for (int i = 0; i < 8; ++i) s = vk::fmaf_(f[i], f[i], s);
  return s;
}

// 1 / sqrt(sum / n + eps).
VK_HD float rms_scale(float sum, int n, float eps) {
  return 1.0f / vk::sqrtf_(sum / static_cast<float>(n) + eps);
}

// Sum over the 32 lanes of a wave: every lane ends with the same bits.
VK_DEVICE float wave_sum(float s) {
  for (int m = 1; m < vk::kWaveSize; m <<= 1) s = s + vk::shfl_xor(s, m);
  return s;
}

// The same tree over each aligned group of W lanes (W a power of two up to the wave): every lane
// of a group ends with its group's sum. group_sum<32> is wave_sum.
template <int W>
VK_DEVICE float group_sum(float s) {
  for (int m = 1; m < W; m <<= 1) s = s + vk::shfl_xor(s, m, W);
  return s;
}

// The RMS scale of one row of H values held by the Block threads of a block, eight a thread: the
// squares summed by wave_sum within each wave and over the waves left to right through `part` (one
// float a wave, in LDS). Every thread of the block calls it once and gets the same bits.
template <int H, int Block>
VK_DEVICE float block_rms_scale(const float (&v)[8], float eps, float* part) {
  static_assert(Block * 8 == H && Block % 32 == 0, "one 16-byte vector per thread");
  constexpr int kWaves = Block / 32;
  const float s = wave_sum(sumsq8(v));
  if (vk::lane_id() == 0) part[threadIdx.x / 32] = s;
  __syncthreads();
  float total = 0.0f;
  for (int k = 0; k < kWaves; ++k) total += part[k];
  return rms_scale(total, H, eps);
}

// One row normalised as above, then the thread's eight outputs bf16(v x scale x w), packed; `w`
// points at the thread's eight weights.
template <int H, int Block>
VK_DEVICE vk::u32x4 rms_row8(float (&v)[8], const vk::u32x4* w, float eps, float* part) {
  const float scale = block_rms_scale<H, Block>(v, eps, part);
  float w8[8];
  unpack8(vk::load16(w), w8);
  for (int i = 0; i < 8; ++i) v[i] = v[i] * scale * w8[i];
  return pack8(v);
}

// Inclusive running sum over the block in thread order: each wave scans its lanes with shuffles,
// wave 0 scans the wave totals the same way, each thread adds its wave's base. `c`, when given,
// receives every thread's sum (T values); `part` holds a value a wave. Begins and ends with a
// barrier.
template <int T, class V>
VK_DEVICE V block_running_sum(V v, V* c, V* part) {
  constexpr int kWaves = T / vk::kWaveSize;
  static_assert(kWaves <= vk::kWaveSize);
  const uint32_t t = threadIdx.x, lane = vk::lane_id(), w = t / vk::kWaveSize;
  for (int d = 1; d < vk::kWaveSize; d <<= 1) {
    const V y = vk::shfl_up(v, d);
    if (lane >= static_cast<uint32_t>(d)) v = v + y;
  }
  __syncthreads();
  if (lane == vk::kWaveSize - 1) part[w] = v;
  __syncthreads();
  if (w == 0) {
    V s = lane < kWaves ? part[lane] : V{0};
    for (int d = 1; d < vk::kWaveSize; d <<= 1) {
      const V y = vk::shfl_up(s, d);
      if (lane >= static_cast<uint32_t>(d)) s = s + y;
    }
    const V base = vk::shfl_up(s, 1);
    if (lane < kWaves) part[lane] = lane == 0 ? V{0} : base;
  }
  __syncthreads();
  const V sum = w == 0 ? v : part[w] + v;
  if (c) c[t] = sum;
  __syncthreads();
  return sum;
}

}  // namespace velkora::rows
