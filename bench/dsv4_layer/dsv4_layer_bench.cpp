// The geometry-2 fan-out (Kv512 and QDown in Q4_K, the narrow indexer) and output projection
// (eight Q4_K groups, OOut in Q4_K) in decode, M = 1, through the exports on the CPU runtime at 40
// compute units. Besides the host time per call, each run counts the bytes the call's launches
// read through the vector loads and compares the weights' share with the weights' size:
//   weight_bytes      bytes of the call's weights as stored (quant + meta planes, bf16 rows)
//   read_bytes        bytes read by the launches that read a weight (norm, rotation and
//                     reductions read none and are left out)
//   act_bytes         those launches' activation reads: a decode stream block's 8 waves each read
//                     the row (K x 2 bytes a lane, 128 columns a block, split or not); the narrow
//                     projection reads x once (M x K x 2)
//   weight_read_ratio (read_bytes - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                     exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kM = 1;

// A Q4_K weight of N x K, zero planes.
struct Planes {
  DeviceBuffer<uint8_t> quant, meta;
  Planes(int64_t N, int64_t K)
      : quant(velkora_kquant_quant_bytes(4, N, K)), meta(velkora_kquant_meta_bytes(4, N, K)) {
    quant.fill_bytes(0);
    meta.fill_bytes(0);
  }
  double bytes() const { return static_cast<double>(quant.bytes() + meta.bytes()); }
};

// The activation bytes a weight-reading launch reads, by its kernel (see above); -1 for a launch
// that reads no weight.
double act_bytes(const vkrt::LaunchRecord& r, int64_t K) {
  if (r.kernel.find("narrow_proj_kernel") != std::string::npos) return kM * K * 2.0;
  const bool stream = r.kernel.find("ProjDecodeStream") != std::string::npos ||
                      r.kernel.find("proj_decode_splitk_kernel") != std::string::npos ||
                      r.kernel.find("proj_decode_grouped_kernel") != std::string::npos;
  if (!stream) return -1;
  return static_cast<double>(r.grid.x) * 8 * 32 * K * 2;
}

// Times `call` (returning its status) and counts the reads of its weight-reading launches, each
// of input width k_of(its record).
template <class Call, class KOf>
void measure(benchmark::State& state, double weight, Call call, KOf k_of) {
  double read = 0, act = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    if (call() != hipSuccess) {
      state.SkipWithError("launch failed");
      return;
    }
    read = act = 0;
    for (const auto& r : vkrt::take_launches())
      if (const double a = act_bytes(r, k_of(r)); a >= 0) read += r.bytes_read, act += a;
  }
  state.counters["weight_bytes"] = weight;
  state.counters["read_bytes"] = read;
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (read - act) / weight;
}

void BM_Dsv4FanoutDecodeQ4K(benchmark::State& state) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(2);
  constexpr int64_t H = 4096;
  const Planes kv(512, H), qd(1024, H);
  DeviceBuffer<uint16_t> x(kM * H), norm(H), idx_w(64 * H), out(kM * 512), qout(kM * 1024),
      idx_out(kM * 64);
  x.fill(0x3f80);
  norm.fill(0x3f80);
  idx_w.fill(0);
  DeviceBuffer<uint8_t> scratch(velkora_dsv4_attn_fanout_scratch_bytes(kM, 2));
  measure(
      state, kv.bytes() + qd.bytes() + 64.0 * H * 2,
      [&] {
        return velkora_dsv4_attn_fanout(x.get(), norm.get(), 1e-6f, VELKORA_DSV4_PROJ_KV512, 4,
                                        kv.quant.get(), kv.meta.get(), out.get(), 4, qd.quant.get(),
                                        qd.meta.get(), qout.get(), idx_w.get(), idx_w.get(),
                                        idx_out.get(), scratch.get(), kM, 2, nullptr);
      },
      [](const vkrt::LaunchRecord&) { return H; });
}

void BM_Dsv4OProjDecodeQ4K(benchmark::State& state) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(2);
  std::vector<std::unique_ptr<Planes>> groups;
  const void* quant[8];
  const void* meta[8];
  for (int g = 0; g < 8; ++g) {
    groups.push_back(std::make_unique<Planes>(1024, 4096));
    quant[g] = groups.back()->quant.get();
    meta[g] = groups.back()->meta.get();
  }
  const Planes wo(4096, 8192);
  DeviceBuffer<uint16_t> x(kM * 32768), out(kM * 4096);
  DeviceBuffer<float> cos(kM * 32), sin(kM * 32);
  x.fill(0x3f80);
  cos.fill(1.0f);
  sin.fill(0.0f);
  DeviceBuffer<uint8_t> scratch(velkora_dsv4_o_proj_scratch_bytes(kM, 2));
  measure(
      state, 8 * groups[0]->bytes() + wo.bytes(),
      [&] {
        return velkora_dsv4_o_proj_kquant(x.get(), cos.get(), sin.get(), 4, quant, meta, 4,
                                          wo.quant.get(), wo.meta.get(), out.get(), scratch.get(),
                                          kM, 2, nullptr);
      },
      [](const vkrt::LaunchRecord& r) -> int64_t {
        return r.kernel.find("grouped") != std::string::npos ? 4096 : 8192;
      });
}

BENCHMARK(BM_Dsv4FanoutDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dsv4OProjDecodeQ4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
