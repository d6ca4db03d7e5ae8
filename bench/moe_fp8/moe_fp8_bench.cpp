// The narrow fp8 expert kernels (MoeDecodeDot2<1, 128>) at M = 1 on geometry 0, gate_up and down,
// on the CPU runtime: one token routed to 8 experts plus the shared expert, 9 tiles of one real row.
// Besides the time, each run counts the bytes the launch read through the vector loads:
//   read_bytes    everything read: the experts' fp8 weights and each thread's A row (the same
//                 64 bytes in every lane of a K step, one cache line a wave on the GPU)
//   weight_ratio  (read_bytes - the A reads) / (fp8 data + bf16 block scales of the 9 experts the
//                 token reaches): 1.0 when every weight byte is read once. The scales (one bf16 per
//                 16 KiB of data) are scalar loads the counter does not see, so a perfect read
//                 shows 0.9999.
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include "device/geometry.h"
#include "moe/moe_experts_fp8.h"
#include "../moe_experts/one_token_layout.h"
#include "support/device_buffer.h"

namespace {

using namespace moe_bench;
using velkora::test::DeviceBuffer;

void BM_Fp8ExpertsDot2M1(benchmark::State& state) {
  const bool down_role = state.range(0) != 0;
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  OneTokenLayout layout;
  // Address space for all E + 1 experts; the pages no tile reads stay untouched. Scales 1.0.
  const int64_t gu_scales = (kE + 1) * 2 * (kI / 128) * (kH / 128), dn_scales = gu_scales / 2;
  DeviceBuffer<uint16_t> x(kH), sgu(gu_scales), sdn(dn_scales);
  DeviceBuffer<uint8_t> gu((kE + 1) * 2 * kI * kH), dn((kE + 1) * kH * kI);
  DeviceBuffer<uint16_t> act(kTiles * kTile * kI), down(kTiles * kTile * kH);
  x.fill(0x3f80);  // 1.0
  sgu.fill(0x3f80);
  sdn.fill(0x3f80);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::grouped_expert_gemm_fp8(
        reinterpret_cast<const vk::bf16*>(x.get()), gu.get(), dn.get(),
        reinterpret_cast<const vk::bf16*>(sgu.get()), reinterpret_cast<const vk::bf16*>(sdn.get()),
        layout.sorted_ids.get(), layout.tile_expert.get(), layout.sort_meta.get(), kTiles, 1,
        reinterpret_cast<vk::bf16*>(act.get()), reinterpret_cast<vk::bf16*>(down.get()), nullptr,
        nullptr);
    read = vkrt::take_launches().at(down_role ? 1 : 0).bytes_read;
  }
  const int64_t N = down_role ? kH : 2 * kI, K = down_role ? kI : kH;
  const double weights = static_cast<double>(kTiles * N * K + kTiles * (N / 128) * (K / 128) * 2);
  const double a_reads = a_row_reads(N, K);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["weight_ratio"] = (static_cast<double>(read) - a_reads) / weights;
  state.SetLabel(down_role ? "down" : "gate_up");
}

BENCHMARK(BM_Fp8ExpertsDot2M1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
