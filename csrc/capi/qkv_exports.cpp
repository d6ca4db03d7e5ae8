// Exports of the full-attention input projection: the fused operators, the scratch query and the
// weight re-layouts. The operators map their mode to Decode (exactly 2) or Prefill.
#include <velkora/velkora.h>

#include "attention/full/qkv_proj.h"
#include "capi/checks.h"

namespace {
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
}  // namespace

using velkora::mode_from_caller;

extern "C" {

VELKORA_API int64_t velkora_qkv_proj_scratch_bytes(int64_t M) {
  return velkora::qkv_proj_scratch_bytes(M);
}

VELKORA_API hipError_t velkora_qkv_proj(const void* x, void* residual, const void* norm_weight,
                                        float eps, const void* w, void* scratch, void* out,
                                        int64_t M, int32_t mode, const void* w_index,
                                        void* out_index, hipStream_t stream) {
  velkora::qkv_proj(in(x), io(residual), in(norm_weight), eps, in(w), scratch, io(out), M,
                    mode_from_caller(mode), in(w_index), io(out_index), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qkv_proj_fp8(const void* x, void* residual, const void* norm_weight,
                                            float eps, const void* w_data, const void* w_scales,
                                            void* scratch, void* out, int64_t M, int32_t mode,
                                            const void* w_index, void* out_index,
                                            hipStream_t stream) {
  velkora::qkv_proj_fp8(in(x), io(residual), in(norm_weight), eps, bytes(w_data), in(w_scales),
                        scratch, io(out), M, mode_from_caller(mode), in(w_index), io(out_index),
                        stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qkv_proj_shuffle_w(const void* src, void* dst,
                                                  hipStream_t stream) {
  velkora::qkv_proj_shuffle_w(in(src), io(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qkv_proj_index_shuffle_w(const void* src, void* dst,
                                                        hipStream_t stream) {
  velkora::qkv_proj_index_shuffle_w(in(src), io(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qkv_proj_shuffle_w_fp8(const void* src, void* dst,
                                                      hipStream_t stream) {
  velkora::qkv_proj_shuffle_w_fp8(bytes(src), static_cast<uint8_t*>(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qkv_proj_kv_shuffle_w(const void* src, void* dst,
                                                     hipStream_t stream) {
  velkora::qkv_proj_kv_shuffle_w(in(src), io(dst), stream);
  return hipGetLastError();
}

}  // extern "C"
