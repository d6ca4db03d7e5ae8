// draft_fc of draft 1 (N 5120, K 25600) in decode, M = 1, bf16 and Q4_K weights, through the
// export on the CPU runtime, at 40 compute units (the plain stream: 40 < 2 x 40 column tiles).
// Besides the time, each run counts the bytes the launch read through the vector loads and
// compares them with the weight's size:
//   weight_bytes      bytes of the weight as stored (bf16: N x K x 2; Q4_K: quant + meta planes)
//   read_bytes        bytes read by the launch (weight and activation)
//   act_bytes         the activation's share: every wave reads the 16 rows of its tile (K x 2
//                     bytes each; rows past M read row M - 1; with decoded weights every lane
//                     reads a whole row)
//   weight_read_ratio (read_bytes - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                     exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kN = 5120, kK = 25600, kM = 1;

void setup() {
  setenv("VELKORA_NUM_CUS", "40", 1);
  VelkoraDraftShape s;
  velkora_draft_shape(1, &s);
  velkora_select_draft(s);
}

template <class Call>
// wave_rows: the activation rows one wave reads, rows past M reading row M - 1 (bf16: the 16 rows
// of its tile, its halves sharing each; decoded weights: one whole row a lane).
void run(benchmark::State& state, Call call, int64_t weight_bytes, int64_t wave_rows) {
  DeviceBuffer<uint16_t> a(kM * kK), c(kM * kN);
  a.fill(0x3f80);  // 1.0
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (call(a.get(), c.get()) != hipSuccess) return state.SkipWithError("the launch failed");
    auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
  }
  // S = 16: 8 waves a block, each reads the activation row once; N / 128 blocks.
  const double act = static_cast<double>(kN / 128 * 8 * wave_rows * kK * 2);
  state.counters["weight_bytes"] = static_cast<double>(weight_bytes);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight_bytes;
}

void BM_DraftFcDecodeBf16(benchmark::State& state) {
  setup();
  DeviceBuffer<uint16_t> w(kN * kK);
  w.fill_bytes(0);
  run(
      state,
      [&](void* a, void* c) {
        return velkora_draft_proj(VELKORA_DRAFT_PROJ_FC, a, w.get(), nullptr, c, kM, 1, nullptr);
      },
      kN * kK * 2, 16);
}

void BM_DraftFcDecodeQ4K(benchmark::State& state) {
  setup();
  const int64_t qbytes = velkora_kquant_quant_bytes(4, kN, kK);
  const int64_t mbytes = velkora_kquant_meta_bytes(4, kN, kK);
  DeviceBuffer<uint8_t> quant(qbytes), meta(mbytes);
  quant.fill_bytes(0);
  meta.fill_bytes(0);
  run(
      state,
      [&](void* a, void* c) {
        return velkora_draft_proj_kquant(VELKORA_DRAFT_PROJ_FC, 4, a, quant.get(), meta.get(), nullptr,
                                         c, kM, 1, nullptr);
      },
      qbytes + mbytes, 32);
}

BENCHMARK(BM_DraftFcDecodeBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DraftFcDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
