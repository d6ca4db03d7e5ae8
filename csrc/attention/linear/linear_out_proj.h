// The linear-attention layer's output projection (geometries 0, 1 and 3): the gated norm's output
// A, M rows of the value width K = V, times the output weight (N = hidden rows of K inputs) into
// out, M x N bf16 row-major: out[m][n] = sum_k A[m][k] W[n][k].
//
//   geometry  K     N     column tiles N/128  split-K from (N/64, N/32, N/16 units: sk 2, 4, 8)
//   0         4096  2048  16                  32, 64, 128
//   1         6144  5120  40                  80, 160, 320
//   3         6144  2560  20                  40, 80, 160
//
// The shapes are the full-attention output projection's: the chains are the shared ones of
// gemm_core/proj_holders.h (the draft unit's 2048 x 4096 bf16 and formats 4, 6, 8, the rows of
// gemm_core/proj_rows_linear_out.h otherwise). docs/linear_attention.md, "The output projection",
// is the caller's contract.
//
// Modes (any value but 1 and 2 is Prefill):
//   Decode (2):           A row-major; the decode chain (row streams of 16 rows up to M = 16, 32
//                         above; split-K from N/64 compute units, scratch as its fp32 workspace).
//   PrefillShuffledA (1): A already in the activation form of the blk32 layout (docs/blk32.md),
//                         rows padded to roundup(M, 256); the scratch is not used (may be null).
//   Prefill (0):          A row-major, re-laid into the scratch, then the prefill GEMM on it.
// Every entry reads the geometry first (geometry 2 or none stops the process, also at M = 0); the
// k-quant entries then check the format against the dense-projection set {3, 4, 5, 6, 8, 20, 23};
// M = 0 then returns. The projection entries check no pointer: the layer hands them its own
// buffers.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "attention/linear/la_conventions.h"
#include "device/checks.h"

namespace velkora {

// The output projection's shape on a geometry tag.
template <class G>
struct LinearOutProjShape {
  static constexpr int64_t K = la::Shape<G>::V, N = G::kHidden;
};

void linear_out_proj(const vk::bf16* A, const vk::bf16* W, void* scratch, vk::bf16* out,
                     int64_t M, ProjMode mode, hipStream_t stream);
// W_data: the blk32 fp8 weight; W_scales: its bf16 block scales as velkora_proj_scale_shuffle_fp8
// lays them.
void linear_out_proj_fp8(const vk::bf16* A, const uint8_t* W_data, const vk::bf16* W_scales,
                         void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
                         hipStream_t stream);
void linear_out_proj_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                            const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                            ProjMode mode, hipStream_t stream);

// The weight's re-layouts, each one launch at the geometry's N x K: bf16 and fp8 (row-major) into
// the weight form of the blk32 layout, k-quant GGUF blocks into quant and meta planes.
void linear_out_proj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void linear_out_proj_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream);
void linear_out_proj_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                      uint8_t* meta, hipStream_t stream);

// Scratch bytes of a call of M rows, for either mode: a = roundup(M, 256) x K x 2 (the re-laid A);
// from N/64 compute units on, the larger of a and M x sk x N x 4 (the decode split-K partials at
// the rung the decode chain picks, select_splitk_rung).
int64_t linear_out_proj_scratch_bytes(int64_t M);

}  // namespace velkora
