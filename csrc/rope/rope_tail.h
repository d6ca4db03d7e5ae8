// Rotary tail of the geometry-2 attention layer (docs/dsv4_norm_rope_fp8.md): only the last 64
// values of a head rotate, as 32 pairs of adjacent values (tail[2i], tail[2i + 1]) with entry i of
// the token's cos/sin row. This differs from the half-split pairing of the other geometries
// (docs/rope.md).
//   cos, sin: 32 floats a token position, cos = factor x cos(angle), sin = factor x sin(angle),
//             angle = position x table[i] formed and reduced as rope::sincos_of does.
//   Variant false: (a, b) -> (a cos - b sin, a sin + b cos); variant true, the inverse applied to
//   attention outputs: (a cos + b sin, -a sin + b cos). fp32 on the bf16 values, one rounding.
#pragma once

#include <velkora/device.h>

#include <cstdint>

#include "rope/rope.h"

namespace velkora {

inline constexpr int kTailDims = 64;  // rotated values at the end of a head

namespace rope {

// One pair of the tail in either variant (shared with the key/value compressor).
template <bool Variant>
VK_HD void tail_rotate(float a, float b, float c, float s, float& ra, float& rb) {
  rotate(a, b, c, Variant ? -s : s, ra, rb);
}

}  // namespace rope

// Entries (no geometry needed; docs/dsv4_norm_rope_fp8.md).
// dsv4_rope_cos_sin: n positions -> n rows of 32 cos and sin values; n = 0 does nothing.
void dsv4_rope_cos_sin(const int64_t* positions, const float* table, float factor, float* cos,
                       float* sin, int64_t n, hipStream_t stream);
// dsv4_rope_tail: in place on rows x heads heads of head_size contiguous bf16 values (head_size
// even, at least 64); heads = 0 or rows = 0 does nothing.
void dsv4_rope_tail(vk::bf16* x, const float* cos, const float* sin, int64_t head_size,
                    int64_t heads, int64_t rows, bool variant, hipStream_t stream);
// dsv4_rope_tail_group: `groups` groups of `columns` columns from column `col` of real_rows rows
// of row_width bf16 values, rotated and written group-major: block g (padded_rows x columns
// values) row-major, or in the blk32 activation form with rows real_rows .. padded_rows - 1 zero.
// groups, columns or padded_rows = 0 does nothing. in, out and row_width keep 16-byte vectors.
void dsv4_rope_tail_group(vk::bf16* out, const vk::bf16* in, const float* cos, const float* sin,
                          int64_t head_size, int64_t row_width, int64_t col, int64_t columns,
                          int64_t groups, int64_t real_rows, int64_t padded_rows, bool variant,
                          bool blk32, hipStream_t stream);

}  // namespace velkora
