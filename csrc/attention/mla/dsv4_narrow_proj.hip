// The narrow projections (dsv4_narrow_proj.h).
//
// dsv4_narrow_proj_kernel<R, K>: grid (split, M), 256 threads, (K / split) x 2 bytes of dynamic
// LDS. Block (s, m) copies slice s of row m of x (L = K / split columns) into LDS, then wave v
// (of 8) takes weight rows v, v + 8, ... (R / 8 of them): lane l sums, for each of its rows, the
// products of 8-column chunks l, l + 32, ... of the slice in that order (16-byte loads of w, two
// chunks' loads in flight a trip, the first trip's issued before the copy, each weight byte read
// once per block), the lanes' sums are added by a butterfly over the wave, and lane 0 writes the
// row's partial. Partials: split planes of M x R floats, slice s's (m, r) at
// (s x M + m) x R + r.
// dsv4_narrow_proj_reduce<R>: one thread per output (m, r), adding the split partials in slice
// order in fp32 and rounding once to bf16; the partials are loaded 32 (16, 4) at a time, all in
// flight together, so the call's tail is one or two round trips at a decode row's split.
#include "attention/mla/dsv4_narrow_proj.h"

#include <velkora/report.h>

#include "device/checks.h"
#include "device/device_config.h"
#include "device/geometry.h"

namespace velkora {

namespace narrow {

constexpr const char* kSrc = "csrc\\attention\\mla\\dsv4_narrow_proj";
constexpr int kIdLine = 133;
constexpr int kThreads = 256;

// The two narrow ids: R, K and the split cap.
struct NarrowShape {
  int32_t rows;
  int64_t K;
  int32_t cap;
};
constexpr NarrowShape kHcFn{24, 16384, 64};
constexpr NarrowShape kIndexProj{64, 4096, 16};

// The geometry, then the id (the report of line 133).
const NarrowShape& checked_shape(int32_t which) {
  with_geometry_of<DeepSeekV4Flash>([](auto) {});
  if (which == 8) return kHcFn;
  if (which == 9) return kIndexProj;
  fatal(kSrc, kIdLine,
        "dsv4_narrow_proj: projection %d is not one of the two narrow ones (HcFn, IndexProj)",
        which);
}

// A bf16 pair in one word as two floats.
VK_DEVICE float lo_bf16(uint32_t v) { return vk::bits_float(v << 16); }
VK_DEVICE float hi_bf16(uint32_t v) { return vk::bits_float(v & 0xffff0000u); }

template <int R, int K>
__global__ void __launch_bounds__(256)
    dsv4_narrow_proj_kernel(const vk::bf16* x, const vk::bf16* w, float* partials, int64_t M,
                            int32_t split) {
  static_assert(R % 8 == 0 && K % 2048 == 0);
  constexpr int kRowsPerWave = R / 8;
  VK_DYNAMIC_LDS(vk::u32x4, xs);
  const int64_t m = blockIdx.y;
  const int32_t s = static_cast<int32_t>(blockIdx.x);
  const int32_t chunks = K / 8 / split;  // 8-column chunks of the slice
  const int64_t col0 = static_cast<int64_t>(s) * chunks * 8;
  const uint32_t t = threadIdx.x, lane = t & 31, wave = t >> 5;

  float acc[kRowsPerWave] = {};
  const vk::bf16* wbase = w + static_cast<int64_t>(wave) * K + col0;
  // The products of chunk c of the wave's rows, added in column order.
  auto add_chunk = [&](const vk::u32x4 (&wv)[kRowsPerWave], int32_t c) {
    const vk::u32x4 xv = xs[c];
#pragma unroll
    for (int j = 0; j < kRowsPerWave; ++j)
#pragma unroll
      for (int i = 0; i < 4; ++i) {
        acc[j] = __builtin_fmaf(lo_bf16(xv[i]), lo_bf16(wv[j][i]), acc[j]);
        acc[j] = __builtin_fmaf(hi_bf16(xv[i]), hi_bf16(wv[j][i]), acc[j]);
      }
  };
  auto load_chunk = [&](vk::u32x4 (&wv)[kRowsPerWave], int32_t c) {
#pragma unroll
    for (int j = 0; j < kRowsPerWave; ++j)
      wv[j] = vk::load16(wbase + static_cast<int64_t>(8 * j) * K + 8 * c);
  };

  // A lane's chunks are base + l and base + l + 32 of each 64-chunk step from base, both loads in
  // flight together; the slice is a whole number of 32-chunk steps (at least one), so every lane
  // has a chunk and only the last step may be single (a test on base, the same in every lane). The
  // first step's weight loads go out before x is staged: they are the call's DRAM round trip, and
  // the staging (x from L2, the barrier) runs inside it.
  const vk::bf16* xrow = x + m * K + col0;
  vk::u32x4 xv = {0u, 0u, 0u, 0u};
  if (static_cast<int32_t>(t) < chunks) xv = vk::load16(xrow + 8 * t);
  const int32_t l = static_cast<int32_t>(lane);
  int32_t base = 0;
  bool pair = 64 <= chunks;
  vk::u32x4 w0[kRowsPerWave], w1[kRowsPerWave];
  load_chunk(w0, l);
  if (pair) load_chunk(w1, l + 32);
  if (static_cast<int32_t>(t) < chunks) xs[t] = xv;
  for (int32_t i = static_cast<int32_t>(t) + kThreads; i < chunks; i += kThreads)
    xs[i] = vk::load16(xrow + 8 * i);
  __syncthreads();

  for (;;) {
    add_chunk(w0, base + l);
    if (!pair) break;
    add_chunk(w1, base + l + 32);
    base += 64;
    if (base >= chunks) break;
    pair = base + 64 <= chunks;
    load_chunk(w0, base + l);
    if (pair) load_chunk(w1, base + l + 32);
  }
#pragma unroll
  for (int j = 0; j < kRowsPerWave; ++j) {
    float v = acc[j];
    v += vk::shfl_xor_reg<16>(v);
    v = vk::add_xor_reg<8>(v, v);
    v = vk::add_xor_reg<4>(v, v);
    v = vk::add_xor_reg<2>(v, v);
    v = vk::add_xor_reg<1>(v, v);
    if (lane == 0) partials[(s * M + m) * R + wave + 8 * j] = v;
  }
}

// Adds slices s, s + 1, ... of one output to sum in slice order, B at a time: the B loads of a
// batch are all issued before the first add, so a batch costs one round trip, not B.
template <int B>
VK_DEVICE void add_slices(const float* p, int64_t n, int32_t split, int32_t& s, float& sum) {
  for (; s + B <= split; s += B) {
    float v[B];
#pragma unroll
    for (int u = 0; u < B; ++u) v[u] = p[static_cast<int64_t>(s + u) * n];
#pragma unroll
    for (int u = 0; u < B; ++u) sum += v[u];
  }
}

template <int R>
__global__ void __launch_bounds__(1024)
    dsv4_narrow_proj_reduce(const float* partials, vk::bf16* out, int64_t M, int32_t split) {
  const int64_t n = M * R;
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  // -0 is the identity of the fp32 add, so the sum is slice 0 + slice 1 + ... exactly as if it
  // began with slice 0. split is a power of two: batches of 32, 16, 4, then single slices.
  float sum = -0.0f;
  int32_t s = 0;
  add_slices<32>(partials + i, n, split, s, sum);
  add_slices<16>(partials + i, n, split, s, sum);
  add_slices<4>(partials + i, n, split, s, sum);
  add_slices<1>(partials + i, n, split, s, sum);
  out[i] = vk::to_bf16(sum);
}

template <int R, int K>
hipError_t launch_narrow(const vk::bf16* x, const vk::bf16* w, float* partials, vk::bf16* out,
                         int64_t M, int32_t split, hipStream_t stream) {
  (void)vk::launch<&dsv4_narrow_proj_kernel<R, K>>(
      dim3(static_cast<uint32_t>(split), static_cast<uint32_t>(M), 1), dim3(kThreads, 1, 1),
      static_cast<size_t>(K / split) * 2, stream, x, w, partials, M, split);
  // pushed even when the first push failed, as every split-K reduction is
  return vk::launch<&dsv4_narrow_proj_reduce<R>>(
      dim3(static_cast<uint32_t>((M * R + kThreads - 1) / kThreads), 1, 1), dim3(kThreads, 1, 1),
      0, stream, static_cast<const float*>(partials), out, M, split);
}
}  // namespace narrow
using namespace narrow;

int32_t dsv4_narrow_proj_rows(int32_t which) { return checked_shape(which).rows; }

int32_t dsv4_narrow_proj_split(int32_t which, int64_t M, int32_t cus) {
  const NarrowShape& s = checked_shape(which);
  const int64_t q = cus / (M >= 2 ? M : 1);
  if (q < 2) return 1;
  int32_t split = 1;
  while (split < s.cap && 2 * split <= q) split *= 2;
  return split;
}

int64_t dsv4_narrow_proj_partials_bytes(int32_t which, int64_t M) {
  const NarrowShape& s = checked_shape(which);
  const int32_t split = dsv4_narrow_proj_split(which, M, device_num_cus());
  constexpr const char* op = "dsv4_narrow_proj_partials_bytes";
  return checked_mul(op, checked_mul(op, M, s.rows), 4 * static_cast<int64_t>(split));
}

hipError_t dsv4_narrow_proj_bf16(int32_t which, const vk::bf16* x, const vk::bf16* w,
                                 float* partials, vk::bf16* out, int64_t M, hipStream_t stream) {
  const NarrowShape& s = checked_shape(which);
  if (M <= 0) return hipSuccess;  // an empty grid would be a launch error: nothing to do
  const int32_t split = dsv4_narrow_proj_split(which, M, device_num_cus());
  if (s.rows == kHcFn.rows)
    return launch_narrow<24, 16384>(x, w, partials, out, M, split, stream);
  return launch_narrow<64, 4096>(x, w, partials, out, M, split, stream);
}

}  // namespace velkora
