// Exports of the geometry-2 RMS norm, rotary tail and fp8 round trip of key/value rows. Each
// passes its arguments through (int32 flags as booleans) and returns the HIP status of its
// launches.
#include <velkora/velkora.h>

#include "attention/mla/fp8_kv_quantize.h"
#include "norm/rmsnorm_dsv4.h"
#include "rope/rope_tail.h"

namespace {
// Casts only, with no check: a device buffer the launch only reads becomes const bf16, and `io`
// below is for buffers it writes or updates in place.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_dsv4_rmsnorm(const void* x, const void* weight, void* out,
                                            int64_t H, int64_t rows, float eps,
                                            int64_t x_row_stride, int32_t x_is_f32,
                                            hipStream_t stream) {
  // x stays untyped because a non-zero x_is_f32 makes the rows f32 and zero makes them bf16, while
  // weight and out are always bf16.
  velkora::dsv4_rmsnorm(x, in(weight), io(out), H, rows, eps, x_row_stride, x_is_f32 != 0,
                        stream);
  // hipGetLastError returns the last error raised on this thread by a HIP call or launch, then
  // resets it to hipSuccess, so the caller gets this call's status once.
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_rope_cos_sin(const int64_t* positions, const float* table,
                                                 float factor, float* cos, float* sin, int64_t n,
                                                 hipStream_t stream) {
  velkora::dsv4_rope_cos_sin(positions, table, factor, cos, sin, n, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_rope_tail(void* x, const float* cos, const float* sin,
                                              int64_t head_size, int64_t heads, int64_t rows,
                                              int32_t variant, hipStream_t stream) {
  // x is rotated in place, and any non-zero variant becomes true.
  velkora::dsv4_rope_tail(io(x), cos, sin, head_size, heads, rows, variant != 0, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_rope_tail_group(void* out, const void* in_rows,
                                                    const float* cos, const float* sin,
                                                    int64_t head_size, int64_t row_width,
                                                    int64_t col, int64_t columns, int64_t groups,
                                                    int64_t rows, int32_t variant,
                                                    hipStream_t stream) {
  // rows fills two adjacent parameters, and the trailing flag is fixed at false, so a caller of
  // this export can set neither independently.
  velkora::dsv4_rope_tail_group(io(out), in(in_rows), cos, sin, head_size, row_width, col,
                                columns, groups, rows, rows, variant != 0, false, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_fp8_kv_quantize(void* x, int64_t D, int64_t rope_dims,
                                                    int64_t rows, hipStream_t stream) {
  // The round trip rewrites the rows of x in place; D and rope_dims are passed on unchanged.
  velkora::dsv4_fp8_kv_quantize(io(x), D, rope_dims, rows, stream);
  return hipGetLastError();
}

}  // extern "C"
