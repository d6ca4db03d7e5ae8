// Row mover for the fp32 state the caller carries between calls (docs/dsv4_compressor.md): for
// every sequence y < count_y and x < count_x, row index_a[y] + u + x of a moves to row
// index_a[y] + v + x, and the same rows from index_b[y] in b; a row is width fp32 values and a
// negative index skips that buffer for the sequence. The reference's state shift is u = r, v = 0,
// count_x = r. Source and destination rows of one call must not overlap.
#pragma once

#include <velkora/device.h>

#include <cstdint>

namespace velkora {

// count_x, count_y or width 0 returns before any check. A width that is a multiple of 4 moves
// 16-byte vectors (a and b 16-byte aligned), any other width single floats.
void dsv4_carry_slide(float* a, float* b, const int64_t* index_a, const int64_t* index_b,
                      int64_t count_y, int64_t count_x, int64_t u, int64_t width, int64_t v,
                      hipStream_t stream);

}  // namespace velkora
