// RMS norm of the geometry-2 attention layer (docs/dsv4_norm_rope_fp8.md):
//   y = bf16(x * (mean(x^2) + eps)^(-1/2) * w), w = 1 when the weight is null,
// the sum of squares in fp32 in the tree of device/row_math.h and the result rounded once to bf16.
//   dsv4_rmsnorm           M rows of bf16 or fp32 input (row stride x_row_stride elements, 0 meaning
//                          H, a multiple of 8) to M compact bf16 rows.
//   dsv4_rmsnorm_shuffled  M contiguous bf16 rows straight into the blk32 activation operand of
//                          padded_rows rows (docs/blk32.md); rows M .. padded_rows - 1 are 0.
// Both run the fixed-H rmsnorm_kernel at the widths in kDsv4NormInstances and rmsnorm_wide_kernel
// (H at run time, 1024 threads a row) at every other width. A fixed width and the wide kernel give
// the same bits where 1 / H is exact (every power of two).
#pragma once

#include <velkora/device.h>

#include <cstdint>
#include <type_traits>

#include "norm/rmsnorm.h"

namespace velkora {

// One compiled instance: H (0 for the wide kernel), output form, input type, weight.
struct Dsv4NormInstance {
  int H;
  bool blk32;
  bool f32;
  bool weighted;
  friend constexpr bool operator==(const Dsv4NormInstance&, const Dsv4NormInstance&) = default;
};

// The 22 instances: 12 fixed and 4 wide row-major ones, 4 fixed and 2 wide blk32 ones (bf16 only).
inline constexpr Dsv4NormInstance kDsv4NormInstances[] = {
    {512, false, false, false},  {512, false, false, true},  {512, false, true, false},
    {512, false, true, true},    {1024, false, false, false}, {1024, false, false, true},
    {1024, false, true, false},  {1024, false, true, true},  {4096, false, false, false},
    {4096, false, false, true},  {4096, false, true, false},  {4096, false, true, true},
    {0, false, false, false},    {0, false, false, true},    {0, false, true, false},
    {0, false, true, true},      {1024, true, false, false},  {1024, true, false, true},
    {4096, true, false, false},  {4096, true, false, true},  {0, true, false, false},
    {0, true, false, true},
};

// Entries (no geometry needed). dsv4_rmsnorm: M = 0 returns before any check; x is bf16, or fp32
// when x_is_f32. dsv4_rmsnorm_shuffled: padded_rows >= M, a multiple of 32 (callers pass M rounded
// up to 256); padded_rows = 0 returns. weight may be null; buffers are 16-byte aligned.
void dsv4_rmsnorm(const void* x, const vk::bf16* weight, vk::bf16* out, int64_t H, int64_t M,
                  float eps, int64_t x_row_stride, bool x_is_f32, hipStream_t stream);
void dsv4_rmsnorm_shuffled(const vk::bf16* x, const vk::bf16* weight, vk::bf16* out, int64_t H,
                           int64_t M, int64_t padded_rows, float eps, hipStream_t stream);

}  // namespace velkora
