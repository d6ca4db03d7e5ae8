// Hyper-connections of geometry 3 on the CPU runtime, with the bytes each launch moves through the
// vector loads and stores:
//   down projection (N 384, K 10240), decode M = 1 at 40 compute units (rung 10 of 16 rows, the
//   slice that ends a tile reducing the partials itself), bf16 and Q8_0 weights:
//     weight_bytes       the weight as stored (bf16: N x K x 2; Q8_0: quant + meta planes)
//     read_bytes         bytes the split launch read (weight, activation, partials)
//     act_bytes          the activation's share: every wave reads the rows of its tile over its
//                        slice of K (bf16: the 16 rows of the tile; decoded weights: a whole row a
//                        lane), rows past M reading row M - 1; summed over the slices, K x 2 bytes a
//                        row per wave
//     partial_bytes      the partials the reducing slices read back (M x sk x N x 4)
//     weight_read_ratio  (read - act - partials) / weight_bytes: 1.0 when each weight byte is read
//                        once
//   the mix's decode arm at M = 1, 40 compute units, Q8_0 down and up weights (the norm, the down
//   projection's split launch, the decode up-fold):
//     weight_bytes       both weights as stored (quant + meta planes)
//     weight_read_bytes  the split launch's reads less its activation and partials (as above), plus
//                        the up-fold's reads less its lo rows (10 K steps of 4 chunks of row 0 in
//                        each of the 80 blocks; the normalised rows are read as scalars, outside
//                        the count)
//     weight_read_ratio  weight_read / weight_bytes: 1.0 when each weight byte is read once
//   fold and combine at M = 32 (bf16 coefficients, which are read as scalars, outside the count):
//     moved_bytes        bytes read and written through the vector accesses
//     least_bytes        what they must move: fold reads the M x 4E streams and writes M x E;
//                        combine reads the streams and M x E sublayer rows and writes M x 4E
//     moved_ratio        moved / least
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>
#include <string>

#include "hyper/hyper_qwen4exp_down.h"
#include "hyper/hyper_qwen4exp_mix.h"
#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kN = 384, kK = 10240, kE = 2560;

void setup() {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(3);
}

// The split launch's reads at M = 1 (rung 10, S 16: 3 column tiles, 8 waves a block).
template <class Call>
void run_down(benchmark::State& state, Call call, int64_t weight_bytes, int64_t wave_rows) {
  setup();
  DeviceBuffer<uint16_t> a(kK), c(kN);
  DeviceBuffer<float> ws(10 * kN);
  a.fill(0x3f80);  // 1.0
  uint64_t read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    call(reinterpret_cast<const vk::bf16*>(a.get()), reinterpret_cast<vk::bf16*>(c.get()),
         ws.get());
    read = vkrt::take_launches().at(0).bytes_read;
  }
  const double act = static_cast<double>(kN / 128 * 8 * wave_rows * kK * 2);
  const double partials = static_cast<double>(10 * kN * 4);
  state.counters["weight_bytes"] = static_cast<double>(weight_bytes);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["partial_bytes"] = partials;
  state.counters["weight_read_ratio"] =
      (static_cast<double>(read) - act - partials) / static_cast<double>(weight_bytes);
}

void BM_HcDownDecodeBf16(benchmark::State& state) {
  DeviceBuffer<uint16_t> w(kN * kK);
  w.fill_bytes(0);
  run_down(
      state,
      [&](const vk::bf16* a, vk::bf16* c, float* ws) {
        velkora::qwen4exp_hc_down_decode(a, reinterpret_cast<const vk::bf16*>(w.get()), c, 1, ws,
                                         nullptr);
      },
      kN * kK * 2, 16);
}

void BM_HcDownDecodeQ8_0(benchmark::State& state) {
  const int64_t qbytes = velkora_kquant_quant_bytes(8, kN, kK);
  const int64_t mbytes = velkora_kquant_meta_bytes(8, kN, kK);
  DeviceBuffer<uint8_t> quant(qbytes), meta(mbytes);
  quant.fill_bytes(0);
  meta.fill_bytes(0);
  run_down(
      state,
      [&](const vk::bf16* a, vk::bf16* c, float* ws) {
        velkora::qwen4exp_hc_down_decode_kquant(8, a, reinterpret_cast<const uint32_t*>(quant.get()),
                                                meta.get(), c, 1, ws, nullptr);
      },
      qbytes + mbytes, 32);
}

void BM_HcMixDecodeQ8_0(benchmark::State& state) {
  setup();
  constexpr int64_t kRow = 4 * kE, kLr = 320;
  const int64_t dq = velkora_kquant_quant_bytes(8, kN, kRow), dm = velkora_kquant_meta_bytes(8, kN, kRow);
  const int64_t uq = velkora_kquant_quant_bytes(8, kRow, kLr), um = velkora_kquant_meta_bytes(8, kRow, kLr);
  DeviceBuffer<uint8_t> down_q(dq), down_m(dm), up_q(uq), up_m(um);
  down_q.fill_bytes(0);
  down_m.fill_bytes(0);
  up_q.fill_bytes(0);
  up_m.fill_bytes(0);
  DeviceBuffer<uint16_t> x(kRow), norm_w(kRow), lo(kN), out(kE);
  x.fill(0x3f80);
  norm_w.fill(0x3f80);
  DeviceBuffer<uint8_t> ws(velkora_qwen4exp_hc_mix_ws_bytes(1, 4, kE, kLr));
  uint64_t down_read = 0, up_read = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    velkora::qwen4exp_hc_mix_kquant(
        8, reinterpret_cast<const vk::bf16*>(x.get()), reinterpret_cast<const vk::bf16*>(norm_w.get()),
        reinterpret_cast<const uint32_t*>(down_q.get()), down_m.get(),
        reinterpret_cast<const uint32_t*>(up_q.get()), up_m.get(), reinterpret_cast<vk::bf16*>(lo.get()),
        reinterpret_cast<vk::bf16*>(out.get()), 1, 4, kE, kN, kLr, 1e-6f, 0, ws.get(), nullptr,
        nullptr);
    for (const auto& r : vkrt::take_launches()) {
      if (r.kernel.find("splitk_kernel") != std::string::npos) down_read = r.bytes_read;
      if (r.kernel.find("HcUpFoldCfgT") != std::string::npos) up_read = r.bytes_read;
    }
  }
  const double down_act = static_cast<double>(kN / 128 * 8 * 32 * kRow * 2);
  const double partials = static_cast<double>(10 * kN * 4);
  const double up_act = static_cast<double>(kRow / 128 * 10 * 4 * 16);
  const double weight = static_cast<double>(dq + dm + uq + um);
  const double read = static_cast<double>(down_read) - down_act - partials +
                      static_cast<double>(up_read) - up_act;
  state.counters["weight_bytes"] = weight;
  state.counters["weight_read_bytes"] = read;
  state.counters["weight_read_ratio"] = read / weight;
}

template <class Call>
void run_streams(benchmark::State& state, Call call, double least) {
  constexpr int64_t M = 32;
  DeviceBuffer<uint16_t> x(M * 4 * kE), y(M * kE), out(M * 4 * kE), coeff(M * 24);
  x.fill(0x3f80);
  y.fill(0x3f80);
  coeff.fill(0x3e80);  // 0.25
  uint64_t moved = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    call(x.get(), y.get(), coeff.get(), out.get(), M);
    const auto r = vkrt::take_launches().at(0);
    moved = r.bytes_read + r.bytes_written;
  }
  state.counters["moved_bytes"] = static_cast<double>(moved);
  state.counters["least_bytes"] = least;
  state.counters["moved_ratio"] = static_cast<double>(moved) / least;
}

void BM_HcFold(benchmark::State& state) {
  run_streams(
      state,
      [](void* x, void*, void* co, void* out, int64_t M) {
        (void)velkora_qwen4exp_hc_fold(x, co, out, M, 4, kE, 24, 1, nullptr);
      },
      32.0 * (4 * kE + kE) * 2);
}

void BM_HcCombine(benchmark::State& state) {
  run_streams(
      state,
      [](void* x, void* y, void* co, void* out, int64_t M) {
        (void)velkora_qwen4exp_hc_combine(x, y, co, out, M, 4, kE, 24, 1, nullptr);
      },
      32.0 * (4 * kE + kE + 4 * kE) * 2);
}

BENCHMARK(BM_HcDownDecodeBf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HcDownDecodeQ8_0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HcMixDecodeQ8_0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HcFold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HcCombine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
