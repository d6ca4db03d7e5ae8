// One draft-1 attention step on the CPU runtime: 4 requests of 4096 cached keys, query blocks of 16
// rows, through the plan and attention exports at 40 compute units. Besides the time, the run
// counts the bytes the partition launch read through the vector loads:
//   cache_bytes      the keys and values of the 4 requests (4 x 4096 x 8 heads x 128 x 2 x 2)
//   read_bytes       bytes the partition read (cache and query)
//   q_bytes          the query's share: every active wave fetches, for each of its pages, the 16-byte
//                    half of each of the four 16-row groups at each of the 8 steps (32 lanes), so
//                    16 KiB a page and key/value head, served by L2 on the device
//   cache_read_ratio (read_bytes - q_bytes) / cache_bytes: 1.0 when each cache byte is read once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>
#include <vector>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kRequests = 4, kKeys = 4096, kRows = 16, kPages = kKeys / 16;
constexpr int64_t kSlotElems = 8 * 128, kPageElems = 16 * kSlotElems;

void BM_DraftAttnStep(benchmark::State& state) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  VelkoraDraftShape s;
  velkora_draft_shape(1, &s);
  velkora_select_draft(s);
  const int32_t slots = velkora_draft_paged_attn_num_slots(kRequests);
  std::vector<int32_t> table(kRequests * kPages), lens(kRequests, kKeys);
  for (int64_t i = 0; i < kRequests * kPages; ++i) table[i] = static_cast<int32_t>(i);
  DeviceBuffer<int32_t> d_table(table), d_lens(lens),
      plan(velkora_draft_paged_attn_plan_elems(kRequests, slots));
  DeviceBuffer<uint16_t> q(kRequests * kRows * 4096), out(kRequests * kRows * 4096),
      kc(kRequests * kPages * kPageElems), vc(kRequests * kPages * kPageElems);
  DeviceBuffer<float> ws(velkora_draft_paged_attn_workspace_size(slots, kRows) / 4);
  q.fill(0x3c00);
  kc.fill(0x3c00);
  vc.fill(0x3f80);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)velkora_draft_paged_attn_plan(d_lens.get(), plan.get(), kRequests, slots, 1, 0, nullptr);
    (void)velkora_draft_paged_attn(q.get(), d_table.get(), kc.get(), vc.get(), out.get(),
                                   d_lens.get(), plan.get(), kRequests, kPages, slots, ws.get(),
                                   0.08838834764f, kRows, 16, nullptr);
    const auto recs = vkrt::take_launches();
    read = recs.at(1).bytes_read;  // the partition
  }
  const double cache = static_cast<double>(kRequests * kKeys * kSlotElems * 2 * 2);
  const double qb = static_cast<double>(kRequests * 8 * kPages * 4 * 8 * 32 * 16);
  state.counters["cache_bytes"] = cache;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["q_bytes"] = qb;
  state.counters["cache_read_ratio"] = (static_cast<double>(read) - qb) / cache;
}

BENCHMARK(BM_DraftAttnStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
