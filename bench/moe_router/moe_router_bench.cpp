// The M = 1 decode router of each MoE geometry on the CPU runtime. Besides the time, each run counts
// the bytes its one launch read through the vector loads:
//   read_bytes    everything read: the router panel, the gate row, each workgroup's staged hidden
//                 row and the selecting workgroup's logits
//   panel_ratio   read_bytes of the panel (all but the staged hidden rows and the logits) divided
//                 by the panel bytes the geometry needs: E x H x 2, plus the gate row (H x 2) on
//                 geometries 0 and 3 (geometry 2's E biases are scalar loads, not counted): 1.0 when
//                 every one is read exactly once
//   read_ratio    read_bytes / those panel bytes
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <vector>

#include "device/geometry.h"
#include "moe/moe_plan.h"
#include "moe/router_topk_softmax.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

void BM_DecodeRouterM1(benchmark::State& state) {
  const int32_t geometry = static_cast<int32_t>(state.range(0));
  velkora::select_geometry_id(geometry);
  velkora::MoeDims d;
  velkora::moe_dims(&d);
  const int64_t H = d.hidden, E = d.experts, slots = d.slots_per_token;
  DeviceBuffer<uint16_t> x(H), panel((E + 1) * H);
  x.fill(0x3f80);      // 1.0
  panel.fill(0x3c00);  // 2^-7: every bias and logit finite
  DeviceBuffer<float> logits(E), weights(slots);
  DeviceBuffer<int32_t> ids(slots);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::moe_router(reinterpret_cast<const vk::bf16*>(x.get()),
                        reinterpret_cast<const vk::bf16*>(panel.get()), weights.get(), ids.get(),
                        logits.get(), nullptr, 1, nullptr);
    const auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
  }
  const bool gate = geometry != velkora::kDeepSeekV4Flash;
  const double panel_bytes = static_cast<double>((E + (gate ? 1 : 0)) * H * 2);
  // Every logits workgroup stages the row, and so does the gate's; the selecting one reads E logits.
  const double staged = static_cast<double>((E / 8 + (gate ? 1 : 0)) * H * 2), logit_reads = E * 4.0;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["panel_ratio"] = (static_cast<double>(read) - staged - logit_reads) / panel_bytes;
  state.counters["read_ratio"] = static_cast<double>(read) / panel_bytes;
}

BENCHMARK(BM_DecodeRouterM1)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
