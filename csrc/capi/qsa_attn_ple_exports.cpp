// Exports of geometry 3's PLE operators (docs/ple.md): each forwards its arguments unchanged, in
// order, and returns hipGetLastError(). The operations run their own checks and the boundary
// refusals.
#include <velkora/velkora.h>

#include "ple/ple.h"

namespace {
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_qwen4exp_ple_gate(const void* in0, const void* in1, const void* in2,
                                                 float* out_f, float* out_v, int64_t M, int32_t n,
                                                 int64_t E, hipStream_t stream) {
  velkora::qwen4exp_ple_gate(in(in0), in(in1), in(in2), out_f, reinterpret_cast<vk::f32x4*>(out_v),
                             M, n, E, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_ple_conv(const void* x, void* state, const int32_t* in0,
                                                 const int32_t* cu_seqlens, const int32_t* in1,
                                                 const float* f_in, const void* in2,
                                                 const void* in3, void* out, int64_t B,
                                                 int64_t rows, int64_t C, int64_t width,
                                                 int32_t state_mult, hipStream_t stream) {
  velkora::qwen4exp_ple_conv(in(x), io(state), in0, cu_seqlens, in1, f_in, in(in2), in(in3),
                             io(out), B, rows, C, width, state_mult, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_ple_state_checkpoint(
    const void* in0, const void* in1, const int32_t* in2, const int32_t* in3, const int32_t* in4,
    const int32_t* in5, const int32_t* in6, int64_t B, void* out, int64_t count, int64_t C,
    int32_t width, int32_t state_mult, hipStream_t stream) {
  velkora::qwen4exp_ple_state_checkpoint(in(in0), in(in1), in2, in3, in4, in5, in6, B, io(out),
                                         count, C, width, state_mult, stream);
  return hipGetLastError();
}

}  // extern "C"
