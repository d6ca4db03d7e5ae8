// Draft 1's SwiGLU and the selector's top-k through their exports on the CPU runtime. Besides the
// time, each run counts the bytes the launch moved through the vector loads and stores:
//   swiglu_moved_ratio  (read + written) / (rows x I x 6): the gate and up halves read once, the
//                       activation written once
//   topk_read_ratio     logit bytes the top-k read / (n x V x 4): each logit read once (the 16
//                       winners' scores are read again, 64 bytes a pair)
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <string>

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

// n = 16 pairs of V = 248320 logits; the walk is refused so that only the top-k runs.
void BM_DraftTopk(benchmark::State& state) {
  setup();
  constexpr int64_t kV = 248320, kB = 2, kC = 8, kN = kB * kC;
  DeviceBuffer<float> logits(kN * kV);
  logits.fill_bytes(0);
  DeviceBuffer<uint8_t> scratch(velkora_draft_select_scratch_bytes(kN));
  DeviceBuffer<uint16_t> rows(kN * 256);
  DeviceBuffer<int64_t> ids(kN);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true,
                           .count_traffic = true,
                           .fail = {"velkora::(anonymous namespace)::draft_select_walk_kernel"}});
    (void)velkora_draft_select(rows.get(), logits.get(), rows.get(), rows.get(), ids.get(),
                               ids.get(), scratch.get(), kB, kC, kV, nullptr);
    const auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
  }
  state.counters["topk_read_ratio"] = static_cast<double>(read) / (kN * kV * 4);
}

BENCHMARK(BM_DraftSwiglu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DraftTopk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
