// The QSA indexer of geometry 3: index-key pooling (whole and streaming), index queries, the
// per-tile union of block picks with its mask plane, and the gather of the picked cells (also
// geometry 2). Definitions, argument roles and layouts: docs/qsa.md.
#pragma once

#include <hip/hip_runtime_api.h>

#include <velkora/device.h>

#include <cstddef>
#include <cstdint>

namespace velkora {

// How the tile-axis kernel cuts its dynamic LDS (docs/qsa.md): seven int32 fields, by value.
struct QsaAxisLayout {
  int32_t union_entries;  // U
  int32_t axis_entries;   // V
  int32_t offset_a;
  int32_t offset_b;
  int32_t offset_c;
  int32_t offset_d;
  int32_t dyn_bytes;
};
static_assert(sizeof(QsaAxisLayout) == 28);
static_assert(offsetof(QsaAxisLayout, union_entries) == 0 &&
              offsetof(QsaAxisLayout, axis_entries) == 4 &&
              offsetof(QsaAxisLayout, offset_a) == 8 && offsetof(QsaAxisLayout, offset_b) == 12 &&
              offsetof(QsaAxisLayout, offset_c) == 16 && offsetof(QsaAxisLayout, offset_d) == 20 &&
              offsetof(QsaAxisLayout, dyn_bytes) == 24);

inline constexpr int64_t kQsaMaxWords = 2048;       // bitset words the tile-axis kernel stages
inline constexpr int64_t kQsaAxisStaticLds = 1072;  // the tile-axis kernel's static LDS

// Bitset words of `blocks` blocks: ceil(blocks / 32) (blocks <= 0 gives 0 or less).
constexpr int64_t qsa_axis_words(int64_t blocks) { return blocks / 32 + (blocks % 32 > 0); }

// The layout, step by step; for arguments that passed the entry's checks (0 <= blocks <= 65536,
// pick_stride >= 0, cells >= 0, ratio >= 1, tile_rows a positive multiple of 4).
constexpr QsaAxisLayout qsa_axis_layout(int64_t blocks, int64_t pick_stride, int64_t cells,
                                        int64_t ratio, int64_t tile_rows) {
  auto align16 = [](int64_t x) { return (x + 15) / 16 * 16; };
  const int64_t words = qsa_axis_words(blocks);
  const int64_t cap = 32 * words;
  // (pick_stride + 1) x tile_rows, saturated at the cap before it could overflow
  const int64_t u = pick_stride >= cap / tile_rows ? cap : (pick_stride + 1) * tile_rows;
  const int32_t U = static_cast<int32_t>(u < cap ? u : cap);
  const int64_t per = cells / ratio;
  const int32_t V = static_cast<int32_t>(per < U ? per : U);
  const int64_t a = align16(2 * int64_t{V});
  const int64_t x = tile_rows == 4 ? int64_t{V} : 2 * int64_t{U};
  const int64_t c = align16(16 * words > a + x ? 16 * words : a + x);
  const int64_t d = align16(c + 2 * int64_t{U});
  const int64_t dyn = align16(d + U);
  return {U,
          V,
          static_cast<int32_t>(a),
          static_cast<int32_t>(a),
          static_cast<int32_t>(c),
          static_cast<int32_t>(d),
          static_cast<int32_t>(dyn)};
}

void qwen4exp_indexer_pool_norm(const vk::bf16* in0, const vk::bf16* in1, vk::bf16* out, int64_t n,
                                int64_t D, int64_t ratio, float eps, hipStream_t stream);

void qwen4exp_qsa_produce(const vk::bf16* k, int64_t k_stride, vk::bf16* inout, int64_t* inout_pos,
                          const int32_t* in0, const int32_t* in1, const int32_t* in2,
                          const int32_t* in3, const int64_t* in4, const int32_t* in5,
                          const vk::bf16* in6, const float* in7, vk::bf16* out, int64_t n,
                          int64_t p14, int64_t p15, int64_t x_blocks, int64_t D, int64_t ratio,
                          float beta, hipStream_t stream);

void qwen4exp_indexer_q(const vk::bf16* qk, int64_t qk_stride, const vk::f32x4* fvec,
                        const float* f0, const float* f1, vk::bf16* out, int64_t M, int64_t heads,
                        int64_t D, float alpha, hipStream_t stream);

void qwen4exp_qsa_tile_axis(const int32_t* picks, const int32_t* pick_cnt, const int64_t* pick_pos,
                            int32_t* axis_idx, int32_t* axis_cnt, int8_t* mask_plane, int64_t rows,
                            int64_t pick_stride, int64_t cells, int64_t mask_width, int64_t blocks,
                            int64_t tile_rows, int64_t ratio, hipStream_t stream);

void qwen4exp_qsa_gather(const vk::bf16* src0, const vk::bf16* src1, const int32_t* in0,
                         const int32_t* in1, const int32_t* in2, const int64_t* in3,
                         const int32_t* in4, vk::bf16* dst0, vk::bf16* dst1, int32_t* dst_idx,
                         int64_t n, int64_t s0, int64_t pages, int64_t s1, int64_t ratio,
                         int64_t count, int64_t page, hipStream_t stream);

}  // namespace velkora
