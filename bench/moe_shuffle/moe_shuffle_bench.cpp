// The geometry-0 bf16 and fp8 expert re-lays (gate|up from gate and up, and down) of a few experts,
// on the CPU runtime. Besides the time, each run counts the bytes the launch moved through the
// vector loads and stores and compares them with the tensors' sizes:
//   read_ratio   bytes read / source bytes: 1.0 when every source byte is read once
//   write_ratio  bytes written / destination bytes: 1.0 when every destination byte is written once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kH = 2048, kI = 512;
constexpr int32_t kExperts = 4;

template <class Run>
void run(benchmark::State& state, int64_t elem_bytes, bool gate_up, Run shuffle) {
  velkora_select_geometry(0);
  const int64_t bytes = kExperts * (gate_up ? 2 : 1) * kH * kI * elem_bytes;
  DeviceBuffer<uint8_t> a(static_cast<size_t>(bytes)), b(static_cast<size_t>(bytes)),
      out(static_cast<size_t>(bytes));
  a.fill_bytes(1);
  b.fill_bytes(2);
  uint64_t read = 0, written = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (shuffle(a.get(), b.get(), out.get()) != hipSuccess) return state.SkipWithError("the launch failed");
    const auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
    written = recs.at(0).bytes_written;
  }
  state.counters["source_bytes"] = static_cast<double>(bytes);
  state.counters["read_ratio"] = static_cast<double>(read) / bytes;
  state.counters["write_ratio"] = static_cast<double>(written) / bytes;
}

void BM_GateUpBf16(benchmark::State& state) {
  run(state, 2, true, [](const void* g, const void* u, void* o) {
    return velkora_moe_shuffle_gate_up(g, u, o, kExperts, nullptr);
  });
}
void BM_DownBf16(benchmark::State& state) {
  run(state, 2, false, [](const void* d, const void*, void* o) {
    return velkora_moe_shuffle_down(d, o, kExperts, nullptr);
  });
}
void BM_GateUpFp8(benchmark::State& state) {
  run(state, 1, true, [](const void* g, const void* u, void* o) {
    return velkora_moe_shuffle_gate_up_fp8(g, u, o, kExperts, nullptr);
  });
}
void BM_DownFp8(benchmark::State& state) {
  run(state, 1, false, [](const void* d, const void*, void* o) {
    return velkora_moe_shuffle_down_fp8(d, o, kExperts, nullptr);
  });
}

BENCHMARK(BM_GateUpBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GateUpFp8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownFp8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
