// The MoE scatter-reduce at geometry 0 (H 2048, k + 1 = 9 slots), M = 1 and 64, on the CPU runtime.
// Besides the time, each run counts the bytes the launch moved through the vector loads and stores:
//   read_bytes   bytes read (the k + 1 down-projection rows of every token)
//   read_ratio   read_bytes / (M (k + 1) H 2): 1.0 when each slot row is read exactly once
//   write_ratio  bytes written / (M H 2)
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <numeric>
#include <vector>

#include "device/geometry.h"
#include "moe/scatter_reduce.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kH = 2048, kSlots = 9;

void BM_ScatterReduce(benchmark::State& state) {
  const int64_t M = state.range(0);
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  DeviceBuffer<uint16_t> down(M * kSlots * kH), out(M * kH);
  down.fill(0x3f80);  // 1.0
  std::vector<int32_t> rows(M * kSlots);
  std::iota(rows.begin(), rows.end(), 0);
  DeviceBuffer<int32_t> index(rows);
  DeviceBuffer<float> weights(std::vector<float>(M * kSlots, 0.125f));
  uint64_t read = 0, written = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::moe_scatter_reduce(reinterpret_cast<const vk::bf16*>(down.get()), weights.get(),
                                index.get(), reinterpret_cast<vk::bf16*>(out.get()), M, nullptr);
    const auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
    written = recs.at(0).bytes_written;
  }
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["read_ratio"] = static_cast<double>(read) / (M * kSlots * kH * 2);
  state.counters["write_ratio"] = static_cast<double>(written) / (M * kH * 2);
}

BENCHMARK(BM_ScatterReduce)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
