// The matrix instruction's CPU meaning (see wmma_f32_16x16x16 in simt.h). The wave's 16 x 16
// product is formed once, by the lane that completes the collective; each lane then adds its own
// accumulators.
#include <vkrt/simt.h>

#include <bit>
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

// binary16 to float by integer arithmetic, bit for bit what the compiler's conversion gives (a NaN
// keeps its payload and becomes quiet) without its software call on a CPU without fp16 instructions.
float f16_value(uint16_t v) {
  const uint32_t sign = uint32_t{v & 0x8000u} << 16, e = (v >> 10) & 31u, m = v & 1023u;
  if (e == 0) {  // zero or subnormal: m x 2^-24, exact
    const float f = static_cast<float>(m) * 0x1p-24f;
    return std::bit_cast<float>(std::bit_cast<uint32_t>(f) | sign);
  }
  const uint32_t u = e == 31 ? sign | 0x7f800000u | (m ? 0x400000u | m << 13 : 0u)
                             : sign | (e + 112u) << 23 | m << 13;
  return std::bit_cast<float>(u);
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
