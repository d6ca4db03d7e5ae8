// One paged decode step on the CPU runtime: geometry 1 (24 query heads, 4 key/value heads, head
// size 256), 4 requests of 4096 cached tokens, bf16 cache, one query row a request. Besides the
// time, it reports the bytes the kernels read through vector loads against the size of the cache
// they attend over (each cached key and value should be read about once).
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <cstdint>
#include <vector>

#include "attention/full/paged_decode_attn.h"
#include "device/geometry.h"
#include "support/device_buffer.h"

#include "bench_bf16.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kRequests = 4, kLen = 4096, kHq = 24, kHkv = 4, kD = 256, kPage = 16;
constexpr int64_t kPagesPerRequest = kLen / kPage;
constexpr int64_t kNumSlots = 40;  // max(requests x HKV, 40 compute units of the CPU device)

// A plan with the spare work slots dealt evenly (every pair has the same length).
std::vector<int32_t> make_plan() {
  const int64_t pairs = kRequests * kHkv;
  std::vector<int32_t> plan(4 * kNumSlots + 2 * pairs, 0);
  int64_t s = 0;
  for (int64_t p = 0; p < pairs; ++p) {
    const int64_t n = kNumSlots / pairs + (p < kNumSlots % pairs ? 1 : 0);
    plan[4 * kNumSlots + p] = static_cast<int32_t>(s);
    plan[4 * kNumSlots + pairs + p] = static_cast<int32_t>(n);
    for (int64_t i = 0; i < n; ++i, ++s) {
      plan[s] = static_cast<int32_t>(p / kHkv);
      plan[kNumSlots + s] = static_cast<int32_t>(p % kHkv);
      plan[2 * kNumSlots + s] = static_cast<int32_t>(i * kPagesPerRequest / n * kPage);
      plan[3 * kNumSlots + s] = static_cast<int32_t>((i + 1) * kPagesPerRequest / n * kPage);
    }
  }
  return plan;
}

using velkora::bench::random_bf16;

void BM_PagedDecodeStep(benchmark::State& state) {
  velkora::select_geometry_id(velkora::kQwen3627B);
  const int64_t pages = kRequests * kPagesPerRequest;
  const int64_t pool_elems = pages * kHkv * kPage * kD;
  DeviceBuffer<uint16_t> k(random_bf16(pool_elems, 1)), v(random_bf16(pool_elems, 2));
  DeviceBuffer<uint16_t> q(random_bf16(kRequests * kHq * kD, 3)), out(kRequests * kHq * kD);
  std::vector<int32_t> table(pages), lens(kRequests, static_cast<int32_t>(kLen));
  for (int64_t i = 0; i < pages; ++i) table[i] = static_cast<int32_t>((i * 7919) % pages);
  DeviceBuffer<int32_t> dtable(table), dlens(lens), plan(make_plan());
  DeviceBuffer<float> ws(kNumSlots * (kHq / kHkv) * (kD + 2));

  auto step = [&] {
    (void)velkora::paged_attn_decode(
        reinterpret_cast<const vk::bf16*>(q.get()), dtable.get(),
        reinterpret_cast<const vk::bf16*>(k.get()), reinterpret_cast<const vk::bf16*>(v.get()),
        reinterpret_cast<vk::bf16*>(out.get()), dlens.get(), plan.get(), kRequests,
        kPagesPerRequest, 16, kNumSlots, ws.get(), 0.0625f, 1, 0, 0, nullptr);
  };
  for (auto _ : state) step();

  vkrt::ScopedOptions o({.record = true, .count_traffic = true});
  step();
  const auto recs = vkrt::take_launches();
  uint64_t partition_read = 0, all_read = 0;
  for (const auto& r : recs) {
    all_read += r.bytes_read;
    if (r.kernel.find("partition") != std::string::npos) partition_read += r.bytes_read;
  }
  const double cache_bytes = 2.0 * pool_elems * 2;  // keys and values, bf16
  state.counters["cache_MiB"] = cache_bytes / (1 << 20);
  state.counters["read_MiB"] = static_cast<double>(all_read) / (1 << 20);
  state.counters["partition_read_over_cache"] = partition_read / cache_bytes;
  state.counters["read_over_cache"] = all_read / cache_bytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cache_bytes));
}
BENCHMARK(BM_PagedDecodeStep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
