// Exports of the attention output gate and output projection: the operators, the projection on a
// pre-laid activation, the weight re-layouts and the scratch query. The operators map their decode
// flag to the mode (non-zero: Decode); the k-quant ones check the format id first.
#include <velkora/velkora.h>

#include "attention/full/out_scale_oproj.h"
#include "device/checks.h"

namespace {
// The helpers only retype, and null pointers pass through as null.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
}  // namespace

using velkora::mode_from_decode_flag;

extern "C" {

// No check on M here; the size comes from the callee alone.
VELKORA_API int64_t velkora_attn_out_scale_oproj_scratch_bytes(int64_t M) {
  return velkora::attn_out_scale_oproj_scratch_bytes(M);
}

// gate_stride, scratch and M go on unchecked; any validation is left to the callee.
VELKORA_API hipError_t velkora_attn_out_scale_oproj(const void* x, const void* gate,
                                                    int64_t gate_stride, const void* w,
                                                    void* scratch, void* out, int64_t M,
                                                    int32_t decode, hipStream_t stream) {
  velkora::attn_out_scale_oproj(in(x), in(gate), gate_stride, in(w), scratch, io(out), M,
                                mode_from_decode_flag(decode), stream);
  // hipGetLastError returns and clears the thread's last runtime error, so this may report a
  // failure that was pending before the call.
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_attn_out_scale_oproj_fp8(const void* x, const void* gate,
                                                        int64_t gate_stride, const void* w_data,
                                                        const void* w_scales, void* scratch,
                                                        void* out, int64_t M, int32_t decode,
                                                        hipStream_t stream) {
  // w_data goes on as raw bytes, while w_scales is read as bf16.
  velkora::attn_out_scale_oproj_fp8(in(x), in(gate), gate_stride, bytes(w_data), in(w_scales),
                                    scratch, io(out), M, mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_attn_out_scale_oproj_kquant(int32_t fmt, const void* x,
                                                           const void* gate, int64_t gate_stride,
                                                           const void* w_quant, const void* w_meta,
                                                           void* scratch, void* out, int64_t M,
                                                           int32_t decode, hipStream_t stream) {
  // The id the callee receives is check_kquant_format's return value, not fmt directly.
  velkora::attn_out_scale_oproj_kquant(velkora::check_kquant_format(fmt), in(x), in(gate),
                                       gate_stride, static_cast<const uint32_t*>(w_quant),
                                       static_cast<const uint8_t*>(w_meta), scratch, io(out), M,
                                       mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

// Unlike the operators, this form takes no scratch, gate or decode flag, only the activation, the
// weight and M.
VELKORA_API hipError_t velkora_attn_oproj_shuffled_a(const void* a, const void* w, void* out,
                                                     int64_t M, hipStream_t stream) {
  velkora::attn_oproj_shuffled_a(in(a), in(w), io(out), M, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_attn_oproj_shuffled_a_fp8(const void* a, const void* w_data,
                                                         const void* w_scales, void* out,
                                                         int64_t M, hipStream_t stream) {
  velkora::attn_oproj_shuffled_a_fp8(in(a), bytes(w_data), in(w_scales), io(out), M, stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_attn_oproj_shuffled_a_kquant(int32_t fmt, const void* a,
                                                            const void* w_quant,
                                                            const void* w_meta, void* out,
                                                            int64_t M, hipStream_t stream) {
  // The format id is checked here as in the operator form, and the callee gets the checked id.
  velkora::attn_oproj_shuffled_a_kquant(velkora::check_kquant_format(fmt), in(a),
                                        static_cast<const uint32_t*>(w_quant),
                                        static_cast<const uint8_t*>(w_meta), io(out), M, stream);
  return hipGetLastError();
}

// No sizes are passed, so the callee's own geometry decides how much of src and dst is touched.
VELKORA_API hipError_t velkora_attn_out_scale_oproj_shuffle_w(const void* src, void* dst,
                                                              hipStream_t stream) {
  velkora::attn_out_scale_oproj_shuffle_w(in(src), io(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_attn_out_scale_oproj_shuffle_w_fp8(const void* src, void* dst,
                                                                  hipStream_t stream) {
  velkora::attn_out_scale_oproj_shuffle_w_fp8(bytes(src), static_cast<uint8_t*>(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_attn_out_scale_oproj_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                     void* quant, void* meta,
                                                                     hipStream_t stream) {
  // src goes on untyped, and only the outputs are retyped, to uint32_t and uint8_t.
  velkora::attn_out_scale_oproj_shuffle_w_kquant(velkora::check_kquant_format(fmt), src,
                                                 static_cast<uint32_t*>(quant),
                                                 static_cast<uint8_t*>(meta), stream);
  // Unlike the qkv k-quant re-layouts, this returns only hipGetLastError and not the re-layout's
  // own return.
  return hipGetLastError();
}

}  // extern "C"
