// The full-attention qk|v segmented pair of geometry 1 (qk half 13312 x 5120, v half 1024 x 5120,
// split into 8 slices of 640) in Decode with M = 1 on the CPU runtime, through its entry:
//
//   BM_QkvPair/<qk>/<v>: the pair launch and its reduction. Besides the time, the bytes the pair
//     kernel reads through the vector loads against the two halves' planes:
//       weight_bytes      the qk and v planes as stored (quant + meta)
//       act_bytes         the activation's share: at M <= 16 every lane of a k-quant arm reads
//                         its row whole (32 lanes x 8 waves x K x 2 bytes a block, L2 hits on
//                         the hardware): 104 stream blocks over K, and the split arm's 8 x 8
//                         blocks over K/8 each, as 8 whole-K blocks
//       weight_read_ratio (read - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                         exactly once
//   Cases: Q4_K qk with Q8_0 v, Q6_K qk with Q3_K v.
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include "attention/full/qkv_pair_instances.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;
using Pair = velkora::QkvPair<velkora::Qwen3627B, velkora::QkvPairKind::kQkV>;

constexpr int64_t kM = 1;

void BM_QkvPair(benchmark::State& state) {
  const int32_t f1 = static_cast<int32_t>(state.range(0));
  const int32_t f2 = static_cast<int32_t>(state.range(1));
  constexpr int64_t K = Pair::K, N1 = Pair::N1, N2 = Pair::N2;
  const int64_t q1 = velkora_kquant_quant_bytes(f1, N1, K);
  const int64_t m1 = velkora_kquant_meta_bytes(f1, N1, K);
  const int64_t q2 = velkora_kquant_quant_bytes(f2, N2, K);
  const int64_t m2 = velkora_kquant_meta_bytes(f2, N2, K);
  DeviceBuffer<uint8_t> quant1(q1), meta1(m1), quant2(q2), meta2(m2);
  for (auto* b : {&quant1, &meta1, &quant2, &meta2}) b->fill_bytes(0);
  DeviceBuffer<uint16_t> x(kM * K), out(kM * (N1 + N2));
  DeviceBuffer<float> partials(Pair::SK * kM * N2);
  x.fill(0x3f80);  // 1.0
  const velkora::gemm_core::KQuantPairArgs args{
      reinterpret_cast<const vk::bf16*>(x.get()),
      reinterpret_cast<const uint32_t*>(quant1.get()),
      meta1.get(),
      reinterpret_cast<const uint32_t*>(quant2.get()),
      meta2.get(),
      reinterpret_cast<vk::bf16*>(out.get()),
      kM,
      nullptr,
      partials.get()};
  uint64_t read = 0;
  size_t launches = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    Pair::dispatch(f1, {args, f2});
    const auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
    launches = recs.size();
  }
  const double weights = static_cast<double>(q1 + m1 + q2 + m2);
  const double act = (N1 / 128 + Pair::NB) * 8.0 * 32 * kM * K * 2;
  state.counters["launches"] = static_cast<double>(launches);
  state.counters["weight_bytes"] = weights;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weights;
}

BENCHMARK(BM_QkvPair)
    ->Args({4, 8})
    ->Args({6, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
