// The PLE convolution at C 10240 and 256 rows (two sequences of 128, width 4, dilation 1 and 2,
// state in and out) through the export on the CPU runtime. Besides the time, each run counts the
// bytes both launches move through the vector loads and stores and compares them with the least
// the call must move:
//   least_bytes  x read once (rows C x 2), f_in read once (rows C x 4), out written once
//                (rows C x 2), the weights and bias (width + 1) C x 2, the read states and the
//                written states (2 B S C x 2 each way)
//   moved_bytes  bytes read and written by the two launches
//   moved_ratio  moved_bytes / least_bytes: 1.0 when every byte moves once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <vector>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kC = 10240, kRows = 256, kB = 2, kWidth = 4;

void BM_PleConv(benchmark::State& state) {
  const int32_t mult = static_cast<int32_t>(state.range(0));
  const int64_t S = mult * (kWidth - 1);
  DeviceBuffer<uint16_t> x(kRows * kC), out(kRows * kC), w(kWidth * kC), bias(kC),
      pool(2 * kB * S * kC);
  DeviceBuffer<float> f(kRows * kC);
  x.fill(0x3f80);
  w.fill(0x3e80);
  bias.fill(0);
  pool.fill(0x3f80);
  f.fill(0.5f);
  DeviceBuffer<int32_t> cu(std::vector<int32_t>{0, kRows / 2, kRows}), rd(std::vector<int32_t>{0, 1}),
      wr(std::vector<int32_t>{2, 3});
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (velkora_qwen4exp_ple_conv(x.get(), pool.get(), rd.get(), cu.get(), wr.get(), f.get(),
                                  w.get(), bias.get(), out.get(), kB, kRows, kC, kWidth, mult,
                                  nullptr) != hipSuccess)
      return state.SkipWithError("the launch failed");
    moved = 0;
    for (const auto& r : vkrt::take_launches()) moved += r.bytes_read + r.bytes_written;
  }
  const double least =
      static_cast<double>(kRows * kC * (2 + 4 + 2) + (kWidth + 1) * kC * 2 + 2 * kB * S * kC * 2);
  state.counters["least_bytes"] = least;
  state.counters["moved_bytes"] = static_cast<double>(moved);
  state.counters["moved_ratio"] = static_cast<double>(moved) / least;
}
BENCHMARK(BM_PleConv)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
