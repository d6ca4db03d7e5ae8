// Exports of the geometry-2 layer entries (attention/mla/dsv4_fanout.h, dsv4_o_proj.h). Each
// checks its projection id and k-quant formats in the documented order, packs the entry's record
// where it has one and passes the mode form (2 is Decode, anything else Prefill); the entry checks
// the geometry, its scratch and the rest.
#include <velkora/velkora.h>

#include <cstdint>

#include "attention/mla/dsv4_fanout.h"
#include "attention/mla/dsv4_o_proj.h"
#include "device/checks.h"

namespace {

// Read-only bf16 view of an untyped argument, with no check.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
// Packs a k-quant weight's two planes, quant as uint32 words and meta as bytes, into the record
// the entries take; the pointers are only cast.
velkora::gemm_core::KQuantWeight planes(const void* quant, const void* meta) {
  return {static_cast<const uint32_t*>(quant), static_cast<const uint8_t*>(meta)};
}

}  // namespace

extern "C" {

// Sizing uses the same mode form as the entry, so mode 1 also sizes as Prefill here. The scratch
// passed to velkora_dsv4_attn_fanout should be sized with the same M and mode.
VELKORA_API int64_t velkora_dsv4_attn_fanout_scratch_bytes(int64_t M, int32_t mode) {
  return velkora::dsv4_attn_fanout_scratch_bytes(M, velkora::mode_from_caller(mode));
}

VELKORA_API hipError_t velkora_dsv4_attn_fanout(const void* x, const void* norm_weight, float eps,
                                                int32_t which, int32_t fmt, const void* w_quant,
                                                const void* w_meta, void* out, int32_t q_down_fmt,
                                                const void* q_down_quant, const void* q_down_meta,
                                                void* q_down_out, const void* index_w_prefill,
                                                const void* index_w_decode, void* index_out,
                                                void* scratch, int64_t M, int32_t mode,
                                                hipStream_t stream) {
  // These checks run before the record is built and stop the process at the first failure, so a
  // bad which is reported even when fmt is also bad.
  velkora::check_dsv4_proj_which(which);
  velkora::check_kquant_format(fmt);
  // q_down_fmt is checked on every call, whatever the q_down pointers hold.
  velkora::check_kquant_format(q_down_fmt);
  // Aggregate initialisation fills Dsv4AttnFanoutArgs by position, so this order must follow the
  // struct's field order. out and index_out stay untyped, while q_down_out is cast to bf16.
  const velkora::Dsv4AttnFanoutArgs args{in(x),
                                         in(norm_weight),
                                         eps,
                                         which,
                                         fmt,
                                         planes(w_quant, w_meta),
                                         out,
                                         q_down_fmt,
                                         planes(q_down_quant, q_down_meta),
                                         static_cast<vk::bf16*>(q_down_out),
                                         in(index_w_prefill),
                                         in(index_w_decode),
                                         index_out,
                                         scratch};
  // args lives in this frame only until the export returns; the entry receives its address, M and
  // the mode form.
  velkora::dsv4_attn_fanout(&args, M, velkora::mode_from_caller(mode), stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_dsv4_q_proj_scratch_bytes(int64_t M, int32_t mode) {
  // Sizing for velkora_dsv4_q_proj_kquant under the same M and mode form.
  return velkora::dsv4_q_proj_scratch_bytes(M, velkora::mode_from_caller(mode));
}

VELKORA_API hipError_t velkora_dsv4_q_proj_kquant(const void* x, const void* norm_weight, float eps,
                                                  int32_t q_fmt, const void* q_quant,
                                                  const void* q_meta, void* q_out,
                                                  int32_t index_q_fmt, const void* index_q_quant,
                                                  const void* index_q_meta, void* index_q_out,
                                                  void* scratch, int64_t M, int32_t mode,
                                                  hipStream_t stream) {
  // q_fmt is checked first, so it is the one reported when both formats are bad.
  velkora::check_kquant_format(q_fmt);
  velkora::check_kquant_format(index_q_fmt);  // also without an indexer output
  // The field order follows Dsv4QProjArgs, and both outputs are cast to bf16.
  const velkora::Dsv4QProjArgs args{in(x),
                                    in(norm_weight),
                                    eps,
                                    q_fmt,
                                    planes(q_quant, q_meta),
                                    static_cast<vk::bf16*>(q_out),
                                    index_q_fmt,
                                    planes(index_q_quant, index_q_meta),
                                    static_cast<vk::bf16*>(index_q_out),
                                    scratch};
  // The geometry, scratch and remaining checks are left to the entry.
  velkora::dsv4_q_proj_kquant(&args, M, velkora::mode_from_caller(mode), stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_dsv4_norm_proj_scratch_bytes(int32_t which, int64_t M, int32_t mode) {
  // The id is checked before sizing, so an out-of-range which stops the process instead of
  // returning a size.
  velkora::check_dsv4_proj_which(which);
  return velkora::dsv4_norm_proj_scratch_bytes(which, M, velkora::mode_from_caller(mode));
}

VELKORA_API hipError_t velkora_dsv4_norm_proj_bf16(int32_t which, const void* x,
                                                   const void* norm_weight, float eps,
                                                   const void* w, const void* w_narrow, void* out,
                                                   void* scratch, int64_t M, int32_t mode,
                                                   hipStream_t stream) {
  velkora::check_dsv4_proj_which(which);
  // bf16 form: w and w_narrow are both bf16 and no format id is checked; out stays untyped.
  velkora::dsv4_norm_proj_bf16(which, in(x), in(norm_weight), eps, in(w), in(w_narrow), out,
                               scratch, M, velkora::mode_from_caller(mode), stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_dsv4_norm_proj_kquant_scratch_bytes(int32_t which, int64_t M,
                                                                int32_t mode) {
  // Makes the same id check as velkora_dsv4_norm_proj_scratch_bytes before the k-quant sizing.
  velkora::check_dsv4_proj_which(which);
  return velkora::dsv4_norm_proj_kquant_scratch_bytes(which, M, velkora::mode_from_caller(mode));
}

VELKORA_API hipError_t velkora_dsv4_norm_proj_kquant(int32_t which, const void* x,
                                                     const void* norm_weight, float eps,
                                                     int32_t fmt, const void* w_quant,
                                                     const void* w_meta, void* out, void* scratch,
                                                     int64_t M, int32_t mode, hipStream_t stream) {
  // Here the format is checked before which, the reverse of velkora_dsv4_attn_fanout, so when both
  // are bad the format is reported.
  velkora::check_kquant_format(fmt);
  velkora::check_dsv4_proj_which(which);
  // planes() is used only for its casts; the entry takes the quant and meta planes as separate
  // arguments.
  const velkora::gemm_core::KQuantWeight w = planes(w_quant, w_meta);
  velkora::dsv4_norm_proj_kquant(which, in(x), in(norm_weight), eps, fmt, w.quant, w.meta, out,
                                 scratch, M, velkora::mode_from_caller(mode), stream);
  return hipGetLastError();
}

VELKORA_API int64_t velkora_dsv4_o_proj_scratch_bytes(int64_t M, int32_t mode) {
  // Sizing for velkora_dsv4_o_proj_kquant under the same M and mode form.
  return velkora::dsv4_o_proj_scratch_bytes(M, velkora::mode_from_caller(mode));
}

VELKORA_API hipError_t velkora_dsv4_o_proj_kquant(const void* x, const float* cos, const float* sin,
                                                  int32_t grouped_fmt,
                                                  const void* const* grouped_quant,
                                                  const void* const* grouped_meta, int32_t out_fmt,
                                                  const void* out_quant, const void* out_meta,
                                                  void* out, void* scratch, int64_t M, int32_t mode,
                                                  hipStream_t stream) {
  // grouped_fmt is checked first. The grouped planes are arrays of pointers and are passed as they
  // are, without planes().
  velkora::check_kquant_format(grouped_fmt);
  velkora::check_kquant_format(out_fmt);
  // The field order follows Dsv4OProjArgs; cos and sin pass as float, and out is cast to bf16.
  const velkora::Dsv4OProjArgs args{in(x),
                                    cos,
                                    sin,
                                    grouped_fmt,
                                    grouped_quant,
                                    grouped_meta,
                                    out_fmt,
                                    planes(out_quant, out_meta),
                                    static_cast<vk::bf16*>(out),
                                    scratch};
  velkora::dsv4_o_proj_kquant(&args, M, velkora::mode_from_caller(mode), stream);
  // Returns the thread's last HIP error.
  return hipGetLastError();
}

}  // extern "C"
