// One compressed latent prefill call of geometry 2 on the CPU runtime: one request of 256 query rows
// appended to 3840 cached tokens, raw window 128, 512 selected compressed positions a row (of 1024
// compressed entries, one per 4 tokens). Besides the time, it reports the bytes the kernel reads
// from the two caches (all vector loads less the query rows) against the bytes of
// the rows the queries attend: each attended row should be read once per query row, a ratio of 1.
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "attention/full/paged_prefill.h"
#include "attention/mla/mla_attn.h"
#include "device/geometry.h"
#include "support/device_buffer.h"

#include "bench_bf16.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kRows = 256, kLen = 4096, kWindow = 128, kEntries = 1024, kTopk = 512;
constexpr int64_t kHeads = 64, kD = 512, kPage = 16;

using velkora::bench::random_bf16;

void BM_MlaPrefillCompressed(benchmark::State& state) {
  velkora::select_geometry_id(velkora::kDeepSeekV4Flash);
  const int64_t raw_pages = kLen / kPage, comp_pages = kEntries / kPage;
  std::mt19937 rng(7);
  const std::vector<int32_t> table = velkora::bench::shuffled_pages(raw_pages, rng);
  const std::vector<int32_t> ctable = velkora::bench::shuffled_pages(comp_pages, rng);
  // Row r (position 3840 + r) selects kTopk of the entries complete at its token, ascending.
  std::vector<int32_t> sel(kRows * kTopk), cnt(kRows, static_cast<int32_t>(kTopk));
  std::vector<int32_t> all(kEntries);
  std::iota(all.begin(), all.end(), 0);
  for (int64_t r = 0; r < kRows; ++r) {
    const int64_t bound = (kLen - kRows + r + 1) / 4;
    std::shuffle(all.begin(), all.begin() + bound, rng);
    std::sort(all.begin(), all.begin() + kTopk);
    std::copy(all.begin(), all.begin() + kTopk, sel.begin() + r * kTopk);
    std::sort(all.begin(), all.begin() + bound);
  }
  std::vector<int32_t> map(2 * kRows);
  for (int64_t r = 0; r < kRows; ++r) map[2 * r] = 0, map[2 * r + 1] = static_cast<int32_t>(r);
  DeviceBuffer<uint16_t> q(random_bf16(kRows * kHeads * kD, 1)), out(kRows * kHeads * kD);
  DeviceBuffer<uint16_t> k(random_bf16(raw_pages * kPage * kD, 2));
  DeviceBuffer<uint16_t> ck(random_bf16(comp_pages * kPage * kD, 3));
  DeviceBuffer<int32_t> dtable(table), dctable(ctable), dsel(sel), dcnt(cnt), dmap(map);
  DeviceBuffer<int32_t> lens(std::vector<int32_t>{static_cast<int32_t>(kLen)});
  DeviceBuffer<int32_t> start(std::vector<int32_t>{0, static_cast<int32_t>(kRows)});

  auto call = [&] {
    auto bf = [](const DeviceBuffer<uint16_t>& b) {
      return reinterpret_cast<const vk::bf16*>(b.get());
    };
    velkora::dsv4_mla_attn_prefill_compressed(
        bf(q), bf(k), nullptr, reinterpret_cast<vk::bf16*>(out.get()), dtable.get(), lens.get(),
        start.get(), 1, raw_pages, kRows, 0.044f, dmap.get(), nullptr, kWindow, bf(ck), nullptr,
        dctable.get(), nullptr, nullptr, comp_pages, 0, 16, dsel.get(), dcnt.get(), kTopk,
        nullptr);
  };
  for (auto _ : state) call();

  vkrt::ScopedOptions o({.record = true, .count_traffic = true});
  call();
  const auto recs = vkrt::take_launches();
  uint64_t read = 0;
  for (const auto& r : recs) read += r.bytes_read;
  // The query rows are read once, by both half-waves of a wave (the WMMA's A operand is the same
  // in both; the hardware merges the duplicate addresses, the runtime's counter does not).
  const double q_bytes = 2.0 * (2.0 * kRows * kHeads * kD);
  const double attended = 2.0 * kRows * (kWindow + kTopk) * kD;
  state.counters["cache_read_MiB"] = (read - q_bytes) / (1 << 20);
  state.counters["attended_MiB"] = attended / (1 << 20);
  state.counters["cache_read_over_attended"] = (read - q_bytes) / attended;
  state.counters["read_over_attended"] = read / attended;
}
BENCHMARK(BM_MlaPrefillCompressed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
