// Exports: k-quant size queries and the MoE k-quant expert re-lays.
#include <velkora/velkora.h>

#include "device/checks.h"
#include "embedding/embedding.h"
#include "gemm/kquant_sizes.h"
#include "gemm/moe_kquant_shuffle.h"

using namespace velkora;

extern "C" {

// Each size query first checks fmt against the k-quant ids, so an id outside them stops in
// check_kquant_format before any size is computed.
int64_t velkora_kquant_gguf_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return kquant_gguf_bytes(check_kquant_format(fmt), rows, cols);
}

int64_t velkora_kquant_quant_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return kquant_quant_bytes(check_kquant_format(fmt), rows, cols);
}

int64_t velkora_kquant_meta_bytes(int32_t fmt, int64_t rows, int64_t cols) {
  return kquant_meta_bytes(check_kquant_format(fmt), rows, cols);
}

// The lm-head queries take their shape from lm_head_shape rather than from the caller, so the
// sizes follow the vocabulary and hidden width it reports.
int64_t velkora_lm_head_kquant_quant_bytes(int32_t fmt) {
  int64_t vocab, hidden;
  lm_head_shape(&vocab, &hidden);
  return kquant_quant_bytes(check_kquant_format(fmt), vocab, hidden);
}

int64_t velkora_lm_head_kquant_meta_bytes(int32_t fmt) {
  int64_t vocab, hidden;
  lm_head_shape(&vocab, &hidden);
  return kquant_meta_bytes(check_kquant_format(fmt), vocab, hidden);
}

// This gives the GGUF-side size of the same lm-head matrix, for the same vocab and hidden shape as
// the two queries above.
int64_t velkora_lm_head_kquant_gguf_bytes(int32_t fmt) {
  int64_t vocab, hidden;
  lm_head_shape(&vocab, &hidden);
  return kquant_gguf_bytes(check_kquant_format(fmt), vocab, hidden);
}

// The expert queries take only a format and an expert count; the per-expert shapes come from the
// moe_kquant size functions themselves.
int64_t velkora_moe_kquant_gate_up_quant_bytes(int32_t fmt, int32_t experts) {
  return moe_kquant_gate_up_quant_bytes(check_kquant_format(fmt), experts);
}

int64_t velkora_moe_kquant_gate_up_meta_bytes(int32_t fmt, int32_t experts) {
  return moe_kquant_gate_up_meta_bytes(check_kquant_format(fmt), experts);
}

int64_t velkora_moe_kquant_down_quant_bytes(int32_t fmt, int32_t experts) {
  return moe_kquant_down_quant_bytes(check_kquant_format(fmt), experts);
}

int64_t velkora_moe_kquant_down_meta_bytes(int32_t fmt, int32_t experts) {
  return moe_kquant_down_meta_bytes(check_kquant_format(fmt), experts);
}

// Gate and up are re-laid together into one quant plane and one meta plane. The operation's own
// return value is discarded, and the status handed back is hipGetLastError() read right after the
// enqueue.
hipError_t velkora_moe_kquant_shuffle_gate_up(int32_t fmt, const void* gate, const void* up,
                                              void* quant, void* meta, int32_t experts,
                                              hipStream_t stream) {
  (void)moe_kquant_shuffle_gate_up(check_kquant_format(fmt), gate, up,
                                   static_cast<uint32_t*>(quant), static_cast<uint8_t*>(meta),
                                   experts, stream);
  return hipGetLastError();
}

// The down projection is re-laid on its own. As with gate/up, the format is checked before the
// call, and the result reported is hipGetLastError().
hipError_t velkora_moe_kquant_shuffle_down(int32_t fmt, const void* down, void* quant, void* meta,
                                           int32_t experts, hipStream_t stream) {
  (void)moe_kquant_shuffle_down(check_kquant_format(fmt), down, static_cast<uint32_t*>(quant),
                                static_cast<uint8_t*>(meta), experts, stream);
  return hipGetLastError();
}

}  // extern "C"
