// Softmax and top-k / top-p over a vocabulary of 248320 with 1 and 32 rows, on the CPU runtime.
// Besides the time, each run counts the bytes the call's launches read through the device layer's
// loads:
//   passes   bytes read per row / (V x 4): how many times the call reads its input row. Softmax
//            reads the logits twice (statistics, then output); top-k reads the row once per radix
//            pass plus once for the gather, and fewer passes the sooner the threshold bin is small.
// One row is cut over blocks (softmax in two launches, top-k in a launch a radix pass and one
// that gathers; its last block reads the gathered ids' values again, at most 2048 of them).
// The top-k input is a softmax of random logits, as in sampling.
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <random>
#include <vector>

#include "sampling/sampling.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kV = 248320;

std::vector<float> logits(int64_t rows) {
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(static_cast<size_t>(rows * kV));
  for (auto& x : v) x = d(rng);
  return v;
}

uint64_t bytes_read() {
  uint64_t read = 0;
  for (const auto& l : vkrt::take_launches()) read += l.bytes_read;
  return read;
}

void report(benchmark::State& state, uint64_t read, int64_t rows) {
  state.counters["passes"] = double(read) / double(rows) / double(kV * 4);
}

void BM_Softmax(benchmark::State& state) {
  const int64_t rows = state.range(0);
  DeviceBuffer<float> x(logits(rows)), p(rows * kV), t(std::vector<float>(rows, 1.0f));
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::sampling_softmax(x.get(), p.get(), rows, kV, t.get(), nullptr);
    read = bytes_read();
  }
  report(state, read, rows);
}

void BM_TopkTopp(benchmark::State& state) {
  const int64_t rows = state.range(0), k = state.range(1);
  DeviceBuffer<float> x(logits(rows)), p(rows * kV), t(std::vector<float>(rows, 1.0f));
  velkora::sampling_softmax(x.get(), p.get(), rows, kV, t.get(), nullptr);
  DeviceBuffer<float> cp(rows * k), top_p(std::vector<float>(rows, 0.9f));
  DeviceBuffer<int64_t> ids(rows * k);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::sampling_topk_topp(p.get(), cp.get(), ids.get(), rows, kV, k, nullptr, top_p.get(),
                                nullptr);
    read = bytes_read();
  }
  report(state, read, rows);
}

BENCHMARK(BM_Softmax)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopkTopp)
    ->Args({1, 50})
    ->Args({32, 50})
    ->Args({1, 1024})
    ->Args({32, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
