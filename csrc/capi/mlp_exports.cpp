// Exports of the dense MLP: the operators, their workspace query and the weight re-layouts. The
// operators map their decode flag to the mode (non-zero: Decode); the k-quant ones check their
// format ids from the last to the first.
#include <velkora/velkora.h>

#include "device/checks.h"
#include "mlp/mlp_dense.h"

namespace {
// These casts give the opaque C pointers the element types the velkora operators take: vk::bf16
// for activations, bf16 weights and fp8 scales, raw bytes for fp8 weights and k-quant metadata,
// and 32-bit words for packed k-quant data.
const vk::bf16* in(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* io(void* p) { return static_cast<vk::bf16*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
const uint32_t* words(const void* p) { return static_cast<const uint32_t*>(p); }
}  // namespace

using velkora::check_kquant_format;
using velkora::mode_from_decode_flag;

extern "C" {

// Forwards M unchanged to velkora::fused_mlp_workspace_bytes; this export runs no count test of
// its own.
VELKORA_API int64_t velkora_fused_mlp_workspace_bytes(int64_t M) {
  return velkora::fused_mlp_workspace_bytes(M);
}

// The operator only enqueues work, so hipGetLastError reports launch-time errors and not kernel
// completion. Because hipGetLastError returns and clears the thread's last runtime error, an error
// left by an earlier HIP call on this thread also surfaces here.
VELKORA_API hipError_t velkora_fused_mlp(const void* x, const void* w_gate_up, const void* w_down,
                                         void* out, void* workspace, int64_t M, int32_t decode,
                                         hipStream_t stream) {
  velkora::fused_mlp(in(x), in(w_gate_up), in(w_down), io(out), workspace, M,
                     mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

// The fp8 weights go on as raw bytes while their scales stay bf16. Apart from that, the mode
// mapping and the error path match the bf16 operator.
VELKORA_API hipError_t velkora_fused_mlp_fp8(const void* x, const void* w_gate_up,
                                             const void* gate_up_scales, const void* w_down,
                                             const void* down_scales, void* out, void* workspace,
                                             int64_t M, int32_t decode, hipStream_t stream) {
  velkora::fused_mlp_fp8(in(x), bytes(w_gate_up), in(gate_up_scales), bytes(w_down),
                         in(down_scales), io(out), workspace, M, mode_from_decode_flag(decode),
                         stream);
  return hipGetLastError();
}

// check_kquant_format returns the id it accepts, and only those returned values are passed to the
// operator. With both ids bad, the down_fmt report comes before any report for gate_up_fmt.
VELKORA_API hipError_t velkora_fused_mlp_kquant(int32_t gate_up_fmt, int32_t down_fmt,
                                                const void* x, const void* gate_up_quant,
                                                const void* gate_up_meta, const void* down_quant,
                                                const void* down_meta, void* out, void* workspace,
                                                int64_t M, int32_t decode, hipStream_t stream) {
  const int32_t down = check_kquant_format(down_fmt);
  const int32_t gate_up = check_kquant_format(gate_up_fmt);
  velkora::fused_mlp_kquant(gate_up, down, in(x), words(gate_up_quant), bytes(gate_up_meta),
                            words(down_quant), bytes(down_meta), io(out), workspace, M,
                            mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

// Only the gate/up projection is k-quant here, so a single format id is checked. The down weight
// is read as plain bf16 through in().
VELKORA_API hipError_t velkora_fused_mlp_kquant_bf16_down(int32_t gate_up_fmt, const void* x,
                                                          const void* gate_up_quant,
                                                          const void* gate_up_meta,
                                                          const void* w_down, void* out,
                                                          void* workspace, int64_t M,
                                                          int32_t decode, hipStream_t stream) {
  velkora::fused_mlp_kquant_bf16_down(check_kquant_format(gate_up_fmt), in(x),
                                      words(gate_up_quant), bytes(gate_up_meta), in(w_down),
                                      io(out), workspace, M, mode_from_decode_flag(decode),
                                      stream);
  return hipGetLastError();
}

// Gate and up are quantized separately, each with its own format id, packed words and metadata, so
// the three ids are checked. As in the fused case, the returned ids are what reach the operator.
VELKORA_API hipError_t velkora_fused_mlp_kquant_split(
    int32_t gate_fmt, int32_t up_fmt, int32_t down_fmt, const void* x, const void* gate_quant,
    const void* gate_meta, const void* up_quant, const void* up_meta, const void* down_quant,
    const void* down_meta, void* out, void* workspace, int64_t M, int32_t decode,
    hipStream_t stream) {
  const int32_t down = check_kquant_format(down_fmt);
  const int32_t up = check_kquant_format(up_fmt);
  const int32_t gate = check_kquant_format(gate_fmt);
  velkora::fused_mlp_kquant_split(gate, up, down, in(x), words(gate_quant), bytes(gate_meta),
                                  words(up_quant), bytes(up_meta), words(down_quant),
                                  bytes(down_meta), io(out), workspace, M,
                                  mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

// The split gate and up keep their own formats and are checked up first, then gate. The down
// weight is plain bf16, so no third id is tested.
VELKORA_API hipError_t velkora_fused_mlp_kquant_split_bf16_down(
    int32_t gate_fmt, int32_t up_fmt, const void* x, const void* gate_quant, const void* gate_meta,
    const void* up_quant, const void* up_meta, const void* w_down, void* out, void* workspace,
    int64_t M, int32_t decode, hipStream_t stream) {
  const int32_t up = check_kquant_format(up_fmt);
  const int32_t gate = check_kquant_format(gate_fmt);
  velkora::fused_mlp_kquant_split_bf16_down(gate, up, in(x), words(gate_quant), bytes(gate_meta),
                                            words(up_quant), bytes(up_meta), in(w_down), io(out),
                                            workspace, M, mode_from_decode_flag(decode), stream);
  return hipGetLastError();
}

// No size argument is taken, so the caller does not set the extent that is re-laid. The result is
// read back through hipGetLastError, as with the operators.
VELKORA_API hipError_t velkora_mlp_gate_up_shuffle_w(const void* src, void* dst,
                                                     hipStream_t stream) {
  velkora::mlp_gate_up_shuffle_w(in(src), io(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_mlp_gate_up_shuffle_w_fp8(const void* src, void* dst,
                                                         hipStream_t stream) {
  // The destination is cast inline because the helpers give only a const byte view.
  velkora::mlp_gate_up_shuffle_w_fp8(bytes(src), static_cast<uint8_t*>(dst), stream);
  return hipGetLastError();
}

// Here the shuffle's own return value is turned into the hipError_t through
// velkora::launch_status, rather than read through hipGetLastError. src stays untyped; quant
// receives 32-bit words and meta receives bytes.
VELKORA_API hipError_t velkora_mlp_gate_up_shuffle_w_kquant(int32_t fmt, const void* src,
                                                            void* quant, void* meta,
                                                            hipStream_t stream) {
  return velkora::launch_status(velkora::mlp_gate_up_shuffle_w_kquant(
      check_kquant_format(fmt), src, static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta),
      stream));
}

// This is the gate-only counterpart of the k-quant gate/up re-layout, with the same format check
// and status path.
VELKORA_API hipError_t velkora_mlp_gate_shuffle_w_kquant(int32_t fmt, const void* src, void* quant,
                                                         void* meta, hipStream_t stream) {
  return velkora::launch_status(velkora::mlp_gate_shuffle_w_kquant(
      check_kquant_format(fmt), src, static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta),
      stream));
}

// This is the up-only counterpart, with the same format check and status path.
VELKORA_API hipError_t velkora_mlp_up_shuffle_w_kquant(int32_t fmt, const void* src, void* quant,
                                                       void* meta, hipStream_t stream) {
  return velkora::launch_status(velkora::mlp_up_shuffle_w_kquant(
      check_kquant_format(fmt), src, static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta),
      stream));
}

// The bf16 down re-layout mirrors the gate/up one: there is no size argument, and errors come back
// through hipGetLastError.
VELKORA_API hipError_t velkora_mlp_down_shuffle_w(const void* src, void* dst, hipStream_t stream) {
  velkora::mlp_down_shuffle_w(in(src), io(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_mlp_down_shuffle_w_fp8(const void* src, void* dst,
                                                      hipStream_t stream) {
  // Like the fp8 gate/up re-layout, the destination is cast inline to mutable bytes.
  velkora::mlp_down_shuffle_w_fp8(bytes(src), static_cast<uint8_t*>(dst), stream);
  return hipGetLastError();
}

VELKORA_API hipError_t velkora_mlp_down_shuffle_w_kquant(int32_t fmt, const void* src,
                                                         void* quant, void* meta,
                                                         hipStream_t stream) {
  // The format is checked before the shuffle runs, and the shuffle's return passes through
  // velkora::launch_status.
  return velkora::launch_status(velkora::mlp_down_shuffle_w_kquant(
      check_kquant_format(fmt), src, static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta),
      stream));
}

}  // extern "C"
