// MoE scatter-reduce: the kernel, its instances (every MoE geometry at every column split) and the
// launcher tables generated from them. scatter_reduce.h has the arithmetic.
#include "moe/scatter_reduce.h"

#include <velkora/device.h>
#include <velkora/dispatch.h>

#include "device/device_config.h"
#include "gemm_core/gemm_proj_core.h"
#include "moe/moe_plan.h"

namespace velkora {
namespace {

// Block (t, part) writes vectors part * kThreads .. + kThreads - 1 of token t's row. The k + 1 row
// indices and weights are the same for the whole block (scalar loads); each thread issues its k + 1
// row loads before it sums.
template <int H, int kSlots, int S, int kThreads>
__global__ void __launch_bounds__(kThreads)
    moe_scatter_reduce_kernel(const vk::u32x4* down_out, const float* sorted_weights,
                              const int32_t* slot_index, vk::u32x4* out) {
#pragma clang fp contract(off)
  constexpr int64_t kRowVecs = H / 8;
  static_assert(kRowVecs == int64_t{S} * kThreads, "every vector of a row has one thread");
  const int64_t t = blockIdx.x;
  const int64_t v = int64_t{blockIdx.y} * kThreads + threadIdx.x;
  const int32_t* slots = slot_index + t * kSlots;

  vk::u32x4 x[kSlots];
  float w[kSlots];
#pragma unroll
  for (int j = 0; j < kSlots; ++j) {
    const int64_t r = slots[j];
    w[j] = sorted_weights[r];
    x[j] = vk::load16(down_out + r * kRowVecs + v);
  }
  float acc[8];
#pragma unroll
  for (int j = 0; j < kSlots; ++j) {
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      const float lo = w[j] * vk::bits_float(x[j][i] << 16);
      const float hi = w[j] * vk::bits_float(x[j][i] & 0xffff0000u);
      acc[2 * i] = j == 0 ? lo : acc[2 * i] + lo;
      acc[2 * i + 1] = j == 0 ? hi : acc[2 * i + 1] + hi;
    }
  }
  const vk::u32x4 y{gemm_core::pack_bf16x2(acc[0], acc[1]), gemm_core::pack_bf16x2(acc[2], acc[3]),
                    gemm_core::pack_bf16x2(acc[4], acc[5]), gemm_core::pack_bf16x2(acc[6], acc[7])};
  vk::store16(out + t * kRowVecs + v, y);
}

using ScatterLauncher = void(int64_t M, hipStream_t stream, const vk::bf16* down_out,
                             const float* sorted_weights, const int32_t* slot_index, vk::bf16* out);

// One instance: grid (M, S), H / 8 / S threads, no LDS. An empty grid is not launched.
template <class G, int32_t S>
void launch_scatter_reduce(int64_t M, hipStream_t stream, const vk::bf16* down_out,
                           const float* sorted_weights, const int32_t* slot_index, vk::bf16* out) {
  constexpr int H = MoeShape<G>::H, kSlots = MoeShape<G>::kSlots, kThreads = H / 8 / S;
  if (M <= 0) return;
  (void)vk::launch<&moe_scatter_reduce_kernel<H, kSlots, S, kThreads>>(
      dim3(static_cast<uint32_t>(M), S, 1), dim3(kThreads, 1, 1), 0, stream,
      reinterpret_cast<const vk::u32x4*>(down_out), sorted_weights, slot_index,
      reinterpret_cast<vk::u32x4*>(out));
}

// The instances: each MoE geometry (with_moe_geometry) at each column split.
template <class G>
constexpr auto kScatterLaunchers = variant_table<ScatterLauncher, 1, 2, 4, 8>(
    []<int32_t S>() { return &launch_scatter_reduce<G, S>; });

}  // namespace

int32_t moe_scatter_split(int64_t M) {
  const int64_t cus = device_num_cus();
  for (const int32_t s : {1, 2, 4})
    if (s * M >= cus) return s;
  return 8;
}

void moe_scatter_reduce(const vk::bf16* down_out, const float* sorted_weights,
                        const int32_t* slot_index, vk::bf16* out, int64_t M, hipStream_t stream) {
  with_moe_geometry([&](auto g) {
    dispatch_variant(kScatterLaunchers<decltype(g)>, moe_scatter_split(M), M, stream, down_out,
                     sorted_weights, slot_index, out);
  });
}

}  // namespace velkora
