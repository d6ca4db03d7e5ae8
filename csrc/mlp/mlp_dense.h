// The dense MLP of geometry 1 (hidden H = 5120, intermediate I = 17408):
//
//   out = down(act),  act = bf16(silu(g) x u),  [g | u] = bf16(x x gate_up^T)
//
// with silu(g) = g / (1 + exp(-g)) in fp32 from the bf16 gate and up values, rounded once to
// nearest even. No clamp: for very negative finite g the activation is a signed zero, for very
// positive g it is bf16(g x u); g = -inf gives NaN (-inf / inf, the formula as it stands). The
// gate_up weight is one 2I x H matrix (gate rows, then up rows), the down weight H x I.
//
// Two steps on the caller's stream:
//   1. gate/up: the projection chain at N 2I, K H, into the gate|up output (fused layout: one row
//      of 2I values per token, gate columns first); for gate and up halves stored in two formats,
//      the gate|up cut (cut layout: the M x I gate block, then the M x I up block).
//   2. SwiGLU + down: Decode writes the activation row-major with swiglu_kernel, then the decode
//      half of the down chain reads it; Prefill applies SwiGLU while re-laying the activation into
//      the blk32 layout (docs/blk32.md), whose pad rows are zeros, then the prefill GEMM reads it.
//      Both paths compute the activation with the same function, so they project the same bits.
//
// Workspace (fused_mlp_workspace_bytes(M), carved per call):
//   [0, M x 4I bytes)  the gate|up output
//   the rest           the projection scratch: the gate/up step's (Prefill: x re-laid, roundup(M,
//                      256) x H bf16; the cut's segmented pair: its split arm's partials, up to
//                      M x 4 x I fp32), then the SwiGLU + down step's (Decode: the activation, M x I
//                      bf16, then the down projection's split-K partials, M x sk x H fp32;
//                      Prefill: the blk32 activation, roundup(M, 256) x I bf16).
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "device/checks.h"
#include "device/geometry.h"

namespace velkora {

// The dense MLP's shape, from the geometry tag.
template <class G>
struct MlpShape {
  static constexpr int64_t H = G::kHidden, I = G::kMlpInter, GateUp = 2 * I;
};
using DenseMlp = MlpShape<Qwen3627B>;

// Where the SwiGLU reads the gate and up values of row r: gate + r x stride and up + r x stride,
// I values each. Fused layout: {gate|up output, + I elements, 2I}; cut layout: {gate|up output,
// + M x I elements, I}.
struct GateUp {
  const vk::bf16* gate;
  const vk::bf16* up;
  int64_t stride;  // elements
};
static_assert(sizeof(GateUp) == 24);

// ---- the operators (mode: Prefill or Decode; every entry requires geometry 1, then returns at
// M = 0 before it looks at the workspace) ---------------------------------------------------------

int64_t fused_mlp_workspace_bytes(int64_t M);
void fused_mlp(const vk::bf16* x, const vk::bf16* w_gate_up, const vk::bf16* w_down, vk::bf16* out,
               void* workspace, int64_t M, ProjMode mode, hipStream_t stream);
void fused_mlp_fp8(const vk::bf16* x, const uint8_t* w_gate_up, const vk::bf16* gate_up_scales,
                   const uint8_t* w_down, const vk::bf16* down_scales, vk::bf16* out,
                   void* workspace, int64_t M, ProjMode mode, hipStream_t stream);
void fused_mlp_kquant(int32_t gate_up_fmt, int32_t down_fmt, const vk::bf16* x,
                      const uint32_t* gate_up_quant, const uint8_t* gate_up_meta,
                      const uint32_t* down_quant, const uint8_t* down_meta, vk::bf16* out,
                      void* workspace, int64_t M, ProjMode mode, hipStream_t stream);
void fused_mlp_kquant_bf16_down(int32_t gate_up_fmt, const vk::bf16* x,
                                const uint32_t* gate_up_quant, const uint8_t* gate_up_meta,
                                const vk::bf16* w_down, vk::bf16* out, void* workspace, int64_t M,
                                ProjMode mode, hipStream_t stream);
// Gate and up halves in two different k-quant formats (the gate|up cut, cut layout).
void fused_mlp_kquant_split(int32_t gate_fmt, int32_t up_fmt, int32_t down_fmt, const vk::bf16* x,
                            const uint32_t* gate_quant, const uint8_t* gate_meta,
                            const uint32_t* up_quant, const uint8_t* up_meta,
                            const uint32_t* down_quant, const uint8_t* down_meta, vk::bf16* out,
                            void* workspace, int64_t M, ProjMode mode, hipStream_t stream);
void fused_mlp_kquant_split_bf16_down(int32_t gate_fmt, int32_t up_fmt, const vk::bf16* x,
                                      const uint32_t* gate_quant, const uint8_t* gate_meta,
                                      const uint32_t* up_quant, const uint8_t* up_meta,
                                      const vk::bf16* w_down, vk::bf16* out, void* workspace,
                                      int64_t M, ProjMode mode, hipStream_t stream);

// ---- the gate|up cut -----------------------------------------------------------------------------
// The gate and up projections of x from halves stored in two different k-quant formats (equal
// formats stop: that weight is mlp_gate_up_shuffle_w_kquant's), into the cut layout: the gate
// block (M x I, row stride I) at out, the up block at out + M x I elements. Prefill, and Decode
// with M > 32: the two I x H projections, gate then up, with `scratch` as both's scratch. Decode
// with 1 <= M <= 32: one segmented-pair launch (gemm_core/gemm_entry_proj_pair.h); when the up
// format has more bits per weight than the gate's, the up arm splits K into sk slices whose fp32
// partials (sk x M x I, sk 2 or 4) go to `scratch`, and a reduction follows. M = 0 does nothing.
void mlp_gate_up_cut(int32_t gate_fmt, int32_t up_fmt, const vk::bf16* x,
                     const uint32_t* gate_quant, const uint8_t* gate_meta,
                     const uint32_t* up_quant, const uint8_t* up_meta, void* scratch,
                     vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);

// ---- the SwiGLU + down steps (no geometry test; scratch of mlp_down_scratch_bytes(M)) ----------

// gate_up in the fused layout with row stride `stride` elements.
void swiglu_down_bf16(const vk::bf16* gate_up, int64_t stride, const vk::bf16* w_down,
                      void* scratch, vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);
void swiglu_down_fp8(const vk::bf16* gate_up, int64_t stride, const uint8_t* down_data,
                     const vk::bf16* down_scales, void* scratch, vk::bf16* out, int64_t M,
                     ProjMode mode, hipStream_t stream);
void swiglu_down_kquant(int32_t down_fmt, const GateUp& g, const uint32_t* down_quant,
                        const uint8_t* down_meta, void* scratch, vk::bf16* out, int64_t M,
                        ProjMode mode, hipStream_t stream);
// For callers that have returned on M = 0 and carved the scratch from a workspace.
void swiglu_down_bf16_halves(const GateUp& g, const vk::bf16* w_down, void* scratch,
                             vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);

// ---- single steps (the library does not call them; each requires geometry 1) ------------------

// roundup(M, 256) x H x 2: the gate_up entries' scratch in Prefill (none in Decode).
int64_t mlp_gate_up_scratch_bytes(int64_t M);
// The gate/up projection into out (fused layout, row stride 2I). Every mode; PrefillShuffledA
// takes x in the blk32 activation form.
void mlp_gate_up(const vk::bf16* x, const vk::bf16* w, void* a_scratch, vk::bf16* out, int64_t M,
                 ProjMode mode, hipStream_t stream);
void mlp_gate_up_fp8(const vk::bf16* x, const uint8_t* data, const vk::bf16* scales,
                     void* a_scratch, vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);
void mlp_gate_up_kquant(int32_t fmt, const vk::bf16* x, const uint32_t* quant, const uint8_t* meta,
                        void* a_scratch, vk::bf16* out, int64_t M, ProjMode mode,
                        hipStream_t stream);
// The gate|up cut into out (cut layout). Scratch: the larger of mlp_gate_up_scratch_bytes(M) and,
// in Decode with M <= 32, the split arm's partials (at most M x 4 x I x 4 bytes).
void mlp_gate_up_kquant_split(int32_t gate_fmt, int32_t up_fmt, const vk::bf16* x,
                              const uint32_t* gate_quant, const uint8_t* gate_meta,
                              const uint32_t* up_quant, const uint8_t* up_meta, void* scratch,
                              vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);
// max(M x 2I + M x sk x 4H, roundup(M, 256) x 2I), sk the down decode's split (0 below 80
// compute units).
int64_t mlp_down_scratch_bytes(int64_t M);
void mlp_swiglu_down(const vk::bf16* gate_up, int64_t stride, const vk::bf16* w, void* scratch,
                     vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);
void mlp_swiglu_down_fp8(const vk::bf16* gate_up, int64_t stride, const uint8_t* data,
                         const vk::bf16* scales, void* scratch, vk::bf16* out, int64_t M,
                         ProjMode mode, hipStream_t stream);
void mlp_swiglu_down_kquant(int32_t fmt, const vk::bf16* gate_up, int64_t stride,
                            const uint32_t* quant, const uint8_t* meta, void* scratch,
                            vk::bf16* out, int64_t M, ProjMode mode, hipStream_t stream);

// ---- weight re-layouts (geometry 1's shapes) ----------------------------------------------------
// bf16 and fp8 (N x K row-major) into the weight form of the blk32 layout; k-quant GGUF blocks into
// quant and meta planes (dense-projection formats), returning the re-layout's launch status.

void mlp_gate_up_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void mlp_gate_up_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream);
void mlp_down_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void mlp_down_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream);
hipError_t mlp_gate_up_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                        uint8_t* meta, hipStream_t stream);
hipError_t mlp_down_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                     hipStream_t stream);
// One I x H half, gate or up: one function under two names.
hipError_t mlp_gate_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                     hipStream_t stream);
inline constexpr auto& mlp_up_shuffle_w_kquant = mlp_gate_shuffle_w_kquant;

// The SwiGLU of the decode path: writes the activation row-major (M x I) at `out` with
// swiglu_kernel<G> and returns where the down projection's split-K workspace begins (out + M x I x
// 2 bytes). G is Qwen3627B.
template <class G>
float* launch_swiglu(const GateUp& g, vk::bf16* out, int64_t M, hipStream_t stream);

// The SwiGLU of the prefill path: the activation of rows 0 .. M - 1 (M 0: all `rows`) re-laid into
// the blk32 activation form at `dst`, rows x I; rows at and past M are zeros. `rows` must be a
// multiple of 32.
void launch_swiglu_relayout(const GateUp& g, void* dst, int64_t rows, hipStream_t stream,
                            int64_t M);

}  // namespace velkora
