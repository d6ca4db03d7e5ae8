// Exports of the attention core: RMS norms, per-head q/k norms with and without rotary embedding,
// rotary tables and their application. Each passes its arguments through and returns the HIP
// status of its launches.
#include <velkora/velkora.h>

#include "norm/qk_norm.h"
#include "norm/rmsnorm.h"
#include "rope/rope.h"

namespace {
// Casts an untyped read-only argument to the bf16 element pointer the entries take; only the
// pointer is cast and nothing is checked, so the caller's buffer must already hold bf16 data.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
// Writable counterpart of in(), used for outputs and for buffers the entry may update in place.
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
}  // namespace

extern "C" {

// M and eps are not checked here; the export casts the pointers and forwards the rest as given.
VELKORA_API hipError_t velkora_rmsnorm(const void* x, const void* weight, void* out, int64_t M,
                                       float eps, hipStream_t stream) {
  velkora::rmsnorm(in(x), in(weight), io(out), M, eps, stream);
  // hipGetLastError returns and clears the last error recorded on this host thread, so a status
  // left by an earlier HIP call can surface here; a launch can return before the kernel runs, so
  // faults during the run are not seen here.
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_rmsnorm_residual(const void* x, void* residual, const void* weight,
                                                void* out, int64_t M, float eps,
                                                hipStream_t stream) {
  // residual goes through io(), not in(), so the entry may write it as well as read it.
  velkora::rmsnorm_residual(in(x), io(residual), in(weight), io(out), M, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qk_norm(const void* x, int64_t row_stride, const void* q_weight,
                                       const void* k_weight, void* q_out, void* k_out, int64_t M,
                                       float eps, hipStream_t stream) {
  // One input x, stepped by row_stride, feeds both q_out and k_out, and each output is normalised
  // with its own weight.
  velkora::qk_norm(in(x), row_stride, in(q_weight), in(k_weight), io(q_out), io(k_out), M, eps,
                   stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qk_norm_rope(const void* x, int64_t row_stride, const void* q_weight,
                                            const void* k_weight, const float* cos,
                                            const float* sin, void* q_out, void* k_out, int64_t M,
                                            float eps, hipStream_t stream) {
  // cos and sin are float tables and pass uncast beside the bf16 rows.
  velkora::qk_norm_rope(in(x), row_stride, in(q_weight), in(k_weight), cos, sin, io(q_out),
                        io(k_out), M, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qk_norm_rope_split_k(const void* q, int64_t q_stride, const void* k,
                                                    int64_t k_stride, const void* q_weight,
                                                    const void* k_weight, const float* cos,
                                                    const float* sin, void* q_out, void* k_out,
                                                    int64_t M, float eps, hipStream_t stream) {
  // Unlike velkora_qk_norm_rope, q and k come from two buffers, each with its own stride.
  velkora::qk_norm_rope_split_k(in(q), q_stride, in(k), k_stride, in(q_weight), in(k_weight), cos,
                                sin, io(q_out), io(k_out), M, eps, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_rope_cos_sin(const int64_t* positions, const float* freq,
                                            float* cos, float* sin, int64_t n,
                                            hipStream_t stream) {
  // Fills the float cos and sin tables for n int64 positions from freq, so no bf16 cast is
  // involved.
  velkora::rope_cos_sin(positions, freq, cos, sin, n, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_rope_cos_sin_mrope(const int64_t* positions, const float* freq,
                                                  float* cos, float* sin, int64_t n,
                                                  hipStream_t stream) {
  // Takes the same arguments as velkora_rope_cos_sin; only the entry called differs.
  velkora::rope_cos_sin_mrope(positions, freq, cos, sin, n, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_rope_apply_q(void* x, const float* cos, const float* sin, int64_t M,
                                            hipStream_t stream) {
  // x is rotated in place because it is both source and destination.
  velkora::rope_apply_q(io(x), cos, sin, M, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_rope_apply_k(void* x, const float* cos, const float* sin, int64_t M,
                                            hipStream_t stream) {
  // Key-side twin of velkora_rope_apply_q, with identical arguments.
  velkora::rope_apply_k(io(x), cos, sin, M, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qwen4exp_indexer_rope(void* x, const float* cos, const float* sin,
                                                     int64_t M, int64_t heads,
                                                     hipStream_t stream) {
  // Also works in place, with an extra heads count passed on unchanged.
  velkora::qwen4exp_indexer_rope(io(x), cos, sin, M, heads, stream);
  return hipGetLastError();
}

}  // extern "C"
