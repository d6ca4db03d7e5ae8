// One linear-attention layer of geometry 0 ("qwen3.6-moe-a3b": hidden 2048, 16 key heads, 32 value
// heads of 128) through the public C interface: random bf16 weights re-laid by the library's
// shuffles, a state pool for one sequence, a prefill of 100 rows from a fresh state and then four
// decode steps that carry the state on. Prints a checksum of each call's output and its time.
#include <velkora/velkora.h>

#include <hip/hip_runtime_api.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "../example_util.h"

namespace {

using example::check;
using example::from_bf16;
using example::to_bf16;

std::mt19937 rng(2026);

// n random bf16 values in [lo, hi).
std::vector<uint16_t> random_bf16(int64_t n, float lo, float hi) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<uint16_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = to_bf16(u(rng));
  return v;
}

void* device_alloc(int64_t bytes) {
  void* p = nullptr;
  check(hipMalloc(&p, static_cast<size_t>(bytes)), "hipMalloc");
  return p;
}
template <class T>
void* device_copy(const std::vector<T>& host) {
  void* p = device_alloc(static_cast<int64_t>(host.size() * sizeof(T)));
  check(hipMemcpy(p, host.data(), host.size() * sizeof(T), hipMemcpyHostToDevice), "hipMemcpy");
  return p;
}

// A checkpoint-layout weight of n values, re-laid on the device by `relay`.
template <class Relay>
void* relaid(const std::vector<uint16_t>& w, Relay relay, const char* what) {
  void* src = device_copy(w);
  void* dst = device_alloc(static_cast<int64_t>(w.size() * 2));
  check(relay(src, dst, nullptr), what);
  check(velkora_synchronize(nullptr), "synchronize");
  check(hipFree(src), "hipFree");
  return dst;
}

}  // namespace

int main() {
  if (velkora_select_geometry(0) != 0) return 1;
  VelkoraModelConfig cfg;
  velkora_model_config(&cfg);
  const int64_t H = cfg.hidden, C = cfg.la_conv_dim, V = cfg.la_value_dim, HV = cfg.la_v_heads;
  const int64_t E = cfg.la_in_proj_padded, taps = cfg.la_conv_kernel;
  std::printf("geometry 0: hidden %lld, conv channels %lld, value width %lld, %lld value heads\n",
              static_cast<long long>(H), static_cast<long long>(C), static_cast<long long>(V),
              static_cast<long long>(HV));

  // The layer's weights: the fused input projection (E x H) and the output projection (H x V)
  // re-laid for the projections, the conv taps ([C][4]), the gate vectors and the two norms.
  void* in_proj = relaid(random_bf16(E * H, -0.03f, 0.03f), velkora_linear_in_proj_shuffle_w,
                         "input-projection shuffle");
  void* out_proj = relaid(random_bf16(H * V, -0.02f, 0.02f), velkora_linear_out_proj_shuffle_w,
                          "output-projection shuffle");
  void* conv_w = device_copy(random_bf16(C * taps, -0.5f, 0.5f));
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  std::vector<float> decay(static_cast<size_t>(HV)), bias(static_cast<size_t>(HV));
  for (auto& v : decay) v = std::log(1.0f + 15.0f * u01(rng));  // A_log of A in [1, 16]
  for (auto& v : bias) v = u01(rng);
  auto* head_decay = static_cast<float*>(device_copy(decay));
  auto* head_bias = static_cast<float*>(device_copy(bias));
  void* input_norm_w = device_copy(random_bf16(H, 0.8f, 1.2f));
  void* gated_norm_w = device_copy(random_bf16(128, 0.8f, 1.2f));

  // State pools for one sequence of one slot (the pool's extra slot is unused here).
  int64_t slots = 0;
  velkora_linear_state_pool(1, 1, &slots, nullptr);
  void* conv_state = device_alloc(slots * cfg.la_conv_state * C * 2);
  auto* delta_state = static_cast<float*>(device_alloc(slots * HV * 128 * 128 * 4));

  constexpr int64_t kPrefill = 100;
  constexpr int kSteps = 4;
  // Prefill tables: the sequence's rows 0..99, written to slot 0 from a zero state (read slot -1).
  // Decode tables: read and write slot 0.
  auto* rows = static_cast<int32_t*>(device_copy(std::vector<int32_t>{0, kPrefill}));
  auto* write_slot = static_cast<int32_t*>(device_copy(std::vector<int32_t>{0}));
  auto* fresh = static_cast<int32_t*>(device_copy(std::vector<int32_t>{-1}));
  auto* slot0 = static_cast<int32_t*>(device_copy(std::vector<int32_t>{0}));

  void* workspace = device_alloc(velkora_fused_linear_attn_workspace_bytes(kPrefill, 0));
  void* out = device_alloc(kPrefill * H * 2);
  void* residual = device_alloc(kPrefill * H * 2);

  // One call of the layer over M rows of x; prints the output's checksum and the call's time.
  auto layer = [&](const char* name, int64_t M, int32_t mode, const int32_t* t1, const int32_t* t2,
                   const int32_t* t3) {
    void* x = device_copy(random_bf16(M * H, -1.0f, 1.0f));
    check(hipMemset(residual, 0, static_cast<size_t>(M * H * 2)), "hipMemset");
    const auto t0 = std::chrono::steady_clock::now();
    check(velkora_fused_linear_attn(x, residual, input_norm_w, 1e-6f, in_proj, conv_w, head_decay,
                                    head_bias, gated_norm_w, out_proj, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, 8, 8, nullptr,
                                    nullptr, 8, nullptr, nullptr, 8, 0, rows, t1, t2, t3,
                                    conv_state, delta_state, nullptr, nullptr, 0, nullptr, nullptr,
                                    workspace, out, 1, M, mode, nullptr, nullptr, nullptr, nullptr),
          name);
    check(velkora_synchronize(nullptr), "synchronize");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::vector<uint16_t> y(static_cast<size_t>(M * H));
    check(hipMemcpy(y.data(), out, y.size() * 2, hipMemcpyDeviceToHost), "hipMemcpy");
    double sum = 0, abs_sum = 0;
    for (uint16_t v : y) {
      sum += from_bf16(v);
      abs_sum += std::abs(from_bf16(v));
    }
    std::printf("%-9s M=%-3lld checksum %.6f (sum of |out| %.4f), %.1f ms\n", name,
                static_cast<long long>(M), sum, abs_sum, ms);
    check(hipFree(x), "hipFree");
  };

  layer("prefill", kPrefill, 0, write_slot, fresh, nullptr);
  for (int s = 0; s < kSteps; ++s) {
    char name[16];
    std::snprintf(name, sizeof(name), "decode %d", s + 1);
    layer(name, 1, 2, nullptr, slot0, slot0);
  }

  for (void* p :
       {in_proj, out_proj, conv_w, input_norm_w, gated_norm_w, conv_state, workspace, out, residual,
        static_cast<void*>(head_decay), static_cast<void*>(head_bias),
        static_cast<void*>(delta_state), static_cast<void*>(rows), static_cast<void*>(write_slot),
        static_cast<void*>(fresh), static_cast<void*>(slot0)})
    (void)hipFree(p);
  return 0;
}
