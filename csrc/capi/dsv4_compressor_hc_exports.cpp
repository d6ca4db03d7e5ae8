// Exports of geometry 2's key/value compressor, carry slide and hyper-connection operators. Each
// passes its arguments through (int32 flags as booleans; the compressor moves page_size after
// value_h) and returns the HIP status of its launch.
#include <velkora/velkora.h>

#include "attention/mla/carry_slide.h"
#include "attention/mla/compressor_pool.h"
#include "hyper/hyper_connections.h"

namespace {
// Read-only bf16 view of an untyped argument, with no check.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
// Writable bf16 view, used here only for outputs.
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_dsv4_compressor_pool(
    const float* input_a, const float* input_b, const float* input_c, const float* input_e,
    void* out, const int32_t* cur_row, const int32_t* prev_row, const int32_t* array_f, int64_t D,
    int64_t coff, int64_t value_g, int64_t n_work, float value_h, const float* cos,
    const float* sin, int64_t rope_dims, void* pool, const int32_t* slots, int32_t paged,
    int64_t page_size, const float* split_half0, const float* split_half1,
    const int32_t* split_rows, int64_t split_row_stride, hipStream_t stream) {
  // Only out is cast to bf16. pool stays untyped, and the float inputs, cos/sin tables, slot
  // arrays and split arrays all pass uncast.
  velkora::dsv4_compressor_pool(input_a, input_b, input_c, input_e, io(out), cur_row, prev_row,
                                array_f, D, coff, value_g, n_work, value_h, page_size, cos, sin,
                                rope_dims, pool, slots, paged != 0, split_half0, split_half1,
                                split_rows, split_row_stride, stream);
  // Returns the last HIP error on this thread, which can come from an earlier call.
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_carry_slide(float* a, float* b, const int64_t* index_a,
                                                const int64_t* index_b, int64_t count_y,
                                                int64_t count_x, int64_t u, int64_t width,
                                                int64_t v, hipStream_t stream) {
  // a and b are float buffers that the entry may write; every argument goes through uncast and
  // unchanged.
  velkora::dsv4_carry_slide(a, b, index_a, index_b, count_y, count_x, u, width, v, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_hc_split_sinkhorn(const void* x, const float* fa,
                                                      const float* fb, float* out, int64_t rows,
                                                      int64_t n_hc, int64_t s, int32_t x_bf16,
                                                      int64_t iters, float fparam,
                                                      hipStream_t stream) {
  // x stays untyped, with x_bf16 carried beside it as a bool, so the export never assumes x's
  // element type; out is float.
  velkora::dsv4_hc_split_sinkhorn(x, fa, fb, out, rows, n_hc, s, x_bf16 != 0, iters, fparam,
                                  stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_hc_gate(const void* x, const float* fa, const float* fb,
                                            float* out, int64_t rows, int64_t n_hc, int64_t s,
                                            int32_t x_bf16, float fparam, hipStream_t stream) {
  // Handles x and x_bf16 the same way as velkora_dsv4_hc_split_sinkhorn, but without iters.
  velkora::dsv4_hc_gate(x, fa, fb, out, rows, n_hc, s, x_bf16 != 0, fparam, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_hc_broadcast(const void* x, void* out, int64_t rows,
                                                 int64_t n_hc, int64_t width, int64_t x_stride,
                                                 hipStream_t stream) {
  // Here x is taken as bf16, and x_stride is passed separately from width.
  velkora::dsv4_hc_broadcast(in(x), io(out), rows, n_hc, width, x_stride, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_hc_weighted_sum(const void* x, const float* w, void* out,
                                                    int64_t rows, int64_t n_hc, int64_t width,
                                                    int64_t s, hipStream_t stream) {
  // x and out are bf16, while the weights w stay float.
  velkora::dsv4_hc_weighted_sum(in(x), w, io(out), rows, n_hc, width, s, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_dsv4_hc_expand(const void* x, const void* y, const float* c1,
                                              const float* c2, void* out, int64_t rows,
                                              int64_t n_hc, int64_t width, int64_t s1, int64_t s2,
                                              hipStream_t stream) {
  // x and y are bf16 and the coefficient arrays c1 and c2 are float; s1 and s2 are passed as
  // given.
  velkora::dsv4_hc_expand(in(x), in(y), c1, c2, io(out), rows, n_hc, width, s1, s2, stream);
  return hipGetLastError();
}

}  // extern "C"
