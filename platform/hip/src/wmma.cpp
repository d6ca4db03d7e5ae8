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

float bf16_value(uint16_t v) {
  const uint32_t u = uint32_t{v} << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

float f16_value(uint16_t v) {
  _Float16 h;
  std::memcpy(&h, &v, sizeof h);
  return static_cast<float>(h);
}

// prod[m * 16 + n] = sum over k of a[m][k] b[k][n]: every sum starts at 0 and adds its products
// (exact in fp32) in k order. The 16 sums of a row advance side by side, four rows at a time, which
// vectorises without reordering any of them and keeps enough independent sums in flight to hide
// the adds' latency. With AVX-512 or AVX2 where the CPU has them (chosen once, at load).
__attribute__((target_clones("avx512f", "avx2", "default"))) void product(const float (&a)[16][16],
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

template <float (*Value)(uint16_t)>
void combine(const WaveView& view, void* out) {
  if (view.live_mask != 0xffffffffu) kernel_fault("WMMA needs all 32 lanes of the wave");
  float a[16][16], b[16][16];  // a[m][k], b[k][n]
  for (int l = 0; l < 16; ++l) {
    const auto* lo = static_cast<const Operands*>(view.lane(l));
    if (std::memcmp(lo, view.lane(l + 16), sizeof(Operands)) != 0)
      kernel_fault("WMMA operands of lanes l and l+16 differ (A and B must be replicated across "
                   "the two half-waves)");
    for (int k = 0; k < 16; ++k) {
      a[l][k] = Value(lo->a[k]);
      b[k][l] = Value(lo->b[k]);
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
                    input == MatrixInput::bf16 ? &combine<bf16_value> : &combine<f16_value>);
  const double* prod = static_cast<const double*>(view.result);
  const uint32_t l = current->lane;
  for (int r = 0; r < 8; ++r)
    d[r] = static_cast<float>(prod[(2 * r + l / 16) * 16 + l % 16] + static_cast<double>(c[r]));
}

}  // namespace vkrt::simt
