// Device layer, part 4: the gfx11 wave32 matrix instruction, D = A x B + C on 16 x 16 x 16 tiles
// with bf16 or f16 inputs and fp32 accumulation.
//
// Register layout (wave32), lane l, both targets:
//   A (16 x 16, M x K): lane l holds row l % 16, a[k] = A[l % 16][k].
//   B (16 x 16, K x N): lane l holds column l % 16, b[k] = B[k][l % 16].
//   Lanes 16..31 must hold the same A and B as lanes 0..15 (the hardware reads both half-waves).
//   C and D (fp32): lane l, register r holds row 2r + l / 16, column l % 16.
// The CPU meaning forms the 16 exact products of each dot product, adds them in double and adds C,
// rounding once to fp32. All 32 lanes must take part, with matching half-waves; otherwise the
// runtime reports the fault.
#pragma once

#include "simt.h"

namespace vk {

#if defined(VK_HIP)
VK_DEVICE f32x8 wmma_bf16(i16x16 a, i16x16 b, f32x8 c) {
  return __builtin_amdgcn_wmma_f32_16x16x16_bf16_w32(a, b, c);
}
VK_DEVICE f32x8 wmma_f16(f16x16 a, f16x16 b, f32x8 c) {
  return __builtin_amdgcn_wmma_f32_16x16x16_f16_w32(a, b, c);
}
#elif defined(VK_CPU)
// The runtime forms the wave's product once (its emulation is compiled optimised in every build
// type: the suite spends much of its time there).
namespace detail {
inline f32x8 wmma_cpu(::vkrt::simt::MatrixInput input, const void* a, const void* b, f32x8 c,
                      const char* file, int line) {
  float acc[8], out[8];
  std::memcpy(acc, &c, sizeof acc);
  ::vkrt::simt::wmma_f32_16x16x16(input, a, b, acc, out, kWmma, file, line);
  f32x8 d;
  std::memcpy(&d, out, sizeof d);
  return d;
}
}  // namespace detail

inline f32x8 wmma_bf16(i16x16 a, i16x16 b, f32x8 c, VK_SITE) {
  return detail::wmma_cpu(::vkrt::simt::MatrixInput::bf16, &a, &b, c, file, line);
}
inline f32x8 wmma_f16(f16x16 a, f16x16 b, f32x8 c, VK_SITE) {
  return detail::wmma_cpu(::vkrt::simt::MatrixInput::f16, &a, &b, c, file, line);
}
#endif

}  // namespace vk
