// The matrix instruction's CPU meaning (see wmma_f32_16x16x16 in simt.h). The wave's 16 x 16
// product is formed once, by the lane that completes the collective; each lane then adds its own
// accumulators.
#include <vkrt/simt.h>

#include <cstdint>
#include <cstring>

namespace vkrt::simt {
namespace {

struct Operands {
  uint16_t a[16];  // row l % 16 of A
  uint16_t b[16];  // column l % 16 of B
};

// The matrix arithmetic reads only the wave's payload buffer and writes only its result buffer and
// fixed-size local arrays, at bounds fixed at compile time. It is left out of the sanitizers'
// instrumentation: their per-element checks keep the product from vectorising, which made it a
// quarter of a GEMM-heavy test's time in the sanitizer build. The kernel's own operand and
// accumulator arrays are read and written in wmma_f32_16x16x16 below, checked. (The f16 widening is
// the device layer's, instrumented where kernels are, so the f16 form calls it rather than inlining
// it under the sanitizers; only one kernel multiplies f16 operands.)
#define VKRT_UNCHECKED __attribute__((no_sanitize("address", "undefined")))

VKRT_UNCHECKED inline float bf16_value(uint16_t v) {
  return __builtin_bit_cast(float, uint32_t{v} << 16);
}

// prod[m * 16 + n] = sum over k of a[m][k] b[k][n]: every sum starts at 0 and adds its products
// (exact in fp32) in k order. The 16 sums of a row advance side by side, four rows at a time, which
// vectorises without reordering any of them and keeps enough independent sums in flight to hide
// the adds' latency. Compiled for AVX-512, AVX2 and the baseline; the CPU's best is chosen once.
VKRT_UNCHECKED __attribute__((always_inline)) inline void product_rows(const float (&a)[16][16],
                                                              const float (&b)[16][16],
                                                              double* prod) {
  constexpr int kRows = 4;
  for (int m0 = 0; m0 < 16; m0 += kRows) {
    double s[kRows][16] = {};
    for (int k = 0; k < 16; ++k)
      for (int r = 0; r < kRows; ++r)
        for (int n = 0; n < 16; ++n) s[r][n] += static_cast<double>(a[m0 + r][k] * b[k][n]);
    std::memcpy(prod + m0 * 16, s, sizeof s);
  }
}
using ProductFn = void (*)(const float (&)[16][16], const float (&)[16][16], double*);
VKRT_UNCHECKED __attribute__((target("avx512f"))) void product_avx512(const float (&a)[16][16],
                                                              const float (&b)[16][16],
                                                              double* prod) {
  product_rows(a, b, prod);
}
VKRT_UNCHECKED __attribute__((target("avx2"))) void product_avx2(const float (&a)[16][16],
                                                         const float (&b)[16][16], double* prod) {
  product_rows(a, b, prod);
}
VKRT_UNCHECKED void product_baseline(const float (&a)[16][16], const float (&b)[16][16],
                                     double* prod) {
  product_rows(a, b, prod);
}
ProductFn product_for_this_cpu() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return product_avx512;
  if (__builtin_cpu_supports("avx2")) return product_avx2;
  return product_baseline;
}

template <float (*Value)(uint16_t)>
VKRT_UNCHECKED void combine(const WaveView& view, void* out) {
  static const ProductFn product = product_for_this_cpu();
  if (view.live_mask != 0xffffffffu) kernel_fault("WMMA needs all 32 lanes of the wave");
  float a[16][16], b[16][16];  // a[m][k], b[k][n]
  for (int l = 0; l < 16; ++l) {
    Operands lo, hi;
    std::memcpy(&lo, view.data + l * view.stride, sizeof lo);
    std::memcpy(&hi, view.data + (l + 16) * view.stride, sizeof hi);
    bool differ = false;
    for (int k = 0; k < 16; ++k) differ |= (lo.a[k] != hi.a[k]) | (lo.b[k] != hi.b[k]);
    if (differ)
      kernel_fault("WMMA operands of lanes l and l+16 differ (A and B must be replicated across "
                   "the two half-waves)");
    for (int k = 0; k < 16; ++k) {
      a[l][k] = Value(lo.a[k]);
      b[k][l] = Value(lo.b[k]);
    }
  }
  product(a, b, static_cast<double*>(out));
}

static_assert(16 * 16 * sizeof(double) <= kWaveResultBytes);

}  // namespace

void wmma_f32_16x16x16(MatrixInput input, const void* a, const void* b, const float* c, float* d,
                       int kind, const char* file, int line) {
  Operands mine;
  std::memcpy(mine.a, a, sizeof mine.a);
  std::memcpy(mine.b, b, sizeof mine.b);
  const WaveView view =
      wave_exchange(&mine, sizeof mine, kind, file, line,
                    input == MatrixInput::bf16 ? &combine<bf16_value> : &combine<f16_bits_to_float>);
  const double* prod = static_cast<const double*>(view.result);
  const uint32_t l = current->lane;
  for (int r = 0; r < 8; ++r)
    d[r] = static_cast<float>(prod[(2 * r + l / 16) * 16 + l % 16] + static_cast<double>(c[r]));
}

}  // namespace vkrt::simt
