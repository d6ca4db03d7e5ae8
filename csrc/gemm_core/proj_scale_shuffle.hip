// The fp8 block-scale re-layout of a projection weight (declared in gemm_shuffle.h).
#include <velkora/device.h>
#define VELKORA_BLK32_WEIGHT_KERNEL_UNIT  // the weight re-layout kernels are defined below
#include "device/checks.h"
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
  // Whole 128 x 128 blocks only (a partial one would have no scale), block counts in int32 and
  // their product within the grid.
  constexpr const char* op = "proj_scale_shuffle_fp8";
  constexpr int64_t kMaxBlocks = int64_t{INT32_MAX} * 128;
  check_range(op, "N", N, 0, kMaxBlocks);
  check_range(op, "K", K, 0, kMaxBlocks);
  check_multiple(op, "N", N, 128);
  check_multiple(op, "K", K, 128);
  if (N > 0 && K > 0) {
    check_range(op, "N/128 x K/128", (N / 128) * (K / 128), 1, grid_rows(1, 256));
    check_not_null(op, "scales", src);
    check_not_null(op, "dst", dst);
  }
  const int32_t nb = static_cast<int32_t>(N / 128), kb = static_cast<int32_t>(K / 128);
  const int64_t blocks = (static_cast<int64_t>(nb) * kb + 255) / 256;
  (void)vk::launch<&proj_scale_shuffle_kernel>(dim3(static_cast<uint32_t>(blocks)), dim3(256), 0,
                                               stream, static_cast<const vk::bf16*>(src),
                                               static_cast<vk::bf16*>(dst), nb, kb);
}

}  // namespace velkora

// The weight-form re-layout kernels every weight re-layout launches, compiled here once (declared
// extern template in gemm_shuffle.h).
namespace velkora::gemm_core {

VELKORA_BLK32_WEIGHT_KERNELS()

}  // namespace velkora::gemm_core
