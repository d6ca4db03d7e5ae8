// The model's two ends on the input and output side: the token embedding gather and the LM head.
//
// Gather: output row i is the bf16 table row of token ids[i], H = the active geometry's hidden
// width. An id outside 0 .. V - 1 (V the geometry's vocabulary; a -1 padding id, say) gives a row
// of zeros instead of reading outside the table.
//
// LM head: out (M x V fp32 logits, row stride V) = x (M x H bf16) x W^T, W the geometry's V x H
// vocabulary matrix. Each logit is an fp32 sum of products of bf16 activations and bf16 weights
// and is not rounded further. A k-quant weight enters the products as its GGUF dequantised value
// (fp32) rounded to bf16, nearest even. Decode (any M >= 1, the exports take it up to 32 rows)
// streams 128-column tiles over 16 or 32 rows; prefill re-lays x into a_scratch (the activation
// form of the blk32 layout, rows padded to 256) and runs the LDS-tiled GEMM on 256 x 128 tiles.
// The bf16 weight is the checkpoint's V x H matrix (row v = token v) in the blk32 weight form, as
// lm_head_shuffle_weight writes it; the k-quant weight is the pair of planes
// lm_head_kquant_shuffle_weight writes from the GGUF tensor.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

#include <velkora/device.h>

#include "device/geometry.h"
#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

// X(G, args...) for every geometry tag: every geometry has both model ends.
#define VELKORA_EDGE_GEOMETRIES(X, ...)                                                      \
  X(Qwen36MoeA3B, __VA_ARGS__) X(Qwen3627B, __VA_ARGS__) X(DeepSeekV4Flash, __VA_ARGS__) \
  X(Qwen38FlashNext, __VA_ARGS__)

// f(G{}) for the active geometry, else the geometry report.
template <class F>
decltype(auto) with_edge_geometry(F&& f) {
  return with_geometry_of<Qwen36MoeA3B, Qwen3627B, DeepSeekV4Flash, Qwen38FlashNext>(
      static_cast<F&&>(f));
}

// The LM head weight shape (vocabulary x hidden width) of the active geometry; no geometry, or
// an id outside 0..3, stops the process.
void lm_head_shape(int64_t* vocab, int64_t* hidden);

// ---- embedding gather ---------------------------------------------------------------------------

// One launch of the active geometry's kernel (n = 0 launches nothing). Returns the status of the
// launch, hipSuccess when there was none.
hipError_t gather_embedding(const int64_t* ids, const vk::bf16* table, vk::bf16* out, int64_t n,
                            hipStream_t stream);
// The launcher of hidden width H: grid min(64 x compute units, ceil(n x H/8 / 256)), 256 threads.
template <int64_t H>
hipError_t launch_gather_embedding(const int64_t* ids, const vk::bf16* table, vk::bf16* out,
                                   int64_t n, hipStream_t stream);

// ---- LM head ------------------------------------------------------------------------------------

hipError_t lm_head_shuffle_weight(const vk::bf16* w_src, vk::bf16* w_dst, hipStream_t stream);
// ceil(M/256) x 256 x H x 2: a_scratch of a prefill call of M rows.
int64_t lm_head_prefill_scratch_bytes(int64_t M);
hipError_t lm_head_gemm_decode(const vk::bf16* x, const vk::bf16* w, float* out, int64_t M,
                               hipStream_t stream);
hipError_t lm_head_gemm_prefill(const vk::bf16* x, const vk::bf16* w, void* a_scratch, float* out,
                                int64_t M, hipStream_t stream);
hipError_t lm_head_kquant_shuffle_weight(int32_t fmt, const void* gguf_src, uint32_t* quant,
                                         uint8_t* meta, hipStream_t stream);
hipError_t lm_head_kquant_gemm_decode(int32_t fmt, const vk::bf16* x, const uint32_t* quant,
                                      const uint8_t* meta, float* out, int64_t M,
                                      hipStream_t stream);
hipError_t lm_head_kquant_gemm_prefill(int32_t fmt, const vk::bf16* x, const uint32_t* quant,
                                       const uint8_t* meta, void* a_scratch, float* out, int64_t M,
                                       hipStream_t stream);

namespace lm_head {

// The operands of one GEMM launch: a is x (decode) or a_scratch (prefill); w.quant holds the blk32
// bf16 weight for the bf16 form (Q = 0), else the planes of format Q.
struct Operands {
  const vk::bf16* a;
  gemm_core::KQuantWeight w;
  float* out;
  int64_t M;
};

// The instances: one table of geometry tag x weight form (0 = bf16, then the general-GEMM set) x
// kernel form (decode S = 16 or 32; 0 = prefill), compiled by the lm_head_*_instances units.
#define VELKORA_LM_HEAD_FORMS(X, G, Q) X(G, Q, 16) X(G, Q, 32) X(G, Q, 0)

// One launch of the kernel (G, Q, S): grid (V/128, 1) for S 16, (V/128, ceil(M/32)) for S 32,
// (ceil(M/256) x V/128) for prefill. Returns its status.
template <class G, int Q, int S>
hipError_t launch(const Operands& o, hipStream_t stream);

#define VELKORA_LM_HEAD_LAUNCH(G, Q, S) \
  extern template hipError_t launch<G, Q, S>(const Operands&, hipStream_t);
#define VELKORA_LM_HEAD_EXTERN_GEOMETRY(G, Q) VELKORA_LM_HEAD_FORMS(VELKORA_LM_HEAD_LAUNCH, G, Q)
#define VELKORA_LM_HEAD_EXTERN(Q) VELKORA_EDGE_GEOMETRIES(VELKORA_LM_HEAD_EXTERN_GEOMETRY, Q)
VELKORA_LM_HEAD_EXTERN(0)
VELKORA_KQUANT_SET_GENERAL_GEMM(VELKORA_LM_HEAD_EXTERN)
#undef VELKORA_LM_HEAD_EXTERN
#undef VELKORA_LM_HEAD_EXTERN_GEOMETRY
#undef VELKORA_LM_HEAD_LAUNCH

}  // namespace lm_head
}  // namespace velkora
