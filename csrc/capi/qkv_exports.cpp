// Exports of the full-attention input projection: the fused and split-half operators, the
// scratch query and the weight re-layouts. The operators map their mode to Decode (exactly 2) or Prefill; the k-quant
// ones check the format id first. The k-quant re-layouts return the re-layout launch's failure in
// preference to hipGetLastError (which they clear either way).
#include <velkora/velkora.h>

#include "attention/full/qkv_proj.h"
#include "device/checks.h"

namespace {
// The helpers only retype, so a null w_index or out_index reaches the callee as null.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
// A k-quant re-layout entry after the format check: its launch's failure, else the last error.
using KQuantShuffle = hipError_t (*)(int32_t, const void*, uint32_t*, uint8_t*, hipStream_t);
// check_kquant_format runs while entry's arguments are evaluated, so it comes before the re-layout
// is launched. entry must match the four qkv k-quant re-layouts' signature.
hipError_t kquant_shuffle(KQuantShuffle entry, int32_t fmt, const void* src, void* quant,
                          void* meta, hipStream_t stream) {
  return velkora::launch_status(entry(velkora::check_kquant_format(fmt), src,
                                      static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta),
                                      stream));
}
}  // namespace

using velkora::check_kquant_format;
using velkora::mode_from_caller;

extern "C" {

// M goes on unchecked, and the byte count is the callee's.
VELKORA_API int64_t velkora_qkv_proj_scratch_bytes(int64_t M) {
  return velkora::qkv_proj_scratch_bytes(M);
}

VELKORA_API hipError_t velkora_qkv_proj(const void* x, void* residual, const void* norm_weight,
                                        float eps, const void* w, void* scratch, void* out,
                                        int64_t M, int32_t mode, const void* w_index,
                                        void* out_index, hipStream_t stream) {
  // The mode is converted by mode_from_caller, and residual is passed writable beside x.
  velkora::qkv_proj(in(x), io(residual), in(norm_weight), eps, in(w), scratch, io(out), M,
                    mode_from_caller(mode), in(w_index), io(out_index), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qkv_proj_fp8(const void* x, void* residual, const void* norm_weight,
                                            float eps, const void* w_data, const void* w_scales,
                                            void* scratch, void* out, int64_t M, int32_t mode,
                                            const void* w_index, void* out_index,
                                            hipStream_t stream) {
  // Only the weight changes from the bf16 form: raw fp8 bytes plus bf16 scales.
  velkora::qkv_proj_fp8(in(x), io(residual), in(norm_weight), eps, bytes(w_data), in(w_scales),
                        scratch, io(out), M, mode_from_caller(mode), in(w_index), io(out_index),
                        stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_qkv_proj_kquant(int32_t fmt, const void* x, void* residual,
                                               const void* norm_weight, float eps,
                                               const void* w_quant, const void* w_meta,
                                               void* scratch, void* out, int64_t M, int32_t mode,
                                               const void* w_index, void* out_index,
                                               hipStream_t stream) {
  // The checked format id is the one passed on; the meta plane goes as bytes.
  velkora::qkv_proj_kquant(check_kquant_format(fmt), in(x), io(residual), in(norm_weight), eps,
                           static_cast<const uint32_t*>(w_quant), bytes(w_meta), scratch, io(out),
                           M, mode_from_caller(mode), in(w_index), io(out_index), stream);
  return hipGetLastError();
}

// The format ids are checked from the last to the first.
VELKORA_API hipError_t velkora_qkv_proj_pair_kquant(int32_t qk_fmt, int32_t v_fmt, const void* x,
                                                    void* residual, const void* norm_weight,
                                                    float eps, const void* wqk_quant,
                                                    const void* wqk_meta, const void* wv_quant,
                                                    const void* wv_meta, void* scratch, void* out,
                                                    int64_t M, int32_t mode, const void* w_index,
                                                    void* out_index, hipStream_t stream) {
  // Each check is its own statement so their order is fixed; inside a single argument list the
  // evaluation order would be unspecified.
  const int32_t v = check_kquant_format(v_fmt);
  const int32_t qk = check_kquant_format(qk_fmt);
  velkora::qkv_proj_pair_kquant(qk, v, in(x), io(residual), in(norm_weight), eps,
                                static_cast<const uint32_t*>(wqk_quant), bytes(wqk_meta),
                                static_cast<const uint32_t*>(wv_quant), bytes(wv_meta), scratch,
                                io(out), M, mode_from_caller(mode), in(w_index), io(out_index),
                                stream);
  return hipGetLastError();
}

// Only Q is k-quant here: wkv has no format id and is passed as bf16.
VELKORA_API hipError_t velkora_qkv_proj_q_kv_kquant(int32_t q_fmt, const void* x, void* residual,
                                                    const void* norm_weight, float eps,
                                                    const void* wq_quant, const void* wq_meta,
                                                    const void* wkv, void* scratch, void* out,
                                                    int64_t M, int32_t mode, const void* w_index,
                                                    void* out_index, hipStream_t stream) {
  velkora::qkv_proj_q_kv_kquant(check_kquant_format(q_fmt), in(x), io(residual), in(norm_weight),
                                eps, static_cast<const uint32_t*>(wq_quant), bytes(wq_meta),
                                in(wkv), scratch, io(out), M, mode_from_caller(mode), in(w_index),
                                io(out_index), stream);
  return hipGetLastError();
}

// The plain re-layouts return hipGetLastError alone, with no launch status to prefer.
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

VELKORA_API hipError_t velkora_qkv_proj_shuffle_w_kquant(int32_t fmt, const void* src, void* quant,
                                                         void* meta, hipStream_t stream) {
  // Each k-quant re-layout differs only in the entry handed to kquant_shuffle, which checks fmt
  // and picks the status.
  return kquant_shuffle(velkora::qkv_proj_shuffle_w_kquant, fmt, src, quant, meta, stream);
}

VELKORA_API hipError_t velkora_qkv_proj_qk_shuffle_w_kquant(int32_t fmt, const void* src,
                                                            void* quant, void* meta,
                                                            hipStream_t stream) {
  return kquant_shuffle(velkora::qkv_proj_qk_shuffle_w_kquant, fmt, src, quant, meta, stream);
}

VELKORA_API hipError_t velkora_qkv_proj_v_shuffle_w_kquant(int32_t fmt, const void* src,
                                                           void* quant, void* meta,
                                                           hipStream_t stream) {
  return kquant_shuffle(velkora::qkv_proj_v_shuffle_w_kquant, fmt, src, quant, meta, stream);
}

VELKORA_API hipError_t velkora_qkv_proj_q_shuffle_w_kquant(int32_t fmt, const void* src,
                                                           void* quant, void* meta,
                                                           hipStream_t stream) {
  return kquant_shuffle(velkora::qkv_proj_q_shuffle_w_kquant, fmt, src, quant, meta, stream);
}

}  // extern "C"
