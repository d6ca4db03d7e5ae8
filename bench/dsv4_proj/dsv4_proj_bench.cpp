// Geometry-2 projections in decode, M = 1, Q4_K weights, through the export on the CPU runtime at
// 40 compute units: QUp (N 32768, K 1024; never splits) and OOut (N 4096, K 8192; the plain
// stream: 40 < 2 x 32 column tiles). Besides the time, each run counts the bytes the launch read
// through the vector loads and compares them with the weight's size:
//   weight_bytes      bytes of the weight as stored (quant + meta planes)
//   read_bytes        bytes read by the launch (weight and activation)
//   act_bytes         the activation's share: with decoded weights every lane of the 8 waves of a
//                     block reads a whole row (rows past M read row M - 1), K x 2 bytes each
//   weight_read_ratio (read_bytes - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                     exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kM = 1;

void run(benchmark::State& state, int32_t which, int64_t N, int64_t K) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(2);
  const int64_t qbytes = velkora_kquant_quant_bytes(4, N, K);
  const int64_t mbytes = velkora_kquant_meta_bytes(4, N, K);
  DeviceBuffer<uint8_t> quant(qbytes), meta(mbytes);
  quant.fill_bytes(0);
  meta.fill_bytes(0);
  DeviceBuffer<uint16_t> a(kM * K), c(kM * N);
  a.fill(0x3f80);  // 1.0
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (velkora_dsv4_proj_kquant(which, 4, a.get(), quant.get(), meta.get(), nullptr, c.get(), kM,
                                 2, nullptr) != hipSuccess) {
      state.SkipWithError("launch failed");
      break;
    }
    auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
  }
  // S = 16: 8 waves a block, 32 lanes each reading one row; N / 128 blocks.
  const double act = static_cast<double>(N / 128 * 8 * 32 * K * 2);
  const double weight = static_cast<double>(qbytes + mbytes);
  state.counters["weight_bytes"] = weight;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight;
}

void BM_Dsv4QUpDecodeQ4K(benchmark::State& state) {
  run(state, VELKORA_DSV4_PROJ_Q_UP, 32768, 1024);
}
void BM_Dsv4OOutDecodeQ4K(benchmark::State& state) {
  run(state, VELKORA_DSV4_PROJ_O_OUT, 4096, 8192);
}

BENCHMARK(BM_Dsv4QUpDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dsv4OOutDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
