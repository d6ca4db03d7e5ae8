// The fp8 block-scale re-layout of a projection weight (declared in gemm_shuffle.h).
#include <velkora/device.h>

#include "gemm_core/gemm_shuffle.h"

namespace velkora {
namespace {

// One thread per scale; nb x kb scales of a weight with nb 128-row and kb 128-column blocks. The
// projection kernels read scale (n, k) at n * kb + k, the checkpoint's row-major order.
__global__ void __launch_bounds__(256)
    proj_scale_shuffle_kernel(const vk::bf16* src, vk::bf16* dst, int32_t nb, int32_t kb) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i < static_cast<int64_t>(nb) * kb) dst[i] = src[i];
}

}  // namespace

void proj_scale_shuffle_fp8(const void* src, void* dst, int64_t N, int64_t K, hipStream_t stream) {
  const int32_t nb = static_cast<int32_t>(N / 128), kb = static_cast<int32_t>(K / 128);
  const int64_t blocks = (static_cast<int64_t>(nb) * kb + 255) / 256;
  (void)vk::launch<&proj_scale_shuffle_kernel>(dim3(static_cast<uint32_t>(blocks)), dim3(256), 0,
                                               stream, static_cast<const vk::bf16*>(src),
                                               static_cast<vk::bf16*>(dst), nb, kb);
}

}  // namespace velkora
