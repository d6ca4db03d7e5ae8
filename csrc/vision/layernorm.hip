// Vision layer norm over rows of 1152 bf16 (numerics in vision.h), and its entry.
#include <velkora/report.h>

#include "device/row_math.h"
#include "vision/vision.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\vision\\layernorm";
constexpr int kShapeLine = 30;

VK_DEVICE float sum8(const float* f) {
  return ((f[0] + f[1]) + (f[2] + f[3])) + ((f[4] + f[5]) + (f[6] + f[7]));
}

}  // namespace

// Block r normalises row r: thread t holds 16-byte vector t of the row and, below H/8 - Threads,
// vector t + Threads as well. LDS: the wave sums of x and x^2.
template <int H, int Threads>
__global__ void __launch_bounds__(Threads)
    vision_layernorm_kernel(const vk::u32x4* x, const vk::u32x4* scale, const vk::u32x4* shift,
                            vk::u32x4* out, float eps) {
  constexpr int kVecs = H / 8;
  constexpr int kWaves = Threads / vk::kWaveSize;
  static_assert(H % 8 == 0 && kVecs > Threads && kVecs <= 2 * Threads);
  __shared__ float part[2][kWaves];

  const int t = static_cast<int>(threadIdx.x);
  const int64_t row = blockIdx.x;
  const bool second = t + Threads < kVecs;
  float v[16] = {};
  rows::unpack8(vk::load16(x + row * kVecs + t), v);
  if (second) rows::unpack8(vk::load16(x + row * kVecs + t + Threads), v + 8);
  float s = sum8(v) + sum8(v + 8);
  float q = rows::sumsq8(v) + rows::sumsq8(v + 8);
  s = rows::wave_sum(s);
  q = rows::wave_sum(q);
  if (vk::lane_id() == 0) {
    part[0][t / vk::kWaveSize] = s;
    part[1][t / vk::kWaveSize] = q;
  }
  __syncthreads();
  float sum = 0.0f, sumsq = 0.0f;
  for (int w = 0; w < kWaves; ++w) {
    sum += part[0][w];
    sumsq += part[1][w];
  }
  const float mean = sum / static_cast<float>(H);
  const float var = vk::fmaxf_(sumsq / static_cast<float>(H) - mean * mean, 0.0f);
  const float inv = 1.0f / vk::sqrtf_(var + eps);

  auto write = [&](int c, const float* xv) {
    float g[8], b[8], y[8];
    rows::unpack8(vk::load16(scale + c), g);
    rows::unpack8(vk::load16(shift + c), b);
    for (int e = 0; e < 8; ++e) y[e] = (xv[e] - mean) * inv * g[e] + b[e];
    vk::store16(out + row * kVecs + c, rows::pack8(y));
  };
  write(t, v);
  if (second) write(t + Threads, v + 8);
}

template __global__ void vision_layernorm_kernel<kVisionHidden, 128>(const vk::u32x4*,
                                                                     const vk::u32x4*,
                                                                     const vk::u32x4*, vk::u32x4*,
                                                                     float);

void vision_layernorm(const vk::bf16* x, const vk::bf16* scale, const vk::bf16* shift,
                      vk::bf16* out, int64_t rows, int64_t H, float eps, hipStream_t stream) {
  if (H != kVisionHidden)
    fatal(kSrc, kShapeLine, "vision_layernorm: no compiled variant for H=%lld (this build has %lld)",
          static_cast<long long>(H), static_cast<long long>(kVisionHidden));
  if (rows == 0) return;
  (void)vk::launch<&vision_layernorm_kernel<kVisionHidden, 128>>(
      dim3(static_cast<uint32_t>(rows)), dim3(128), 0, stream,
      reinterpret_cast<const vk::u32x4*>(x), reinterpret_cast<const vk::u32x4*>(scale),
      reinterpret_cast<const vk::u32x4*>(shift), reinterpret_cast<vk::u32x4*>(out), eps);
}

}  // namespace velkora
