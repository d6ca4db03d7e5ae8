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
template <class Frag>
struct WmmaPayload {
  Frag a, b;
};

// Once per wave: checks the lanes and forms the 16 x 16 product in double.
template <class Frag, class Elem, float (*Cvt)(Elem)>
void wmma_combine(const ::vkrt::simt::WaveView& view, void* out) {
  if (view.live_mask != 0xffffffffu) ::vkrt::simt::kernel_fault("WMMA needs all 32 lanes of the wave");
  using P = WmmaPayload<Frag>;
  float a[16][16], b[16][16];  // a[m][k], b[n][k]
  for (int l = 0; l < 16; ++l) {
    const P* lo = static_cast<const P*>(view.lane(l));
    if (std::memcmp(lo, view.lane(l + 16), sizeof(P)) != 0)
      ::vkrt::simt::kernel_fault("WMMA operands of lanes l and l+16 differ (A and B must be "
                                 "replicated across the two half-waves)");
    Elem ea[16], eb[16];
    std::memcpy(ea, &lo->a, sizeof ea);
    std::memcpy(eb, &lo->b, sizeof eb);
    for (int k = 0; k < 16; ++k) {
      a[l][k] = Cvt(ea[k]);
      b[l][k] = Cvt(eb[k]);
    }
  }
  double* prod = static_cast<double*>(out);  // prod[m * 16 + n]
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 16; ++n) {
      double s = 0;
      for (int k = 0; k < 16; ++k) s += static_cast<double>(a[m][k] * b[n][k]);  // exact products
      prod[m * 16 + n] = s;
    }
}

template <class Frag, class Elem, float (*Cvt)(Elem)>
f32x8 wmma_cpu(const Frag& a, const Frag& b, const f32x8& c, const char* file, int line) {
  WmmaPayload<Frag> mine{a, b};
  auto view = ::vkrt::simt::wave_exchange(&mine, sizeof mine, kWmma, file, line,
                                          &wmma_combine<Frag, Elem, Cvt>);
  const double* prod = static_cast<const double*>(view.result);
  const int l = static_cast<int>(lane_id());
  f32x8 d;
  for (int r = 0; r < 8; ++r)
    d[r] = static_cast<float>(prod[(2 * r + l / 16) * 16 + l % 16] + static_cast<double>(c[r]));
  return d;
}
inline float bf16_bits_to_float(short v) { return bits_float(static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16); }
inline float f16_to_float(_Float16 v) { return static_cast<float>(v); }
}  // namespace detail

inline f32x8 wmma_bf16(i16x16 a, i16x16 b, f32x8 c, VK_SITE) {
  return detail::wmma_cpu<i16x16, short, detail::bf16_bits_to_float>(a, b, c, file, line);
}
inline f32x8 wmma_f16(f16x16 a, f16x16 b, f32x8 c, VK_SITE) {
  return detail::wmma_cpu<f16x16, _Float16, detail::f16_to_float>(a, b, c, file, line);
}
#endif

}  // namespace vk
