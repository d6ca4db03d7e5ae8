// The MTP head's input fusion: two RMS-normalised rows side by side (numerics in mtp.h).
#include <velkora/device.h>

#include "mtp/mtp.h"
#include "device/row_math.h"

namespace velkora {

// Block r fuses row r: each of the Block = H/8 threads owns one 16-byte unit of each half. The
// two sums of squares are reduced as velkora_rmsnorm reduces its one (device/row_math.h); LDS holds
// both per wave, 8 bytes a wave.
template <int H, int Block>
__global__ void __launch_bounds__(Block)
    mtp_pre_fc_kernel(const vk::u32x4* in0, const vk::u32x4* in1, const vk::u32x4* in2,
                      const vk::u32x4* in3, vk::u32x4* out, float eps) {
  static_assert(Block * 8 == H && Block % 32 == 0, "one 16-byte unit of each half a thread");
  constexpr int kWaves = Block / 32;
  __shared__ float part[kWaves][2];

  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.x;
  float v[2][8];
  rows::unpack8(vk::load16(in0 + row * Block + t), v[0]);
  rows::unpack8(vk::load16(in1 + row * Block + t), v[1]);
  const float s0 = rows::wave_sum(rows::sumsq8(v[0]));
  const float s1 = rows::wave_sum(rows::sumsq8(v[1]));
  if (vk::lane_id() == 0) {
    part[t / 32][0] = s0;
    part[t / 32][1] = s1;
  }
  __syncthreads();
  float total[2] = {0.0f, 0.0f};
  for (int w = 0; w < kWaves; ++w) {
    total[0] += part[w][0];
    total[1] += part[w][1];
  }
  const vk::u32x4* weight[2] = {in2, in3};
  for (int h = 0; h < 2; ++h) {
    const float scale = rows::rms_scale(total[h], H, eps);
    float w8[8];
    rows::unpack8(vk::load16(weight[h] + t), w8);
    for (int i = 0; i < 8; ++i) v[h][i] = v[h][i] * scale * w8[i];
    vk::store16(out + (2 * row + h) * Block + t, rows::pack8(v[h]));
  }
}

hipError_t mtp_pre_fc(const vk::bf16* in0, const vk::bf16* in1, const vk::bf16* in2,
                      const vk::bf16* in3, vk::bf16* out, int64_t rows, float eps,
                      hipStream_t stream) {
  return with_mtp_geometry([&](auto g) {
    constexpr int H = decltype(g)::kHidden;
    if (rows == 0) return hipSuccess;
    auto units = [](const vk::bf16* p) { return reinterpret_cast<const vk::u32x4*>(p); };
    return vk::launch<&mtp_pre_fc_kernel<H, H / 8>>(
        dim3(static_cast<uint32_t>(rows)), dim3(H / 8), 0, stream, units(in0), units(in1),
        units(in2), units(in3), reinterpret_cast<vk::u32x4*>(out), eps);
  });
}

}  // namespace velkora
