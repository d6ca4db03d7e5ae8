// The input projection of a full-attention layer (geometries 0, 1 and 3): M rows of the hidden
// state x (K bf16 values, row-major), optionally RMS-normalised, multiplied by the fused q|gate, k,
// v weight into out (M x N bf16, row-major), and on geometry 3 also by the indexer weight into
// out_index (M x 640).
//
//   geometry  K     q|gate  k     v     fused N  indexer N
//   0         2048  8192    512   512   9216     none
//   1         5120  12288   1024  1024  14336    none
//   3         2560  12288   512   512   13312    640
//
// Output row: the weight's row order is kept, so column n is the dot product with weight row n:
// per query head its 256 query values and then its 256 gate values, then the k heads, then the v
// heads (VelkoraModelConfig's q_head_stride, gate_offset, k_offset and v_offset).
//
// Scratch (qkv_proj_scratch_bytes(M) bytes, Mp = roundup(M, 256)):
//   A region, Mp x K x 2 bytes at 0: the prepared rows (Decode: row-major, Prefill: the
//     activation form of the blk32 layout); the fp32 region after it: split-K partials.
//   When nothing is prepared (Decode without a norm weight) the whole buffer is fp32 region and
//   may be null as long as no projection splits (the fused ones never do; the indexer does from
//   10 compute units).
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "attention/full/out_scale_oproj.h"
#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

// Input-projection shapes of a geometry: K the hidden size, N the fused width, its halves (qk|v
// and q|kv), and the indexer's width (0 where there is none).
template <class G>
struct QkvShape {
  static constexpr int64_t K = G::kHidden;
  static constexpr int64_t kHeadVals = G::kHeadDim;
  static constexpr int64_t Q = 2 * int64_t{G::kQHeads} * kHeadVals;  // queries with their gates
  static constexpr int64_t KV1 = int64_t{G::kKvHeads} * kHeadVals;   // the k (or the v) block
  static constexpr int64_t N = Q + 2 * KV1;
  static constexpr int64_t QK = Q + KV1, V = KV1, KV = 2 * KV1;
  static constexpr int64_t kIndexN = G::id == kQwen38FlashNext ? 640 : 0;
};

// f(G{}) for the active geometry when it has the input projection, else the geometry report. The
// geometries with full-attention layers are those of the output projection.
template <class F>
decltype(auto) with_qkv_geometry(F&& f) {
  return with_oproj_geometry(static_cast<F&&>(f));
}

// The A operand of the projections (see the scratch layout above). Returns x itself when M is 0,
// or when there is no norm weight and mode is not Prefill; otherwise normalises and/or re-lays x
// into *scratch, advances *scratch past the A region and, unless mode was Decode, sets *mode to
// PrefillShuffledA. A null *scratch that is needed stops the process.
template <int64_t K>
const vk::bf16* prepare_qkv_a(const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w,
                              float eps, void** scratch, int64_t M, ProjMode* mode,
                              hipStream_t stream);

// The fused entries: bf16 weight, fp8 data with its block scales, or k-quant planes of format fmt
// (the dense-projection set; the id the weight was re-laid with). The k-quant entry takes the mode
// as given, PrefillShuffledA included (x then in the activation form, unless a norm is given).
void qkv_proj(const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w, float eps,
              const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
              const vk::bf16* w_index, vk::bf16* out_index, hipStream_t stream);
void qkv_proj_fp8(const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w, float eps,
                  const uint8_t* w_data, const vk::bf16* w_scales, void* scratch, vk::bf16* out,
                  int64_t M, ProjMode mode, const vk::bf16* w_index, vk::bf16* out_index,
                  hipStream_t stream);
void qkv_proj_kquant(int32_t fmt, const vk::bf16* x, vk::bf16* residual, const vk::bf16* norm_w,
                     float eps, const uint32_t* w_quant, const uint8_t* w_meta, void* scratch,
                     vk::bf16* out, int64_t M, ProjMode mode, const vk::bf16* w_index,
                     vk::bf16* out_index, hipStream_t stream);

// The split-half forms: the weight as two halves, each in its own form, the output as two
// row-major blocks, the first half's M x N1 at out and the second's M x N2 at out + M x N1 (not the
// fused row). qk|v: the qk half (q, gate and k rows) and the v half, k-quant planes of formats
// qk_fmt and v_fmt; q|kv: the q half (q and gate rows), k-quant planes of format q_fmt, and the kv
// half (k and v rows) in bf16, in the blk32 weight form. The same norm, scratch, mode and indexer
// as the fused entries, except that M = 0 returns at once whatever w_index. Decode with 1 to 32
// rows runs one segmented pair and its reduction (equal qk|v formats stop there); other calls run
// the two half projections.
void qkv_proj_pair_kquant(int32_t qk_fmt, int32_t v_fmt, const vk::bf16* x, vk::bf16* residual,
                          const vk::bf16* norm_w, float eps, const uint32_t* wqk_quant,
                          const uint8_t* wqk_meta, const uint32_t* wv_quant,
                          const uint8_t* wv_meta, void* scratch, vk::bf16* out, int64_t M,
                          ProjMode mode, const vk::bf16* w_index, vk::bf16* out_index,
                          hipStream_t stream);
void qkv_proj_q_kv_kquant(int32_t q_fmt, const vk::bf16* x, vk::bf16* residual,
                          const vk::bf16* norm_w, float eps, const uint32_t* wq_quant,
                          const uint8_t* wq_meta, const vk::bf16* wkv, void* scratch,
                          vk::bf16* out, int64_t M, ProjMode mode, const vk::bf16* w_index,
                          vk::bf16* out_index, hipStream_t stream);

// Scratch bytes of one call of M rows at the process's compute-unit count (0 for M = 0).
int64_t qkv_proj_scratch_bytes(int64_t M);

// The halves of the split-half forms run on their own: one projection of A (M x K row-major, or
// in the activation form under PrefillShuffledA; no norm, no preparation) into out (M x N of the
// half), with scratch as that projection's a_scratch (Prefill) or split-K workspace (Decode). The
// k-quant halves take the planes of format fmt (the dense-projection set), the kv half its bf16
// weight in the blk32 weight form. The v and kv halves, and the geometry-0 q half, split K in
// decode by the compute-unit count (gemm_core/gemm_decode_proj.h); the qk half and the q halves of
// geometries 1 and 3 never do.
void qkv_proj_qk_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                        const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                        ProjMode mode, hipStream_t stream);
void qkv_proj_v_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                       const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                       ProjMode mode, hipStream_t stream);
void qkv_proj_q_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                       const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                       ProjMode mode, hipStream_t stream);
void qkv_proj_kv(const vk::bf16* a, const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
                 ProjMode mode, hipStream_t stream);

// Scratch bytes of the v or the kv half run alone for M rows: max(Mp x K x 2, M x sk x N x 4), the
// re-laid activation or the split-K partials, sk being the half's split factor at the process's
// compute-unit count (0 where it does not split).
int64_t qkv_proj_v_scratch_bytes(int64_t M);
int64_t qkv_proj_kv_scratch_bytes(int64_t M);

// The weight re-layouts into the weight form of the blk32 layout, at the active geometry's shape:
// the fused weight (bf16, fp8 data), the indexer weight (geometry 3 only) and the bf16 kv half.
void qkv_proj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void qkv_proj_index_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void qkv_proj_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream);
void qkv_proj_kv_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);

// The k-quant weight re-layouts (GGUF blocks of the N x K weight into the quant and meta planes):
// the fused weight and the qk, v and q halves. Each returns the re-layout launch's status.
hipError_t qkv_proj_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                     hipStream_t stream);
hipError_t qkv_proj_qk_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                        uint8_t* meta, hipStream_t stream);
hipError_t qkv_proj_v_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                       uint8_t* meta, hipStream_t stream);
hipError_t qkv_proj_q_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                       uint8_t* meta, hipStream_t stream);

}  // namespace velkora
