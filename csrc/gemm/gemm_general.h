// The general GEMMs: C = A x B^T at run-time M, N and K, on the prefill tile engine of the
// projection chain (256 x 128 tiles, 512 threads, 48 KiB of LDS).
//
//   A    M x K bf16, in the activation form of the blk32 layout (rows padded to 256), or row-major
//        for the `_a` entries, which re-lay it into their workspace first
//   B    N x K: bf16 in the weight form of the blk32 layout, or the quant and meta planes of a
//        k-quant weight of the general-GEMM set
//   C    M x N row-major, fp32 or bf16; or bf16 into a 32-column band of a blk32 matrix
//
// Products of bf16 values are accumulated in fp32; a bf16 output is rounded once, to nearest even.
// k-quant weights are dequantised in fp32 (the GGUF formulas) and rounded to bf16 before the
// product. Split-K (below) writes fp32 partials, slice z's row m at (z x M + m) x N, and a second
// pass adds them in slice order and rounds once.
//
// N must be a multiple of 128 (whole output tiles) and M not negative; M = 0 or N = 0 enqueues
// nothing. Every entry returns the status of its last launch, hipSuccess when it launched nothing.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include <velkora/device.h>

#include "gemm_core/gemm_w_kquant.h"

namespace velkora {

// ---- the split rule and the workspace sizes -------------------------------------------------------

inline constexpr int64_t kGemmTileBytes = 256 * 128 * 4;  // one fp32 output tile
inline constexpr int32_t kGemmMaxSplit = 16;

// The split factor of an M x N x K GEMM on `cus` compute units: 1 when K < 64, else the largest s
// in 2 .. min(K/32, 16) that divides K/32 and keeps s x tiles within the count (tiles =
// ceil(M/256) x N/128), or 1 when there is none. Every slice is K/32/s whole 32-column steps, and
// the split grid never has more blocks than compute units.
constexpr int32_t gemm_split_factor(int64_t M, int64_t N, int64_t K, int64_t cus) {
  if (K < 64) return 1;
  const int64_t kt = K / 32, tiles = (M + 255) / 256 * (N / 128);
  int32_t sk = 1;
  for (int32_t s = 2; s <= kt && s <= kGemmMaxSplit; ++s)
    if (kt % s == 0 && s * tiles <= cus) sk = s;
  return sk;
}

// ceil(M/256) x K x 512 (the blk32 A) + device_num_cus() x 131072 (the split-K partials).
int64_t gemm_bf16_a_ws_bytes(int64_t M, int64_t K);
// ceil(M/256) x K x 512: the blk32 A alone.
int64_t gemm_kquant_a_ws_bytes(int64_t M, int64_t K);
// device_num_cus() x 131072: the most split-K partials a general GEMM writes (N a multiple of 128).
int64_t gemm_splitk_ws_cap_bytes();
// M x N x sk x 4 when the split rule gives sk >= 2 at the device's count, else 0.
int64_t gemm_bf16_splitk_ws_bytes(int64_t M, int64_t N, int64_t K);

// ---- re-layouts -----------------------------------------------------------------------------------

// B (row-major N x K bf16) into the weight form of the blk32 layout at dst (N x K x 2 bytes). N must
// be a multiple of 128 and K of 32.
void gemm_bf16_shuffle_b(const vk::bf16* B, void* dst, int64_t N, int64_t K, hipStream_t stream);
// A (row-major M x K bf16) into the activation form at dst, roundup(M, 256) rows (pad rows zero).
// K must be a multiple of 32.
void shuffle_a_blk32_padded(const vk::bf16* A, void* dst, int64_t M, int64_t K,
                            hipStream_t stream);
// The GGUF tensor src (N rows of K weights of format fmt) into the quant and meta planes.
hipError_t gemm_kquant_shuffle_b(int32_t fmt, const void* src, uint32_t* quant, uint8_t* meta,
                                 int64_t N, int64_t K, hipStream_t stream);

// ---- GEMMs on a row-major A ------------------------------------------------------------------------

// C = A x B^T (bf16 when bf16_out, else fp32), A re-laid into ws (gemm_bf16_a_ws_bytes(M, K)),
// split-K by the compute-unit count.
hipError_t gemm_bf16_a(const vk::bf16* A, const vk::bf16* B, void* C, int64_t M, int64_t N,
                       int64_t K, bool bf16_out, void* ws, hipStream_t stream);
// C1 = A x B1^T and C2 = A x B2^T from one re-layout of A; an arm with N = 0 is skipped.
hipError_t gemm_bf16_a2(const vk::bf16* A, const vk::bf16* B1, const vk::bf16* B2, void* C1,
                        void* C2, int64_t M, int64_t N1, int64_t N2, int64_t K, bool bf16_out,
                        void* ws, hipStream_t stream);
// The k-quant GEMM on a row-major A re-laid into ws (gemm_kquant_a_ws_bytes(M, K)); never splits.
hipError_t gemm_kquant_a(int32_t fmt, const vk::bf16* A, const uint32_t* quant,
                         const uint8_t* meta, void* C, int64_t M, int64_t N, int64_t K,
                         bool bf16_out, void* ws, hipStream_t stream);

// ---- GEMMs on A in the activation form -------------------------------------------------------------

// Out is float or vk::bf16. Splits K only when splitk_ws is not null (sk x M x N floats).
template <class Out>
hipError_t gemm_bf16(const vk::bf16* A, const vk::bf16* B, Out* C, int64_t M, int64_t N, int64_t K,
                     hipStream_t stream, float* splitk_ws);
template <class Out>
hipError_t gemm_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* quant, const uint8_t* meta,
                       Out* C, int64_t M, int64_t N, int64_t K, hipStream_t stream,
                       float* splitk_ws);

// Columns col_offset .. col_offset + N - 1 of the blk32 matrix dst (activation form, dst_width
// columns, M rows: the padded count) receive A x B^T in bf16; the other columns are left alone.
hipError_t gemm_kquant_to_blk32(int32_t fmt, const vk::bf16* A, const uint32_t* quant,
                                const uint8_t* meta, vk::bf16* dst, int64_t M, int64_t N,
                                int64_t K, int64_t dst_width, int64_t col_offset,
                                hipStream_t stream);

// One arm of the two-arm GEMM: arm 0 writes fp32, arm 1 bf16; N = 0 disables an arm (its format
// is then not looked at and C may be null).
struct GemmSegArm {
  int32_t format;
  gemm_core::KQuantWeight w;
  void* C;
  int64_t N;
};
static_assert(sizeof(GemmSegArm) == 40 && offsetof(GemmSegArm, w) == 8 &&
              offsetof(GemmSegArm, C) == 24 && offsetof(GemmSegArm, N) == 32);

// arms[0] (fp32 out) and arms[1] (bf16 out) of one A in a single launch, one grid of both arms'
// tiles; K a multiple of 256.
hipError_t gemm_seg2(const vk::bf16* A, const GemmSegArm arms[2], int64_t M, int64_t K,
                     hipStream_t stream);
// Stops unless N is a non-negative multiple of 128 and, when N is not 0, C is not null.
void check_seg_arm(const char* arm, int64_t N, const void* C);
// The launch of the instance for formats (f0, f1) over tiles0 + tiles1 blocks; a format outside
// the general-GEMM set stops (f0 first).
hipError_t dispatch_gemm_seg2_by_formats(int32_t f0, int32_t f1, const vk::bf16* A,
                                         const GemmSegArm arms[2], int64_t M, int64_t K,
                                         int32_t tiles0, int32_t tiles1, hipStream_t stream);

namespace gemm_core {

// Stops unless M >= 0 and N is a non-negative multiple of 128; `unit` is the reporting unit's path
// and `op` the operation's name in the message.
void check_gemm_tiles(const char* unit, const char* op, int64_t M, int64_t N);
inline constexpr int kGemmTilesLine = 88;

// The launch chains behind gemm_bf16<Out> and gemm_kquant<Out>.
template <class Out>
hipError_t launch_gemm_bf16(const vk::bf16* A, const vk::bf16* B, Out* C, int64_t M, int64_t N,
                            int64_t K, hipStream_t stream, float* splitk_ws);
template <class Out>
hipError_t launch_gemm_kquant(int32_t fmt, const vk::bf16* A, const uint32_t* quant,
                              const uint8_t* meta, Out* C, int64_t M, int64_t N, int64_t K,
                              hipStream_t stream, float* splitk_ws);

// The reduction of sk slices of count fp32 partials into out (gemm_bf16 unit).
template <class Out>
hipError_t launch_gemm_splitk_reduce(const float* ws, Out* C, int64_t count, int32_t sk,
                                     hipStream_t stream);

// One launch of a k-quant GEMM instance, in the unit that holds it (gemm_general_kernels.h):
// plain (sk = 1) or split into sk slices of partials in ws; into a blk32 band; the two-arm GEMM.
template <int Q, class Out>
hipError_t launch_gemm_kquant_tiles(const vk::bf16* A, KQuantWeight w, Out* C, int64_t M,
                                    int64_t N, int64_t K, float* ws, int32_t sk,
                                    hipStream_t stream);
template <int Q>
hipError_t launch_gemm_kquant_blk32_tiles(const vk::bf16* A, KQuantWeight w, vk::bf16* dst,
                                          int64_t M, int64_t N, int64_t K, int64_t dst_width,
                                          int64_t col_offset, hipStream_t stream);
template <int F0, int F1>
hipError_t launch_gemm_seg2_tiles(const vk::bf16* A, const GemmSegArm arms[2], int64_t M,
                                  int64_t K, int32_t tiles0, int32_t tiles1, hipStream_t stream);

}  // namespace gemm_core
}  // namespace velkora
