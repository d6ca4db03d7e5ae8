// The fused QKV projection through its export in Decode with one row and no norm (the call is the
// one decode-stream launch), on the CPU runtime: geometry 1 with bf16 weights (14336 x 5120),
// geometry 0 with fp8 weights (9216 x 2048) and geometry 1 with Q4_K and Q6_K planes. Besides the
// time, each run counts the bytes the launch read through the vector loads and compares them with
// the weight's size:
//   weight_bytes      bytes of the weight data as stored (bf16: N x K x 2; fp8: N x K)
//   act_bytes         the activation's share: every wave of a block reads the 16 rows of its
//                     tile (K x 2 bytes each; rows past M read row M - 1; with decoded weights
//                     every lane reads a whole row)
//   weight_read_ratio (read - act_bytes) / weight_bytes: 1.0 when each weight byte is read once
//                     (the fp8 block scales, one bf16 per 128 x 128 block, are not vector loads);
//                     k-quant: the quant and meta planes' bytes
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

void run(benchmark::State& state, int32_t geometry, bool fp8, int64_t N, int64_t K,
         int32_t fmt = 0) {
  velkora_select_geometry(geometry);
  const int64_t qbytes = fmt ? velkora_kquant_quant_bytes(fmt, N, K) : 0;
  const int64_t mbytes = fmt ? velkora_kquant_meta_bytes(fmt, N, K) : 0;
  DeviceBuffer<uint16_t> x(K), out(N), scales((N / 128) * (K / 128));
  DeviceBuffer<uint8_t> w(fmt ? qbytes : N * K * (fp8 ? 1 : 2)), meta(fmt ? mbytes : 1);
  meta.fill_bytes(0);
  x.fill(0x3f80);  // 1.0
  w.fill_bytes(0);
  scales.fill(0x3f80);
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (fmt)
      (void)velkora_qkv_proj_kquant(fmt, x.get(), nullptr, nullptr, 0.0f, w.get(), meta.get(),
                                    nullptr, out.get(), 1, 2, nullptr, nullptr, nullptr);
    else if (fp8)
      (void)velkora_qkv_proj_fp8(x.get(), nullptr, nullptr, 0.0f, w.get(), scales.get(), nullptr,
                                 out.get(), 1, 2, nullptr, nullptr, nullptr);
    else
      (void)velkora_qkv_proj(x.get(), nullptr, nullptr, 0.0f, w.get(), nullptr, out.get(), 1, 2,
                             nullptr, nullptr, nullptr);
    read = vkrt::take_launches().at(0).bytes_read;
  }
  // S = 16: 8 waves a block, N / 128 blocks.
  // rows a wave reads, rows past M reading row M - 1: bf16 the 16 rows of its tile (its halves
  // share each), decoded weights one a lane
  const int64_t wave_rows = fp8 || fmt ? 32 : 16;
  const double act = static_cast<double>(N / 128 * 8 * wave_rows * K * 2);
  const double weight = static_cast<double>(fmt ? qbytes - 4 + mbytes : N * K * (fp8 ? 1 : 2));
  state.counters["weight_bytes"] = weight;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weight;
}

void BM_QkvDecodeBf16Geometry1(benchmark::State& state) { run(state, 1, false, 14336, 5120); }
void BM_QkvDecodeFp8Geometry0(benchmark::State& state) { run(state, 0, true, 9216, 2048); }
void BM_QkvDecodeQ4KGeometry1(benchmark::State& state) { run(state, 1, false, 14336, 5120, 4); }
void BM_QkvDecodeQ6KGeometry1(benchmark::State& state) { run(state, 1, false, 14336, 5120, 6); }

BENCHMARK(BM_QkvDecodeBf16Geometry1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_QkvDecodeFp8Geometry0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_QkvDecodeQ4KGeometry1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_QkvDecodeQ6KGeometry1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
