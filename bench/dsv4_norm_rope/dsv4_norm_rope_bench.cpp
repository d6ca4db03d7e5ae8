// The geometry-2 norm in its blk32 form at H 4096, M 256 (the fan-out's prefill operand) and the
// group rope of the output projection's decode (M 1, 8 groups of 4096 from a 32768-wide row), on
// the CPU runtime. Besides the time, each run counts the bytes the launch moved through the vector
// loads and stores and compares them with the bytes it must move:
//   io_bytes      input + output: norm 2 x M x H x 2, rope 2 x M x 32768 x 2 (the cos/sin rows
//                 are scalar loads, not counted)
//   moved_bytes   bytes_read + bytes_written of the launch
//   moved_ratio   moved_bytes / io_bytes: 1.0 when every byte is read or written once
//   weight_reads  the norm only: the H x 2 weight bytes every row block reads (M x H x 2 in all,
//                 one 8 KiB vector a row that stays in L2); moved_ratio_weight_once counts them once
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include "norm/rmsnorm_dsv4.h"
#include "rope/rope_tail.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

void report(benchmark::State& state, uint64_t moved, double io) {
  state.counters["io_bytes"] = io;
  state.counters["moved_bytes"] = static_cast<double>(moved);
  state.counters["moved_ratio"] = static_cast<double>(moved) / io;
}

void BM_Dsv4RmsNormShuffledH4096M256(benchmark::State& state) {
  const int64_t H = 4096, M = 256;
  DeviceBuffer<vk::bf16> x(M * H), w(H), out(M * H);
  x.fill(vk::to_bf16(1.0f));
  w.fill(vk::to_bf16(1.0f));
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::dsv4_rmsnorm_shuffled(x.get(), w.get(), out.get(), H, M, M, 1e-6f, nullptr);
    const auto r = vkrt::take_launches().at(0);
    moved = r.bytes_read + r.bytes_written;
  }
  const double io = static_cast<double>(2 * M * H * 2), weight = static_cast<double>(M * H * 2);
  report(state, moved, io);
  state.counters["weight_reads"] = weight;
  state.counters["moved_ratio_weight_once"] = (static_cast<double>(moved) - weight + H * 2) / io;
}

void BM_Dsv4RopeTailGroupDecode(benchmark::State& state) {
  const int64_t M = 1, W = 32768;
  DeviceBuffer<vk::bf16> in(M * W), out(M * W);
  DeviceBuffer<float> c(M * 32), s(M * 32);
  in.fill(vk::to_bf16(1.0f));
  c.fill(1.0f);
  s.fill(0.0f);
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::dsv4_rope_tail_group(out.get(), in.get(), c.get(), s.get(), 512, W, 0, 4096, 8, M, M,
                                  true, false, nullptr);
    const auto r = vkrt::take_launches().at(0);
    moved = r.bytes_read + r.bytes_written;
  }
  report(state, moved, static_cast<double>(2 * M * W * 2));
}

BENCHMARK(BM_Dsv4RmsNormShuffledH4096M256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Dsv4RopeTailGroupDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
