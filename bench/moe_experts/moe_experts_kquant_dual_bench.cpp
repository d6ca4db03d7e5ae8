// The dual-format decode launch (MoeDecodeDot2<1, 128> with MoeWKQuantDual<4, 8>: routed Q4_K,
// shared Q8_0) at M = 1 on geometry 0, gate_up and down, on the CPU runtime: one token routed to 8
// experts plus the shared expert, 9 tiles of one real row, 8 read from the routed planes and the
// last from the shared expert's. Besides the time, each run counts the bytes the launch read:
//   read_bytes    everything read through the vector loads (planes and each thread's A row)
//   weight_ratio  (read_bytes - the A reads) / (the 8 routed experts' Q4_K planes + the shared
//                 expert's Q8_0 planes): 1.0 when every plane byte is read exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <vector>

#include "device/geometry.h"
#include "moe/moe_experts_kquant_dual.h"
#include "one_token_layout.h"

namespace {

using namespace moe_bench;
constexpr int32_t kFmt = 4, kShared = 8;  // Q4_K routed, Q8_0 shared

// One expert's plane bytes of a role in format q.
double expert_planes(int32_t q, bool down_role) {
  const int32_t one = 1;
  return static_cast<double>(down_role ? velkora_moe_kquant_down_quant_bytes(q, one) - 4 +
                                             velkora_moe_kquant_down_meta_bytes(q, one)
                                       : velkora_moe_kquant_gate_up_quant_bytes(q, one) - 4 +
                                             velkora_moe_kquant_gate_up_meta_bytes(q, one));
}

void BM_KQuantDualDot2M1(benchmark::State& state) {
  const bool down_role = state.range(0) != 0;
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  const OneTokenLayout layout;
  // Address space for all E routed experts; the pages no tile reads stay untouched.
  const int32_t n = static_cast<int32_t>(kE), one = 1;
  DeviceBuffer<uint8_t> gu_q(velkora_moe_kquant_gate_up_quant_bytes(kFmt, n)),
      gu_m(velkora_moe_kquant_gate_up_meta_bytes(kFmt, n)),
      dn_q(velkora_moe_kquant_down_quant_bytes(kFmt, n)),
      dn_m(velkora_moe_kquant_down_meta_bytes(kFmt, n)),
      sgu_q(velkora_moe_kquant_gate_up_quant_bytes(kShared, one)),
      sgu_m(velkora_moe_kquant_gate_up_meta_bytes(kShared, one)),
      sdn_q(velkora_moe_kquant_down_quant_bytes(kShared, one)),
      sdn_m(velkora_moe_kquant_down_meta_bytes(kShared, one));
  DeviceBuffer<uint16_t> x(kH), act(kTiles * kTile * kI), down(kTiles * kTile * kH);
  x.fill(0x3f80);  // 1.0
  auto q = [](const DeviceBuffer<uint8_t>& b) { return reinterpret_cast<const uint32_t*>(b.get()); };
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::grouped_expert_gemm_kquant_dual(
        kFmt, kFmt, reinterpret_cast<const vk::bf16*>(x.get()), q(gu_q), gu_m.get(), q(dn_q),
        dn_m.get(), q(sgu_q), sgu_m.get(), q(sdn_q), sdn_m.get(), layout.sorted_ids.get(),
        layout.tile_expert.get(), layout.sort_meta.get(), kTiles, 1,
        reinterpret_cast<vk::bf16*>(act.get()), reinterpret_cast<vk::bf16*>(down.get()), nullptr,
        nullptr);
    read = vkrt::take_launches().at(down_role ? 1 : 0).bytes_read;
  }
  const double planes = (kTiles - 1) * expert_planes(kFmt, down_role) +
                        expert_planes(kShared, down_role);
  const int64_t N = down_role ? kH : 2 * kI, K = down_role ? kI : kH;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["weight_ratio"] = (static_cast<double>(read) - a_row_reads(N, K)) / planes;
  state.SetLabel(down_role ? "down" : "gate_up");
}

BENCHMARK(BM_KQuantDualDot2M1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
