// A single-sequence prefill of 4096 rows through the gated delta rule (geometry 0: 32 value heads)
// on the CPU runtime, with each schedule: chunked (a chunk workspace) and one pass (a null
// workspace). The CPU runtime's times are a proxy for the work each schedule does, not GPU times.
#include <benchmark/benchmark.h>

#include <vector>

#include "attention/linear/gated_delta_rule_chunk.h"
#include "device/geometry.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kHV = 32, kC = 8192, kV = 4096, kM = 4096;

void BM_GdrPrefill(benchmark::State& state) {
  const bool chunked = state.range(0) != 0;
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  DeviceBuffer<uint16_t> qkv(kM * kC), ba(kM * 2 * kHV), out(kM * kV);
  qkv.fill(0x3c00);  // 0.0078125
  ba.fill(0);
  DeviceBuffer<float> decay(kHV), bias(kHV), pool(2 * kHV * 128 * 128);
  decay.fill(0.0f);
  bias.fill(0.0f);
  pool.fill(0.25f);
  DeviceBuffer<int32_t> t0(std::vector<int32_t>{0, kM}), t1(std::vector<int32_t>{1}),
      t2(std::vector<int32_t>{0});
  DeviceBuffer<uint8_t> ws(velkora::gated_delta_rule_chunk_ws_bytes());
  auto bf = [](const DeviceBuffer<uint16_t>& x) {
    return reinterpret_cast<const vk::bf16*>(x.get());
  };
  for (auto _ : state)
    velkora::gated_delta_rule_prefill(bf(qkv), bf(ba), bf(ba) + kHV, 2 * kHV, decay.get(),
                                      bias.get(), t0.get(), t1.get(), t2.get(), pool.get(),
                                      nullptr, nullptr, 0, nullptr,
                                      reinterpret_cast<vk::bf16*>(out.get()), 1, kM, nullptr,
                                      chunked ? ws.get() : nullptr);
  state.SetLabel(chunked ? "chunked" : "one pass");
}

BENCHMARK(BM_GdrPrefill)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
