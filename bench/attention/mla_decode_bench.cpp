// One split latent decode step of geometry 2 on the CPU runtime: one row at position 4095, raw
// window 128, 512 selected compressed positions (of 1024 entries, one per 4 tokens). Besides the
// time, it reports the bytes the launch reads from the two caches (all vector loads less the query
// rows and what the merge reads back, taken once for the four head groups and the two half-waves
// that read each key) against the bytes of the rows the query attends: each attended row should be
// read once, a ratio of 1.
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "attention/mla/mla_attn.h"
#include "device/device_config.h"
#include "device/geometry.h"
#include "support/device_buffer.h"

#include "bench_bf16.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kLen = 4096, kWindow = 128, kEntries = 1024, kTopk = 512;
constexpr int64_t kHeads = 64, kD = 512, kPage = 16;

using velkora::bench::random_bf16;

void BM_MlaSplitDecode(benchmark::State& state) {
  velkora::select_geometry_id(velkora::kDeepSeekV4Flash);
  const int64_t raw_pages = kLen / kPage, comp_pages = kEntries / kPage;
  std::mt19937 rng(7);
  const std::vector<int32_t> table = velkora::bench::shuffled_pages(raw_pages, rng);
  const std::vector<int32_t> ctable = velkora::bench::shuffled_pages(comp_pages, rng);
  std::vector<int32_t> sel(kEntries);
  std::iota(sel.begin(), sel.end(), 0);
  std::shuffle(sel.begin(), sel.end(), rng);
  sel.resize(kTopk);
  std::sort(sel.begin(), sel.end());
  DeviceBuffer<uint16_t> q(random_bf16(kHeads * kD, 1)), out(kHeads * kD);
  DeviceBuffer<uint16_t> k(random_bf16(raw_pages * kPage * kD, 2));
  DeviceBuffer<uint16_t> ck(random_bf16(comp_pages * kPage * kD, 3));
  DeviceBuffer<int32_t> dtable(table), dctable(ctable), dsel(sel), dmap(std::vector<int32_t>{0, 0});
  DeviceBuffer<int32_t> dcnt(std::vector<int32_t>{static_cast<int32_t>(kTopk)});
  DeviceBuffer<int32_t> lens(std::vector<int32_t>{static_cast<int32_t>(kLen)});
  DeviceBuffer<int32_t> start(std::vector<int32_t>{0, 1});
  DeviceBuffer<float> ws(velkora::dsv4_mla_split_workspace_bytes() / 4);

  auto call = [&] {
    auto bf = [](const DeviceBuffer<uint16_t>& b) {
      return reinterpret_cast<const vk::bf16*>(b.get());
    };
    velkora::dsv4_mla_attn_split_compressed(
        bf(q), bf(k), nullptr, reinterpret_cast<vk::bf16*>(out.get()), dtable.get(), lens.get(),
        start.get(), 1, raw_pages, 1, 0.044f, dmap.get(), nullptr, kWindow, bf(ck), nullptr,
        dctable.get(), nullptr, nullptr, comp_pages, 0, dsel.get(), dcnt.get(), kTopk, ws.get(),
        16, nullptr);
  };
  for (auto _ : state) call();

  vkrt::ScopedOptions o({.record = true, .count_traffic = true});
  call();
  const auto recs = vkrt::take_launches();
  uint64_t read = 0;
  for (const auto& r : recs) read += r.bytes_read;
  // The row's 8 + 32 tiles in 20 trips of 32 keys: key chunks of at least 4 trips, at most 4 and
  // slots / 4, each read by the 4 units of its head groups (3 of them from L2 on the GPU).
  const int64_t slots = std::max(velkora::device_num_cus(), 1);
  const int64_t trips = (kWindow / 16 + kTopk / 16 + 1) / 2;
  const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>({(trips + 3) / 4, 4, slots / 4}));
  const int64_t units = 4 * chunks;
  // Each unit reads its 16 query rows four times (two key halves, both half-waves: the hardware
  // merges the duplicate addresses, the runtime's counter does not) and its chunk's keys twice
  // (both half-waves); a group's merge (its 16 waves, each 8 heads x 64 values) reads the
  // statistics and the group's 16 rows of 4 chunks' partials (chunk 0 again past the last chunk).
  // A chunk's trips go in pairs, the even one loading the next two: past the chunk's end it loads
  // the zero block instead (one or two trips' worth, 64 KiB a trip and unit).
  int64_t pad = 0;
  for (int64_t c = 0; c < chunks; ++c)
    pad += ((c + 1) * trips / chunks - c * trips / chunks) % 2 ? 2 : 1;
  const double other = units * 4.0 * (2.0 * 16 * kD) + 4 * pad * 65536.0 +
                       4 * (4 * 4.0 * 16 * kD + 512 * 8 * 4.0);
  const double attended = 2.0 * (kWindow + kTopk) * kD;
  const double read_per_unit = (read - other) / (4 * 2);  // the keys as one unit once
  state.counters["working_slots"] = static_cast<double>(units);
  state.counters["cache_read_KiB"] = read_per_unit / 1024;
  state.counters["attended_KiB"] = attended / 1024;
  state.counters["cache_read_over_attended"] = read_per_unit / attended;
}
BENCHMARK(BM_MlaSplitDecode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
