// The linear-attention triple projection in Decode with M = 1 on geometry 0 (K 2048; qkv 8192,
// z 4096, b|a 128 columns), on the CPU runtime:
//
//   BM_Triple/<Fq>/<Fz>: the triple launch and its reduction (dispatch_proj_triple_by_format).
//   BM_ThreeLaunches/<Fq>/<Fz>: the same planes as three projections: the qkv and z halves'
//     decode streams (neither splits at 40 compute units) and the b|a projection's split-K launch
//     at its rung (8) with its reduction.
//   Besides the time, the bytes the projection kernels read through the vector loads against the
//   three weights' planes:
//     weight_bytes      the qkv and z planes as stored (quant + meta) and the b|a weight
//     act_bytes         the activation's share over the blocks' K ranges (64 qkv + 32 z + 1 b|a
//                       full-K blocks of 8 waves): at M <= 16 a k-quant wave's 32 lanes each read
//                       the row (32 x K x 2 bytes), a bf16 wave's two lanes of row 0 share it
//                       (K x 2 bytes)
//     weight_read_ratio (read - act_bytes) / weight_bytes: 1.0 when each weight byte is read
//                       exactly once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdlib>

#include "attention/linear/linear_triple_instances.h"
#include "gemm_core/proj_chain_instances.h"
#include "support/device_buffer.h"

namespace {

using namespace velkora::gemm_core;
using velkora::test::DeviceBuffer;

constexpr int64_t kK = 2048, kNq = 8192, kNz = 4096, kNb = 128, kM = 1;

struct Planes {
  int32_t fq, fz;
  int64_t qq, qm, zq, zm;
  DeviceBuffer<uint8_t> qquant, qmeta, zquant, zmeta, ba;
  DeviceBuffer<uint16_t> x, out;
  DeviceBuffer<float> partials;
  Planes(int32_t q, int32_t z)
      : fq(q),
        fz(z),
        qq(velkora_kquant_quant_bytes(q, kNq, kK)),
        qm(velkora_kquant_meta_bytes(q, kNq, kK)),
        zq(velkora_kquant_quant_bytes(z, kNz, kK)),
        zm(velkora_kquant_meta_bytes(z, kNz, kK)),
        qquant(qq),
        qmeta(qm),
        zquant(zq),
        zmeta(zm),
        ba(kNb * kK * 2),
        x(kM * kK),
        out(kM * (kNq + kNz + kNb)),
        partials(kM * (8 * kNz + 8 * kNb)) {
    for (auto* b : {&qquant, &qmeta, &zquant, &zmeta, &ba}) b->fill_bytes(0);
    x.fill(0x3f80);  // 1.0
  }
  const vk::bf16* a() const { return reinterpret_cast<const vk::bf16*>(x.get()); }
  vk::bf16* o() const { return reinterpret_cast<vk::bf16*>(out.get()); }
  KQuantWeight wq() const { return {reinterpret_cast<const uint32_t*>(qquant.get()), qmeta.get()}; }
  KQuantWeight wz() const { return {reinterpret_cast<const uint32_t*>(zquant.get()), zmeta.get()}; }
  const vk::bf16* wb() const { return reinterpret_cast<const vk::bf16*>(ba.get()); }
};

// Times `run` (which enqueues the launches) and reports the projection kernels' reads.
template <class Run>
void measure(benchmark::State& state, const Planes& p, Run run) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  uint64_t read = 0;
  size_t launches = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    run();
    read = 0;
    const auto recs = vkrt::take_launches();
    for (const auto& r : recs)
      if (r.kernel.find("reduce") == std::string::npos) read += r.bytes_read;
    launches = recs.size();
  }
  const double weights = static_cast<double>(p.qq + p.qm + p.zq + p.zm + kNb * kK * 2);
  const double act = 8.0 * ((64 + 32) * 32 + 1) * kK * 2;
  state.counters["launches"] = static_cast<double>(launches);
  state.counters["weight_bytes"] = weights;
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["act_bytes"] = act;
  state.counters["weight_read_ratio"] = (static_cast<double>(read) - act) / weights;
}

void BM_Triple(benchmark::State& state) {
  const Planes p(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  measure(state, p, [&] {
    const KQuantWeight wq = p.wq(), wz = p.wz();
    const vk::bf16* const a = p.a();
    const vk::bf16* const wb = p.wb();
    vk::bf16* const out = p.o();
    float* const partials = p.partials.get();
    const int64_t M = kM;
    const hipStream_t stream = nullptr;
    const int32_t fz = p.fz;
    const TripleProjArgs args{a, wq.quant, wq.meta, wz.quant, wz.meta, wb, out, partials, M, stream};
    (void)dispatch_proj_triple_by_format<kNq, kNz, kNb, kK, AttentionLinearHolder>(
        p.fq, TripleProjCall{args, fz});
  });
}

// The three projections, each by its own launcher (Q4_K qkv, Q6_K z).
void BM_ThreeLaunches(benchmark::State& state) {
  const Planes p(4, 6);
  measure(state, p, [&] {
    using Q = WDenseKQuant<4>;
    using Z = WDenseKQuant<6>;
    const ProjConfigFor<Q, 0, kK, ProjDecodeStream<16>, true>::Params pq{
        p.a(), p.wq(), p.o(), kM, kNq, kK, 0, 0};
    (void)launch_proj_decode_plain<Q, 0, kK, 16, true>(pq, nullptr);
    const ProjConfigFor<Z, 0, kK, ProjDecodeStream<16>, true>::Params pz{
        p.a(), p.wz(), p.o() + kM * kNq, kM, kNz, kK, 0, 0};
    (void)launch_proj_decode_plain<Z, 0, kK, 16, true>(pz, nullptr);
    (void)dispatch_splitk_by_rung<WDenseBf16, kNb, kK, 16>(
        select_splitk_rung(kNb, kK, 40), p.a(), p.wb(), p.partials.get(),
        p.o() + kM * (kNq + kNz), kM, nullptr);
  });
}

BENCHMARK(BM_Triple)->Args({4, 6})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ThreeLaunches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
