// The narrow Q4_K expert kernels (MoeDecodeDot2<1, 128>) at M = 1 on geometry 0, gate_up and down,
// on the CPU runtime: one token routed to 8 experts plus the shared expert, 9 tiles of one real row.
// Besides the time, each run counts the bytes the launch read through the vector loads:
//   read_bytes    everything read: the experts' quant and meta planes and each thread's A row (the
//                 same 64 bytes in every lane of a K step, one cache line a wave on the GPU)
//   weight_ratio  (read_bytes - the A reads) / the quant and meta plane bytes of the 9 experts the
//                 token reaches: 1.0 when every plane byte is read exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <vector>

#include "device/geometry.h"
#include "moe/moe_experts_kquant.h"
#include "one_token_layout.h"

namespace {

using namespace moe_bench;
constexpr int32_t kFmt = 4;  // Q4_K

void BM_KQuantExpertsDot2M1(benchmark::State& state) {
  const bool down_role = state.range(0) != 0;
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  const OneTokenLayout layout;
  // Address space for all E + 1 experts; the pages no tile reads stay untouched.
  const int32_t n = static_cast<int32_t>(kE + 1);
  DeviceBuffer<uint8_t> gu_q(velkora_moe_kquant_gate_up_quant_bytes(kFmt, n)),
      gu_m(velkora_moe_kquant_gate_up_meta_bytes(kFmt, n)),
      dn_q(velkora_moe_kquant_down_quant_bytes(kFmt, n)),
      dn_m(velkora_moe_kquant_down_meta_bytes(kFmt, n));
  DeviceBuffer<uint16_t> x(kH), act(kTiles * kTile * kI), down(kTiles * kTile * kH);
  x.fill(0x3f80);  // 1.0
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::grouped_expert_gemm_kquant(
        kFmt, kFmt, reinterpret_cast<const vk::bf16*>(x.get()),
        reinterpret_cast<const uint32_t*>(gu_q.get()), gu_m.get(),
        reinterpret_cast<const uint32_t*>(dn_q.get()), dn_m.get(), layout.sorted_ids.get(),
        layout.tile_expert.get(), layout.sort_meta.get(), kTiles, 1,
        reinterpret_cast<vk::bf16*>(act.get()), reinterpret_cast<vk::bf16*>(down.get()), nullptr,
        nullptr, 0, 0);
    read = vkrt::take_launches().at(down_role ? 1 : 0).bytes_read;
  }
  const int32_t one = 1;
  const double planes =
      kTiles * static_cast<double>(
                   down_role ? velkora_moe_kquant_down_quant_bytes(kFmt, one) - 4 +
                                   velkora_moe_kquant_down_meta_bytes(kFmt, one)
                             : velkora_moe_kquant_gate_up_quant_bytes(kFmt, one) - 4 +
                                   velkora_moe_kquant_gate_up_meta_bytes(kFmt, one));
  const int64_t N = down_role ? kH : 2 * kI, K = down_role ? kI : kH;
  // Every one of the N / 128 workgroups of a tile has 128 threads reading the row's K values.
  const double a_reads = static_cast<double>(kTiles * (N / 128) * 128 * K * 2);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["weight_ratio"] = (static_cast<double>(read) - a_reads) / planes;
  state.SetLabel(down_role ? "down" : "gate_up");
}

BENCHMARK(BM_KQuantExpertsDot2M1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
