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
namespace detail {
template <class Frag, class Elem>
f32x8 wmma_cpu(const Frag& a, const Frag& b, const f32x8& c, float (*cvt)(Elem), const char* file,
               int line) {
  struct Payload {
    Frag a, b;
  } mine{a, b};
  auto view = ::vkrt::simt::wave_exchange(&mine, sizeof mine, kWmma, file, line);
  if (view.live_mask != 0xffffffffu)
    ::vkrt::simt::kernel_fault("WMMA needs all 32 lanes of the wave");
  auto lane = [&](int l) { return static_cast<const Payload*>(view.lane(l)); };
  const int l = static_cast<int>(lane_id());
  if (l < 16 && (std::memcmp(lane(l), lane(l + 16), sizeof(Payload)) != 0))
    ::vkrt::simt::kernel_fault("WMMA operands of lanes l and l+16 differ (A and B must be "
                               "replicated across the two half-waves)");
  const int n = l % 16;
  f32x8 d;
  for (int r = 0; r < 8; ++r) {
    const int m = 2 * r + l / 16;
    double s = 0;
    for (int k = 0; k < 16; ++k) {
      Elem ak, bk;
      std::memcpy(&ak, reinterpret_cast<const char*>(&lane(m)->a) + k * sizeof(Elem), sizeof(Elem));
      std::memcpy(&bk, reinterpret_cast<const char*>(&lane(n)->b) + k * sizeof(Elem), sizeof(Elem));
      s += static_cast<double>(cvt(ak) * cvt(bk));
    }
    d[r] = static_cast<float>(s + static_cast<double>(c[r]));
  }
  return d;
}
inline float bf16_bits_to_float(short v) { return bits_float(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16); }
inline float f16_to_float(_Float16 v) { return static_cast<float>(v); }
}  // namespace detail

inline f32x8 wmma_bf16(i16x16 a, i16x16 b, f32x8 c, VK_SITE) {
  return detail::wmma_cpu<i16x16, short>(a, b, c, detail::bf16_bits_to_float, file, line);
}
inline f32x8 wmma_f16(f16x16 a, f16x16 b, f32x8 c, VK_SITE) {
  return detail::wmma_cpu<f16x16, _Float16>(a, b, c, detail::f16_to_float, file, line);
}
#endif

}  // namespace vk
