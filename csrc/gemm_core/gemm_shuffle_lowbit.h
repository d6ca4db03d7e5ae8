// The low-bit expert re-lay: GGUF i-quant (IQ2_XXS, IQ3_XXS, IQ2_S, IQ3_S) and MXFP4 blocks in,
// three K-block-major planes out (docs/moe_expert_layout.md, "Low-bit experts").
//
// The launchers sit beside launch_kquant_shuffle and report, as it does, the path of this family's
// header, gemm_shuffle, as the calling unit reaches it. They take the k-quant shuffle's source
// records (gemm_shuffle_kquant.h), so gate|up rows come band-interleaved in every source form.
#pragma once

#include <cstdint>
#include <type_traits>

#include <velkora/device.h>
#include <velkora/report.h>

#include "gemm_core/gemm_shuffle_kquant.h"

namespace velkora {

// Expert low-bit format ids, as the exports take them.
enum ExpertQuantFormat : int32_t {
  kExpertIQ2_XXS = 0,
  kExpertIQ3_XXS = 1,
  kExpertMXFP4 = 2,
  kExpertIQ2_S = 3,
  kExpertIQ3_S = 4,
};

// The i-quant formats, numbered as their expert format ids (MXFP4, id 2, is not an i-quant).
enum class IQuant : int32_t { IQ2_XXS = 0, IQ3_XXS = 1, IQ2_S = 3, IQ3_S = 4 };

// One row per expert format id: the GGUF block and the plane entry widths. p2 holds `p2_sb` 16-bit
// entries per super-block panel row and `p2_group` per 32-weight group.
struct LowbitFormat {
  int32_t block_weights, block_bytes;  // GGUF block
  int32_t b0, b1;                      // p0 and p1 entry bytes (one entry per 32 weights)
  int32_t p2_sb, p2_group;
};
inline constexpr LowbitFormat kLowbitFormats[] = {
    {256, 66, 4, 4, 1, 0},   // IQ2_XXS
    {256, 98, 8, 4, 1, 0},   // IQ3_XXS
    {32, 17, 16, 1, 0, 0},   // MXFP4
    {256, 82, 8, 4, 1, 0},   // IQ2_S
    {256, 110, 8, 4, 1, 1},  // IQ3_S
};
inline constexpr int32_t kLowbitFormatCount = 5;

// Calls f(std::integral_constant<int32_t, id>) for an expert format id 0..4 and returns its result;
// any other id does nothing and returns `none`.
template <class R, class F>
R lowbit_format_switch(int32_t fmt, R none, F&& f) {
  switch (fmt) {
    case 0: return f(std::integral_constant<int32_t, 0>{});
    case 1: return f(std::integral_constant<int32_t, 1>{});
    case 2: return f(std::integral_constant<int32_t, 2>{});
    case 3: return f(std::integral_constant<int32_t, 3>{});
    case 4: return f(std::integral_constant<int32_t, 4>{});
    default: return none;
  }
}

// Plane bytes for rows of K weights in panels of `stride` rows; 0 for an id outside 0..4.
inline int64_t lowbit_p0_bytes(int32_t fmt, int64_t K, int64_t stride) {
  return static_cast<uint32_t>(fmt) < 5u ? K / 32 * stride * kLowbitFormats[fmt].b0 : 0;
}
inline int64_t lowbit_p1_bytes(int32_t fmt, int64_t K, int64_t stride) {
  return static_cast<uint32_t>(fmt) < 5u ? K / 32 * stride * kLowbitFormats[fmt].b1 : 0;
}
inline int64_t lowbit_p2_bytes(int32_t fmt, int64_t K, int64_t stride) {
  if (static_cast<uint32_t>(fmt) >= 5u) return 0;
  const LowbitFormat& f = kLowbitFormats[fmt];
  return (K / 256 * f.p2_sb + K / 32 * f.p2_group) * stride * 2;
}

namespace gemm_core {

// ---- the kernels ---------------------------------------------------------------------------------
// Work item i (< N x blocks) of expert blockIdx.y: row n = i % N, GGUF block j = i / N, so a wave
// writes 32 neighbouring entries of every panel it touches. Panel row R = expert x N + n.

VK_DEVICE uint32_t lb_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

template <IQuant T, class Src>
__global__ void __launch_bounds__(256)
    iquant_shuffle_kernel(Src src, uint8_t* p0, uint32_t* p1, uint16_t* p2, int64_t N,
                          int64_t super_blocks, int64_t stride) {
  static_assert(kLowbitFormats[static_cast<int>(T)].b0 == (T == IQuant::IQ2_XXS ? 4 : 8) &&
                kLowbitFormats[static_cast<int>(T)].b1 == 4);
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= N * super_blocks) return;
  const int64_t expert = blockIdx.y;
  const int64_t n = i % N, j = i / N;
  const int64_t R = expert * N + n;
  const uint8_t* b = kquant_source_row(src, expert, n) + j * src.block_bytes;

  p2[j * stride + R] = static_cast<uint16_t>(b[0] | b[1] << 8);  // d
#pragma unroll
  for (int g = 0; g < 8; ++g) {
    const int64_t at = (8 * j + g) * stride + R;  // entry of group g in its panel
    uint32_t lo, hi = 0, word;
    if constexpr (T == IQuant::IQ2_XXS) {
      lo = lb_u32(b + 2 + 8 * g);
      word = lb_u32(b + 6 + 8 * g);
    } else if constexpr (T == IQuant::IQ3_XXS) {
      lo = lb_u32(b + 2 + 8 * g);
      hi = lb_u32(b + 6 + 8 * g);
      word = lb_u32(b + 66 + 4 * g);
    } else if constexpr (T == IQuant::IQ2_S) {
      lo = lb_u32(b + 2 + 4 * g);    // low index bytes
      hi = lb_u32(b + 34 + 4 * g);   // sign bytes
      word = static_cast<uint32_t>(b[66 + g]) | static_cast<uint32_t>(b[74 + g]) << 8;
    } else {  // IQ3_S
      lo = lb_u32(b + 2 + 8 * g);
      hi = lb_u32(b + 6 + 8 * g);
      word = lb_u32(b + 74 + 4 * g);  // sign bytes
      const uint32_t scale = (b[106 + g / 2] >> (4 * (g % 2))) & 15u;
      p2[(super_blocks + 8 * j + g) * stride + R] = static_cast<uint16_t>(b[66 + g] | scale << 8);
    }
    if constexpr (T == IQuant::IQ2_XXS)
      vk::store4(p0 + at * 4, lo);
    else
      vk::store8(p0 + at * 8, vk::u32x2{lo, hi});
    vk::store4(p1 + at, word);
  }
}

template <class Src>
__global__ void __launch_bounds__(256)
    mxfp4_shuffle_kernel(Src src, uint8_t* p0, uint8_t* p1, int64_t N, int64_t blocks,
                         int64_t stride) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (i >= N * blocks) return;
  const int64_t expert = blockIdx.y;
  const int64_t n = i % N, j = i / N;
  const int64_t at = j * stride + expert * N + n;
  const uint8_t* b = kquant_source_row(src, expert, n) + j * src.block_bytes;
  p1[at] = b[0];
  vk::store16(p0 + at * 16, kq_chunk([&](int t) { return static_cast<uint32_t>(b[1 + t]); }));
}

// ---- the launchers -------------------------------------------------------------------------------

inline constexpr int kIQuantShuffleKLine = 578;
inline constexpr int kLowbitShuffleExpertsLine = 579;
inline constexpr int kIQuantClearLine = 581;  // p0; p1 and p2 on the two lines after
inline constexpr int kMxfp4ShuffleKLine = 609;
inline constexpr int kMxfp4ClearLine = 612;  // p0; p1 on the line after

namespace detail {
static inline void check_lowbit_experts(int64_t experts, const char* unit_dir) {
  if (experts < 0)
    fatal(header_path(unit_dir, "csrc/gemm_core/gemm_shuffle"), kLowbitShuffleExpertsLine,
          "low-bit shuffle needs 0 or more experts (got %lld)", static_cast<long long>(experts));
}

static inline void clear_plane(void* plane, int64_t bytes, hipStream_t stream,
                               const char* unit_dir, int line) {
  hip_check(hipMemsetAsync(plane, 0, static_cast<size_t>(bytes), stream),
            header_path(unit_dir, "csrc/gemm_core/gemm_shuffle"), line);
}
}  // namespace detail

// Re-lays `experts` matrices of N rows x K weights of the i-quant T from `src` into the planes,
// after clearing them in full on `stream`. K must be a multiple of 256 and experts not negative;
// nothing is enqueued otherwise.
template <IQuant T, class Src>
hipError_t launch_iquant_shuffle(const Src& src, uint8_t* p0, uint32_t* p1, uint16_t* p2,
                                 int64_t N, int64_t K, int64_t experts, hipStream_t stream,
                                 const char* unit_dir = VELKORA_UNIT_DIR) {
  constexpr int32_t fmt = static_cast<int32_t>(T);
  if (K % 256 != 0)
    fatal(header_path(unit_dir, "csrc/gemm_core/gemm_shuffle"), kIQuantShuffleKLine,
          "an i-quant shuffle needs K=%lld to divide into 256-weight super-blocks",
          static_cast<long long>(K));
  detail::check_lowbit_experts(experts, unit_dir);
  const int64_t stride = experts * N + 128;
  detail::clear_plane(p0, lowbit_p0_bytes(fmt, K, stride), stream, unit_dir, kIQuantClearLine);
  detail::clear_plane(p1, lowbit_p1_bytes(fmt, K, stride), stream, unit_dir, kIQuantClearLine + 1);
  detail::clear_plane(p2, lowbit_p2_bytes(fmt, K, stride), stream, unit_dir, kIQuantClearLine + 2);
  const int64_t items = N * (K / 256);
  if (items <= 0 || experts == 0) return hipSuccess;
  return vk::launch<&iquant_shuffle_kernel<T, Src>>(
      dim3(static_cast<uint32_t>((items + 255) / 256), static_cast<uint32_t>(experts), 1),
      dim3(256, 1, 1), 0, stream, src, p0, p1, p2, N, K / 256, stride);
}

// The MXFP4 re-lay: as launch_iquant_shuffle with 32-weight blocks and no p2.
template <class Src>
hipError_t launch_mxfp4_shuffle(const Src& src, uint8_t* p0, uint8_t* p1, int64_t N, int64_t K,
                                int64_t experts, hipStream_t stream,
                                const char* unit_dir = VELKORA_UNIT_DIR) {
  if (K % 32 != 0)
    fatal(header_path(unit_dir, "csrc/gemm_core/gemm_shuffle"), kMxfp4ShuffleKLine,
          "an MXFP4 shuffle needs K=%lld to divide into 32-weight blocks",
          static_cast<long long>(K));
  detail::check_lowbit_experts(experts, unit_dir);
  const int64_t stride = experts * N + 128;
  detail::clear_plane(p0, lowbit_p0_bytes(kExpertMXFP4, K, stride), stream, unit_dir,
                      kMxfp4ClearLine);
  detail::clear_plane(p1, lowbit_p1_bytes(kExpertMXFP4, K, stride), stream, unit_dir,
                      kMxfp4ClearLine + 1);
  const int64_t items = N * (K / 32);
  if (items <= 0 || experts == 0) return hipSuccess;
  return vk::launch<&mxfp4_shuffle_kernel<Src>>(
      dim3(static_cast<uint32_t>((items + 255) / 256), static_cast<uint32_t>(experts), 1),
      dim3(256, 1, 1), 0, stream, src, p0, p1, N, K / 32, stride);
}

}  // namespace gemm_core
}  // namespace velkora
