// Decode at M = 1 through the exports on the CPU runtime, at 40 compute units:
//   LM head of geometry 0 (V 248320, H 2048), bf16 and Q4_K weights, on five fixed column tiles
//     (the runtime's block filter: the first, the last and three between);
//   MTP fc of geometry 1 (5120 x 10240, bf16), the whole projection (the plain stream: 40 < 2 x 40
//     column tiles).
// Besides the time, each run counts the bytes the launch read through the vector loads and
// compares them with the weight's size:
//   weight_bytes      bytes of the weight the launch covers (bf16: rows x K x 2; Q4_K: the rows'
//                     quant and meta bytes)
//   read_bytes        bytes read by the launch (weight and activation)
//   act_bytes         the activation's share: every wave reads the row it needs (K x 2 bytes)
//   weight_read_ratio (read_bytes - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                     exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kV = 248320, kH = 2048;
constexpr int64_t kTiles[] = {0, 485, 970, 1455, 1939};
constexpr int64_t kTileCount = sizeof(kTiles) / sizeof(kTiles[0]);

bool chosen(dim3 b) {
  for (int64_t t : kTiles)
    if (b.x == t) return true;
  return false;
}

void setup(int32_t geometry) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(geometry);
}

// One decode call a run; blocks: the blocks the launch runs (8 waves each at S = 16).
template <class Call>
void run(benchmark::State& state, Call call, int64_t K, int64_t blocks, double weight_bytes,
         bool only_chosen) {
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::Options o{.record = true, .count_traffic = true};
    if (only_chosen) o.block_filter = chosen;
    vkrt::ScopedOptions scoped(o);
    call();
    read = vkrt::take_launches().at(0).bytes_read;
  }
  const double act = static_cast<double>(blocks * 8 * K * 2);
  state.counters["weight_bytes"] = weight_bytes;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight_bytes;
}

void BM_LmHeadDecodeBf16(benchmark::State& state) {
  setup(0);
  DeviceBuffer<uint16_t> x(kH), w(kV * kH);  // 1 GB of address space, touched on the five tiles
  DeviceBuffer<float> out(kV);
  x.fill(0x3f80);  // 1.0
  run(
      state, [&] { (void)velkora_lm_head(x.get(), w.get(), out.get(), 1, nullptr, nullptr); }, kH,
      kTileCount, static_cast<double>(kTileCount * 128 * kH * 2), true);
}

void BM_LmHeadDecodeQ4K(benchmark::State& state) {
  setup(0);
  DeviceBuffer<uint16_t> x(kH);
  DeviceBuffer<float> out(kV);
  DeviceBuffer<uint8_t> quant(velkora_lm_head_kquant_quant_bytes(4)),
      meta(velkora_lm_head_kquant_meta_bytes(4));
  x.fill(0x3f80);
  // A 128-row tile: 128 x H x 4 bits of codes and 4 bands x H/256 meta blocks of 640 bytes.
  const double tile_bytes = 128.0 * kH / 2 + 4.0 * (kH / 256) * 640;
  run(
      state,
      [&] {
        (void)velkora_lm_head_kquant(4, x.get(), quant.get(), meta.get(), out.get(), 1, nullptr,
                                     nullptr);
      },
      kH, kTileCount, kTileCount * tile_bytes, true);
}

void BM_MtpFcDecodeBf16(benchmark::State& state) {
  setup(1);
  constexpr int64_t N = 5120, K = 10240;
  DeviceBuffer<uint16_t> x(K), w(N * K), out(N);
  x.fill(0x3f80);
  w.fill_bytes(0);
  run(
      state, [&] { (void)velkora_mtp_fc(x.get(), w.get(), nullptr, out.get(), 1, 1, nullptr); },
      K, N / 128, static_cast<double>(N * K * 2), false);
}

BENCHMARK(BM_LmHeadDecodeBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LmHeadDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MtpFcDecodeBf16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
