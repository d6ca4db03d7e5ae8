// The decode row stream at (N, K) = (2048, 4096), M = 1, bf16 and Q4_K weights, on the CPU
// runtime. Besides the time, each run counts the bytes the launch read through the vector loads and
// compares them with the weight's size:
//   weight_bytes      bytes of the weight as stored (bf16: N x K x 2; Q4_K: quant + meta planes)
//   read_bytes        bytes read by the launch (weight and activation)
//   act_bytes         the activation's share: every wave reads the 16 rows of its tile (K x 2
//                     bytes each; rows past M read row M - 1; with decoded weights every lane
//                     reads a whole row)
//   weight_read_ratio (read_bytes - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                     exactly once
//   read_ratio        read_bytes / weight_bytes
#include <benchmark/benchmark.h>
#include <vkrt/runtime.h>

#include "gemm_core/gemm_entry_proj_decode.h"
#include "support/device_buffer.h"

namespace {

using namespace velkora::gemm_core;
using velkora::test::DeviceBuffer;

constexpr int64_t kN = 2048, kK = 4096, kM = 1;

template <class W>
void run(benchmark::State& state, const WeightArgT<W>& w, int64_t weight_bytes) {
  DeviceBuffer<uint16_t> a(kM * kK), c(kM * kN);
  a.fill(0x3f80);  // 1.0
  const typename ProjConfigFor<W, 0, kK, ProjDecodeStream<16>, kDecodeFlag<W, kN>>::Params p{
      reinterpret_cast<const vk::bf16*>(a.get()), w, reinterpret_cast<vk::bf16*>(c.get()),
      kM, kN, kK, 0, 0};
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    (void)launch_proj_decode_plain<W, 0, kK, 16, kDecodeFlag<W, kN>>(p, nullptr);
    auto recs = vkrt::take_launches();
    read = recs.at(0).bytes_read;
  }
  // S = 16: 8 waves a block; N / 128 blocks. Rows past M read row M - 1: bf16 reads the 16 rows of
  // the wave's tile (its halves share each), Q4_K a whole row a lane.
  const int64_t wave_rows = __is_same(W, WDenseBf16) ? 16 : 32;
  const double act = static_cast<double>(kN / 128 * 8 * wave_rows * kK * 2);
  state.counters["weight_bytes"] = static_cast<double>(weight_bytes);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight_bytes;
  state.counters["read_ratio"] = static_cast<double>(read) / weight_bytes;
}

void BM_DecodeStreamBf16(benchmark::State& state) {
  DeviceBuffer<uint16_t> w(kN * kK);
  w.fill_bytes(0);
  run<WDenseBf16>(state, reinterpret_cast<const vk::bf16*>(w.get()), kN * kK * 2);
}

void BM_DecodeStreamQ4K(benchmark::State& state) {
  constexpr int Q = velkora::kQ4_K;
  const int64_t qbytes = kquant_matrix_words<Q>(kN, kK) * 4, mbytes = kquant_matrix_meta_bytes<Q>(kN, kK);
  DeviceBuffer<uint8_t> quant(qbytes + 4), meta(mbytes);
  quant.fill_bytes(0);
  meta.fill_bytes(0);
  run<WDenseKQuant<Q>>(state, KQuantWeight{reinterpret_cast<const uint32_t*>(quant.get()), meta.get()},
                       qbytes + mbytes);
}

BENCHMARK(BM_DecodeStreamBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStreamQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
