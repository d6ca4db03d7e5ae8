// Gated RMS norm: the output stage of the linear-attention layer. x holds M token rows of
// V = HV x 128 values, one 128-value row per value head; z the gate rows of the input projection.
//
// Arithmetic, per head row (docs/linear_attention.md, "The gated norm"):
//   y_i = bf16(x_i x scale x w_i x SiLU(z_i)),  scale = 1 / sqrt(sum_i x_i^2 / 128 + eps),
// fp32 throughout and evaluated left to right, one rounding to bf16. w is the 128-value gated-norm
// weight shared by every head; z holds head h at columns 128 h of its row, in the head order of x.
// The squares are summed eight in column order per thread, then over the row's 16 threads in an
// xor tree, so every form of the norm gives the same bits for a row.
//
// Head order of the output: grouped false writes head h at position h; grouped true writes head h
// at (h mod r) x 16 + h / r, r = HV / 16 (from the order where the value heads of one key head are
// adjacent into the order where value head h' belongs to key head h' mod 16). G, true only on
// geometry 3, changes nothing here.
//
// Kernels: 256 threads a block, 16 head rows a block, 16 threads a row of eight values each, one
// 16-byte load of x, z and w and one 16-byte store a thread; no LDS.
//   rmsnorm_gated_kernel           row-major output (M x V).
//   rmsnorm_gated_shuffled_kernel  output in the activation form of the blk32 layout
//                                  (docs/blk32.md) with Mp rows; head rows from `rows` to `padded`
//                                  (the rows M .. Mp - 1) are written as zeros.
#pragma once

#include <velkora/device.h>
#include <velkora/report.h>

#include <cstdint>

#include "attention/linear/la_conventions.h"
#include "gemm_core/blk32.h"
#include "device/row_math.h"

namespace velkora {

namespace gated_norm {

inline constexpr int kRowsPerBlock = 16;  // head rows a block
inline constexpr int kRowThreads = 16;    // threads a head row, eight values each

inline constexpr int kShuffledBlockLine = 178;
inline constexpr int kShuffledInPlaceLine = 179;
inline constexpr int kShuffledRowsLine = 180;
inline constexpr int kGroupedInPlaceLine = 202;

inline const char* header() { return header_path(VELKORA_UNIT_DIR, "csrc/norm/rmsnorm_gated"); }

// Output position of input head h.
template <int64_t HV, int64_t HK>
VK_HD int64_t out_head(int64_t h, bool grouped) {
  constexpr int64_t r = HV / HK;
  return grouped ? (h % r) * HK + h / r : h;
}

// Where a thread works: head row `row` (token m, head h) and its eight values from column 8 lane.
struct Slot {
  int64_t row, m, h;
  int lane;
};
template <int64_t HV>
VK_DEVICE Slot slot() {
  const int64_t row = static_cast<int64_t>(blockIdx.x) * kRowsPerBlock + threadIdx.x / kRowThreads;
  return {row, row / HV, row % HV, static_cast<int>(threadIdx.x % kRowThreads)};
}

// The thread's eight outputs of head row (m, h), packed as bf16. Every thread of the row's 16 calls
// it (the sum of squares is shared through shuffles); `live` false gives zeros and reads nothing.
template <int64_t HV, int64_t D>
VK_DEVICE vk::u32x4 gated_row(const uint16_t* x, const uint16_t* z, int64_t gate_stride,
                              const uint16_t* weight, const Slot& s, float eps, bool live) {
  static_assert(D == kRowThreads * 8, "16 threads of eight values a head row");
  float v[8] = {}, g[8] = {}, w[8] = {};
  if (live) {
    rows::unpack8(vk::load16(x + s.m * HV * D + s.h * D + s.lane * 8), v);
    rows::unpack8(vk::load16(z + s.m * gate_stride + s.h * D + s.lane * 8), g);
    rows::unpack8(vk::load16(weight + s.lane * 8), w);
  }
  float sum = rows::sumsq8(v);
  for (int m = 1; m < kRowThreads; m <<= 1) sum = sum + vk::shfl_xor(sum, m);
  const float scale = rows::rms_scale(sum, static_cast<int>(D), eps);
  float y[8];
  for (int i = 0; i < 8; ++i) y[i] = live ? v[i] * scale * w[i] * la::silu(g[i]) : 0.0f;
  return rows::pack8(y);
}

}  // namespace gated_norm

// Row-major form: grid (rows / 16), block (Threads). `rows` = M x HV, a multiple of 16.
template <int64_t HV, int64_t HK, int64_t D, bool G, int Threads>
__global__ void __launch_bounds__(Threads)
    rmsnorm_gated_kernel(const uint16_t* x, const uint16_t* z, int64_t gate_stride,
                         const uint16_t* weight, uint16_t* out, int64_t rows, float eps,
                         bool grouped) {
  static_assert(Threads == gated_norm::kRowsPerBlock * gated_norm::kRowThreads &&
                HV % HK == 0 && HK == la::kKeyHeads && D == la::kHeadDim);
  const gated_norm::Slot s = gated_norm::slot<HV>();
  if (s.row >= rows) return;  // whole blocks only: rows is a multiple of 16
  const vk::u32x4 y = gated_norm::gated_row<HV, D>(x, z, gate_stride, weight, s, eps, true);
  const int64_t pos = gated_norm::out_head<HV, HK>(s.h, grouped);
  vk::store16(out + s.m * HV * D + pos * D + s.lane * 8, y);
}

// blk32 form: grid (padded / 16), block (Threads). Head rows at or past `rows` are zeros. Each
// thread's eight values are one 16-byte chunk of a blk32 block row, so it stores one vector.
template <int64_t HV, int64_t HK, int64_t D, bool G, int Threads>
__global__ void __launch_bounds__(Threads)
    rmsnorm_gated_shuffled_kernel(const uint16_t* x, const uint16_t* z, int64_t gate_stride,
                                  const uint16_t* weight, vk::u32x4* out, int64_t rows,
                                  int64_t padded, float eps, bool grouped) {
  static_assert(Threads == gated_norm::kRowsPerBlock * gated_norm::kRowThreads &&
                HV % HK == 0 && HK == la::kKeyHeads && D == la::kHeadDim);
  const gated_norm::Slot s = gated_norm::slot<HV>();
  if (s.row >= padded) return;  // whole blocks only: padded is a multiple of 16
  const vk::u32x4 y =
      gated_norm::gated_row<HV, D>(x, z, gate_stride, weight, s, eps, s.row < rows);
  const int64_t col = gated_norm::out_head<HV, HK>(s.h, grouped) * D + s.lane * 8;
  vk::store16(out + gemm_core::blk32_offset(s.m, col, HV * D, gemm_core::kBlk32ActPanel, 2) / 8,
              y);
}

// Launchers, one per geometry's instance. M (plain) or Mp (shuffled) of 0 launches nothing.
// Shuffled: Mp is a multiple of 32 and at least M (the caller pads M to a multiple of 256); out
// must not be x. Plain: with grouped set, out must not be x.
template <int64_t HV, int64_t HK, int64_t D, bool G, int Threads>
void launch_rmsnorm_gated(const vk::bf16* x, const vk::bf16* z, int64_t gate_stride,
                          const vk::bf16* weight, vk::bf16* out, int64_t M, float eps,
                          bool grouped, hipStream_t stream) {
  if (M == 0) return;
  if (grouped && out == x)
    fatal(gated_norm::header(), gated_norm::kGroupedInPlaceLine,
          "the grouped write swaps heads and cannot run in place");
  const int64_t rows = M * HV;
  (void)vk::launch<&rmsnorm_gated_kernel<HV, HK, D, G, Threads>>(
      dim3(static_cast<uint32_t>((rows + 15) / 16)), dim3(Threads), 0, stream,
      reinterpret_cast<const uint16_t*>(x), reinterpret_cast<const uint16_t*>(z), gate_stride,
      reinterpret_cast<const uint16_t*>(weight), reinterpret_cast<uint16_t*>(out), rows, eps,
      grouped);
}

template <int64_t HV, int64_t HK, int64_t D, bool G, int Threads>
void launch_rmsnorm_gated_shuffled(const vk::bf16* x, const vk::bf16* z, int64_t gate_stride,
                                   const vk::bf16* weight, void* out_blk32, int64_t M, int64_t Mp,
                                   float eps, bool grouped, hipStream_t stream) {
  if (Mp == 0 && M == 0) return;
  if (Mp % gemm_core::kBlk32 != 0)
    fatal(gated_norm::header(), gated_norm::kShuffledBlockLine,
          "the shuffled store needs a whole 32-row block, got %lld", static_cast<long long>(Mp));
  if (out_blk32 == static_cast<const void*>(x))
    fatal(gated_norm::header(), gated_norm::kShuffledInPlaceLine,
          "the shuffled store cannot run in place");
  // Rows past Mp would stay unwritten, and the prefill GEMM reads them.
  if (Mp < M)
    fatal(gated_norm::header(), gated_norm::kShuffledRowsLine,
          "the shuffled store needs Mp >= M (Mp=%lld, M=%lld)", static_cast<long long>(Mp),
          static_cast<long long>(M));
  if (Mp == 0) return;
  (void)vk::launch<&rmsnorm_gated_shuffled_kernel<HV, HK, D, G, Threads>>(
      dim3(static_cast<uint32_t>((Mp * HV + 15) / 16)), dim3(Threads), 0, stream,
      reinterpret_cast<const uint16_t*>(x), reinterpret_cast<const uint16_t*>(z), gate_stride,
      reinterpret_cast<const uint16_t*>(weight), static_cast<vk::u32x4*>(out_blk32), M * HV,
      Mp * HV, eps, grouped);
}

// Entries: the active geometry's instance (0: HV 32; 1 and 3: HV 48, G on 3; any other geometry
// stops the process, also with no rows). gate_stride (elements between z rows) must be at least V;
// x, z, the weight, out and gate_stride keep 16-byte alignment. The layer calls them with eps 1e-6:
// the plain form in decode (in place unless grouped), the shuffled form in prefill, where out_blk32
// is the Mp x V activation operand of the output projection.
void rmsnorm_gated(const vk::bf16* x, const vk::bf16* z, int64_t gate_stride,
                   const vk::bf16* weight, vk::bf16* out, int64_t M, float eps, bool grouped,
                   hipStream_t stream);
void rmsnorm_gated_shuffled(const vk::bf16* x, const vk::bf16* z, int64_t gate_stride,
                            const vk::bf16* weight, void* out_blk32, int64_t M, int64_t Mp,
                            float eps, bool grouped, hipStream_t stream);

}  // namespace velkora
