// Exports of the hyper-connection stream operators (geometry 3): each forwards its arguments in
// order, a type flag as a bool (non-zero: bf16), and returns the launch status.
#include <velkora/velkora.h>

#include "hyper/hyper_qwen4exp.h"

namespace {
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

VELKORA_API hipError_t velkora_qwen4exp_hc_norm(const void* x, const void* weight, void* out,
                                                int64_t M, int64_t n_hc, int64_t E, float eps,
                                                hipStream_t stream) {
  velkora::qwen4exp_hc_norm(in(x), in(weight), io(out), M, n_hc, E, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_lowrank_act(const void* in_rows, void* out, int64_t M,
                                                       int64_t lr, int64_t stride,
                                                       int32_t bf16_input, int64_t divisor,
                                                       hipStream_t stream) {
  velkora::qwen4exp_hc_lowrank_act(in_rows, io(out), M, lr, stride, bf16_input != 0, divisor,
                                   stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_fold(const void* x, const void* coeff, void* out,
                                                int64_t M, int64_t n_hc, int64_t E,
                                                int64_t stride, int32_t bf16_coeff,
                                                hipStream_t stream) {
  velkora::qwen4exp_hc_fold(in(x), coeff, io(out), M, n_hc, E, stride, bf16_coeff != 0, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_combine(const void* x, const void* y, const void* coeff,
                                                   void* out, int64_t M, int64_t n_hc, int64_t E,
                                                   int64_t stride, int32_t bf16_coeff,
                                                   hipStream_t stream) {
  velkora::qwen4exp_hc_combine(in(x), in(y), coeff, io(out), M, n_hc, E, stride, bf16_coeff != 0,
                               stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_hc_combine_norm(const void* x, const void* y,
                                                        const void* coeff, void* out,
                                                        const void* weight, void* norm_out,
                                                        int64_t M, int64_t n_hc, int64_t E,
                                                        int64_t stride, int32_t bf16_coeff,
                                                        float eps, hipStream_t stream) {
  velkora::qwen4exp_hc_combine_norm(in(x), in(y), coeff, io(out), in(weight), io(norm_out), M,
                                    n_hc, E, stride, bf16_coeff != 0, eps, stream);
  return hipGetLastError();
}

}  // extern "C"
