// Rotary tail entries of geometry 2: the cos/sin tables, the in-place tail and the group re-lay
// with its tail, with their kernels and launchers.
#include "rope/rope_tail.h"

#include <velkora/report.h>

#include <cstdint>
#include <limits>

#include "device/checks.h"
#include "gemm_core/blk32.h"

namespace velkora {
namespace {

constexpr const char* kSrc = "csrc\\rope\\rope_tail";
constexpr int kShortHeadLine = 173;
constexpr int kOddHeadLine = 177;
constexpr int kGroupHeadLine = 199;
constexpr int kGroupSpanLine = 205;
constexpr int kGroupPaddedLine = 208;
constexpr int kGroupFormLine = 214;
constexpr const char* kGroupHeadMessage =
    "dsv4_rope_tail_group: head_size %lld must be a multiple of 8 and at least the %d-dim rotary "
    "tail";
constexpr const char* kGroupSpanMessage =
    "dsv4_rope_tail_group: %lld groups of [%lld columns at %lld] of a %lld-wide row is not a whole "
    "number of %lld-dim heads";
constexpr const char* kGroupPaddedMessage =
    "dsv4_rope_tail_group: %lld padded rows is fewer than the %lld real ones";
constexpr const char* kGroupFormMessage =
    "dsv4_rope_tail_group: the blk32 arm needs 32 to divide [%lld, %lld]; the row-major one has "
    "no pad rows to write";
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

}  // namespace

namespace {

// One thread per (position, pair), 256 a block.
__global__ void __launch_bounds__(256)
    dsv4_rope_cos_sin_kernel(const int64_t* positions, const float* table, float factor,
                             float* cos, float* sin, int64_t n) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= n * kRopePairs) return;
  const rope::SinCos sc = rope::sincos_of(positions[i / kRopePairs], table[i % kRopePairs]);
  cos[i] = factor * sc.c;
  sin[i] = factor * sc.s;
}

// One wave per head, one lane per pair, eight heads a block; head k (of heads_rows) starts at
// x + k x head_size and belongs to token row k / heads.
template <bool Variant>
__global__ void __launch_bounds__(256)
    dsv4_rope_tail_kernel(vk::bf16* x, const float* cos, const float* sin, int64_t head_size,
                          int64_t heads, int64_t heads_rows) {
  const int64_t k = static_cast<int64_t>(blockIdx.x) * 8 + threadIdx.x / 32;
  if (k >= heads_rows) return;
  const int64_t token = k / heads;
  const int p = static_cast<int>(vk::lane_id());
  vk::bf16* pair = x + k * head_size + (head_size - kTailDims) + 2 * p;
  float ra, rb;
  rope::tail_rotate<Variant>(pair[0].to_float(), pair[1].to_float(),
                             cos[token * kRopePairs + p], sin[token * kRopePairs + p], ra, rb);
  pair[0] = vk::to_bf16(ra);
  pair[1] = vk::to_bf16(rb);
}

// One thread per 16-byte output vector: group g = v / group_vecs, then (row, column) of the
// group's padded_rows x columns block, taken row-major (consecutive threads read consecutive input
// vectors). The vector goes to v itself in the row-major form, to its blk32 place inside block g
// in the blk32 form. Rows at or past real_rows (blk32 form only) are written as zeros without
// reading the input. Every group starts on a head boundary, so a vector lies wholly inside or
// outside a tail.
template <bool Variant, bool Blk32>
__global__ void __launch_bounds__(256)
    dsv4_rope_tail_group_kernel(vk::u32x4* out, const vk::u32x4* in, const float* cos,
                                const float* sin, int64_t total_vecs, int64_t in_row_vecs,
                                int64_t col, int64_t columns, int64_t group_vecs, int32_t col_vecs,
                                int32_t col_blocks, int32_t head_size, int64_t real_rows) {
  const int64_t v = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (v >= total_vecs) return;
  const int64_t g = v / group_vecs;
  const int64_t rem = v - g * group_vecs;
  const int64_t row = rem / col_vecs;
  const int32_t cv = static_cast<int32_t>(rem - row * col_vecs);  // vector in the group's row
  int64_t dst = v;
  if constexpr (Blk32)
    dst = g * group_vecs + gemm_core::blk32_offset_rows(row, int64_t{cv} * 8, int64_t{col_blocks} * 32,
                                                        group_vecs / col_vecs,
                                                        gemm_core::kBlk32ActPanel, 2) / 8;
  if (Blk32 && row >= real_rows) {
    vk::store16(out + dst, vk::u32x4{0, 0, 0, 0});
    return;
  }
  const int64_t src = row * in_row_vecs + (col + g * columns) / 8 + cv;
  vk::u32x4 q = vk::load16(in + src);
  const int32_t in_head = (cv * 8) % head_size;  // first value's place in its head
  const int32_t tail0 = head_size - kTailDims;
  if (in_head >= tail0) {
    const int64_t t = row * kRopePairs + (in_head - tail0) / 2;
    for (int i = 0; i < 4; ++i) {
      float ra, rb;
      rope::tail_rotate<Variant>(vk::bits_float(q[i] << 16), vk::bits_float(q[i] & 0xffff0000u),
                                 cos[t + i], sin[t + i], ra, rb);
      q[i] = static_cast<uint32_t>(vk::to_bf16(ra).bits) |
             static_cast<uint32_t>(vk::to_bf16(rb).bits) << 16;
    }
  }
  vk::store16(out + dst, q);
}

}  // namespace


namespace {

template <bool Variant>
void launch_tail(vk::bf16* x, const float* cos, const float* sin, int64_t head_size,
                 int64_t heads, int64_t heads_rows, hipStream_t stream) {
  (void)vk::launch<&dsv4_rope_tail_kernel<Variant>>(
      dim3(static_cast<uint32_t>((heads_rows + 7) / 8)), dim3(256), 0, stream, x, cos, sin,
      head_size, heads, heads_rows);
}

template <bool Variant, bool Blk32>
void launch_group(vk::bf16* out, const vk::bf16* in, const float* cos, const float* sin,
                  int64_t total_vecs, int64_t row_width, int64_t col, int64_t columns,
                  int64_t padded_rows, int64_t head_size, int64_t real_rows, hipStream_t stream) {
  (void)vk::launch<&dsv4_rope_tail_group_kernel<Variant, Blk32>>(
      dim3(static_cast<uint32_t>((total_vecs + 255) / 256)), dim3(256), 0, stream,
      reinterpret_cast<vk::u32x4*>(out), reinterpret_cast<const vk::u32x4*>(in), cos, sin,
      total_vecs, row_width / 8, col, columns, padded_rows * (columns / 8),
      static_cast<int32_t>(columns / 8), static_cast<int32_t>(columns / 32),
      static_cast<int32_t>(head_size), real_rows);
}

// col + groups x columns, or the largest int64 when it overflows (a span no row holds).
int64_t span_end(int64_t col, int64_t groups, int64_t columns) {
  int64_t span, end;
  if (__builtin_mul_overflow(groups, columns, &span) || __builtin_add_overflow(col, span, &end))
    return std::numeric_limits<int64_t>::max();
  return end;
}

}  // namespace

void dsv4_rope_cos_sin(const int64_t* positions, const float* table, float factor, float* cos,
                       float* sin, int64_t n, hipStream_t stream) {
  constexpr const char* op = "dsv4_rope_cos_sin";
  if (n == 0) return;
  check_range(op, "n", n, 1, grid_rows(kRopePairs, 256));
  check_not_null(op, "positions", positions);
  check_not_null(op, "table", table);
  check_not_null(op, "cos", cos);
  check_not_null(op, "sin", sin);
  (void)vk::launch<&dsv4_rope_cos_sin_kernel>(
      dim3(static_cast<uint32_t>((kRopePairs * n + 255) / 256)), dim3(256), 0, stream, positions,
      table, factor, cos, sin, n);
}

// The in-place tail: one wave per head. The shape checks first (a head holds the whole tail and
// whole pairs), then the counts and buffers; heads x rows / 8 blocks must fit the grid. The kernel
// touches only the last 64 values of each head, so heads of any even size rotate in place, and
// the values before the tail are never read. The same pairs and variants as the group operator,
// so both give the same bits on the same heads. A head_size too short for the tail, or odd, stops
// the call whatever the counts (past their zero return).
void dsv4_rope_tail(vk::bf16* x, const float* cos, const float* sin, int64_t head_size,
                    int64_t heads, int64_t rows, bool variant, hipStream_t stream) {
  constexpr const char* op = "dsv4_rope_tail";
  if (heads == 0 || rows == 0) return;
  if (head_size < kTailDims)
    fatal(kSrc, kShortHeadLine,
          "dsv4_rope_tail: head_size %lld is shorter than the %d-dim rotary tail",
          static_cast<long long>(head_size), kTailDims);
  if (head_size % 2 != 0)
    fatal(kSrc, kOddHeadLine, "dsv4_rope_tail: head_size %lld must be even",
          static_cast<long long>(head_size));
  check_range(op, "heads", heads, 1, grid_rows(1, 8));
  check_range(op, "rows", rows, 1, grid_rows(heads, 8));
  check_not_null(op, "x", x);
  check_not_null(op, "cos", cos);
  check_not_null(op, "sin", sin);
  const int64_t heads_rows = checked_mul(op, heads, rows);
  if (variant) return launch_tail<true>(x, cos, sin, head_size, heads, heads_rows, stream);
  launch_tail<false>(x, cos, sin, head_size, heads, heads_rows, stream);
}

void dsv4_rope_tail_group(vk::bf16* out, const vk::bf16* in, const float* cos, const float* sin,
                          int64_t head_size, int64_t row_width, int64_t col, int64_t columns,
                          int64_t groups, int64_t real_rows, int64_t padded_rows, bool variant,
                          bool blk32, hipStream_t stream) {
  constexpr const char* op = "dsv4_rope_tail_group";
  if (groups == 0 || columns == 0 || padded_rows == 0) return;
  using ll = long long;
  // Whole heads of at least the tail, in whole 16-byte vectors (a vector then lies wholly inside or
  // wholly outside a tail).
  if (head_size < kTailDims || head_size % 8 != 0)
    fatal(kSrc, kGroupHeadLine, kGroupHeadMessage, static_cast<ll>(head_size), kTailDims);
  // The groups start on a head boundary, hold whole heads and end inside the row (a span too long
  // for int64 ends outside every row).
  const bool heads_ok = col % head_size == 0 && columns % head_size == 0 &&
                        span_end(col, groups, columns) <= row_width;
  if (!heads_ok)
    fatal(kSrc, kGroupSpanLine, kGroupSpanMessage, static_cast<ll>(groups),
          static_cast<ll>(columns), static_cast<ll>(col), static_cast<ll>(row_width),
          static_cast<ll>(head_size));
  if (padded_rows < real_rows) fatal(kSrc, kGroupPaddedLine, kGroupPaddedMessage,
                                     static_cast<ll>(padded_rows), static_cast<ll>(real_rows));
  // The blk32 form writes whole 32 x 32 blocks (a padded count that is not a multiple of 256 ends
  // in a short panel, docs/blk32.md); the row-major form has no rows past the real ones, so a pad
  // row there would be a row it cannot write.
  if (blk32 ? padded_rows % 32 != 0 || columns % 32 != 0 : padded_rows != real_rows)
    fatal(kSrc, kGroupFormLine, kGroupFormMessage, static_cast<ll>(padded_rows),
          static_cast<ll>(columns));
  // The kernel steps through the input in 16-byte vectors, row_width / 8 of them a row.
  check_stride16(op, "row_width", row_width, 2);
  check_nonneg(op, "col", col);
  check_nonneg(op, "groups", groups);
  check_range(op, "columns", columns, 1, kInt32Max);
  check_nonneg(op, "real_rows", real_rows);
  const int64_t total = checked_mul(op, checked_mul(op, groups, padded_rows), columns / 8);
  check_range(op, "groups x padded_rows x columns / 8", total, 1, grid_rows(1, 256));
  if (real_rows > 0) {
    check_not_null(op, "in", in);
    check_aligned16(op, "in", in);
    check_not_null(op, "cos", cos);
    check_not_null(op, "sin", sin);
  }
  check_not_null(op, "out", out);
  check_aligned16(op, "out", out);
  if (real_rows > 0) {
    // The call reads from column col of row 0 to the last group's end in row real_rows - 1 (a
    // span past int64 stands as the largest, which meets any out) and writes total vectors.
    int64_t last_row, read_end;
    if (__builtin_mul_overflow(real_rows - 1, row_width, &last_row) ||
        __builtin_add_overflow(last_row, span_end(col, groups, columns), &read_end) ||
        __builtin_mul_overflow(read_end - col, int64_t{2}, &read_end))
      read_end = std::numeric_limits<int64_t>::max();
    const auto first = reinterpret_cast<uintptr_t>(in) + static_cast<uintptr_t>(col) * 2;
    check_disjoint(op, "out", out, total * 16, "in", reinterpret_cast<const void*>(first),
                   read_end);
  }
  const auto go = [&](auto v, auto b) {
    launch_group<decltype(v)::value, decltype(b)::value>(out, in, cos, sin, total, row_width, col,
                                                         columns, padded_rows, head_size,
                                                         real_rows, stream);
  };
  using T = std::true_type;
  using F = std::false_type;
  if (variant && blk32) return go(T{}, T{});
  if (variant) return go(T{}, F{});
  if (blk32) return go(F{}, T{});
  go(F{}, F{});
}

}  // namespace velkora
