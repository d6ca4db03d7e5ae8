// Hyper-connections of geometry 2 on the CPU runtime, M = 64 rows of four streams of 4096, with
// the bytes each launch moves through the vector loads and stores (the fp32 coefficients are read
// as scalars, outside the count):
//   moved_bytes  bytes read and written through the 16-byte accesses
//   least_bytes  what the operator must move: expand reads the M x 4 x 4096 streams and the
//                M x 4096 layer output and writes M x 4 x 4096; broadcast reads M x 4096 and
//                writes M x 4 x 4096
//   moved_ratio  moved / least (1.0: every byte once)
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdint>
#include <string>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kM = 64, kW = 4096;

template <class Call>
void run(benchmark::State& state, Call call, const char* kernel, double least) {
  DeviceBuffer<uint16_t> x(kM * 4 * kW), y(kM * kW), out(kM * 4 * kW);
  DeviceBuffer<float> c1(kM * 4), c2(kM * 16);
  x.fill(0x3f80);  // 1.0
  y.fill(0x3f80);
  c1.fill(0.5f);
  c2.fill(0.25f);
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    call(x.get(), y.get(), c1.get(), c2.get(), out.get());
    const auto r = vkrt::take_launches().at(0);
    if (r.kernel.find(kernel) == std::string::npos) state.SkipWithError("not the vector path");
    moved = r.bytes_read + r.bytes_written;
  }
  state.counters["moved_bytes"] = static_cast<double>(moved);
  state.counters["least_bytes"] = least;
  state.counters["moved_ratio"] = static_cast<double>(moved) / least;
}

void BM_Dsv4HcExpandV8(benchmark::State& state) {
  run(
      state,
      [](const void* x, const void* y, const float* c1, const float* c2, void* out) {
        (void)velkora_dsv4_hc_expand(x, y, c1, c2, out, kM, 4, kW, 4, 16, nullptr);
      },
      "dsv4_hc_expand_v8_kernel", kM * (4.0 * kW + kW + 4.0 * kW) * 2);
}

void BM_Dsv4HcBroadcast(benchmark::State& state) {
  run(
      state,
      [](const void* x, const void*, const float*, const float*, void* out) {
        (void)velkora_dsv4_hc_broadcast(x, out, kM, 4, kW, kW, nullptr);
      },
      "dsv4_hc_broadcast_kernel<4, float", kM * (kW + 4.0 * kW) * 2);
}

BENCHMARK(BM_Dsv4HcExpandV8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dsv4HcBroadcast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
