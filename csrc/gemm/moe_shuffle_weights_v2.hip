// MoE bf16 and fp8 expert weights, the router panel and the fp8 expert scales: kernels and entries.
// Each expert matrix and the router weight land in the blk32 weight form (gemm_core/blk32.h);
// the kernels walk the destination front to back and read the row each vector comes from.
#include "gemm/moe_shuffle_weights_v2.h"

#include <velkora/device.h>
#include <velkora/report.h>

#include "device/geometry.h"
#include "gemm_core/blk32.h"
#include "gemm_core/gemm_shuffle.h"

namespace velkora {

namespace gemm_core {

template <class Vec>
VK_DEVICE Vec load_vec(const Vec* p) {
  if constexpr (sizeof(Vec) == 16)
    return __builtin_bit_cast(Vec, vk::load16(p));
  else
    return __builtin_bit_cast(Vec, vk::load8(p));
}
template <class Vec>
VK_DEVICE void store_vec(Vec* p, Vec v) {
  if constexpr (sizeof(Vec) == 16)
    vk::store16(p, __builtin_bit_cast(vk::u32x4, v));
  else
    vk::store8(p, __builtin_bit_cast(vk::u32x2, v));
}

// Thread threadIdx.x of a block of `Threads` writes vectors first + k x Threads + threadIdx.x
// (k < PerThread) of a matrix of K columns in the blk32 weight form at dst; source(row, col) points
// at the 8 source elements of that vector. All loads are issued before the stores.
template <int PerThread, int Threads, class Vec, class Source>
VK_DEVICE void blk32_weight_move(Source source, Vec* dst, int64_t first, int64_t K) {
  Vec x[PerThread];
  int64_t at[PerThread];
#pragma unroll
  for (int k = 0; k < PerThread; ++k) {
    at[k] = first + k * Threads + threadIdx.x;
    const auto [row, col] = blk32_vector_coords(at[k], K / kBlk32, kBlk32WeightPanel, sizeof(Vec) / 8);
    x[k] = load_vec(source(row, col));
  }
#pragma unroll
  for (int k = 0; k < PerThread; ++k) store_vec(dst + at[k], x[k]);
}

// Source row of row n of the band-interleaved gate|up matrix: band n / 32 of gate (even bands) or
// up (odd bands), i.e. gate or up row (n / 64) x 32 + n % 32.
VK_DEVICE int64_t gate_up_source_row(int64_t n) { return (n >> 6) * 32 + (n & 31); }

// One expert (blockIdx.y) per grid row; each 512-thread block writes 8192 elements of it.
template <int H, int I, class Vec>
__global__ void __launch_bounds__(512)
    moe_shuffle_gate_up_split_kernel(const Vec* gate, const Vec* up, Vec* out) {
  constexpr int64_t kVecs = int64_t{2} * I * H / 8;  // vectors of one expert
  const int64_t e = blockIdx.y;
  // Band parity picks the tensor, as an offset from gate (a select between two captured
  // pointers would become a select of their addresses in the closure, kept in memory).
  const uint64_t gate_at = reinterpret_cast<uint64_t>(gate);
  const uint64_t to_up = reinterpret_cast<uint64_t>(up) - gate_at;
  blk32_weight_move<2, 512>(
      [=](int64_t n, int64_t c) {
        const auto* base = reinterpret_cast<const Vec*>(gate_at + ((n & 32) ? to_up : 0));
        return base + ((e * I + gate_up_source_row(n)) * H + c) / 8;
      },
      out + e * kVecs, static_cast<int64_t>(blockIdx.x) * 1024, H);
}

template <int H, int I, class Vec>
__global__ void __launch_bounds__(512)
    moe_shuffle_gate_up_fused_kernel(const Vec* src, Vec* out) {
  constexpr int64_t kVecs = int64_t{2} * I * H / 8;
  const int64_t e = blockIdx.y;
  blk32_weight_move<2, 512>(
      [=](int64_t n, int64_t c) {
        const int64_t row = e * 2 * I + ((n & 32) ? I : 0) + gate_up_source_row(n);
        return src + (row * H + c) / 8;
      },
      out + e * kVecs, static_cast<int64_t>(blockIdx.x) * 1024, H);
}

template <int H, int I, class Vec>
__global__ void __launch_bounds__(512) moe_shuffle_down_kernel(const Vec* src, Vec* out) {
  constexpr int64_t kVecs = int64_t{H} * I / 8;
  const int64_t e = blockIdx.y;
  blk32_weight_move<2, 512>([=](int64_t n, int64_t c) { return src + e * kVecs + (n * I + c) / 8; },
                            out + e * kVecs, static_cast<int64_t>(blockIdx.x) * 1024, I);
}

// The router weight's E x H panel: one 128 x 64 tile (two 32-column slices of a 128-row panel,
// 8192 contiguous values) per block, 32 values a thread.
template <int E, int H, int TileRows, int TileCols>
__global__ void __launch_bounds__(256)
    shuffle_block_panel_kernel(const vk::bf16* src, vk::bf16* dst) {
  static_assert(TileRows == kBlk32WeightPanel && TileCols == 2 * kBlk32,
                "a tile is two slices of one blk32 weight panel");
  static_assert(E % TileRows == 0 && H % TileCols == 0);
  const auto* s = reinterpret_cast<const vk::f32x4*>(src);
  blk32_weight_move<4, 256>([=](int64_t n, int64_t c) { return s + (n * H + c) / 8; },
                            reinterpret_cast<vk::f32x4*>(dst),
                            static_cast<int64_t>(blockIdx.x) * (TileRows * TileCols / 8), H);
}

}  // namespace gemm_core

namespace {

using BF16Vec = gemm_core::Blk32VecBf16;  // 8 bf16 values: float x 4
using Fp8Vec = gemm_core::Blk32VecFp8;    // 8 fp8 values: unsigned x 2

// gate_up: 4 x ib x hb threads per expert; thread t < 2 x ib x hb writes output t of its expert,
// the gate (even t) or up (odd t) scale of block t / 2. The other half of the grid writes nothing.
__global__ void __launch_bounds__(256)
    moe_gate_up_scale_shuffle_kernel(const vk::bf16* gate, const vk::bf16* up, vk::bf16* out,
                                     int32_t ib, int32_t hb) {
  const int64_t per = static_cast<int64_t>(ib) * hb;  // scales of gate (and of up) per expert
  const int64_t t = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (t >= 2 * per) return;
  const int64_t e = blockIdx.y;
  out[e * 2 * per + t] = ((t & 1) ? up : gate)[e * per + (t >> 1)];
}

// down: one thread per scale, in the checkpoint's order.
__global__ void __launch_bounds__(256)
    moe_down_scale_shuffle_kernel(const vk::bf16* src, vk::bf16* dst, int32_t hb, int32_t ib) {
  const int64_t per = static_cast<int64_t>(hb) * ib;
  const int64_t t = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (t >= per) return;
  const int64_t at = static_cast<int64_t>(blockIdx.y) * per + t;
  dst[at] = src[at];
}

constexpr const char* kSrc = "csrc\\gemm\\moe_shuffle_weights_v2";
constexpr int kBiasLine = 71;
constexpr int kExtraRowLine = 77;

// The compiled expert shapes, one row per geometry with experts: id, H, I, E, and whether the
// router's tail holds biases (else the shared expert's gate row).
#define VELKORA_MOE_SHUFFLE_SHAPES(X) \
  X(0, 2048, 512, 256, false)         \
  X(2, 4096, 2048, 256, true)         \
  X(3, 2560, 640, 512, false)

template <int H_, int I_, int E_, bool Bias>
struct MoeShape {
  static constexpr int H = H_, I = I_, E = E_;
  static constexpr bool kBiasTail = Bias;
};

// Calls f(MoeShape<...>{}) for the active geometry; geometry 1 or none stops in moe_dims.
template <class F>
void moe_shape_switch(F&& f) {
  MoeDims d;
  moe_dims(&d);
  const int32_t g = active_geometry();
  switch (g) {
#define VELKORA_SHAPE_CASE(G, H, I, E, B) \
  case G:                                 \
    return f(MoeShape<H, I, E, B>{});
    VELKORA_MOE_SHUFFLE_SHAPES(VELKORA_SHAPE_CASE)
#undef VELKORA_SHAPE_CASE
  }
  fail_geometry(g);
}

// No experts: nothing to launch (a grid of no rows would only report a bad configuration).
template <auto Kernel, class... A>
void launch_experts(int64_t elems, int32_t experts, hipStream_t stream, A... args) {
  if (experts == 0) return;
  (void)vk::launch<Kernel>(
      dim3(static_cast<uint32_t>(elems / 8192), static_cast<uint32_t>(experts), 1), dim3(512, 1, 1),
      0, stream, args...);
}

template <class Vec>
void shuffle_gate_up(const void* gate, const void* up, void* out, int32_t experts,
                     hipStream_t stream) {
  moe_shape_switch([&](auto shape) {
    using S = decltype(shape);
    launch_experts<&gemm_core::moe_shuffle_gate_up_split_kernel<S::H, S::I, Vec>>(
        int64_t{2} * S::I * S::H, experts, stream, static_cast<const Vec*>(gate),
        static_cast<const Vec*>(up), static_cast<Vec*>(out));
  });
}

template <class Vec>
void shuffle_down(const void* src, void* out, int32_t experts, hipStream_t stream) {
  moe_shape_switch([&](auto shape) {
    using S = decltype(shape);
    launch_experts<&gemm_core::moe_shuffle_down_kernel<S::H, S::I, Vec>>(
        int64_t{S::H} * S::I, experts, stream, static_cast<const Vec*>(src), static_cast<Vec*>(out));
  });
}

}  // namespace

void moe_shuffle_gate_up(const void* gate, const void* up, void* out, int32_t experts,
                         hipStream_t stream) {
  shuffle_gate_up<BF16Vec>(gate, up, out, experts, stream);
}

void moe_shuffle_gate_up_fp8(const void* gate, const void* up, void* out, int32_t experts,
                             hipStream_t stream) {
  shuffle_gate_up<Fp8Vec>(gate, up, out, experts, stream);
}

void moe_shuffle_gate_up_fused(const void* src, void* out, int32_t experts, hipStream_t stream) {
  moe_shape_switch([&](auto shape) {
    using S = decltype(shape);
    launch_experts<&gemm_core::moe_shuffle_gate_up_fused_kernel<S::H, S::I, BF16Vec>>(
        int64_t{2} * S::I * S::H, experts, stream, static_cast<const BF16Vec*>(src),
        static_cast<BF16Vec*>(out));
  });
}

void moe_shuffle_down(const void* src, void* out, int32_t experts, hipStream_t stream) {
  shuffle_down<BF16Vec>(src, out, experts, stream);
}

void moe_shuffle_down_fp8(const void* src, void* out, int32_t experts, hipStream_t stream) {
  shuffle_down<Fp8Vec>(src, out, experts, stream);
}

int64_t moe_shuffle_router_bytes() {
  int64_t bytes = 0;
  moe_shape_switch([&](auto shape) {
    using S = decltype(shape); bytes = int64_t{S::E + 1} * S::H * 2; });
  return bytes;
}

void moe_shuffle_router(const void* src, const void* bias, void* dst, hipStream_t stream) {
  moe_shape_switch([&](auto shape) {
    using S = decltype(shape);
    (void)vk::launch<&gemm_core::shuffle_block_panel_kernel<S::E, S::H, 128, 64>>(
        dim3(S::E / 128 * (S::H / 64), 1, 1), dim3(256, 1, 1), 0, stream,
        static_cast<const vk::bf16*>(src), static_cast<vk::bf16*>(dst));
    constexpr int64_t panel = int64_t{S::E} * S::H * 2;
    auto* tail = static_cast<uint8_t*>(dst) + panel;
    if constexpr (S::kBiasTail) {
      // A null bias means zero biases: the router adds these words whatever they hold.
      const hipError_t st = bias ? hipMemcpyAsync(tail, bias, S::E * 4, hipMemcpyDeviceToDevice, stream)
                                 : hipMemsetAsync(tail, 0, S::E * 4, stream);
      hip_check(st, kSrc, kBiasLine);
    } else {
      hip_check(hipMemcpyAsync(tail, static_cast<const uint8_t*>(src) + panel, S::H * 2,
                               hipMemcpyDeviceToDevice, stream),
                kSrc, kExtraRowLine);
    }
  });
}

void moe_scale_shuffle_gate_up_fp8(const void* gate, const void* up, void* out, int32_t experts,
                                   hipStream_t stream) {
  moe_shape_switch([&](auto shape) {
    using S = decltype(shape);
    constexpr int32_t ib = S::I / 128, hb = S::H / 128;
    if (experts == 0) return;
    (void)vk::launch<&moe_gate_up_scale_shuffle_kernel>(
        dim3((4 * ib * hb + 255) / 256, static_cast<uint32_t>(experts), 1), dim3(256, 1, 1), 0,
        stream, static_cast<const vk::bf16*>(gate), static_cast<const vk::bf16*>(up),
        static_cast<vk::bf16*>(out), ib, hb);
  });
}

void moe_scale_shuffle_down_fp8(const void* src, void* dst, int32_t experts, hipStream_t stream) {
  moe_shape_switch([&](auto shape) {
    using S = decltype(shape);
    constexpr int32_t ib = S::I / 128, hb = S::H / 128;
    if (experts == 0) return;
    (void)vk::launch<&moe_down_scale_shuffle_kernel>(
        dim3((hb * ib + 255) / 256, static_cast<uint32_t>(experts), 1), dim3(256, 1, 1), 0, stream,
        static_cast<const vk::bf16*>(src), static_cast<vk::bf16*>(dst), hb, ib);
  });
}

}  // namespace velkora
