// Exports of the projection weight re-layouts.
#include <velkora/velkora.h>

#include "gemm_core/gemm_shuffle.h"

// Forwards the scales and dst untyped with N and K, and returns hipGetLastError, which also
// reports any earlier pending error.
extern "C" VELKORA_API hipError_t velkora_proj_scale_shuffle_fp8(const void* scales, void* dst,
                                                                 int64_t N, int64_t K,
                                                                 hipStream_t stream) {
  velkora::proj_scale_shuffle_fp8(scales, dst, N, K, stream);
  return hipGetLastError();
}
