// The blk32 layout: a matrix of R rows and C columns cut into 32 x 32-element blocks, in a buffer
// of exactly R x C elements. See docs/blk32.md for the picture.
//
//   Panels of P rows (P = 256 for the activation form, 128 for the weight form) follow each other;
//   inside a panel, the blocks of one 32-column slice (P/32 blocks, top to bottom) are contiguous,
//   and the slices follow in column order. So one K step of the prefill GEMM (a 256 x 32 A tile or
//   a 128 x 32 B tile) is one contiguous run of bytes, and a decode stream over 128 output rows
//   reads its whole panel front to back.
//
//   Inside a block, rows are 32 elements (64 bytes for bf16, 32 for fp8) made of 16-byte chunks;
//   chunk j of row r is stored at chunk position j ^ ((r >> 1) & (chunks_per_row - 1)). Copied
//   verbatim into LDS, a WMMA operand read (16 rows, one 16-byte chunk each) then touches every
//   bank once per 8 lanes.
//
//   fp8 weights (weight form, one byte per element) have two chunks of 16 values per block row,
//   swizzled by bit 1 of the row. The prefill GEMM decodes each 8-byte half chunk into one bf16
//   chunk on its way into LDS and places it with the bf16 swizzle, so its LDS stages look the same
//   for both weight types.
#pragma once

#include <cstdint>

#include <velkora/device/target.h>

namespace velkora::gemm_core {

inline constexpr int64_t kBlk32 = 32;
inline constexpr int64_t kBlk32ActPanel = 256;    // activation form
inline constexpr int64_t kBlk32WeightPanel = 128;  // weight form

// Element offset of (r, c) inside one 32 x 32 block of elements of `elem_bytes` (2 or 1).
VK_HD int64_t blk32_inner(int64_t r, int64_t c, int64_t elem_bytes) {
  const int64_t per_chunk = 16 / elem_bytes;       // 8 bf16 or 16 fp8
  const int64_t chunks = kBlk32 / per_chunk;       // 4 or 2 per row
  const int64_t chunk = (c / per_chunk) ^ ((r >> 1) & (chunks - 1));
  return r * kBlk32 + chunk * per_chunk + c % per_chunk;
}

// Element offset of (row, col) of an R x C matrix (C = `cols`) in the blk32 form with panels of
// `panel` rows. R must be a multiple of `panel`, C of 32.
VK_HD int64_t blk32_offset(int64_t row, int64_t col, int64_t cols, int64_t panel,
                           int64_t elem_bytes) {
  const int64_t blocks_per_slice = panel / kBlk32;
  const int64_t block = (row / panel) * (cols / kBlk32) * blocks_per_slice +
                        (col / kBlk32) * blocks_per_slice + (row % panel) / kBlk32;
  return block * kBlk32 * kBlk32 + blk32_inner(row % kBlk32, col % kBlk32, elem_bytes);
}

// As blk32_offset, for a matrix whose row count `rows` is a multiple of 32 but not necessarily of
// `panel`: the last panel, when short, holds only its own 32-row blocks ((rows - its first row) / 32
// a slice), so nothing lands past rows x cols. Full panels are placed exactly as blk32_offset
// places them.
VK_HD int64_t blk32_offset_rows(int64_t row, int64_t col, int64_t cols, int64_t rows,
                                int64_t panel, int64_t elem_bytes) {
  const int64_t first = row / panel * panel;  // first row of this row's panel
  const int64_t left = rows - first;
  const int64_t blocks_per_slice = (left < panel ? left : panel) / kBlk32;
  const int64_t block = first / kBlk32 * (cols / kBlk32) + (col / kBlk32) * blocks_per_slice +
                        (row - first) / kBlk32;
  return block * kBlk32 * kBlk32 + blk32_inner(row % kBlk32, col % kBlk32, elem_bytes);
}

// Row and first column of vector g of the blk32 form (8 elements a vector, vectors numbered in
// storage order), for a matrix of `width_blocks` 32-column slices with panels of `panel` rows: what
// a writer that walks the destination front to back reads from its source. A block row is four
// vectors: bf16, the four stored 16-byte chunks; fp8, the halves of its two stored chunks.
struct Blk32Coords {
  int64_t row, col;
};
VK_HD Blk32Coords blk32_vector_coords(int64_t g, int64_t width_blocks, int64_t panel,
                                      int64_t elem_bytes) {
  const int64_t block = g >> 7;  // 128 vectors a block
  const int64_t q = g & 127;
  const int64_t r = q >> 2;      // row inside the block
  int64_t col_in;                // first column inside the block
  if (elem_bytes == 2) {
    col_in = ((q & 3) ^ ((r >> 1) & 3)) * 8;  // stored chunk -> logical chunk of 8
  } else {
    const int64_t stored = (q & 3) >> 1, half = q & 1;  // 16-byte chunk of 16 values, its half
    col_in = ((stored ^ ((r >> 1) & 1)) * 16) + half * 8;
  }
  const int64_t blocks_per_slice = panel / kBlk32;
  const int64_t per_panel = width_blocks * blocks_per_slice;
  const int64_t p = block / per_panel;
  const int64_t in_panel = block - p * per_panel;
  return {p * panel + (in_panel % blocks_per_slice) * kBlk32 + r,
          (in_panel / blocks_per_slice) * kBlk32 + col_in};
}

}  // namespace velkora::gemm_core
