// One decode token of the whole linear-attention layer (geometry 0, B = 1, M = 1) through the
// public export, on the CPU runtime at 40 compute units: input RMS norm, the k-quant halves input
// projection (Q4_K qkv half, Q6_K z half, bf16 b|a), the conv and the recurrent delta rule on the
// state pools, the gated norm and the Q4_K output projection. Besides the time, each run counts
// the bytes every launch moved through the vector loads and stores, by step:
//   weight_bytes      the four projection weights as stored (quant + meta planes, bf16 b|a)
//   weight_read_ratio (projection reads - the activation's share) / weight_bytes: 1.0 when each
//                     weight byte is read exactly once; in_proj_ / out_proj_read_ratio the same
//                     for each projection. The split-K reductions (partials only) are not
//                     counted. The activation's share: every lane of a k-quant wave and one wave
//                     of the bf16 b|a block read the row over their K range (in_proj: the
//                     equivalent of 64 qkv + 32 z + 1 b|a full-K blocks of 8 waves; out_proj: 16
//                     column tiles of 8 waves over K = 4096, whatever the split), and in the
//                     output projection the partials its completing blocks read back
//                     (split x N x 4 bytes)
//   state_bytes       the pools' share of the token: one conv-state slot (3 x C bf16) and one
//                     delta-rule slot (HV x 128 x 128 fp32)
//   state_read_ratio  (conv + delta-rule reads - their row inputs and the conv taps) / state_bytes
//   state_write_ratio (conv + delta-rule writes - their output rows) / state_bytes: 1.0 when each
//                     slot is read once and written once
#include <benchmark/benchmark.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/device_buffer.h"

namespace {

using velkora::test::DeviceBuffer;

constexpr int64_t kH = 2048, kC = 8192, kV = 4096, kHV = 32, kBa = 128;

// A launch's traffic, and the step it belongs to (by its place around the conv and the gated norm).
struct Step {
  uint64_t read = 0, written = 0;
  void add(const vkrt::LaunchRecord& r) {
    read += r.bytes_read;
    written += r.bytes_written;
  }
};

bool has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

void BM_LinearAttnDecodeToken(benchmark::State& state) {
  setenv("VELKORA_NUM_CUS", "40", 1);
  velkora_select_geometry(0);
  const int64_t q4 = velkora_kquant_quant_bytes(4, kC, kH),
                m4 = velkora_kquant_meta_bytes(4, kC, kH);
  const int64_t q6 = velkora_kquant_quant_bytes(6, kV, kH),
                m6 = velkora_kquant_meta_bytes(6, kV, kH);
  const int64_t oq = velkora_kquant_quant_bytes(4, kH, kV),
                om = velkora_kquant_meta_bytes(4, kH, kV);
  DeviceBuffer<uint8_t> qkv_q(q4), qkv_m(m4), z_q(q6), z_m(m6), out_q(oq), out_m(om);
  for (auto* b : {&qkv_q, &qkv_m, &z_q, &z_m, &out_q, &out_m}) b->fill_bytes(0);
  DeviceBuffer<uint16_t> ba(kBa * kH), conv_w(kC * 4), norm_w(kH), gnorm_w(128), x(kH), out(kH);
  for (auto* b : {&ba, &conv_w}) b->fill(0);
  for (auto* b : {&norm_w, &gnorm_w, &x}) b->fill(0x3f80);  // 1.0
  DeviceBuffer<float> decay(kHV), bias(kHV), delta_pool(2 * kHV * 128 * 128);
  decay.fill(0.0f);
  bias.fill(0.0f);
  delta_pool.fill(0.25f);
  DeviceBuffer<uint16_t> conv_pool(2 * 3 * kC);
  conv_pool.fill(0);
  DeviceBuffer<int32_t> src(std::vector<int32_t>{0}), dst(std::vector<int32_t>{1});
  DeviceBuffer<uint8_t> workspace(velkora_fused_linear_attn_workspace_bytes(1, 2));

  Step in_proj, conv, gdr, rest, out_proj;
  int64_t splits = 1;
  int launches = 0;
  for (auto _ : state) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    const hipError_t status = velkora_fused_linear_attn(
        x.get(), nullptr, norm_w.get(), 1e-6f, nullptr, conv_w.get(), decay.get(), bias.get(),
        gnorm_w.get(), nullptr, nullptr, nullptr, ba.get(), nullptr, nullptr, nullptr, out_q.get(),
        out_m.get(), 8, 4, qkv_q.get(), qkv_m.get(), 4, z_q.get(), z_m.get(), 6, 0, nullptr,
        nullptr, src.get(), dst.get(), conv_pool.get(), delta_pool.get(), nullptr, nullptr, 0,
        nullptr, nullptr, workspace.get(), out.get(), 1, 1, 2, nullptr, nullptr, nullptr, nullptr);
    if (status != hipSuccess) {
      state.SkipWithError("the layer failed");
      return;
    }
    in_proj = conv = gdr = rest = out_proj = Step{};
    int phase = 0;  // 0 before the conv, 1 conv .. gated norm, 2 after the gated norm
    const auto recs = vkrt::take_launches();
    launches = static_cast<int>(recs.size());
    for (const auto& r : recs) {
      if (getenv("VELKORA_BENCH_LAUNCHES"))
        std::fprintf(stderr, "%s grid %u %u %u read %llu written %llu\n", r.kernel.c_str(),
                     r.grid.x, r.grid.y, r.grid.z, static_cast<unsigned long long>(r.bytes_read),
                     static_cast<unsigned long long>(r.bytes_written));
      if (has(r.kernel, "reduce")) continue;  // split-K partials only
      if (has(r.kernel, "conv1d_decode")) {
        phase = 1;
        conv.add(r);
      } else if (has(r.kernel, "gdr_decode")) {
        gdr.add(r);
      } else if (has(r.kernel, "rmsnorm")) {
        rest.add(r);  // the input norm and the gated norm: rows and 128- or H-value weights
        if (phase == 1) phase = 2;
      } else if (phase == 0) {
        in_proj.add(r);
      } else {
        out_proj.add(r);
        if (has(r.kernel, "splitk")) splits = r.grid.z;
      }
    }
  }
  // The quant planes' last 4 bytes are the shuffle's zero word, not weight.
  const double in_weights = static_cast<double>(q4 - 4 + m4 + q6 - 4 + m6 + kBa * kH * 2);
  const double out_weights = static_cast<double>(oq - 4 + om);
  const double in_act = 8.0 * ((64 + 32) * 32 + 1) * kH * 2;
  const double out_act = 16.0 * 8 * 32 * kV * 2;
  const double partials = splits > 1 ? static_cast<double>(splits * kH * 4) : 0.0;
  const double in_read = static_cast<double>(in_proj.read) - in_act;
  const double out_read = static_cast<double>(out_proj.read) - out_act - partials;
  const double state_bytes = static_cast<double>(3 * kC * 2 + kHV * 128 * 128 * 4);
  // Row inputs: the conv's qkv row and taps, the delta rule's q, k and v of each head.
  const double conv_in = static_cast<double>(kC * 2 + kC * 4 * 2), gdr_in = kHV * 3 * 128 * 2.0;
  state.counters["launches"] = launches;
  state.counters["weight_bytes"] = in_weights + out_weights;
  state.counters["weight_read_ratio"] = (in_read + out_read) / (in_weights + out_weights);
  state.counters["in_proj_read_ratio"] = in_read / in_weights;
  state.counters["out_proj_read_ratio"] = out_read / out_weights;
  state.counters["out_proj_split"] = static_cast<double>(splits);
  state.counters["state_bytes"] = state_bytes;
  state.counters["state_read_ratio"] =
      (static_cast<double>(conv.read + gdr.read) - conv_in - gdr_in) / state_bytes;
  state.counters["state_write_ratio"] =
      (static_cast<double>(conv.written + gdr.written) - kC * 2.0 - kV * 2.0) / state_bytes;
}

BENCHMARK(BM_LinearAttnDecodeToken)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
