// The device layer on the CPU runtime: each kernel against a plain reference.
#include <velkora/device.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

// ---- kernels -------------------------------------------------------------------------------------

// Sum of each 256-element row through an LDS tree with a barrier per level.
__global__ void __launch_bounds__(256) lds_row_sum_kernel(const float* in, float* out) {
  __shared__ float part[256];
  const uint32_t t = threadIdx.x;
  part[t] = in[blockIdx.x * 256 + t];
  __syncthreads();
  for (uint32_t s = 128; s > 0; s >>= 1) {
    if (t < s) part[t] += part[t + s];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = part[0];
}

// The order in which the threads of one block reach a point before and after a barrier.
__global__ void run_order_kernel(int* next, int* before, int* after) {
  const uint32_t t = threadIdx.x;
  before[t] = vk::atomic_add(next, 1);
  __syncthreads();
  after[t] = vk::atomic_add(next, 1);
}

// Each thread t of a 64-thread block reads, through LDS, what thread t - Dist wrote (thread t - 32
// sits in the other wave, t - 1 in the same wave), with a barrier between the write and the read or
// (Synced false) without one: the latter is right only when the writer happens to run first.
template <int Dist, bool Synced>
__global__ void __launch_bounds__(64) read_earlier_thread_kernel(const int* in, int* out) {
  __shared__ int slot[64];
  const uint32_t t = threadIdx.x, i = blockIdx.x * 64 + t;
  slot[t] = in[i];
  if constexpr (Synced) __syncthreads();
  out[i] = t >= Dist ? slot[t - Dist] : in[i];
}

enum ShuffleOp { kIdx, kXor, kUp, kDown };

template <ShuffleOp Op>
__global__ void shuffle_kernel(const int* in, int* out, int arg, int width) {
  const int v = in[threadIdx.x];
  int r = 0;
  if constexpr (Op == kIdx) r = vk::shfl(v, arg, width);
  if constexpr (Op == kXor) r = vk::shfl_xor(v, arg, width);
  if constexpr (Op == kUp) r = vk::shfl_up(v, arg, width);
  if constexpr (Op == kDown) r = vk::shfl_down(v, arg, width);
  out[threadIdx.x] = r;
}

// The register-form xor shuffles, one output row per mask (1, 2, 4, 8, 16), on a 16-byte vector.
__global__ void xor_reg_kernel(const int* in, int* out) {
  const uint32_t t = threadIdx.x;
  const vk::u32x4 v{static_cast<uint32_t>(in[t]), t, 2 * t, 3 * t};
  const vk::u32x4 r[5] = {vk::shfl_xor_reg<1>(v), vk::shfl_xor_reg<2>(v), vk::shfl_xor_reg<4>(v),
                          vk::shfl_xor_reg<8>(v), vk::shfl_xor_reg<16>(v)};
  for (int i = 0; i < 5; ++i) out[i * 64 + t] = static_cast<int>(r[i][0] + (r[i][3] - 3 * (t ^ (1u << i))));
}

// The register-form xor reductions, one output row per mask (1, 2, 4, 8) and form: x + y of the
// partner lane, the larger of x and the partner's x, and the largest of those and y.
__global__ void xor_reduce_kernel(const float* in, float* out) {
  const uint32_t t = threadIdx.x;
  const float x = in[t], y = in[63 - t];
  const float r[12] = {vk::add_xor_reg<1>(x, y),  vk::add_xor_reg<2>(x, y),
                       vk::add_xor_reg<4>(x, y),  vk::add_xor_reg<8>(x, y),
                       vk::max_xor_reg<1>(x),     vk::max_xor_reg<2>(x),
                       vk::max_xor_reg<4>(x),     vk::max_xor_reg<8>(x),
                       vk::max3_xor_reg<1>(x, y), vk::max3_xor_reg<2>(x, y),
                       vk::max3_xor_reg<4>(x, y), vk::max3_xor_reg<8>(x, y)};
  for (int i = 0; i < 12; ++i) out[i * 64 + t] = r[i];
}

__global__ void wave_misc_kernel(const int* in, uint32_t* ballots, int* first, int* perm,
                                 double* wide) {
  const uint32_t t = threadIdx.x;
  const int v = in[t];
  ballots[t] = vk::ballot(v % 3 == 0);
  first[t] = vk::readfirstlane(v);
  perm[t] = vk::bpermute(static_cast<int>(((t * 7) % 32) * 4), v);
  wide[t] = vk::shfl_xor(static_cast<double>(v) * 0.5, 1);
}

// Lanes of the upper half-wave exit; the rest still meet at a ballot and a shuffle.
__global__ void partial_exit_kernel(const int* in, uint32_t* ballots, int* shuffled) {
  const uint32_t t = threadIdx.x;
  if (vk::lane_id() >= 16) return;
  ballots[t] = vk::ballot(true);
  shuffled[t] = vk::shfl(in[t], 20);  // an exited lane reads as 0
}

__global__ void atomics_kernel(int* sum, uint32_t* maxv, float* fsum, int* exch, int* cas_wins) {
  const int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  vk::atomic_add(sum, id);
  vk::atomic_max(maxv, static_cast<uint32_t>(id * 7 % 1009));
  vk::atomic_add(fsum, 0.5f);
  vk::atomic_exch(exch, id);
  // Exactly one thread wins the first compare-and-swap from -1.
  if (vk::atomic_cas(cas_wins, -1, id) == -1) vk::atomic_add(cas_wins + 1, 1);
}

// Every block adds its slice's partial into a workspace; the last block of each tile (counted in a
// per-tile counter) sums the partials and returns the counter to 0. The split-K reduction's
// protocol.
__global__ void __launch_bounds__(64) last_block_kernel(const float* in, float* partials, int* counters,
                                                        float* out, int slices) {
  const uint32_t tile = blockIdx.x, slice = blockIdx.y, t = threadIdx.x;
  __shared__ bool last;
  float s = 0;
  for (int k = 0; k < 16; ++k) s += in[((tile * slices + slice) * 16 + k) * 64 + t];
  partials[(slice * gridDim.x + tile) * 64 + t] = s;
  __threadfence();
  __syncthreads();
  if (t == 0) last = vk::atomic_add(&counters[tile], 1) == slices - 1;
  __syncthreads();
  if (!last) return;
  __threadfence();
  float total = 0;
  for (int z = 0; z < slices; ++z) total += partials[(z * gridDim.x + tile) * 64 + t];
  out[tile * 64 + t] = total;
  if (t == 0) counters[tile] = 0;
}

// One 16x16x16 WMMA; A row-major 16x16 bf16, B row-major (K x N), D row-major fp32.
__global__ void __launch_bounds__(32) wmma_kernel(const uint16_t* a, const uint16_t* b, const float* c,
                                                  float* d, float* raw) {
  const uint32_t l = vk::lane_id();
  vk::i16x16 fa, fb;
  for (int k = 0; k < 16; ++k) {
    fa[k] = static_cast<short>(a[(l % 16) * 16 + k]);
    fb[k] = static_cast<short>(b[k * 16 + l % 16]);
  }
  vk::f32x8 acc;
  for (int r = 0; r < 8; ++r) acc[r] = c[(2 * r + l / 16) * 16 + l % 16];
  acc = vk::wmma_bf16(fa, fb, acc);
  for (int r = 0; r < 8; ++r) {
    d[(2 * r + l / 16) * 16 + l % 16] = acc[r];
    raw[l * 8 + r] = acc[r];
  }
}

__global__ void __launch_bounds__(32) wmma_f16_kernel(const float* a, const float* b, float* d) {
  const uint32_t l = vk::lane_id();
  vk::f16x16 fa, fb;
  for (int k = 0; k < 16; ++k) {
    fa[k] = static_cast<_Float16>(a[(l % 16) * 16 + k]);
    fb[k] = static_cast<_Float16>(b[k * 16 + l % 16]);
  }
  vk::f32x8 acc = {};
  acc = vk::wmma_f16(fa, fb, acc);
  for (int r = 0; r < 8; ++r) d[(2 * r + l / 16) * 16 + l % 16] = acc[r];
}

// Lanes l and l + 16 disagree in element K of operand A (InB false) or B, bf16 (F16 false) or f16.
template <bool F16, bool InB, int K>
__global__ void wmma_halves_differ_kernel(float* d) {
  using Frag = std::conditional_t<F16, vk::f16x16, vk::i16x16>;
  using Elem = std::conditional_t<F16, _Float16, short>;
  Frag f[2] = {};
  f[InB ? 1 : 0][K] = static_cast<Elem>(1 + vk::lane_id() / 16);
  vk::f32x8 acc = {};
  if constexpr (F16) acc = vk::wmma_f16(f[0], f[1], acc);
  else acc = vk::wmma_bf16(f[0], f[1], acc);
  d[threadIdx.x] = acc[0];
}

__global__ void barrier_in_branch_kernel(int* out) {
  // Lane 0 waits at a shuffle its wave-mates never reach: they wait at the barrier instead.
  if (vk::lane_id() == 0) out[0] = vk::shfl(1, 1);
  else __syncthreads();
}

__global__ void different_collectives_kernel(int* out) {
  int v = static_cast<int>(threadIdx.x);
  if (threadIdx.x & 1) v = vk::shfl_xor(v, 2);
  else v = vk::shfl_xor(v, 4);
  out[threadIdx.x] = v;
}

template <class T, int N>
__global__ void templated_kernel(T* out, int64_t n) {
  for (int64_t i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    out[i] = static_cast<T>(N);
}

__global__ void dynamic_lds_kernel(int* out) {
  VK_DYNAMIC_LDS(int, buf);
  buf[threadIdx.x] = static_cast<int>(threadIdx.x) * 3;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = buf[blockDim.x - 1 - threadIdx.x];
}

__global__ void coords_kernel(uint32_t* out) {
  const uint32_t flat = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const uint32_t block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const uint32_t per_block = blockDim.x * blockDim.y * blockDim.z;
  out[block * per_block + flat] = (block << 16) | flat;
}

// Thread 0 of each block writes the block's linear id at the next place of `seq`.
__global__ void block_sequence_kernel(uint32_t* seq, uint32_t* next) {
  if (threadIdx.x != 0) return;
  const uint32_t block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  seq[vk::atomic_add(next, 1u)] = block;
}

__global__ void copy16_kernel(const uint16_t* in, uint16_t* out) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  vk::store16(out + i * 8, vk::load16(in + i * 8));
}

// ---- tests ---------------------------------------------------------------------------------------

TEST(DeviceLayer, LdsTreeReductionWithBarriers) {
  const int rows = 64;
  std::vector<float> in(rows * 256);
  std::mt19937 rng(1);
  for (auto& x : in) x = static_cast<float>(rng() % 1000) - 500.0f;  // exact sums in fp32
  DeviceBuffer<float> din(in), dout(rows);
  (void)vk::launch<&lds_row_sum_kernel>(dim3(rows), dim3(256), 0, nullptr, din.get(), dout.get());
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  auto out = dout.host();
  for (int r = 0; r < rows; ++r)
    EXPECT_EQ(out[r], std::accumulate(in.begin() + r * 256, in.begin() + (r + 1) * 256, 0.0f));
}

TEST(DeviceLayer, LdsReductionIsIndependentOfScheduleOrder) {
  const int rows = 16;
  std::vector<float> in(rows * 256);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97);
  DeviceBuffer<float> din(in), dout(rows);
  (void)vk::launch<&lds_row_sum_kernel>(dim3(rows), dim3(256), 0, nullptr, din.get(), dout.get());
  auto want = dout.host();
  for (uint64_t seed : {1u, 2u, 3u}) {
    vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = seed});
    dout.fill(0);
    (void)vk::launch<&lds_row_sum_kernel>(dim3(rows), dim3(256), 0, nullptr, din.get(), dout.get());
    EXPECT_EQ(dout.host(), want) << seed;
  }
}

TEST(DeviceLayer, ReverseOrderRunsLaterThreadsFirst) {
  DeviceBuffer<int> next(1), before(64), after(64);
  next.fill(0);
  vkrt::ScopedOptions o({.order = vkrt::Order::Reverse});
  (void)vk::launch<&run_order_kernel>(dim3(1), dim3(64), 0, nullptr, next.get(), before.get(),
                                      after.get());
  const auto b = before.host(), a = after.host();
  for (int t = 0; t < 64; ++t) {
    EXPECT_EQ(b[t], 63 - t) << t;
    // The thread that completes the barrier (thread 0, the last to reach it) goes on first.
    EXPECT_EQ(a[t], t == 0 ? 64 : 64 + 64 - t) << t;
  }
}

template <int Dist, bool Synced>
void launch_read_earlier(const int* in, int* out) {
  (void)vk::launch<&read_earlier_thread_kernel<Dist, Synced>>(dim3(2), dim3(64), 0, nullptr, in,
                                                              out);
}

// A missing barrier, and a read of another lane's LDS store that trusts the lanes of a wave to run
// in step, give the right answer when the threads happen to run in launch order; the reverse order
// runs the reader first, which then finds what the block run before it left there.
TEST(DeviceLayer, ReverseOrderExposesMissingBarrierAndLaneOrderDependence) {
  struct Case {
    const char* name;
    int dist;
    bool synced;
    void (*launch)(const int* in, int* out);
  };
  const Case cases[] = {
      {"other wave, no barrier", 32, false, &launch_read_earlier<32, false>},
      {"same wave, no barrier", 1, false, &launch_read_earlier<1, false>},
      {"other wave, barrier", 32, true, &launch_read_earlier<32, true>},
      {"same wave, barrier", 1, true, &launch_read_earlier<1, true>},
  };
  std::vector<int> in(2 * 64);
  std::iota(in.begin(), in.end(), 1000);
  DeviceBuffer<int> din(in), dout(in.size());
  const int saved = vkrt::workers();
  vkrt::set_workers(1);  // both blocks on one worker, one after the other
  for (const Case& c : cases) {
    std::vector<int> want(in.size());
    for (int i = 0; i < 2 * 64; ++i) want[i] = i % 64 >= c.dist ? in[i - c.dist] : in[i];
    for (vkrt::Order order : {vkrt::Order::InOrder, vkrt::Order::Reverse}) {
      const bool reverse = order == vkrt::Order::Reverse;
      SCOPED_TRACE(std::string(c.name) + (reverse ? ", reverse" : ", in order"));
      vkrt::ScopedOptions o({.order = order});
      dout.fill(0);
      c.launch(din.get(), dout.get());
      ASSERT_EQ(hipGetLastError(), hipSuccess);
      const std::vector<int> got = dout.host();
      if (c.synced || !reverse) {
        EXPECT_EQ(got, want);
      } else {
        // Block 1 ran first; every reader of block 0 ran before its writer and found block 1's
        // value.
        EXPECT_NE(got, want);
        for (int i = c.dist; i < 64; ++i) EXPECT_EQ(got[i], in[64 + i - c.dist]) << i;
      }
    }
  }
  vkrt::set_workers(saved);
}

// The lane each shuffle reads, from the documented semantics.
int reference_source(ShuffleOp op, int lane, int arg, int width) {
  int base = lane / width * width, pos = lane % width;
  switch (op) {
    case kIdx: return base + arg % width;
    case kXor: return (pos ^ arg) < width ? base + (pos ^ arg) : lane;
    case kUp: return pos - arg >= 0 ? lane - arg : lane;
    case kDown: return pos + arg < width ? lane + arg : lane;
  }
  return -1;
}

template <ShuffleOp Op>
void check_shuffle(ShuffleOp op) {
  std::vector<int> in(64);
  for (int i = 0; i < 64; ++i) in[i] = 1000 + i * 13;
  DeviceBuffer<int> din(in), dout(64);
  for (int width : {2, 4, 8, 16, 32})
    for (int arg : {0, 1, 3, 5, 16, 31}) {
      if (op != kIdx && arg >= width) continue;
      (void)vk::launch<&shuffle_kernel<Op>>(dim3(1), dim3(64), 0, nullptr, din.get(), dout.get(),
                                            arg, width);
      auto out = dout.host();
      for (int t = 0; t < 64; ++t) {
        int lane = t % 32, wave = t / 32;
        EXPECT_EQ(out[t], in[wave * 32 + reference_source(op, lane, arg, width)])
            << "op " << op << " width " << width << " arg " << arg << " thread " << t;
      }
    }
}

TEST(DeviceLayer, ShufflesReadTheNamedLaneForEveryWidth) {
  check_shuffle<kIdx>(kIdx);
  check_shuffle<kXor>(kXor);
  check_shuffle<kUp>(kUp);
  check_shuffle<kDown>(kDown);
}

TEST(DeviceLayer, RegisterFormXorShufflesReadTheSameLanes) {
  std::vector<int> in(64);
  for (int i = 0; i < 64; ++i) in[i] = 7000 + i * 31;
  DeviceBuffer<int> din(in), dout(5 * 64);
  (void)vk::launch<&xor_reg_kernel>(dim3(1), dim3(64), 0, nullptr, din.get(), dout.get());
  auto out = dout.host();
  for (int i = 0; i < 5; ++i)
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[i * 64 + t], in[t ^ (1 << i)]) << i << " " << t;
}

TEST(DeviceLayer, RegisterFormXorReductionsCombineThePartnerLane) {
  std::vector<float> in(64);
  for (int i = 0; i < 64; ++i) in[i] = static_cast<float>((i * 37) % 64) * 0.25f - 8.0f;
  in[5] = -INFINITY;  // a masked score
  DeviceBuffer<float> din(in), dout(12 * 64);
  (void)vk::launch<&xor_reduce_kernel>(dim3(1), dim3(64), 0, nullptr, din.get(), dout.get());
  auto out = dout.host();
  for (int i = 0; i < 4; ++i)
    for (int t = 0; t < 64; ++t) {
      const int p = t ^ (1 << i);
      EXPECT_EQ(out[i * 64 + t], in[t] + in[63 - p]) << i << " " << t;
      EXPECT_EQ(out[(4 + i) * 64 + t], std::max(in[t], in[p])) << i << " " << t;
      EXPECT_EQ(out[(8 + i) * 64 + t], std::max({in[t], in[p], in[63 - t]})) << i << " " << t;
    }
}

TEST(DeviceLayer, BallotReadfirstlaneBpermuteAndWideShuffle) {
  std::vector<int> in(64);
  for (int i = 0; i < 64; ++i) in[i] = (i * 5 + 2) % 17;
  DeviceBuffer<int> din(in), first(64), perm(64);
  DeviceBuffer<uint32_t> ballots(64);
  DeviceBuffer<double> wide(64);
  (void)vk::launch<&wave_misc_kernel>(dim3(1), dim3(64), 0, nullptr, din.get(), ballots.get(),
                                      first.get(), perm.get(), wide.get());
  auto b = ballots.host();
  auto f = first.host();
  auto p = perm.host();
  auto w = wide.host();
  for (int t = 0; t < 64; ++t) {
    int wave = t / 32;
    uint32_t want = 0;
    for (int l = 0; l < 32; ++l)
      if (in[wave * 32 + l] % 3 == 0) want |= 1u << l;
    EXPECT_EQ(b[t], want);
    EXPECT_EQ(f[t], in[wave * 32]);
    EXPECT_EQ(p[t], in[wave * 32 + (t % 32) * 7 % 32]);
    EXPECT_EQ(w[t], in[t ^ 1] * 0.5);
  }
}

TEST(DeviceLayer, ExitedLanesLeaveTheWave) {
  std::vector<int> in(32);
  std::iota(in.begin(), in.end(), 100);
  DeviceBuffer<int> din(in), sh(32);
  DeviceBuffer<uint32_t> ballots(32);
  (void)vk::launch<&partial_exit_kernel>(dim3(1), dim3(32), 0, nullptr, din.get(), ballots.get(),
                                         sh.get());
  auto b = ballots.host();
  auto s = sh.host();
  for (int t = 0; t < 16; ++t) {
    EXPECT_EQ(b[t], 0xffffu);
    EXPECT_EQ(s[t], 0);
  }
}

TEST(DeviceLayer, AtomicsFromManyBlocks) {
  const int blocks = 48, threads = 128, n = blocks * threads;
  DeviceBuffer<int> sum(1), exch(1), cas(2);
  DeviceBuffer<uint32_t> maxv(1);
  DeviceBuffer<float> fsum(1);
  sum.fill(0);
  maxv.fill(0);
  fsum.fill(0.0f);
  cas.upload({-1, 0});
  (void)vk::launch<&atomics_kernel>(dim3(blocks), dim3(threads), 0, nullptr, sum.get(), maxv.get(),
                                    fsum.get(), exch.get(), cas.get());
  EXPECT_EQ(sum.host()[0], n * (n - 1) / 2);
  uint32_t want_max = 0;
  for (int i = 0; i < n; ++i) want_max = std::max<uint32_t>(want_max, i * 7 % 1009);
  EXPECT_EQ(maxv.host()[0], want_max);
  EXPECT_EQ(fsum.host()[0], 0.5f * n);
  int e = exch.host()[0];
  EXPECT_TRUE(e >= 0 && e < n);
  auto c = cas.host();
  EXPECT_EQ(c[1], 1);
  EXPECT_TRUE(c[0] >= 0 && c[0] < n);
}

TEST(DeviceLayer, LastBlockOfEachTileReducesAndResetsItsCounter) {
  const int tiles = 12, slices = 5;
  std::vector<float> in(tiles * slices * 16 * 64);
  std::mt19937 rng(7);
  for (auto& x : in) x = static_cast<float>(rng() % 64);
  DeviceBuffer<float> din(in), partials(slices * tiles * 64), out(tiles * 64);
  DeviceBuffer<int> counters(tiles);
  counters.fill(0);  // the protocol leaves them at 0; the first launch needs them so too
  for (uint64_t seed : {0u, 11u, 12u, 13u}) {
    vkrt::ScopedOptions o({.order = seed ? vkrt::Order::Random : vkrt::Order::InOrder, .seed = seed});
    out.fill(0);
    (void)vk::launch<&last_block_kernel>(dim3(tiles, slices), dim3(64), 0, nullptr, din.get(),
                                         partials.get(), counters.get(), out.get(), slices);
    auto o2 = out.host();
    for (int tile = 0; tile < tiles; ++tile)
      for (int t = 0; t < 64; ++t) {
        float want = 0;
        for (int z = 0; z < slices; ++z) {
          float s = 0;
          for (int k = 0; k < 16; ++k) s += in[((tile * slices + z) * 16 + k) * 64 + t];
          want += s;
        }
        ASSERT_EQ(o2[tile * 64 + t], want) << seed;
      }
    for (int c : counters.host()) ASSERT_EQ(c, 0);
  }
}

TEST(DeviceLayer, WmmaBf16MatchesMatrixProductAndLaneLayout) {
  std::mt19937 rng(3);
  std::vector<uint16_t> a(256), b(256);
  std::vector<float> c(256);
  for (auto& x : a) x = vk::bf16::from_float(static_cast<float>(static_cast<int>(rng() % 17) - 8) * 0.25f).bits;
  for (auto& x : b) x = vk::bf16::from_float(static_cast<float>(static_cast<int>(rng() % 13) - 6) * 0.5f).bits;
  for (auto& x : c) x = static_cast<float>(static_cast<int>(rng() % 9) - 4);
  DeviceBuffer<uint16_t> da(a), db(b);
  DeviceBuffer<float> dc(c), dd(256), raw(256);
  (void)vk::launch<&wmma_kernel>(dim3(1), dim3(32), 0, nullptr, da.get(), db.get(), dc.get(),
                                 dd.get(), raw.get());
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  auto d = dd.host();
  auto r = raw.host();
  auto val = [](uint16_t h) { return vk::bf16::from_bits(h).to_float(); };
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 16; ++n) {
      double s = c[m * 16 + n];
      for (int k = 0; k < 16; ++k) s += double(val(a[m * 16 + k])) * val(b[k * 16 + n]);
      EXPECT_EQ(d[m * 16 + n], static_cast<float>(s)) << m << "," << n;
    }
  // Register r of lane l holds row 2r + l/16, column l%16.
  for (int l = 0; l < 32; ++l)
    for (int reg = 0; reg < 8; ++reg) EXPECT_EQ(r[l * 8 + reg], d[(2 * reg + l / 16) * 16 + l % 16]);
}

TEST(DeviceLayer, WmmaF16MatchesMatrixProduct) {
  std::vector<float> a(256), b(256);
  for (int i = 0; i < 256; ++i) {
    a[i] = static_cast<float>((i * 7) % 11 - 5) * 0.125f;
    b[i] = static_cast<float>((i * 3) % 7 - 3);
  }
  DeviceBuffer<float> da(a), db(b), dd(256);
  (void)vk::launch<&wmma_f16_kernel>(dim3(1), dim3(32), 0, nullptr, da.get(), db.get(), dd.get());
  auto d = dd.host();
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 16; ++n) {
      double s = 0;
      for (int k = 0; k < 16; ++k) s += double(a[m * 16 + k]) * b[k * 16 + n];
      EXPECT_EQ(d[m * 16 + n], static_cast<float>(s));
    }
}

using DeviceLayerDeath = ::testing::Test;

template <bool F16, bool InB, int K>
void launch_halves_differ(float* d) {
  (void)vk::launch<&wmma_halves_differ_kernel<F16, InB, K>>(dim3(1), dim3(32), 0, nullptr, d);
}

TEST(DeviceLayerDeath, WmmaWithDisagreeingHalfWavesIsReported) {
  DeviceBuffer<float> d(32);
  void (*const cases[])(float*) = {
      &launch_halves_differ<false, false, 0>,  // bf16, A
      &launch_halves_differ<false, true, 15>,  // bf16, B
      &launch_halves_differ<true, false, 9>,   // f16, A
      &launch_halves_differ<true, true, 6>,    // f16, B
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_DEATH(cases[i](d.get()), "WMMA operands of lanes l and l\\+16 differ") << "case " << i;
}

TEST(DeviceLayerDeath, CollectiveMissedByPartOfAWaveIsReported) {
  DeviceBuffer<int> d(64);
  EXPECT_DEATH(
      (void)vk::launch<&barrier_in_branch_kernel>(dim3(1), dim3(32), 0, nullptr, d.get()),
      "deadlock: 31 thread\\(s\\) wait at __syncthreads while 1 wait at a wave collective");
}

TEST(DeviceLayerDeath, LanesAtDifferentCollectivesAreReported) {
  DeviceBuffer<int> d(32);
  EXPECT_DEATH(
      (void)vk::launch<&different_collectives_kernel>(dim3(1), dim3(32), 0, nullptr, d.get()),
      "met at different wave collectives");
}

TEST(Launch, BadConfigurationsFailThroughGetLastErrorAndDoNotRun) {
  DeviceBuffer<int> d(2048);
  d.fill(-1);
  (void)hipGetLastError();
  struct Case {
    dim3 grid, block;
    size_t lds;
  } cases[] = {
      {dim3(1), dim3(1025), 0},        // too many threads
      {dim3(1), dim3(64, 17), 0},      // 1088 threads
      {dim3(1), dim3(0), 0},           // empty block
      {dim3(0), dim3(64), 0},          // empty grid
      {dim3(1, 65536), dim3(64), 0},   // grid y out of range
      {dim3(1), dim3(64), 65 * 1024},  // 65 KiB of LDS
  };
  for (const auto& c : cases) {
    (void)vk::launch<&dynamic_lds_kernel>(c.grid, c.block, c.lds, nullptr, d.get());
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
    EXPECT_EQ(hipGetLastError(), hipSuccess);  // read once, then cleared
  }
  for (int v : d.host()) ASSERT_EQ(v, -1);
}

TEST(Launch, DynamicLdsIsPerBlock) {
  DeviceBuffer<int> d(4 * 128);
  (void)vk::launch<&dynamic_lds_kernel>(dim3(4), dim3(128), 128 * sizeof(int), nullptr, d.get());
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  auto out = d.host();
  for (int b = 0; b < 4; ++b)
    for (int t = 0; t < 128; ++t) EXPECT_EQ(out[b * 128 + t], (127 - t) * 3);
}

TEST(Launch, ThreeDimensionalCoordinates) {
  dim3 grid(3, 2, 2), block(4, 3, 2);
  DeviceBuffer<uint32_t> d(12 * 24);
  (void)vk::launch<&coords_kernel>(grid, block, 0, nullptr, d.get());
  auto out = d.host();
  for (uint32_t b = 0; b < 12; ++b)
    for (uint32_t t = 0; t < 24; ++t) EXPECT_EQ(out[b * 24 + t], (b << 16) | t);
}

TEST(Launch, RecordNamesTemplatedKernelsAndKeepsTheirArguments) {
  DeviceBuffer<int64_t> d(1000);
  vkrt::ScopedOptions o({.record = true});
  hipStream_t s;
  ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
  (void)vk::launch<&templated_kernel<int64_t, 7>>(dim3(3), dim3(128), 256, s, d.get(),
                                                  int64_t{1000});
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_NE(r.kernel.find("templated_kernel<long, 7>"), std::string::npos) << r.kernel;
  EXPECT_EQ(r.grid.x, 3u);
  EXPECT_EQ(r.block.x, 128u);
  EXPECT_EQ(r.dynamic_lds, 256u);
  EXPECT_EQ(r.stream, s);
  ASSERT_EQ(r.params.size(), 16u);
  int64_t* p;
  int64_t n;
  std::memcpy(&p, r.params.data(), 8);
  std::memcpy(&n, r.params.data() + 8, 8);
  EXPECT_EQ(p, d.get());
  EXPECT_EQ(n, 1000);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.blocks_run, 3u);
  for (int64_t v : d.host()) ASSERT_EQ(v, 7);
  (void)hipStreamDestroy(s);
}

TEST(Launch, RecordOnlyRunsNothingAndFilterRunsChosenBlocks) {
  DeviceBuffer<uint32_t> d(8 * 32);
  d.fill(0xdeadu);
  {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    (void)vk::launch<&coords_kernel>(dim3(8), dim3(32), 0, nullptr, d.get());
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].ran);
  }
  for (uint32_t v : d.host()) ASSERT_EQ(v, 0xdeadu);
  {
    vkrt::ScopedOptions o({.block_filter = [](dim3 b) { return b.x == 2 || b.x == 5; }});
    (void)vk::launch<&coords_kernel>(dim3(8), dim3(32), 0, nullptr, d.get());
  }
  auto out = d.host();
  for (uint32_t b = 0; b < 8; ++b)
    for (uint32_t t = 0; t < 32; ++t)
      EXPECT_EQ(out[b * 32 + t], (b == 2 || b == 5) ? (b << 16 | t) : 0xdeadu);
}

// Each order runs each chosen block once: in linear order, descending, or permuted by the seed;
// a block filter keeps its blocks and their order.
TEST(Launch, OrdersRunEveryChosenBlockOnce) {
  const dim3 grid(37, 5, 3);
  const uint32_t total = 37 * 5 * 3;
  const auto odd_runs = [](dim3 b) { return (b.x / 4) % 2 == 1 || b.z == 2; };
  struct Case {
    const char* name;
    vkrt::Order order;
    uint64_t seed;
    bool filtered;
  };
  const Case cases[] = {{"in order", vkrt::Order::InOrder, 0, false},
                        {"reverse", vkrt::Order::Reverse, 0, false},
                        {"random", vkrt::Order::Random, 3, false},
                        {"in order, filtered", vkrt::Order::InOrder, 0, true},
                        {"reverse, filtered", vkrt::Order::Reverse, 0, true},
                        {"random, filtered", vkrt::Order::Random, 5, true}};
  const int saved = vkrt::workers();
  vkrt::set_workers(1);  // one worker runs the blocks in the walk's order
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> chosen;
    for (uint32_t i = 0; i < total; ++i)
      if (!c.filtered || odd_runs(dim3(i % 37, (i / 37) % 5, i / 185))) chosen.push_back(i);
    DeviceBuffer<uint32_t> seq(total), next(1);
    next.fill(0u);
    vkrt::ScopedOptions o({.record = true,
                           .order = c.order,
                           .seed = c.seed,
                           .block_filter = c.filtered ? std::function<bool(dim3)>(odd_runs)
                                                      : std::function<bool(dim3)>()});
    EXPECT_EQ(vk::launch<&block_sequence_kernel>(grid, dim3(32), 0, nullptr, seq.get(), next.get()), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].blocks_run, chosen.size());
    ASSERT_EQ(next.host()[0], chosen.size());
    std::vector<uint32_t> ran = seq.host();
    ran.resize(chosen.size());
    if (c.order == vkrt::Order::InOrder) EXPECT_EQ(ran, chosen);
    if (c.order == vkrt::Order::Reverse)
      EXPECT_EQ(ran, std::vector<uint32_t>(chosen.rbegin(), chosen.rend()));
    if (c.order == vkrt::Order::Random) {
      EXPECT_NE(ran, chosen);
      std::sort(ran.begin(), ran.end());
      EXPECT_EQ(ran, chosen);
    }
  }
  vkrt::set_workers(saved);
}

// A launch of 2^31 one-thread blocks is recorded without running, and a filtered run of its last
// block completes, without memory in proportion to the grid. (The filter is asked about every
// block; a sanitizer build, some 30 times slower at that, filters a grid of 2^25 blocks.)
TEST(Launch, HugeGridsNeedNoMemoryPerBlock) {
  const auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<int64_t>(u.ru_maxrss);
  };
  const int64_t before = peak_kib();
  const dim3 grid(65536, 32768);  // 2^31 blocks
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  const dim3 filtered_grid(65536, 512);
#else
  const dim3 filtered_grid = grid;
#endif
#else
  const dim3 filtered_grid = grid;
#endif
  DeviceBuffer<uint32_t> seq(1), next(1);
  next.fill(0u);
  {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    EXPECT_EQ(vk::launch<&block_sequence_kernel>(grid, dim3(1), 0, nullptr, seq.get(), next.get()), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, hipSuccess);
    EXPECT_FALSE(recs[0].ran);
  }
  {
    const dim3 last(filtered_grid.x - 1, filtered_grid.y - 1);
    vkrt::ScopedOptions o({.record = true, .block_filter = [last](dim3 b) {
                             return b.x == last.x && b.y == last.y;
                           }});
    EXPECT_EQ(vk::launch<&block_sequence_kernel>(filtered_grid, dim3(1), 0, nullptr, seq.get(), next.get()), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].blocks_run, 1u);
  }
  EXPECT_EQ(next.host()[0], 1u);
  EXPECT_EQ(seq.host()[0], filtered_grid.x * filtered_grid.y - 1);
  EXPECT_LT(peak_kib() - before, 64 * 1024) << "peak resident KiB grew";
}

TEST(Launch, CountsVectorTraffic) {
  const int n = 64 * 8 * 16;
  std::vector<uint16_t> in(n);
  std::iota(in.begin(), in.end(), 0);
  DeviceBuffer<uint16_t> din(in), dout(n);
  vkrt::ScopedOptions o({.record = true, .count_traffic = true});
  (void)vk::launch<&copy16_kernel>(dim3(16), dim3(64), 0, nullptr, din.get(), dout.get());
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].bytes_read, n * 2u);
  EXPECT_EQ(recs[0].bytes_written, n * 2u);
  EXPECT_EQ(dout.host(), in);
}

TEST(Launch, SingleAndManyWorkersAgree) {
  const int rows = 32;
  std::vector<float> in(rows * 256);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 31) % 101);
  DeviceBuffer<float> din(in), dout(rows);
  int saved = vkrt::workers();
  std::vector<std::vector<float>> results;
  for (int w : {1, 3, 8}) {
    vkrt::set_workers(w);
    (void)vk::launch<&lds_row_sum_kernel>(dim3(rows), dim3(256), 0, nullptr, din.get(), dout.get());
    results.push_back(dout.host());
  }
  vkrt::set_workers(saved);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

}  // namespace
