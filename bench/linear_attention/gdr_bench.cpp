// One decode step of the recurrent gated delta rule (geometry 1: 48 value heads, B = 4, T = 1) on
// the CPU runtime. Besides the time, each run counts the bytes the launch moved through the vector
// loads and stores and compares them with the least the step needs:
//   state_bytes   the states read and written: B x HV x 128 x 128 x 4
//   input_bytes   the q, k and v vectors each block reads: B x T x HV x 3 x 128 x 2
//   read_ratio    bytes read / (state_bytes + input_bytes): 1.0 when the state and the inputs are
//                 read once (the gate logits are two scalar loads a row and are not counted)
//   write_ratio   bytes written / state_bytes: 1.0 plus the output rows (B x T x HV x 256 bytes)
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <vector>

#include "attention/linear/gated_delta_rule_recurrent.h"
#include "device/geometry.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kHV = 48, kC = 10240, kV = 6144, kB = 4, kT = 1;

void BM_GdrDecodeStep(benchmark::State& state) {
  velkora::select_geometry_id(velkora::kQwen3627B);
  DeviceBuffer<uint16_t> qkv(kB * kT * kC), ba(kB * kT * 2 * kHV), out(kB * kT * kV);
  qkv.fill(0x3c00);  // 0.0078125
  ba.fill(0);
  DeviceBuffer<float> decay(kHV), bias(kHV), pool(2 * kB * kHV * 128 * 128);
  decay.fill(0.0f);
  bias.fill(0.0f);
  pool.fill(0.25f);
  std::vector<int32_t> src(kB), dst(kB);
  for (int b = 0; b < kB; ++b) src[b] = b, dst[b] = kB + b;
  DeviceBuffer<int32_t> d_src(src), d_dst(dst);
  auto bf = [](const DeviceBuffer<uint16_t>& x) {
    return reinterpret_cast<const vk::bf16*>(x.get());
  };
  uint64_t read = 0, written = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::gated_delta_rule_decode(bf(qkv), bf(ba), bf(ba) + kHV, 2 * kHV, decay.get(),
                                     bias.get(), d_src.get(), d_dst.get(), pool.get(),
                                     reinterpret_cast<vk::bf16*>(out.get()), kB, kT, nullptr);
    const auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
    written = recs.at(0).bytes_written;
  }
  const double state_bytes = double(kB * kHV * 128 * 128 * 4);
  const double input_bytes = double(kB * kT * kHV * 3 * 128 * 2);
  state.counters["state_bytes"] = state_bytes;
  state.counters["input_bytes"] = input_bytes;
  state.counters["read_ratio"] = double(read) / (state_bytes + input_bytes);
  state.counters["write_ratio"] = double(written) / state_bytes;
}

BENCHMARK(BM_GdrDecodeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
