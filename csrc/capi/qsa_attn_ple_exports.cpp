// Exports of geometry 3's QSA prefill attention (docs/qsa.md) and PLE operators (docs/ple.md):
// each forwards its arguments unchanged, in order, and returns hipGetLastError(); the attention
// turns its output gate's three arguments into the optional record, as velkora_paged_attn_prefill
// does. The operations run their own checks and the boundary refusals.
#include <velkora/velkora.h>

#include "attention/full/qsa_attn.h"
#include "ple/ple.h"

namespace {
// The helpers only retype; in0 through in4, mask and reserved go on as given.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

// reserved is passed untyped and unread here, and mask goes on with its own stride.
VELKORA_API hipError_t velkora_qwen4exp_qsa_attn_prefill(
    const void* q, const void* k_cache, const void* v_cache, void* out, const int32_t* in0,
    const int32_t* in1, const void* reserved, int64_t s0, int64_t n, float scale,
    const int32_t* in2, const int8_t* mask, int64_t mask_stride, const int32_t* in3,
    const int32_t* in4, int64_t s1, int64_t page, const void* aux, int64_t aux_s0, int64_t aux_s1,
    hipStream_t stream) {
  // As in the plain prefill, aux_s0 and aux_s1 matter only when aux is non-null.
  const velkora::PagedPrefillRecord record{in(aux), aux_s0, aux_s1};
  velkora::qwen4exp_qsa_attn_prefill(in(q), in(k_cache), in(v_cache), io(out), in0, in1, reserved,
                                     s0, n, scale, in2, mask, mask_stride, in3, in4, s1, page,
                                     aux ? &record : nullptr, stream);
  return hipGetLastError();
}

// Takes no arguments and forwards the callee's tile size.
VELKORA_API int64_t velkora_qwen4exp_qsa_q_tile(void) { return velkora::qwen4exp_qsa_q_tile(); }

VELKORA_API hipError_t velkora_qwen4exp_ple_gate(const void* in0, const void* in1, const void* in2,
                                                 float* out_f, float* out_v, int64_t M, int32_t n,
                                                 int64_t E, hipStream_t stream) {
  // out_v is retyped to vk::f32x4*, so the callee addresses it in units of vk::f32x4 rather than
  // float; out_f stays float.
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
  // state is passed writable, and f_in goes on as float without retyping.
  velkora::qwen4exp_ple_conv(in(x), io(state), in0, cu_seqlens, in1, f_in, in(in2), in(in3),
                             io(out), B, rows, C, width, state_mult, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_ple_state_checkpoint(
    const void* in0, const void* in1, const int32_t* in2, const int32_t* in3, const int32_t* in4,
    const int32_t* in5, const int32_t* in6, int64_t B, void* out, int64_t count, int64_t C,
    int32_t width, int32_t state_mult, hipStream_t stream) {
  // Only in0, in1 and out are retyped to bf16; in2 through in6 stay int32 pointers.
  velkora::qwen4exp_ple_state_checkpoint(in(in0), in(in1), in2, in3, in4, in5, in6, B, io(out),
                                         count, C, width, state_mult, stream);
  return hipGetLastError();
}

}  // extern "C"
