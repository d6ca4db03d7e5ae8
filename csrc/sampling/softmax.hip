// Softmax with a per-row temperature (numerics in sampling.h), and its entry.
#include <cfloat>

#include "sampling/row_ops.h"
#include "sampling/sampling.h"

namespace velkora {

// Block r serves row r. LDS: one word a wave for the reductions.
template <int Threads>
__global__ void __launch_bounds__(Threads)
    softmax_kernel(const float* logits, float* probs, int64_t V, const float* temperature) {
  __shared__ uint32_t part[Threads / vk::kWaveSize];
  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.x;
  const float* x = logits + row * V;
  float* y = probs + row * V;
  const float temp = temperature[row];
  const float r = 1.0f / temp;

  if (!(temp > 0.0f) || r == __builtin_inff()) {  // the T -> 0 limit
    const int64_t at = sampling::row_argmax<Threads>(x, V, part);
    sampling::map_row<Threads>(x, y, V, t, [&](float, int64_t i) { return i == at ? 1.0f : 0.0f; });
    return;
  }

  // Running maximum m of x r and the sum s of exp(x r - m) over this thread's elements, s rescaled
  // when m grows. m starts at -FLT_MAX so that -inf logits add exp(-inf) = 0.
  float m = -FLT_MAX, s = 0.0f;
  sampling::for_row<Threads>(x, V, t, [&](float v, int64_t) {
    const float z = v * r;
    if (z > m) {
      s = s * vk::expf_(m - z) + 1.0f;
      m = z;
    } else {
      s = s + vk::expf_(z - m);
    }
  });
  const float top =
      sampling::key_value(sampling::block_reduce<Threads>(sampling::order_key(m), sampling::MaxOp{}, part));
  const float sum =
      sampling::block_sum<Threads>(s * vk::expf_(m - top), reinterpret_cast<float*>(part));
  sampling::map_row<Threads>(x, y, V, t,
                             [&](float v, int64_t) { return vk::expf_(v * r - top) / sum; });
}

template __global__ void softmax_kernel<256>(const float*, float*, int64_t, const float*);

void sampling_softmax(const float* logits, float* probs, int64_t rows, int64_t V,
                      const float* temperature, hipStream_t stream) {
  if (rows == 0) return;
  (void)vk::launch<&softmax_kernel<256>>(dim3(static_cast<uint32_t>(rows)), dim3(256), 0, stream, logits,
                                   probs, V, temperature);
}

}  // namespace velkora
