// The last step of a full-attention layer (geometries 0, 1 and 3): the attention output x (M rows
// of K = query heads x 256 bf16 values) is gated element by element with the gate half of the
// fused QKV projection, and the gated rows are multiplied by the output-projection weight
// (N = hidden width) into the layer output (M x N bf16, row-major).
//
//   geometry  K     N
//   0         4096  2048
//   1         6144  5120
//   3         6144  2560
//
// The gate: gated(r, c) = bf16(x(r, c) * sigmoid(g(r, c))), in fp32 with one rounding to nearest
// even. g(r, c) for column c = 256 h + d (query head h, dimension d) is gate[r * gate_stride +
// 512 h + d]: the gate rows are read where the fused QKV projection writes them (each head's 256
// query values followed by its 256 gate values), so `gate` points at head 0's gate half of row 0
// and `gate_stride` is the fused row's length, in elements. Gate rows and the stride keep 16-byte
// alignment (the stride is a multiple of 8 elements).
//
// Scratch (attn_out_scale_oproj_scratch_bytes(M) bytes, required in both modes):
//   Prefill: the gated activation in the activation form of the blk32 layout (docs/blk32.md),
//            roundup(M, 256) rows; written by the re-layout, whose loader gates on the fly.
//   Decode:  the gated activation row-major (M x K) at offset 0, then the split-K workspace at
//            M x K x 2 bytes.
// Both paths compute the gate with the same function, so they project the same bf16 activation.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

// Output-projection shape of a geometry: K input columns (every query head), N output columns.
template <class G>
struct OprojShape {
  static constexpr int64_t K = int64_t{G::kQHeads} * G::kHeadDim, N = G::kHidden;
};

// f(G{}) for the active geometry when it has the output projection, else the geometry report.
template <class F>
decltype(auto) with_oproj_geometry(F&& f) {
  const int32_t g = active_geometry();
  switch (g) {
    case kQwen36MoeA3B:
      return static_cast<F&&>(f)(Qwen36MoeA3B{});
    case kQwen3627B:
      return static_cast<F&&>(f)(Qwen3627B{});
    case kQwen38FlashNext:
      return static_cast<F&&>(f)(Qwen38FlashNext{});
    default:
      fail_geometry(g);
  }
}

// Scale and project. Any geometry but 0, 1 and 3 stops, also at M = 0; M = 0 then returns.
void attn_out_scale_oproj(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride,
                          const vk::bf16* w, void* scratch, vk::bf16* out, int64_t M,
                          ProjMode mode, hipStream_t stream);
void attn_out_scale_oproj_fp8(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride,
                              const uint8_t* w_data, const vk::bf16* w_scales, void* scratch,
                              vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);
void attn_out_scale_oproj_kquant(int32_t fmt, const vk::bf16* x, const vk::bf16* gate,
                                 int64_t gate_stride, const uint32_t* w_quant,
                                 const uint8_t* w_meta, void* scratch, vk::bf16* out, int64_t M,
                                 ProjMode mode, hipStream_t stream);

// Projection alone, on an activation the caller already gated and wrote in the activation form
// (roundup(M, 256) rows).
void attn_oproj_shuffled_a(const vk::bf16* a, const vk::bf16* w, vk::bf16* out, int64_t M,
                           hipStream_t stream);
void attn_oproj_shuffled_a_fp8(const vk::bf16* a, const uint8_t* w_data, const vk::bf16* w_scales,
                               vk::bf16* out, int64_t M, hipStream_t stream);
void attn_oproj_shuffled_a_kquant(int32_t fmt, const vk::bf16* a, const uint32_t* w_quant,
                                  const uint8_t* w_meta, vk::bf16* out, int64_t M,
                                  hipStream_t stream);

// The weight's re-layouts: bf16 and fp8 (N x K row-major) into the weight form of the blk32
// layout (fp8 scales through proj_scale_shuffle_fp8); k-quant GGUF blocks into quant and meta
// planes (dense-projection formats).
void attn_out_scale_oproj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void attn_out_scale_oproj_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream);
void attn_out_scale_oproj_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                           uint8_t* meta, hipStream_t stream);

// Scratch bytes of one call of M rows: the larger of the decode need (M x K x 2 + the split-K
// workspace for the rung the compute-unit count selects) and the prefill need
// (roundup(M, 256) x K x 2).
int64_t attn_out_scale_oproj_scratch_bytes(int64_t M);

// Stops unless the scratch is given and the mode is Prefill or Decode.
void check_oproj_scratch(const char* name, const void* scratch, ProjMode mode);

// The gate of the decode path: writes the gated activation row-major (M x K) to `out` with
// out_scale_kernel<G> and returns where the split-K workspace begins (out + M x K x 2 bytes).
// G is Qwen36MoeA3B, Qwen3627B or Qwen38FlashNext.
template <class G>
float* launch_out_scale(const vk::bf16* x, const vk::bf16* gate, int64_t gate_stride, void* out,
                        int64_t M, hipStream_t stream);

}  // namespace velkora
