// Argmax over fp32 logits (numerics in sampling.h), and its entry.
#include "sampling/row_ops.h"
#include "sampling/sampling.h"

namespace velkora {
namespace {

constexpr int kArgmaxThreads = 256;

// Block r serves row r. LDS: one word a wave for the reductions.
__global__ void __launch_bounds__(kArgmaxThreads)
    argmax_kernel(const float* logits, int64_t* out, int64_t V) {
  __shared__ uint32_t part[kArgmaxThreads / vk::kWaveSize];
  const int64_t row = blockIdx.x;
  const uint32_t at = sampling::row_argmax<kArgmaxThreads>(logits + row * V, V, part);
  if (threadIdx.x == 0) out[row] = at;
}

}  // namespace

void sampling_argmax(const float* logits, int64_t* out, int64_t rows, int64_t V,
                     hipStream_t stream) {
  if (rows == 0) return;
  (void)vk::launch<&argmax_kernel>(dim3(static_cast<uint32_t>(rows)), dim3(kArgmaxThreads), 0, stream,
                             logits, out, V);
}

}  // namespace velkora
