// The general GEMM at one row tile, (M, N, K) = (64, 1024, 2048), bf16 and Q4_K weights, plain and
// split-K (4 slices at the CPU runtime's 40 compute units), on the CPU runtime. Besides the time,
// each run counts the bytes the GEMM launch read through the vector loads (the reduction pass is
// left out) and compares them with the weight's size:
//   weight_bytes      bytes of the weight as stored (bf16: N x K x 2; Q4_K: quant + meta planes)
//   act_bytes         the activation's share: each of the N/128 tiles reads its 256-row A panel
//   read_bytes        bytes read by the GEMM launch (weight and activation)
//   weight_read_ratio (read_bytes - act_bytes) / weight_bytes
//   quant_read_ratio  Q4_K: (read_bytes - act_bytes) / quant-plane bytes. The stager's 8-byte
//                     quant loads are shared by the two lanes that take the low and the high
//                     nibbles (same wave, same instruction), so the lanes count each byte twice;
//                     each lane's loads of its scale bytes and super-block scales count too.
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include <string>

#include "device/device_config.h"
#include "gemm/gemm_general.h"
#include "gemm/kquant_sizes.h"
#include "support/device_buffer.h"

namespace {

using namespace velkora;
using velkora::test::DeviceBuffer;

constexpr int64_t kM = 64, kN = 1024, kK = 2048;

template <class Launch>
void run(benchmark::State& state, Launch launch, int64_t weight_bytes, int64_t quant_bytes) {
  DeviceBuffer<uint16_t> a(256 * kK), c(kM * kN);
  DeviceBuffer<float> ws(16 * kM * kN);
  a.fill(0x3f80);  // 1.0
  const bool split = state.range(0) != 0;
  uint64_t read = 0;
  size_t launches = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (launch(reinterpret_cast<const vk::bf16*>(a.get()), reinterpret_cast<vk::bf16*>(c.get()),
               split ? ws.get() : nullptr) != hipSuccess) return state.SkipWithError("the launch failed");
    auto recs = vkrt::take_launches();
    launches = recs.size();
    read = recs.at(0).bytes_read;
  }
  const double act = static_cast<double>(kN / 128 * 256 * kK * 2);
  state.counters["launches"] = static_cast<double>(launches);
  state.counters["split"] = split ? gemm_split_factor(kM, kN, kK, device_num_cus()) : 1;
  state.counters["weight_bytes"] = static_cast<double>(weight_bytes);
  state.counters["act_bytes"] = act;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight_bytes;
  if (quant_bytes != 0)
    state.counters["quant_read_ratio"] = (static_cast<double>(read) - act) / quant_bytes;
}

void BM_GemmBf16(benchmark::State& state) {
  DeviceBuffer<uint16_t> w(kN * kK);
  w.fill_bytes(0);
  const auto* b = reinterpret_cast<const vk::bf16*>(w.get());
  run(
      state,
      [&](const vk::bf16* a, vk::bf16* c, float* ws) {
        return gemm_bf16<vk::bf16>(a, b, c, kM, kN, kK, nullptr, ws);
      },
      kN * kK * 2, 0);
}

void BM_GemmQ4K(benchmark::State& state) {
  constexpr int32_t q = kQ4_K;
  const int64_t qbytes = kquant_quant_bytes(q, kN, kK), mbytes = kquant_meta_bytes(q, kN, kK);
  DeviceBuffer<uint8_t> quant(qbytes), meta(mbytes);
  quant.fill_bytes(0);
  meta.fill_bytes(0);
  const auto* qp = reinterpret_cast<const uint32_t*>(quant.get());
  run(
      state,
      [&](const vk::bf16* a, vk::bf16* c, float* ws) {
        return gemm_kquant<vk::bf16>(q, a, qp, meta.get(), c, kM, kN, kK, nullptr, ws);
      },
      qbytes - 4 + mbytes, qbytes - 4);
}

BENCHMARK(BM_GemmBf16)->Arg(0)->Arg(1)->ArgName("split")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GemmQ4K)->Arg(0)->Arg(1)->ArgName("split")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
