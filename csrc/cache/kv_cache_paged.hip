// Cache writes into the paged key/value pools: bf16 (16-byte vector scatter) and int8 (one thread a
// head vector, with binary16 scales). The arrangement inside a page is kv_layout.h's.
#include <velkora/device.h>
#include <velkora/report.h>

#include <algorithm>

#include "cache/kv_cache.h"
#include "cache/kv_layout.h"
#include "device/checks.h"
#include "device/geometry.h"
#include "gemm_core/proj_holders.h"

namespace velkora {

namespace {
constexpr const char* kSrc = "csrc\\cache\\kv_cache_paged";
constexpr int64_t kMaxGrid = 4096;  // the grid cap; kernels cover the rest with a grid-stride loop

// What both cache writes read and write: strides, the row count of the work-item index, the key
// and value rows and the slot ids (the pools and scales are each form's own).
void check_cache_args(const char* op, const vk::bf16* k, const vk::bf16* v, bool reads_v,
                      int64_t k_row_stride, int64_t v_row_stride, const int32_t* slot_mapping,
                      int64_t tokens, int64_t items_per_token) {
  check_range(op, "tokens", tokens, 1, INT64_MAX / items_per_token);
  check_nonneg(op, "k_row_stride", k_row_stride);
  check_nonneg(op, "v_row_stride", v_row_stride);
  check_not_null(op, "k", k);
  check_aligned16(op, "k", k);
  if (reads_v) {
    check_not_null(op, "v", v);
    check_aligned16(op, "v", v);
  }
  check_not_null(op, "slot_mapping", slot_mapping);
}

// The int8 pools and scales: keys are stored as 16-byte vectors (k_cache 16-byte aligned); values
// and scales are single elements at their type's alignment.
void check_int8_pools(const char* op, const int8_t* k_cache, const int8_t* v_cache,
                      const uint16_t* k_scales, const uint16_t* v_scales) {
  check_not_null(op, "k_cache", k_cache);
  check_aligned16(op, "k_cache", k_cache);
  check_not_null(op, "v_cache", v_cache);
  check_not_null(op, "k_scales", k_scales);
  check_not_null(op, "v_scales", v_scales);
}

VK_DEVICE float bf16_lo(uint32_t w) { return __builtin_bit_cast(float, w << 16); }
VK_DEVICE float bf16_hi(uint32_t w) { return __builtin_bit_cast(float, w & 0xffff0000u); }
}  // namespace

// One work item per 16-byte vector (8 elements) of a token's HKV x D row. The key vector is stored
// whole (keys are slot-major); the value vector is scattered over 8 elements of the transposed head
// block (stride 16). Negative slot ids are padding and skipped.
template <int HKV, int D, int PAGE, int THREADS, bool KOnly>
__global__ void __launch_bounds__(THREADS)
    reshape_and_cache_kernel(const vk::u32x4* k, const vk::u32x4* v, int64_t k_stride,
                             int64_t v_stride, vk::u32x4* k_cache, vk::bf16* v_cache,
                             const int32_t* slot_mapping, int64_t tokens) {
  static_assert(PAGE == kv::kPage && D % 32 == 0);
  constexpr int64_t kVecs = D / 8;           // vectors a head
  constexpr int64_t kRowVecs = HKV * kVecs;  // vectors a token
  const int64_t items = tokens * kRowVecs;
  const int64_t step = static_cast<int64_t>(gridDim.x) * THREADS;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * THREADS + threadIdx.x; i < items; i += step) {
    const int64_t t = i / kRowVecs;
    const int64_t c = i - t * kRowVecs;
    const int32_t slot = slot_mapping[t];
    if (slot < 0) continue;
    const int64_t page = kv::slot_page(slot), off = kv::slot_offset(slot);
    const int64_t h = c / kVecs;
    const int64_t d = (c - h * kVecs) * 8;
    vk::store16(k_cache + kv::key_offset(page, h, off, d, HKV, D) / 8,
                vk::load16(k + t * k_stride + c));
    if constexpr (!KOnly) {
      const vk::u32x4 x = vk::load16(v + t * v_stride + c);
      vk::bf16* dst = v_cache + kv::value_offset(page, h, off, d, HKV, D);
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        dst[(2 * j) * PAGE] = vk::bf16::from_bits(static_cast<uint16_t>(x[j] & 0xffffu));
        dst[(2 * j + 1) * PAGE] = vk::bf16::from_bits(static_cast<uint16_t>(x[j] >> 16));
      }
    }
  }
}

// One work item per (token, head): quantises the head's key row group by group (32 elements a
// scale) and its value row as a whole (one scale), by the int8 rule of kv_layout.h.
template <int HKV, int D, int PAGE, int THREADS>
__global__ void __launch_bounds__(THREADS)
    reshape_and_cache_int8_kernel(const vk::u32x4* k, const vk::u32x4* v, int64_t k_stride,
                                  int64_t v_stride, int8_t* k_cache, int8_t* v_cache,
                                  uint16_t* k_scales, uint16_t* v_scales,
                                  const int32_t* slot_mapping, int64_t tokens) {
  static_assert(PAGE == kv::kPage && D % 32 == 0);
  constexpr int64_t kVecs = D / 8;
  constexpr int64_t kGroups = D / kv::kKeyGroup;
  const int64_t items = tokens * HKV;
  const int64_t step = static_cast<int64_t>(gridDim.x) * THREADS;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * THREADS + threadIdx.x; i < items; i += step) {
    const int64_t t = i / HKV;
    const int64_t h = i - t * HKV;
    const int32_t slot = slot_mapping[t];
    if (slot < 0) continue;
    const int64_t page = kv::slot_page(slot), off = kv::slot_offset(slot);

    // Keys: 32 elements (four vectors) a group, written as two 16-byte stores.
    const vk::u32x4* krow = k + t * k_stride + h * kVecs;
    int8_t* kdst = k_cache + kv::key_offset(page, h, off, 0, HKV, D);
    for (int64_t g = 0; g < kGroups; ++g) {
      vk::u32x4 x[4];
      float amax = 0.0f;
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        x[j] = vk::load16(krow + g * 4 + j);
#pragma unroll
        for (int e = 0; e < 4; ++e)
          amax = vk::fmaxf_(amax,
                            vk::fmaxf_(vk::fabsf_(bf16_lo(x[j][e])), vk::fabsf_(bf16_hi(x[j][e]))));
      }
      const uint16_t bits = kv::int8_scale_bits(amax);
      const float scale = kv::int8_stored_scale(bits);
#pragma unroll
      for (int hf = 0; hf < 2; ++hf) {
        vk::u32x4 q;
#pragma unroll
        for (int w = 0; w < 4; ++w) {
          const uint32_t a = x[hf * 2 + w / 2][(w % 2) * 2];
          const uint32_t b = x[hf * 2 + w / 2][(w % 2) * 2 + 1];
          q[w] =
              static_cast<uint8_t>(kv::int8_quantize(bf16_lo(a), scale)) |
              static_cast<uint32_t>(static_cast<uint8_t>(kv::int8_quantize(bf16_hi(a), scale))) << 8 |
              static_cast<uint32_t>(static_cast<uint8_t>(kv::int8_quantize(bf16_lo(b), scale)))
                  << 16 |
              static_cast<uint32_t>(static_cast<uint8_t>(kv::int8_quantize(bf16_hi(b), scale))) << 24;
        }
        vk::store16(kdst + g * 32 + hf * 16, q);
      }
      k_scales[kv::key_scale_offset(page, h, off, g, HKV, D)] = bits;
    }

    // Values: the largest magnitude of the whole row, then the row quantised into the transposed
    // head block (one byte every 16).
    const vk::u32x4* vrow = v + t * v_stride + h * kVecs;
    float amax = 0.0f;
    for (int64_t c = 0; c < kVecs; ++c) {
      const vk::u32x4 x = vk::load16(vrow + c);
#pragma unroll
      for (int e = 0; e < 4; ++e)
        amax = vk::fmaxf_(amax, vk::fmaxf_(vk::fabsf_(bf16_lo(x[e])), vk::fabsf_(bf16_hi(x[e]))));
    }
    const uint16_t bits = kv::int8_scale_bits(amax);
    const float scale = kv::int8_stored_scale(bits);
    int8_t* vdst = v_cache + kv::value_offset(page, h, off, 0, HKV, D);
    for (int64_t c = 0; c < kVecs; ++c) {
      const vk::u32x4 x = vk::load16(vrow + c);
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        vdst[(c * 8 + 2 * e) * PAGE] = kv::int8_quantize(bf16_lo(x[e]), scale);
        vdst[(c * 8 + 2 * e + 1) * PAGE] = kv::int8_quantize(bf16_hi(x[e]), scale);
      }
    }
    v_scales[kv::value_scale_offset(page, h, off, HKV)] = bits;
  }
}

template <int HKV, int D, int PAGE, int THREADS>
void launch_reshape_and_cache_int8(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                                   int64_t v_row_stride, int8_t* k_cache, int8_t* v_cache,
                                   uint16_t* k_scales, uint16_t* v_scales,
                                   const int32_t* slot_mapping, int64_t tokens,
                                   hipStream_t stream) {
  if (tokens == 0) return;
  if (k_row_stride % 32 != 0 || v_row_stride % 32 != 0)
    fatal(kSrc, 183, "reshape_and_cache row strides must be multiples of %d; got %lld / %lld", 32,
          static_cast<long long>(k_row_stride), static_cast<long long>(v_row_stride));
  constexpr const char* op = "reshape_and_cache_int8";
  check_cache_args(op, k, v, true, k_row_stride, v_row_stride, slot_mapping, tokens, HKV * D / 8);
  check_int8_pools(op, k_cache, v_cache, k_scales, v_scales);
  const int64_t items = tokens * HKV;
  const int64_t blocks = std::min<int64_t>((items + THREADS - 1) / THREADS, kMaxGrid);
  (void)vk::launch<&reshape_and_cache_int8_kernel<HKV, D, PAGE, THREADS>>(
      dim3(static_cast<uint32_t>(blocks)), dim3(THREADS), 0, stream,
      reinterpret_cast<const vk::u32x4*>(k), reinterpret_cast<const vk::u32x4*>(v),
      k_row_stride >> 3, v_row_stride >> 3, k_cache, v_cache, k_scales, v_scales, slot_mapping,
      tokens);
}

template <int HKV, int D, int PAGE, int THREADS, class H>
void launch_reshape_and_cache(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                              int64_t v_row_stride, vk::bf16* k_cache, vk::bf16* v_cache,
                              const int32_t* slot_mapping, int64_t tokens, hipStream_t stream) {
  if (tokens == 0) return;
  if (k_row_stride % 8 != 0 || v_row_stride % 8 != 0)
    fatal(header_path(H::kDir, "csrc/cache/kv_cache_paged"), 209, "reshape_and_cache row strides must be multiples of 8; got %lld / %lld",
          static_cast<long long>(k_row_stride), static_cast<long long>(v_row_stride));
  constexpr const char* op = "reshape_and_cache";
  check_cache_args(op, k, v, v_cache != nullptr, k_row_stride, v_row_stride, slot_mapping, tokens,
                   HKV * D / 8);
  check_not_null(op, "k_cache", k_cache);
  check_aligned16(op, "k_cache", k_cache);
  if (v_cache) check_aligned16(op, "v_cache", v_cache);
  const int64_t items = tokens * (HKV * D / 8);
  const int64_t blocks = std::min<int64_t>((items + THREADS - 1) / THREADS, kMaxGrid);
  const dim3 grid(static_cast<uint32_t>(blocks));
  const auto* kp = reinterpret_cast<const vk::u32x4*>(k);
  auto* kc = reinterpret_cast<vk::u32x4*>(k_cache);
  if (v_cache)
    (void)vk::launch<&reshape_and_cache_kernel<HKV, D, PAGE, THREADS, false>>(
        grid, dim3(THREADS), 0, stream, kp, reinterpret_cast<const vk::u32x4*>(v),
        k_row_stride >> 3, v_row_stride >> 3, kc, v_cache, slot_mapping, tokens);
  else
    (void)vk::launch<&reshape_and_cache_kernel<HKV, D, PAGE, THREADS, true>>(
        grid, dim3(THREADS), 0, stream, kp, static_cast<const vk::u32x4*>(nullptr),
        k_row_stride >> 3, int64_t{0}, kc, static_cast<vk::bf16*>(nullptr), slot_mapping, tokens);
}

#define VK_CACHE_INSTANCES(HKV, D)                                                                \
  template void launch_reshape_and_cache<HKV, D, 16, 256>(const vk::bf16*, const vk::bf16*,       \
                                                          int64_t, int64_t, vk::bf16*, vk::bf16*, \
                                                          const int32_t*, int64_t, hipStream_t);  \
  template void launch_reshape_and_cache_int8<HKV, D, 16, 256>(                                   \
      const vk::bf16*, const vk::bf16*, int64_t, int64_t, int8_t*, int8_t*, uint16_t*, uint16_t*, \
      const int32_t*, int64_t, hipStream_t);
VK_CACHE_INSTANCES(2, 256)
VK_CACHE_INSTANCES(4, 256)
VK_CACHE_INSTANCES(1, 512)
#undef VK_CACHE_INSTANCES
// The DFlash drafts' write (8 key/value heads of 128), reporting from the draft unit's directory.
template void launch_reshape_and_cache<8, 128, 16, 256, gemm_core::DflashHolder>(
    const vk::bf16*, const vk::bf16*, int64_t, int64_t, vk::bf16*, vk::bf16*, const int32_t*,
    int64_t, hipStream_t);

void reshape_and_cache(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                       int64_t v_row_stride, vk::bf16* k_cache, vk::bf16* v_cache,
                       const int32_t* slot_mapping, int64_t tokens, int64_t page,
                       hipStream_t stream) {
  if (page != kv::kPage) fail_kv_page(page);
  const int32_t g = active_geometry();
  switch (static_cast<uint32_t>(g)) {
    case kQwen36MoeA3B:
    case kQwen38FlashNext:
      return launch_reshape_and_cache<2, 256, 16, 256>(k, v, k_row_stride, v_row_stride, k_cache,
                                                       v_cache, slot_mapping, tokens, stream);
    case kQwen3627B:
      return launch_reshape_and_cache<4, 256, 16, 256>(k, v, k_row_stride, v_row_stride, k_cache,
                                                       v_cache, slot_mapping, tokens, stream);
    case kDeepSeekV4Flash:
      return launch_reshape_and_cache<1, 512, 16, 256>(k, v, k_row_stride, v_row_stride, k_cache,
                                                       v_cache, slot_mapping, tokens, stream);
    default:
      fail_geometry(g);
  }
}

void reshape_and_cache_int8(const vk::bf16* k, const vk::bf16* v, int64_t k_row_stride,
                            int64_t v_row_stride, int8_t* k_cache, int8_t* v_cache,
                            uint16_t* k_scales, uint16_t* v_scales, const int32_t* slot_mapping,
                            int64_t tokens, int64_t page, hipStream_t stream) {
  if (page != kv::kPage) fail_kv_page(page);
  const int32_t g = active_geometry();
  switch (static_cast<uint32_t>(g)) {
    case kQwen36MoeA3B:
    case kQwen38FlashNext:
      return launch_reshape_and_cache_int8<2, 256, 16, 256>(k, v, k_row_stride, v_row_stride,
                                                            k_cache, v_cache, k_scales, v_scales,
                                                            slot_mapping, tokens, stream);
    case kQwen3627B:
      return launch_reshape_and_cache_int8<4, 256, 16, 256>(k, v, k_row_stride, v_row_stride,
                                                            k_cache, v_cache, k_scales, v_scales,
                                                            slot_mapping, tokens, stream);
    case kDeepSeekV4Flash:
      return launch_reshape_and_cache_int8<1, 512, 16, 256>(k, v, k_row_stride, v_row_stride,
                                                            k_cache, v_cache, k_scales, v_scales,
                                                            slot_mapping, tokens, stream);
    default:
      fail_geometry(g);
  }
}

}  // namespace velkora
