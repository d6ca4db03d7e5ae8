// Vision bias-activation-residual over fp32 values (numerics in vision.h), and its entry.
#include "vision/vision.h"

namespace velkora {

// Thread g covers elements 4 g .. 4 g + 3 of the rows x cols values: one 16-byte load of x and
// 8-byte residual and output accesses where all four exist and the pointers allow, else one
// element at a time (the tail, and misaligned buffers).
template <int Act>
__global__ void __launch_bounds__(256)
    vision_bias_act_kernel(const float* x, const vk::bf16* bias, const vk::bf16* residual,
                           vk::bf16* out, int64_t rows, int64_t cols) {
  const int64_t n = rows * cols;
  const int64_t i0 = (static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x) * 4;
  if (i0 >= n) return;
  const int64_t c0 = i0 % cols;  // later columns by stepping, not dividing again
  auto one = [&](int e, float xv, float rv) {
    int64_t c = c0 + e;
    while (c >= cols) c -= cols;
    return vision_bias_act_value<Act>(xv, bias ? bias[c].to_float() : kVisionNoTerm, rv);
  };
  const bool aligned = ((reinterpret_cast<uintptr_t>(x) & 15u) |
                        (reinterpret_cast<uintptr_t>(residual) & 7u) |
                        (reinterpret_cast<uintptr_t>(out) & 7u)) == 0;
  if (aligned && i0 + 4 <= n) {
    const vk::u32x4 xv = vk::load16(x + i0);
    vk::u32x2 rv = {kVisionNoTermPair, kVisionNoTermPair};
    if (residual) rv = vk::load8(residual + i0);
    uint16_t o[4];
    for (int e = 0; e < 4; ++e) o[e] = one(e, vk::bits_float(xv[e]), vision_bf16_of(rv, e)).bits;
    vk::store8(out + i0, vk::u32x2{static_cast<uint32_t>(o[0]) | static_cast<uint32_t>(o[1]) << 16,
                                   static_cast<uint32_t>(o[2]) | static_cast<uint32_t>(o[3]) << 16});
    return;
  }
  for (int e = 0; e < 4 && i0 + e < n; ++e)
    out[i0 + e] = one(e, x[i0 + e], residual ? residual[i0 + e].to_float() : kVisionNoTerm);
}

#define VK_BIAS_ACT(A)                                                                           \
  template __global__ void vision_bias_act_kernel<A>(const float*, const vk::bf16*,              \
                                                      const vk::bf16*, vk::bf16*, int64_t, int64_t);
VK_BIAS_ACT(0)
VK_BIAS_ACT(1)
VK_BIAS_ACT(2)
#undef VK_BIAS_ACT

void vision_bias_act(const float* x, const vk::bf16* bias, const vk::bf16* residual, vk::bf16* out,
                     int64_t rows, int64_t cols, int32_t act, hipStream_t stream) {
  const int64_t n = rows * cols;
  if (n <= 0) return;
  with_vision_act(act, [&](auto a) {
    (void)vk::launch<&vision_bias_act_kernel<decltype(a)::value>>(
        dim3(static_cast<uint32_t>((n + 1023) / 1024)), dim3(256), 0, stream, x, bias, residual, out,
        rows, cols);
  });
}

}  // namespace velkora
