// The gate|up cut's segmented pair in Decode with M = 1 on the CPU runtime
// (velkora::mlp_gate_up_cut on gate and up halves of 17408 x 5120 in two formats):
//
//   BM_GateUpPair/<gate>/<up>: the pair launch (and, for a split pair, its reduction). Besides
//     the time, the bytes the pair kernel reads through the vector loads against the two halves'
//     planes:
//       weight_bytes      the gate and up planes as stored (quant + meta)
//       act_bytes         the activation's share: every wave of a block reads the row it needs
//                         (8 waves x 136 blocks x K x 2 bytes per arm; a split arm's 136 x sk
//                         blocks read K/sk each)
//       weight_read_ratio (read - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                         exactly once
//   Cases: Q4_K gate with Q8_0 up (split, sk 2), Q8_0 gate with Q3_K up (two stream arms).
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>

#include "mlp/mlp_dense.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kH = 5120, kI = 17408, kM = 1;

void BM_GateUpPair(benchmark::State& state) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(1);
  const int32_t gate = static_cast<int32_t>(state.range(0));
  const int32_t up = static_cast<int32_t>(state.range(1));
  const int64_t gq = velkora_kquant_quant_bytes(gate, kI, kH);
  const int64_t gm = velkora_kquant_meta_bytes(gate, kI, kH);
  const int64_t uq = velkora_kquant_quant_bytes(up, kI, kH);
  const int64_t um = velkora_kquant_meta_bytes(up, kI, kH);
  DeviceBuffer<uint8_t> gquant(gq), gmeta(gm), uquant(uq), umeta(um);
  for (auto* b : {&gquant, &gmeta, &uquant, &umeta}) b->fill_bytes(0);
  DeviceBuffer<uint16_t> x(kM * kH), out(2 * kM * kI);
  DeviceBuffer<float> partials(4 * kM * kI);
  x.fill(0x3f80);  // 1.0
  uint64_t read = 0;
  size_t launches = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::mlp_gate_up_cut(gate, up, reinterpret_cast<const vk::bf16*>(x.get()),
                             reinterpret_cast<const uint32_t*>(gquant.get()), gmeta.get(),
                             reinterpret_cast<const uint32_t*>(uquant.get()), umeta.get(),
                             partials.get(), reinterpret_cast<vk::bf16*>(out.get()), kM,
                             velkora::Decode, nullptr);
    const auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
    launches = recs.size();
  }
  const double weights = static_cast<double>(gq + gm + uq + um);
  const double act = 2.0 * 136 * 8 * kM * kH * 2;
  state.counters["launches"] = static_cast<double>(launches);
  state.counters["weight_bytes"] = weights;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weights;
}

BENCHMARK(BM_GateUpPair)
    ->Args({4, 8})
    ->Args({8, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
