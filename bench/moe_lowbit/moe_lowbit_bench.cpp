// The narrow low-bit expert kernels (MoeDecodeDot2<1, 128>) at M = 1 on geometry 0, IQ2_XXS and
// MXFP4, gate_up and down, on the CPU runtime: one token routed to 8 experts plus the shared
// expert, 9 tiles of one real row, planes of all E + 1 experts (pages no tile reads stay untouched).
// Besides the time, each run counts the bytes the launch read through the vector loads:
//   read_bytes    everything read: the weight planes and each thread's A row
//   weight_ratio  (read_bytes - the A reads) / the plane bytes of the rows of the 9 experts the
//                 token reaches (p0, p1 and p2 entries): 1.0 when every plane byte is read once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <vector>

#include "device/geometry.h"
#include "moe/moe_experts_lowbit.h"
#include "moe/moe_sorted_layout.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kH = 2048, kI = 512, kE = 256, kTile = 16, kTiles = 9;

void BM_LowbitDot2M1(benchmark::State& state) {
  const int32_t fmt = static_cast<int32_t>(state.range(0));
  const bool down_role = state.range(1) != 0;
  velkora::select_geometry_id(velkora::kQwen36MoeA3B);
  std::vector<int32_t> ids(kTiles * kTile, velkora::kMoePadRow), experts(kTiles), meta(64, 0);
  for (int32_t j = 0; j < kTiles; ++j) {
    ids[j * kTile] = j;
    experts[j] = j + 1 < kTiles ? 17 * j + 3 : kE;
  }
  meta[velkora::kMetaUsedTiles] = kTiles;
  meta[velkora::kMetaSharedTile] = kTiles - 1;
  meta[velkora::kMetaTileRows] = kTile;
  DeviceBuffer<int32_t> sorted_ids(ids), tile_expert(experts), sort_meta(meta);
  const int32_t n = static_cast<int32_t>(kE + 1);
  DeviceBuffer<uint8_t> gu0(velkora_moe_lowbit_gate_up_p0_bytes(fmt, n)),
      gu1(velkora_moe_lowbit_gate_up_p1_bytes(fmt, n)),
      gu2(std::max<int64_t>(1, velkora_moe_lowbit_gate_up_p2_bytes(fmt, n))),
      dn0(velkora_moe_lowbit_down_p0_bytes(fmt, n)), dn1(velkora_moe_lowbit_down_p1_bytes(fmt, n)),
      dn2(std::max<int64_t>(1, velkora_moe_lowbit_down_p2_bytes(fmt, n)));
  DeviceBuffer<uint16_t> x(kH), act(kTiles * kTile * kI), down(kTiles * kTile * kH);
  x.fill(0x3f80);  // 1.0
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::grouped_expert_gemm_lowbit(
        fmt, fmt, reinterpret_cast<const vk::bf16*>(x.get()), gu0.get(), gu1.get(), gu2.get(),
        velkora_moe_lowbit_gate_up_stride(n), dn0.get(), dn1.get(), dn2.get(),
        velkora_moe_lowbit_down_stride(n), sorted_ids.get(), tile_expert.get(), sort_meta.get(),
        kTiles, 1, reinterpret_cast<vk::bf16*>(act.get()), reinterpret_cast<vk::bf16*>(down.get()),
        nullptr, nullptr, 0, 0);
    read = vkrt::take_launches().at(down_role ? 1 : 0).bytes_read;
  }
  const int64_t N = down_role ? kH : 2 * kI, K = down_role ? kI : kH;
  const int64_t planes = down_role ? velkora_moe_lowbit_down_p0_bytes(fmt, n) +
                                         velkora_moe_lowbit_down_p1_bytes(fmt, n) +
                                         velkora_moe_lowbit_down_p2_bytes(fmt, n)
                                   : velkora_moe_lowbit_gate_up_p0_bytes(fmt, n) +
                                         velkora_moe_lowbit_gate_up_p1_bytes(fmt, n) +
                                         velkora_moe_lowbit_gate_up_p2_bytes(fmt, n);
  const int64_t stride = down_role ? velkora_moe_lowbit_down_stride(n) : velkora_moe_lowbit_gate_up_stride(n);
  // The plane bytes of one panel row, times the rows of the 9 experts.
  const double weights = static_cast<double>(planes) / static_cast<double>(stride) *
                         static_cast<double>(kTiles * N);
  const double a_reads = static_cast<double>(kTiles * (N / 128) * 128 * K * 2);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["weight_ratio"] = (static_cast<double>(read) - a_reads) / weights;
  state.SetLabel(std::string(fmt == 0 ? "IQ2_XXS " : "MXFP4 ") + (down_role ? "down" : "gate_up"));
}

BENCHMARK(BM_LowbitDot2M1)
    ->Args({0, 0})->Args({0, 1})->Args({2, 0})->Args({2, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
