// The linear attention's input projection in Decode at M = 1 on geometry 0 (K 2048), on the CPU
// runtime at 40 compute units: the fused bf16 projection (12416 x 2048, one plain stream), and the
// three launches of the halves entry: the Q4_K qkv half (8192 x 2048), the Q6_K z half
// (4096 x 2048), both plain streams below their split thresholds, and the bf16 b|a projection
// (128 x 2048, split-K in 8). Besides the time, each run counts the bytes every launch read
// through the vector loads and compares them with the weight's size:
//   weight_bytes      bytes of the weight as stored (bf16: N x K x 2; k-quant: quant + meta planes)
//   read_bytes        bytes the projection's launch read (weight and activation, and for the
//                     split b|a the fp32 partials its last slice sums)
//   act_bytes         the activation's share: every wave of a block reads its K slice of the row
//                     (with decoded weights every lane reads it), 8 waves a 16-row block
//   weight_read_ratio (read_bytes - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                     exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "attention/linear/linear_in_proj.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kK = 2048, kQkv = 8192, kZ = 4096, kBa = 128, kFused = 12416;

void setup() {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(0);
}

// The counters of one projection: its weight and the reads of its launches.
void count(benchmark::State& state, const std::string& name, double weight, double read,
           double act) {
  state.counters[name + "weight_bytes"] = weight;
  state.counters[name + "read_bytes"] = read;
  state.counters[name + "act_bytes"] = act;
  state.counters[name + "weight_read_ratio"] = (read - act) / weight;
}

uint64_t reads(const std::vector<vkrt::LaunchRecord>& recs, size_t from, size_t to) {
  uint64_t r = 0;
  for (size_t i = from; i < to; ++i) r += recs[i].bytes_read;
  return r;
}

void BM_LinearInProjFusedBf16(benchmark::State& state) {
  setup();
  DeviceBuffer<uint16_t> x(kK), out(kFused), w(kFused * kK);
  x.fill(0x3f80);
  w.fill(0);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::linear_in_proj(reinterpret_cast<const vk::bf16*>(x.get()),
                            reinterpret_cast<const vk::bf16*>(w.get()), nullptr,
                            reinterpret_cast<vk::bf16*>(out.get()), 1, velkora::Decode, nullptr);
    read = vkrt::take_launches().at(0).bytes_read;
  }
  // bf16: the two halves of a wave share the row, read once a wave.
  count(state, "", static_cast<double>(kFused * kK * 2), static_cast<double>(read),
        static_cast<double>(kFused / 128 * 8 * kK * 2));
}

void BM_LinearInProjHalvesQ4KQ6KBf16(benchmark::State& state) {
  setup();
  const int64_t q4 = velkora_kquant_quant_bytes(4, kQkv, kK), m4 = velkora_kquant_meta_bytes(4, kQkv, kK);
  const int64_t q6 = velkora_kquant_quant_bytes(6, kZ, kK), m6 = velkora_kquant_meta_bytes(6, kZ, kK);
  DeviceBuffer<uint16_t> x(kK), out(kQkv + kZ + kBa), wba(kBa * kK);
  DeviceBuffer<uint8_t> wq(q4), wm(m4), zq(q6), zm(m6);
  DeviceBuffer<uint8_t> scratch(velkora::linear_in_proj_scratch_bytes(1));
  x.fill(0x3f80);
  for (auto* b : {&wq, &wm, &zq, &zm}) b->fill_bytes(0);
  wba.fill(0);
  std::vector<vkrt::LaunchRecord> recs;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    // The halves entry's three-launch road (its Decode of M <= 32 with two formats is the triple,
    // benchmarked with the triple itself): the qkv half, the z half, b|a.
    const auto* a = reinterpret_cast<const vk::bf16*>(x.get());
    auto* dst = reinterpret_cast<vk::bf16*>(out.get());
    velkora::linear_in_proj_qkv_kquant(4, a, reinterpret_cast<const uint32_t*>(wq.get()), wm.get(),
                                       scratch.get(), dst, 1, velkora::Decode, nullptr);
    velkora::linear_in_proj_z_kquant(6, a, reinterpret_cast<const uint32_t*>(zq.get()), zm.get(),
                                     scratch.get(), dst + kQkv, 1, velkora::Decode, nullptr);
    velkora::linear_in_proj_ba(a, reinterpret_cast<const vk::bf16*>(wba.get()), scratch.get(),
                               dst + kQkv + kZ, 1, velkora::Decode, nullptr);
    recs = vkrt::take_launches();
  }
  if (recs.size() != 3) {
    state.SkipWithError("expected three launches");
    return;
  }
  // Decoded weights: every lane of the 8 waves reads the row.
  count(state, "qkv_", static_cast<double>(q4 - 4 + m4), static_cast<double>(reads(recs, 0, 1)),
        static_cast<double>(kQkv / 128 * 8 * 32 * kK * 2));
  count(state, "z_", static_cast<double>(q6 - 4 + m6), static_cast<double>(reads(recs, 1, 2)),
        static_cast<double>(kZ / 128 * 8 * 32 * kK * 2));
  // b|a split 8 ways: each slice's 8 waves read its 256 columns of the row once.
  count(state, "ba_", static_cast<double>(kBa * kK * 2), static_cast<double>(reads(recs, 2, 3)),
        static_cast<double>(8 * kK * 2));
}

BENCHMARK(BM_LinearInProjFusedBf16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LinearInProjHalvesQ4KQ6KBf16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
