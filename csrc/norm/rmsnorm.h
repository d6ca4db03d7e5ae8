// RMS norm of hidden-state rows: y = x / sqrt(mean(x^2) + eps) * weight, statistics in fp32.
//
// Three kernel families:
//   rmsnorm_kernel           one block of H/8 threads per row, one 16-byte vector per thread,
//                            row-major output (the decode path of the projections), or one row of
//                            the blk32 operand a block (the geometry-2 norm, csrc/norm/rmsnorm_dsv4).
//   rmsnorm_wide_kernel      H at run time, one block of 1024 threads per row, either output.
//   rmsnorm_shuffled_kernel  R rows per block, 32 columns per thread, output written straight into
//                            the activation form of the blk32 layout (docs/blk32.md) with the rows
//                            padded to a multiple of 256, so the prefill GEMM reads it as its A
//                            operand without another re-layout. Padding rows are written as zeros.
// Residual forms first add x into the residual row (residual += x, rounded to bf16, written back
// in place) and normalise that sum; x is only read.
//
// Arithmetic (both families give identical bits for the same row): the squares are summed in fp32
// in a fixed tree (see device/row_math.h); the scale is 1 / sqrt(sum / H + eps); each output is
// bf16(v * scale * weight) with a single rounding; the weight is used as given.
#pragma once

#include <velkora/device.h>

#include <cstdint>

#include "device/geometry.h"
#include "gemm_core/blk32.h"
#include "gemm_core/tile_shape.h"
#include "device/row_math.h"

namespace velkora {

// One block a row, H/8 threads, one 16-byte vector per thread. Grid (rows of the output), block
// (Block = H/8). LDS: one float per wave. `stride` is the row stride of x in elements; residual and
// out rows are compact (H).
//  - Row-major output (Blk32Out false): `rows` is 0 and grid.x is M.
//  - blk32 output (Blk32Out true, no residual): grid.x is the padded row count (a multiple of 32),
//    `rows` the real ones; each thread's vector goes to its place in the activation form
//    (blk32_offset_rows), and rows at or past `rows` are written as zeros without reading x.
// HasWeight false applies no per-column weight; T is the input type (bf16 or fp32).
template <int H, bool Residual, int Block, bool HasWeight, bool Blk32Out, class T>
__global__ void __launch_bounds__(Block)
    rmsnorm_kernel(const T* x, vk::u32x4* residual, const vk::u32x4* weight, vk::u32x4* out,
                   int64_t rows, int64_t stride, float eps) {
  static_assert(Block * 8 == H && Block % 32 == 0, "one 16-byte vector per thread");
  static_assert(!Residual || (HasWeight && !Blk32Out && sizeof(T) == 2),
                "the residual forms are weighted bf16 row-major");
  __shared__ float part[Block / 32];

  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.x;
  if constexpr (Blk32Out) {
    if (row >= rows) {  // a pad row: the whole block takes this branch
      vk::store16(out + gemm_core::blk32_offset_rows(row, int64_t{t} * 8, H, gridDim.x,
                                                     gemm_core::kBlk32ActPanel, 2) / 8,
                  vk::u32x4{0, 0, 0, 0});
      return;
    }
  }
  float v[8];
  rows::load8(x + row * stride + t * 8, v);
  if constexpr (Residual) {
    vk::u32x4* rp = residual + row * (H / 8) + t;
    float r[8];
    rows::unpack8(vk::load16(rp), r);
    for (int i = 0; i < 8; ++i) v[i] = vk::round_bf16(v[i] + r[i]);
    vk::store16(rp, rows::pack8(v));
  }
  vk::u32x4 y;
  if constexpr (HasWeight) {
    y = rows::rms_row8<H, Block>(v, weight + t, eps, part);
  } else {
    const float scale = rows::block_rms_scale<H, Block>(v, eps, part);
    for (int i = 0; i < 8; ++i) v[i] = v[i] * scale;
    y = rows::pack8(v);
  }
  if constexpr (Blk32Out)
    vk::store16(out + gemm_core::blk32_offset_rows(row, int64_t{t} * 8, H, gridDim.x,
                                                   gemm_core::kBlk32ActPanel, 2) / 8,
                y);
  else
    vk::store16(out + row * (H / 8) + t, y);
}

// Run-time H (a multiple of 8; of 32 in the blk32 form): one block of Threads a row, thread t
// taking vectors t, t + Threads, ... of the row. Arguments: `vecs` = H / 8; `blocks` = H / 32 in
// the blk32 form (0 in the row-major one); `rows` and the output forms as in rmsnorm_kernel;
// `inv_h` = 1.0f / H from the host. The sum runs in the tree of device/row_math.h: each pass over
// Threads vectors gives Threads / 32 groups of 256 columns (one a wave; vectors past the row add
// 0), summed into the running total left to right, so a width that a fixed kernel also serves
// gives the same sum. The scale is 1 / sqrt(sum x inv_h + eps). The first kHeld passes stay in
// registers (every width up to 16384); the output pass reads wider rows again.
template <int Threads, bool HasWeight, bool Blk32Out, class T>
__global__ void __launch_bounds__(Threads)
    rmsnorm_wide_kernel(const T* x, const vk::u32x4* weight, vk::u32x4* out, int64_t vecs,
                        int64_t blocks, int64_t rows, int64_t stride, float inv_h, float eps) {
  static_assert(Threads % 32 == 0);
  constexpr int kWaves = Threads / 32;
  constexpr int kHeld = 2;
  __shared__ float part[kWaves];

  const uint32_t t = threadIdx.x;
  const int64_t row = blockIdx.x;
  const int64_t passes = (vecs + Threads - 1) / Threads;
  auto store = [&](int64_t j, vk::u32x4 v) {
    if constexpr (Blk32Out)
      vk::store16(out + gemm_core::blk32_offset_rows(row, j * 8, blocks * 32, gridDim.x,
                                                     gemm_core::kBlk32ActPanel, 2) / 8,
                  v);
    else
      vk::store16(out + row * vecs + j, v);
  };
  if constexpr (Blk32Out) {
    if (row >= rows) {  // a pad row: the whole block takes this branch
      for (int64_t j = t; j < vecs; j += Threads) store(j, vk::u32x4{0, 0, 0, 0});
      return;
    }
  }
  const T* xr = x + row * stride;
  auto load = [&](int64_t pass, float* v) {
    const int64_t j = pass * Threads + t;
    if (j < vecs) {
      rows::load8(xr + j * 8, v);
    } else {
      for (int i = 0; i < 8; ++i) v[i] = 0.0f;
    }
  };
  float total = 0.0f;
  auto add_pass = [&](const float* v) {
    const float s = rows::wave_sum(rows::sumsq8(v));
    if (vk::lane_id() == 0) part[t / 32] = s;
    __syncthreads();
    for (int w = 0; w < kWaves; ++w) total += part[w];
    __syncthreads();
  };
  float held[kHeld][8];
  for (int k = 0; k < kHeld; ++k)
    if (k < passes) {
      load(k, held[k]);
      add_pass(held[k]);
    }
  for (int64_t p = kHeld; p < passes; ++p) {
    float v[8];
    load(p, v);
    add_pass(v);
  }
  const float scale = 1.0f / vk::sqrtf_(total * inv_h + eps);

  auto emit = [&](int64_t pass, float* v) {
    const int64_t j = pass * Threads + t;
    if (j >= vecs) return;
    if constexpr (HasWeight) {
      float w8[8];
      rows::unpack8(vk::load16(weight + j), w8);
      for (int i = 0; i < 8; ++i) v[i] = v[i] * scale * w8[i];
    } else {
      for (int i = 0; i < 8; ++i) v[i] = v[i] * scale;
    }
    store(j, rows::pack8(v));
  };
  for (int k = 0; k < kHeld; ++k)
    if (k < passes) emit(k, held[k]);
  for (int64_t p = kHeld; p < passes; ++p) {
    float v[8];
    load(p, v);
    emit(p, v);
  }
}

// blk32 form: grid (ceil(M/256) * 256/R), block (T = R * H/32); block b normalises rows
// b*R .. b*R+R-1 of the padded operand, thread t owns columns 32*(t % (H/32)) .. +31 of row
// t / (H/32). Rows at or past M are written as zeros.
//
// LDS: the R normalised rows (each padded by one 64-byte block row, which spreads the rows of the
// write-out over the banks) and, per row, one float per wave of the block (the row's 256-column
// group sums use the first H/256) plus the row's scale.
template <int H, bool Residual, class Tile, int R, int T>
__global__ void __launch_bounds__(T)
    rmsnorm_shuffled_kernel(const vk::u32x4* x, vk::u32x4* residual, const vk::u32x4* weight,
                            vk::u32x4* out, int64_t M, float eps) {
  static_assert(Tile::kM == gemm_core::kBlk32ActPanel && Tile::kK == gemm_core::kBlk32,
                "rows land where the prefill GEMM's A loader reads them");
  static_assert(T == R * H / 32 && H % 256 == 0 && 32 % R == 0);
  constexpr int kRowThreads = H / 32;   // threads a row
  constexpr int kRowVecs = H / 8;       // 16-byte vectors a row
  constexpr int kStageVecs = kRowVecs + 4;
  constexpr int kWaves = T / 32;
  constexpr int kGroups = H / 256;
  static_assert(kGroups <= kWaves && kRowThreads % 8 == 0);
  __shared__ vk::u32x4 stage[R][kStageVecs];
  __shared__ float red[R][kWaves + 1];

  const uint32_t t = threadIdx.x;
  const int r = static_cast<int>(t) / kRowThreads;
  const int c = static_cast<int>(t) % kRowThreads;  // 32-column slice of this thread
  const int64_t row0 = static_cast<int64_t>(blockIdx.x) * R;
  const int64_t row = row0 + r;
  const bool live = row < M;

  float v[32] = {};
  if (live) {
    for (int j = 0; j < 4; ++j)
      rows::unpack8(vk::load16(x + row * kRowVecs + c * 4 + j), v + 8 * j);
    if constexpr (Residual) {
      vk::u32x4* rp = residual + row * kRowVecs + c * 4;
      for (int j = 0; j < 4; ++j) {
        float rr[8];
        rows::unpack8(vk::load16(rp + j), rr);
        for (int i = 0; i < 8; ++i) v[8 * j + i] = vk::round_bf16(v[8 * j + i] + rr[i]);
        vk::store16(rp + j, rows::pack8(v + 8 * j));
      }
    }
  }
  // The same tree as the row-major form: vector pairs, then xor 1, 2, 4 within eight threads
  // (one 256-column group), then the groups left to right.
  float g = (rows::sumsq8(v) + rows::sumsq8(v + 8)) + (rows::sumsq8(v + 16) + rows::sumsq8(v + 24));
  for (int m = 1; m < 8; m <<= 1) g = g + vk::shfl_xor(g, m);
  if (c % 8 == 0) red[r][c / 8] = g;
  __syncthreads();
  if (c == 0) {
    float total = 0.0f;
    for (int k = 0; k < kGroups; ++k) total += red[r][k];
    red[r][kWaves] = rows::rms_scale(total, H, eps);
  }
  __syncthreads();
  const float scale = red[r][kWaves];

  for (int j = 0; j < 4; ++j) {
    float w8[8];
    rows::unpack8(vk::load16(weight + c * 4 + j), w8);
    float y[8];
    for (int i = 0; i < 8; ++i) y[i] = live ? v[8 * j + i] * scale * w8[i] : 0.0f;
    stage[r][c * 4 + j] = rows::pack8(y);
  }
  __syncthreads();

  // Write-out: the block's R rows are consecutive rows of one 32-row block row, so in each 32-column
  // slice they form one contiguous run of R x 64 bytes; consecutive threads write consecutive
  // 16-byte chunks of those runs.
  for (int j = 0; j < 4; ++j) {
    const int q = j * T + static_cast<int>(t);
    const int slice = q / (4 * R);
    const int rr = (q / 4) % R;
    const int64_t orow = row0 + rr;
    const int logical = (q % 4) ^ static_cast<int>((orow >> 1) & 3);  // chunk held at this place
    const int64_t col = static_cast<int64_t>(slice) * 32 + logical * 8;
    vk::store16(out + gemm_core::blk32_offset(orow, col, H, gemm_core::kBlk32ActPanel, 2) / 8,
                stage[rr][col / 8]);
  }
}

// Launchers, one per kernel instance. `stride` 0 means H.
template <int H, bool Residual>
void launch_rmsnorm(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight, vk::bf16* out,
                    int64_t M, int64_t stride, float eps, hipStream_t stream) {
  (void)vk::launch<&rmsnorm_kernel<H, Residual, H / 8, true, false, vk::bf16>>(
      dim3(static_cast<uint32_t>(M)), dim3(H / 8), 0, stream, x,
      reinterpret_cast<vk::u32x4*>(residual), reinterpret_cast<const vk::u32x4*>(weight),
      reinterpret_cast<vk::u32x4*>(out), int64_t{0}, stride != 0 ? stride : int64_t{H}, eps);
}

// Rows a block of the blk32 form: 4 at H = 5120, else 8; threads a block R x H / 32.
template <int H>
inline constexpr int kShuffledNormRows = H == 5120 ? 4 : 8;

template <int H, bool Residual>
void launch_rmsnorm_shuffled(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight,
                             vk::bf16* out, int64_t M, float eps, hipStream_t stream) {
  constexpr int R = kShuffledNormRows<H>;
  constexpr int T = R * H / 32;
  const int64_t blocks = (M + 255) / 256 * (256 / R);
  (void)vk::launch<&rmsnorm_shuffled_kernel<H, Residual, gemm_core::ProjPrefillTile, R, T>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(T), 0, stream,
      reinterpret_cast<const vk::u32x4*>(x), reinterpret_cast<vk::u32x4*>(residual),
      reinterpret_cast<const vk::u32x4*>(weight), reinterpret_cast<vk::u32x4*>(out), M, eps);
}

// Width checks of the run-time-H forms (the geometry-2 norm calls them): H a multiple of 8 for
// the row-major output, of 32 for the blk32 output.
void check_rmsnorm_width(int64_t H);
void check_rmsnorm_shuffled_width(int64_t H);

// Entries. H comes from the active geometry (0: 2048, 1: 5120, 3: 2560); any other geometry stops
// the process. x, weight and residual rows are 16-byte aligned. The blk32 forms write
// roundup(M, 256) x H values. A row count of 0 launches nothing.
void rmsnorm(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M, float eps,
             hipStream_t stream);
void rmsnorm_residual(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight, vk::bf16* out,
                      int64_t M, float eps, hipStream_t stream);
void rmsnorm_shuffled(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t M,
                      float eps, hipStream_t stream);
void rmsnorm_residual_shuffled(const vk::bf16* x, vk::bf16* residual, const vk::bf16* weight,
                               vk::bf16* out, int64_t M, float eps, hipStream_t stream);

}  // namespace velkora
