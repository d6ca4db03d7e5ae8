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
// The same figures for the grouped projection (eight Q4_K weights of 1024 x 4096, one launch), the
// narrow HcFn projection (24 x 16384 bf16, row-major; its first launch: each block reads its
// slice of x once, so act_bytes is M x K x 2) and Kv512's bf16 flag-true decode stream (at 40
// units the export splits Kv512, so the stream's launcher is called directly).
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "gemm_core/proj_chain_instances.h"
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

void set_counters(benchmark::State& state, double weight, uint64_t read, double act) {
  state.counters["weight_bytes"] = weight;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight;
}

void BM_Dsv4GroupedDecodeQ4K(benchmark::State& state) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(2);
  constexpr int64_t N = 1024, K = 4096;
  const int64_t qbytes = velkora_kquant_quant_bytes(4, N, K);
  const int64_t mbytes = velkora_kquant_meta_bytes(4, N, K);
  std::vector<std::unique_ptr<DeviceBuffer<uint8_t>>> planes;
  const void* quant[8];
  const void* meta[8];
  for (int g = 0; g < 8; ++g) {
    planes.push_back(std::make_unique<DeviceBuffer<uint8_t>>(qbytes));
    planes.push_back(std::make_unique<DeviceBuffer<uint8_t>>(mbytes));
    planes[2 * g]->fill_bytes(0);
    planes[2 * g + 1]->fill_bytes(0);
    quant[g] = planes[2 * g]->get();
    meta[g] = planes[2 * g + 1]->get();
  }
  DeviceBuffer<uint16_t> a(8 * kM * K), c(kM * 8 * N);
  a.fill(0x3f80);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)velkora_dsv4_proj_kquant_grouped(4, a.get(), quant, meta, c.get(), kM, nullptr);
    read = vkrt::take_launches().at(0).bytes_read;
  }
  // 64 blocks of 8 waves, each lane reading its group's row
  set_counters(state, 8.0 * static_cast<double>(qbytes + mbytes), read, 64.0 * 8 * 32 * K * 2);
}

void BM_Dsv4HcFnNarrowBf16(benchmark::State& state) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(2);
  constexpr int64_t R = 24, K = 16384;
  DeviceBuffer<uint16_t> a(kM * K), w(R * K), c(kM * R);
  a.fill(0x3f80);
  w.fill(0x3f80);
  DeviceBuffer<uint8_t> partials(velkora_dsv4_narrow_proj_partials_bytes(8, kM));
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)velkora_dsv4_narrow_proj_bf16(8, a.get(), w.get(), partials.get(), c.get(), kM,
                                        nullptr);
    read = vkrt::take_launches().at(0).bytes_read;
  }
  set_counters(state, static_cast<double>(R * K * 2), read, static_cast<double>(kM * K * 2));
}

void BM_Dsv4Kv512Bf16Stream(benchmark::State& state) {
  namespace gc = velkora::gemm_core;
  constexpr int64_t N = 512, K = 4096;
  DeviceBuffer<uint16_t> a(kM * K), w(N * K), c(kM * N);
  a.fill(0x3f80);
  w.fill(0x3f80);
  using Cfg = gc::ProjConfigFor<gc::WDenseBf16, 0, K, gc::ProjDecodeStream<16>, true>;
  const Cfg::Params params{reinterpret_cast<const vk::bf16*>(a.get()),
                           reinterpret_cast<const vk::bf16*>(w.get()),
                           reinterpret_cast<vk::bf16*>(c.get()), kM, N, K, 0, 0};
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)gc::launch_proj_decode_plain<gc::WDenseBf16, 0, K, 16, true>(params, nullptr);
    read = vkrt::take_launches().at(0).bytes_read;
  }
  // bf16: the half-waves share each row of A (half each), so K x 2 bytes per lane pair
  set_counters(state, static_cast<double>(N * K * 2), read,
               static_cast<double>(N / 128 * 8 * 16 * K * 2));
}

BENCHMARK(BM_Dsv4QUpDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dsv4OOutDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dsv4GroupedDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dsv4HcFnNarrowBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dsv4Kv512Bf16Stream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
