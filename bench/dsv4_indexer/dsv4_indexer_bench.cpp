// The indexer scores through their export at a decode shape of geometry 2 (one row, 64 heads,
// 16384 compressed positions: the plain kernel with 16 positions a wave), on the CPU runtime.
// Besides the time, the run counts the bytes the launch read through the vector loads:
//   key_bytes      bytes of the keys scored (max_n_comp x 128 x 2)
//   q_bytes        the query row each block stages in LDS (blocks x 64 x 128 x 2)
//   key_read_ratio (read - q_bytes) / key_bytes: 1.0 when each key row is read once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <numeric>
#include <vector>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

void BM_IndexerScoresDecode(benchmark::State& state) {
  velkora_select_geometry(2);
  constexpr int64_t kHeads = 64, kD = 128, kN = 16384, kPages = kN / 16;
  DeviceBuffer<uint16_t> q(kHeads * kD), keys(kN * kD);
  q.fill(0x3f80);  // 1.0
  keys.fill(0x3c00);
  std::vector<int32_t> table(kPages);
  std::iota(table.begin(), table.end(), 0);
  DeviceBuffer<int32_t> dt(table), n_comp(std::vector<int32_t>{kN}), req(std::vector<int32_t>{0});
  DeviceBuffer<int64_t> off(std::vector<int64_t>{0});
  DeviceBuffer<float> w(kHeads), out(kN);
  w.fill(0.01f);
  uint64_t read = 0, blocks = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)velkora_dsv4_indexer_scores(q.get(), keys.get(), dt.get(), w.get(), out.get(),
                                      n_comp.get(), req.get(), off.get(), 0, 1, 1, kN, kN, kPages,
                                      kHeads, kD, 16, nullptr);
    const auto l = vkrt::take_launches().at(0);
    read = l.bytes_read;
    blocks = static_cast<uint64_t>(l.grid.x) * l.grid.y;
  }
  const double key_bytes = static_cast<double>(kN * kD * 2);
  const double q_bytes = static_cast<double>(blocks * kHeads * kD * 2);
  state.counters["key_bytes"] = key_bytes;
  state.counters["q_bytes"] = q_bytes;
  state.counters["key_read_ratio"] = (static_cast<double>(read) - q_bytes) / key_bytes;
}

BENCHMARK(BM_IndexerScoresDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
