// Draft 1's SwiGLU through its export on the CPU runtime. Besides the time, each run counts the
// bytes the launch moved through the vector loads and stores:
//   swiglu_moved_ratio  (read + written) / (rows x I x 6): the gate and up halves read once, the
//                       activation written once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

void setup() {
  VelkoraDraftShape s;
  velkora_draft_shape(1, &s);
  velkora_select_draft(s);
}

void BM_DraftSwiglu(benchmark::State& state) {
  setup();
  constexpr int64_t kI = 17408, kRows = 4;
  DeviceBuffer<uint16_t> in(kRows * 2 * kI), out(kRows * kI);
  in.fill(0x3f80);
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)velkora_draft_swiglu(in.get(), 2 * kI, out.get(), kRows, nullptr);
    const auto recs = vkrt::take_launches();
    moved = recs.at(0).bytes_read + recs.at(0).bytes_written;
  }
  state.counters["swiglu_moved_ratio"] = static_cast<double>(moved) / (kRows * kI * 6);
}

BENCHMARK(BM_DraftSwiglu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
