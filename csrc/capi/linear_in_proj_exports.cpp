// Exports of the linear-attention input projection's weight re-layouts. The k-quant ones check
// the format id against the k-quant ids first; each entry then reads the geometry and checks its
// buffers (attention/linear/linear_in_proj.h).
#include <velkora/velkora.h>

#include <cstdint>

#include "attention/linear/linear_in_proj.h"
#include "device/checks.h"

extern "C" {

// The bf16 input-projection weights are re-laid from src into dst. Per the file's opening comment,
// the entry reads the geometry and checks its own buffers.
VELKORA_API hipError_t velkora_linear_in_proj_shuffle_w(const void* src, void* dst,
                                                        hipStream_t stream) {
  velkora::linear_in_proj_shuffle_w(static_cast<const vk::bf16*>(src), static_cast<vk::bf16*>(dst),
                                    stream);
  return hipGetLastError();
}

// The qz weights are re-laid as raw fp8 bytes; as with the bf16 variant, the status returned is
// hipGetLastError().
VELKORA_API hipError_t velkora_linear_in_proj_qz_shuffle_w_fp8(const void* src, void* dst,
                                                               hipStream_t stream) {
  velkora::linear_in_proj_qz_shuffle_w_fp8(static_cast<const uint8_t*>(src),
                                           static_cast<uint8_t*>(dst), stream);
  return hipGetLastError();
}

// The ba projection is re-laid separately from the qz and qkv parts; the inputs and outputs are
// bf16.
VELKORA_API hipError_t velkora_linear_in_proj_ba_shuffle_w(const void* src, void* dst,
                                                           hipStream_t stream) {
  velkora::linear_in_proj_ba_shuffle_w(static_cast<const vk::bf16*>(src),
                                       static_cast<vk::bf16*>(dst), stream);
  return hipGetLastError();
}

// The k-quant qz re-layout checks fmt first, so an unknown id stops before the entry reads the
// geometry or touches any buffer.
VELKORA_API hipError_t velkora_linear_in_proj_qz_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                  void* quant, void* meta,
                                                                  hipStream_t stream) {
  velkora::linear_in_proj_qz_shuffle_w_kquant(velkora::check_kquant_format(fmt), src,
                                              static_cast<uint32_t*>(quant),
                                              static_cast<uint8_t*>(meta), stream);
  return hipGetLastError();
}

// The qkv part gets its own k-quant re-layout into its quant and meta planes, with the same format
// check first.
VELKORA_API hipError_t velkora_linear_in_proj_qkv_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                   void* quant, void* meta,
                                                                   hipStream_t stream) {
  velkora::linear_in_proj_qkv_shuffle_w_kquant(velkora::check_kquant_format(fmt), src,
                                               static_cast<uint32_t*>(quant),
                                               static_cast<uint8_t*>(meta), stream);
  return hipGetLastError();
}

// The z part is re-laid on its own in the same way. This lets qkv and z be stored as separate
// k-quant planes, each with its own format id.
VELKORA_API hipError_t velkora_linear_in_proj_z_shuffle_w_kquant(int32_t fmt, const void* src,
                                                                 void* quant, void* meta,
                                                                 hipStream_t stream) {
  velkora::linear_in_proj_z_shuffle_w_kquant(velkora::check_kquant_format(fmt), src,
                                             static_cast<uint32_t*>(quant),
                                             static_cast<uint8_t*>(meta), stream);
  return hipGetLastError();
}

}  // extern "C"
