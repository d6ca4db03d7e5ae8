// The CPU runtime's own speed: a memory-bound kernel, a barrier-heavy one and the wave collectives.
//
//   RowSum:     bf16 row sums of a 4096 x 4096 matrix, one 256-thread block per row, one barrier.
//   RowSumTree: the same with an LDS tree reduction (9 barriers per block).
//   WaveTiles:  a GEMM-shaped block of 8 waves: each wave reads its 16 x 16 bf16 tiles from LDS and
//               issues a chain of WMMAs, then reduces its tile with shuffles, between barriers.
//               Reported: nanoseconds of CPU time per wave collective per lane (one worker), the
//               cost of a fiber switch, a cold stack and the collective's own work together.
// Reported: bytes per second of the matrix, and nanoseconds per barrier per thread (the time of
// the tree kernel less the time of the one-barrier kernel run right after it, over the 8 extra
// barriers of every thread; per thread of CPU time, and per wall-clock). Argument: number of worker
// threads.
#include <benchmark/benchmark.h>
#include <velkora/device.h>
#include <vkrt/runtime.h>

#include <chrono>
#include <ctime>
#include <vector>

namespace {

constexpr int kRows = 4096, kCols = 4096, kThreads = 256;

__global__ void __launch_bounds__(256) row_sum_kernel(const vk::bf16* m, float* out) {
  __shared__ float part[kThreads / 32];
  const uint32_t t = threadIdx.x, row = blockIdx.x;
  float s = 0;
  for (int c = static_cast<int>(t) * 8; c < kCols; c += kThreads * 8) {
    vk::u32x4 v = vk::load16(m + static_cast<int64_t>(row) * kCols + c);
    for (int i = 0; i < 4; ++i) {
      s += vk::bits_float(v[i] << 16);
      s += vk::bits_float(v[i] & 0xffff0000u);
    }
  }
  for (int o = 16; o > 0; o >>= 1) s += vk::shfl_xor(s, o);
  if (vk::lane_id() == 0) part[t / 32] = s;
  __syncthreads();
  if (t == 0) {
    float total = 0;
    for (int w = 0; w < kThreads / 32; ++w) total += part[w];
    out[row] = total;
  }
}

__global__ void __launch_bounds__(256) row_sum_tree_kernel(const vk::bf16* m, float* out) {
  __shared__ float part[kThreads];
  const uint32_t t = threadIdx.x, row = blockIdx.x;
  float s = 0;
  for (int c = static_cast<int>(t) * 8; c < kCols; c += kThreads * 8) {
    vk::u32x4 v = vk::load16(m + static_cast<int64_t>(row) * kCols + c);
    for (int i = 0; i < 4; ++i) {
      s += vk::bits_float(v[i] << 16);
      s += vk::bits_float(v[i] & 0xffff0000u);
    }
  }
  part[t] = s;
  __syncthreads();
  for (uint32_t h = kThreads / 2; h > 0; h >>= 1) {
    if (t < h) part[t] += part[t + h];
    __syncthreads();
  }
  if (t == 0) out[row] = part[0];
}

constexpr int kTileBlocks = 256, kTileSteps = 16, kTileThreads = 256;

__global__ void __launch_bounds__(256) wave_tiles_kernel(const vk::bf16* m, float* out) {
  __shared__ uint16_t tile[kTileThreads / 32][2][16 * 16];
  const uint32_t t = threadIdx.x, w = t / 32, l = vk::lane_id();
  float s = 0;
  for (int step = 0; step < kTileSteps; ++step) {
    const vk::bf16* src = m + (static_cast<int64_t>(blockIdx.x) * kTileSteps + step) * 2 * 256;
    for (int i = static_cast<int>(l); i < 2 * 256; i += 32)
      tile[w][i / 256][i % 256] = src[i].bits;
    __syncthreads();
    vk::i16x16 a, b;
    for (int k = 0; k < 16; ++k) {
      a[k] = static_cast<short>(tile[w][0][(l % 16) * 16 + k]);
      b[k] = static_cast<short>(tile[w][1][k * 16 + l % 16]);
    }
    vk::f32x8 acc = {};
    for (int r = 0; r < 4; ++r) acc = vk::wmma_bf16(a, b, acc);
    for (int r = 0; r < 8; ++r) s += acc[r];
    for (int o = 16; o > 0; o >>= 1) s += vk::shfl_xor(s, o);
    __syncthreads();
  }
  if (l == 0) out[blockIdx.x * (kTileThreads / 32) + w] = s;
}

struct Matrix {
  vk::bf16* m = nullptr;
  float* out = nullptr;
  Matrix() {
    (void)hipMalloc(reinterpret_cast<void**>(&m), size_t{kRows} * kCols * 2);
    (void)hipMalloc(reinterpret_cast<void**>(&out), kRows * 4);
    std::vector<vk::bf16> h(size_t{kRows} * kCols);
    for (size_t i = 0; i < h.size(); ++i) h[i] = vk::to_bf16(static_cast<float>(i % 7));
    (void)hipMemcpy(m, h.data(), h.size() * 2, hipMemcpyHostToDevice);
  }
  ~Matrix() {
    (void)hipFree(m);
    (void)hipFree(out);
  }
};

Matrix& matrix() {
  static Matrix mx;
  return mx;
}

template <auto Kernel>
double seconds_of_launch(Matrix& mx) {
  const auto t0 = std::chrono::steady_clock::now();
  (void)vk::launch<Kernel>(dim3(kRows), dim3(kThreads), 0, nullptr, mx.m, mx.out);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void RowSum(benchmark::State& state) {
  vkrt::set_workers(static_cast<int>(state.range(0)));
  Matrix& mx = matrix();
  for (auto _ : state) state.SetIterationTime(seconds_of_launch<&row_sum_kernel>(mx));
  state.SetBytesProcessed(state.iterations() * int64_t{kRows} * kCols * 2);
}

// Each iteration times the tree kernel and then, untimed for the benchmark but paired with it, the
// one-barrier kernel at the same worker count; the barrier cost is the mean of the differences.
void RowSumTree(benchmark::State& state) {
  vkrt::set_workers(static_cast<int>(state.range(0)));
  Matrix& mx = matrix();
  double extra = 0;
  for (auto _ : state) {
    const double tree = seconds_of_launch<&row_sum_tree_kernel>(mx);
    state.SetIterationTime(tree);
    extra += tree - seconds_of_launch<&row_sum_kernel>(mx);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kRows} * kCols * 2);
  const double thread_barriers = double{kRows} * kThreads * 8;  // 9 barriers against 1
  const double wall = extra / static_cast<double>(state.iterations()) * 1e9 / thread_barriers;
  state.counters["ns_per_barrier_per_thread"] = wall * static_cast<double>(state.range(0));
  state.counters["ns_per_barrier_per_thread_wall"] = wall;
}

// Collectives per lane of one launch: per step 4 WMMAs and 5 shuffles.
void WaveTiles(benchmark::State& state) {
  vkrt::set_workers(1);
  Matrix& mx = matrix();
  double cpu = 0;
  for (auto _ : state) {
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const auto t0 = std::chrono::steady_clock::now();
    (void)vk::launch<&wave_tiles_kernel>(dim3(kTileBlocks), dim3(kTileThreads), 0, nullptr, mx.m,
                                         mx.out);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    cpu += static_cast<double>(c1.tv_sec - c0.tv_sec) + 1e-9 * static_cast<double>(c1.tv_nsec - c0.tv_nsec);
  }
  const double lane_collectives = double{kTileBlocks} * kTileThreads * kTileSteps * (4 + 5);
  state.counters["cpu_ns_per_collective_per_lane"] =
      cpu / static_cast<double>(state.iterations()) * 1e9 / lane_collectives;
}

BENCHMARK(RowSum)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RowSumTree)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WaveTiles)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
