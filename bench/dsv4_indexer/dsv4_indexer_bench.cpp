// The indexer through its exports at a decode shape of geometry 2, on the CPU runtime: the scores
// (one row, 64 heads, 16384 compressed positions: the plain kernel with 16 positions a wave), and
// below the top-k of one row.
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

// The top-k selection and mask of one decode row of 8192 candidates (topk 2048), with the bytes
// the launch read through the vector loads against the row's scores:
//   score_read_ratio  read / (8192 x 4): 1.0 when each score is read once
void BM_IndexerTopkDecode(benchmark::State& state) {
  constexpr int64_t kN = 8192, kTopk = 2048;
  std::vector<float> row(kN);
  uint32_t x = 12345;
  for (auto& v : row) {  // a fixed pseudo-random row
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) * 0x1p-24f - 0.5f;
  }
  DeviceBuffer<float> scores(row);
  DeviceBuffer<int8_t> mask(kN);
  DeviceBuffer<int32_t> sel(kTopk), cnt(1), req(std::vector<int32_t>{0}),
      entries(std::vector<int32_t>{kN});
  DeviceBuffer<int64_t> pos(std::vector<int64_t>{4 * kN - 1});
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)velkora_dsv4_indexer_topk_mask(scores.get(), mask.get(), sel.get(), cnt.get(), pos.get(),
                                         req.get(), entries.get(), 1, kN, kN, kTopk, 4, kTopk,
                                         nullptr);
    read = vkrt::take_launches().at(0).bytes_read;
  }
  state.counters["score_read_ratio"] = static_cast<double>(read) / static_cast<double>(kN * 4);
}

BENCHMARK(BM_IndexerTopkDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
