// The dense MLP on the CPU runtime at 40 compute units (the down projection streams plainly):
//
//   BM_FusedMlpDecode{Bf16,Q4K}: velkora_fused_mlp(_kquant) in Decode with M = 1. Besides the
//     time, the bytes the two projections read through the vector loads against the weights' size:
//       weight_bytes      gate_up + down as stored (bf16: 2 bytes a weight; Q4_K: quant + meta)
//       act_bytes         the activation's share: every wave of a block reads the 16 rows of its
//                         tile (8 waves x N/128 blocks x 16 x K x 2 bytes, per projection; rows
//                         past M read row M - 1; with decoded weights every lane reads a whole row)
//       weight_read_ratio (read - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                         exactly once
//   BM_Swiglu: swiglu_kernel on M rows: bytes read and written / (3 x M x I x 2), 1.0 when the
//     gate, the up and the activation each move once.
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>

#include "mlp/mlp_dense.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kH = 5120, kI = 17408, kGateUp = 34816, kM = 1;

void setup() {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(1);
}

template <class Call>
// wave_rows: the activation rows one wave reads, rows past M reading row M - 1 (bf16: the 16 rows
// of its tile, its halves sharing each; decoded weights: one whole row a lane).
void run(benchmark::State& state, Call call, int64_t weight_bytes, int64_t wave_rows) {
  DeviceBuffer<uint16_t> x(kM * kH), out(kM * kH);
  DeviceBuffer<uint8_t> ws(velkora_fused_mlp_workspace_bytes(kM));
  x.fill(0x3f80);  // 1.0
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    call(x.get(), ws.get(), out.get());
    auto recs = vkrt::take_launches();  // gate_up, SwiGLU, down
    read = recs.at(0).bytes_read + recs.at(2).bytes_read;
  }
  const double act =
      static_cast<double>(kGateUp / 128 * 8 * wave_rows * kH * 2 + kH / 128 * 8 * wave_rows * kI * 2);
  state.counters["weight_bytes"] = static_cast<double>(weight_bytes);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight_bytes;
}

void BM_FusedMlpDecodeBf16(benchmark::State& state) {
  setup();
  DeviceBuffer<uint16_t> w_gate_up(kGateUp * kH), w_down(kH * kI);
  w_gate_up.fill_bytes(0);
  w_down.fill_bytes(0);
  run(
      state,
      [&](void* x, void* ws, void* out) {
        (void)velkora_fused_mlp(x, w_gate_up.get(), w_down.get(), out, ws, kM, 1, nullptr);
      },
      (kGateUp * kH + kH * kI) * 2, 16);
}

void BM_FusedMlpDecodeQ4K(benchmark::State& state) {
  setup();
  const int64_t gq = velkora_kquant_quant_bytes(4, kGateUp, kH);
  const int64_t gm = velkora_kquant_meta_bytes(4, kGateUp, kH);
  const int64_t dq = velkora_kquant_quant_bytes(4, kH, kI);
  const int64_t dm = velkora_kquant_meta_bytes(4, kH, kI);
  DeviceBuffer<uint8_t> guq(gq), gum(gm), dnq(dq), dnm(dm);
  for (auto* b : {&guq, &gum, &dnq, &dnm}) b->fill_bytes(0);
  run(
      state,
      [&](void* x, void* ws, void* out) {
        (void)velkora_fused_mlp_kquant(4, 4, x, guq.get(), gum.get(), dnq.get(), dnm.get(), out, ws,
                                       kM, 1, nullptr);
      },
      gq + gm + dq + dm, 32);
}

void BM_Swiglu(benchmark::State& state) {
  setup();
  const int64_t M = state.range(0);
  DeviceBuffer<uint16_t> gate_up(M * kGateUp), act(M * kI);
  gate_up.fill(0x3f80);
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    const auto* g = reinterpret_cast<const vk::bf16*>(gate_up.get());
    (void)velkora::launch_swiglu<velkora::Qwen3627B>({g, g + kI, kGateUp},
                                                     reinterpret_cast<vk::bf16*>(act.get()), M,
                                                     nullptr);
    const auto recs = vkrt::take_launches();
    moved = recs.at(0).bytes_read + recs.at(0).bytes_written;
  }
  state.counters["bytes_moved"] = static_cast<double>(moved);
  state.counters["moved_ratio"] = static_cast<double>(moved) / (3.0 * M * kI * 2);
}

BENCHMARK(BM_FusedMlpDecodeBf16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FusedMlpDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Swiglu)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
