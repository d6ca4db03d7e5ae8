// Exports of the geometry-2 RMS norm, rotary tail and fp8 round trip of key/value rows. Each
// passes its arguments through (int32 flags as booleans) and returns the HIP status of its
// launches.
#include <velkora/velkora.h>

#include "norm/rmsnorm_dsv4.h"

namespace {
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_dsv4_rmsnorm(const void* x, const void* weight, void* out,
                                            int64_t H, int64_t rows, float eps,
                                            int64_t x_row_stride, int32_t x_is_f32,
                                            hipStream_t stream) {
  velkora::dsv4_rmsnorm(x, in(weight), io(out), H, rows, eps, x_row_stride, x_is_f32 != 0,
                        stream);
  return hipGetLastError();
}

}  // extern "C"
