// The linear-attention layer's input projection (geometries 0, 1 and 3): the hidden rows A (M rows
// of K = hidden bf16 values) times the input weights into the four streams the conv and the delta
// rule read: qkv (C columns), z (V), b and a (HV each).
//
//   geometry  K     C      V     HV  fused N  qkv|z N  b|a N  qkv half N  z half N
//   0         2048  8192   4096  32  12416    12288    128    8192        4096
//   1         5120  10240  6144  48  16512    16384    128    10240       6144
//   3         2560  10240  6144  48  16512    16384    128    10240       6144
//
// Weight forms, and where each leaves its outputs (bf16, row-major, each plane's rows exactly N
// wide; docs/linear_attention.md, "The input projection", draws them):
//   linear_in_proj                 fused bf16 weight: one plane M x E, a row [qkv | z | b | a | pad]
//   linear_in_proj_qz_fp8 / _kquant qkv|z weight: one plane M x (C + V), a row [qkv | z]
//   linear_in_proj_ba              b|a weight (128 rows, those past 2 HV pad): one plane M x 128,
//                                  a row [b | a | pad]
//   linear_in_proj_qkv_kquant      qkv half alone: M x C
//   linear_in_proj_z_kquant        z half alone: M x V
//   linear_in_proj_qkv_z_ba_kquant the two halves and b|a: three planes from out, qkv M x C at
//                                  out, z M x V at out + M C, b|a M x 128 at out + M (C + V)
// Every projection runs a chain of the shared table (gemm_core/proj_holders.h, rows in
// gemm_core/proj_rows_linear_in.h). Weights: bf16 in the weight form of the blk32 layout; fp8 as
// {blk32 data, bf16 block scales laid out by velkora_proj_scale_shuffle_fp8}; k-quant as {quant
// plane, meta plane} from the re-layouts below, in one format of the dense-projection set
// {3, 4, 5, 6, 8, 20, 23}.
//
// Modes (any value but 1 and 2 is Prefill):
//   Decode (2):           A row-major; row streams of 16 rows up to M = 16, else 32. The b|a
//                         projection and the z half split K over the compute units (the qkv half
//                         too on geometry 0), with the scratch as their fp32 partials; the fused,
//                         fp8 and k-quant qkv|z projections never split and never read it.
//   PrefillShuffledA (1): A already in the activation form of the blk32 layout, rows padded to
//                         roundup(M, 256); the scratch is not used.
//   Prefill (0):          A row-major, re-laid into the scratch, then the prefill GEMM on it.
// Every entry reads the geometry first (geometry 2 or none stops the process, also at M = 0). The
// single k-quant entries then check the format (also at M = 0); M = 0 then launches nothing. The
// halves entry returns at M = 0 before it looks at either format. The projection entries check
// no pointer: the layer hands them its own buffers. One scratch serves every projection of a
// call, in stream order; its size is linear_in_proj_scratch_bytes(M).
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>
#include <velkora/device.h>

#include "attention/linear/la_conventions.h"
#include "device/checks.h"

namespace velkora {

// The input projection's widths on a geometry tag.
template <class G>
struct LinearInProjShape {
  using S = la::Shape<G>;
  static constexpr int64_t K = G::kHidden;
  static constexpr int64_t kFused = S::E, kQz = S::C + S::V, kBa = 128, kQkv = S::C, kZ = S::V;
  static_assert(2 * S::HV <= kBa && kFused % 128 == 0 && kQz % 128 == 0);
};

void linear_in_proj(const vk::bf16* A, const vk::bf16* W, void* scratch, vk::bf16* out, int64_t M,
                    ProjMode mode, hipStream_t stream);
void linear_in_proj_qz_fp8(const vk::bf16* A, const uint8_t* W_data, const vk::bf16* W_scales,
                           void* scratch, vk::bf16* out, int64_t M, ProjMode mode,
                           hipStream_t stream);
void linear_in_proj_ba(const vk::bf16* A, const vk::bf16* W, void* scratch, vk::bf16* out,
                       int64_t M, ProjMode mode, hipStream_t stream);
void linear_in_proj_qz_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                              const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                              ProjMode mode, hipStream_t stream);
void linear_in_proj_qkv_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                               const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                               ProjMode mode, hipStream_t stream);
void linear_in_proj_z_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* W_quant,
                             const uint8_t* W_meta, void* scratch, vk::bf16* out, int64_t M,
                             ProjMode mode, hipStream_t stream);

// The halves entry: the qkv half, the z half and b|a into three planes from out. In Decode with
// 1 <= M <= 32 and different formats one triple launch and its reduction (gemm_core/
// gemm_entry_proj_triple.h; the z and b|a partials in the scratch, which must not be null);
// otherwise three launches in this order: the qkv half ("linear_in_proj_qkv_kquant"), the z
// half ("linear_in_proj_z_kquant"), b|a ("linear_in_proj_ba"). The qkv format is checked first.
void linear_in_proj_qkv_z_ba_kquant(int32_t qkv_fmt, int32_t z_fmt, const vk::bf16* A,
                                    const uint32_t* Wqkv_quant, const uint8_t* Wqkv_meta,
                                    const uint32_t* Wz_quant, const uint8_t* Wz_meta,
                                    const vk::bf16* Wba, void* scratch, vk::bf16* out, int64_t M,
                                    ProjMode mode, hipStream_t stream);

// The weights' re-layouts, each at the geometry's N x K: bf16 and fp8 (row-major, N rows of K)
// into the weight form of the blk32 layout, one launch; k-quant GGUF blocks into quant and meta
// planes (velkora_kquant_quant_bytes / _meta_bytes of (fmt, N, K)). The buffers are checked after
// the geometry (and, for k-quant, the format).
void linear_in_proj_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void linear_in_proj_qz_shuffle_w_fp8(const uint8_t* src, uint8_t* dst, hipStream_t stream);
void linear_in_proj_ba_shuffle_w(const vk::bf16* src, vk::bf16* dst, hipStream_t stream);
void linear_in_proj_qz_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                        uint8_t* meta, hipStream_t stream);
void linear_in_proj_qkv_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                         uint8_t* meta, hipStream_t stream);
void linear_in_proj_z_shuffle_w_kquant(int32_t fmt, const void* src, uint32_t* quant,
                                       uint8_t* meta, hipStream_t stream);

// Scratch bytes of an input-projection call of M rows, for either mode: the largest of
//   the re-laid A (prefill):           roundup(M, 256) x K x 2
//   the b|a decode partials:           M x sk_ba x 128 x 4
//   the z-half decode partials:        M x sk_z x V x 4
//   the qkv-half decode partials:      M x sk_qkv x C x 4 (geometry 0; wider halves never split)
//   the triple launch's partials:      min(M, 32) x (Zs x V x 4 + Bs x 128 x 4)
// with each sk the rung its decode chain picks at the compute-unit count (select_splitk_rung; 0
// when it does not split), and the triple's largest z and b|a splits Zs = Bs = 8 on geometries 0
// and 1, 4 on geometry 3. Geometry 2 or none stops the process; a negative M stops it.
int64_t linear_in_proj_scratch_bytes(int64_t M);

}  // namespace velkora
