// The attention output gate and output projection of geometry 1 ("qwen3.6-27b": 24 query heads of
// 256, hidden 5120) through the public C interface: random bf16 weights re-laid by the library's
// shuffle, random attention output and gate rows laid out as the fused QKV projection writes them,
// then the operator in decode (one row) and in prefill (a few rows). Prints a checksum of each
// output and the time per call.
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

void* device_copy(const std::vector<uint16_t>& host, hipStream_t stream) {
  void* p = nullptr;
  check(hipMalloc(&p, host.size() * 2), "hipMalloc");
  check(hipMemcpyAsync(p, host.data(), host.size() * 2, hipMemcpyHostToDevice, stream),
        "hipMemcpyAsync");
  return p;
}

}  // namespace

int main() {
  if (velkora_select_geometry(1) != 0) return 1;
  VelkoraModelConfig cfg;
  velkora_model_config(&cfg);
  const int64_t K = cfg.q_heads * cfg.head_dim, N = cfg.hidden, stride = cfg.qkv_width;
  std::printf("geometry 1: x %lld columns, gate rows of %lld, output %lld columns\n",
              static_cast<long long>(K), static_cast<long long>(stride),
              static_cast<long long>(N));

  hipStream_t stream;
  check(hipStreamCreate(&stream), "hipStreamCreate");
  std::mt19937 rng(2026);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);

  // The output-projection weight, N x K as the checkpoint stores it, re-laid once.
  std::vector<uint16_t> w(static_cast<size_t>(N * K));
  const float wscale = 1.0f / 64.0f;
  for (auto& v : w) v = to_bf16(u(rng) * wscale);
  void* w_src = device_copy(w, stream);
  void* w_laid = nullptr;
  check(hipMalloc(&w_laid, static_cast<size_t>(velkora_shuffle_bytes(N * K * 2))), "hipMalloc");
  check(velkora_attn_out_scale_oproj_shuffle_w(w_src, w_laid, stream), "weight shuffle");
  check(hipFree(w_src), "hipFree");

  struct Run {
    const char* name;
    int64_t M;
    int32_t decode;
    int calls;
  } runs[] = {{"decode", 1, 1, 5}, {"prefill", 8, 0, 2}};

  for (const Run& r : runs) {
    // Attention output rows and fused QKV rows whose gate halves follow each head's queries.
    std::vector<uint16_t> x(static_cast<size_t>(r.M * K)), fused(static_cast<size_t>(r.M * stride));
    for (auto& v : x) v = to_bf16(u(rng));
    for (auto& v : fused) v = to_bf16(4.0f * u(rng));
    void* dx = device_copy(x, stream);
    void* dfused = device_copy(fused, stream);
    const void* gate = static_cast<const uint16_t*>(dfused) + cfg.gate_offset;
    void *scratch = nullptr, *out = nullptr;
    check(hipMalloc(&scratch, static_cast<size_t>(velkora_attn_out_scale_oproj_scratch_bytes(r.M))),
          "hipMalloc");
    check(hipMalloc(&out, static_cast<size_t>(r.M * N * 2)), "hipMalloc");

    // One call to warm up, then the timed calls.
    check(velkora_attn_out_scale_oproj(dx, gate, stride, w_laid, scratch, out, r.M, r.decode,
                                       stream),
          r.name);
    check(velkora_synchronize(stream), "synchronize");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < r.calls; ++i)
      check(velkora_attn_out_scale_oproj(dx, gate, stride, w_laid, scratch, out, r.M, r.decode,
                                         stream),
            r.name);
    check(velkora_synchronize(stream), "synchronize");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        r.calls;

    std::vector<uint16_t> y(static_cast<size_t>(r.M * N));
    check(hipMemcpy(y.data(), out, y.size() * 2, hipMemcpyDeviceToHost), "hipMemcpy");
    double sum = 0, abs_sum = 0;
    for (uint16_t v : y) {
      sum += from_bf16(v);
      abs_sum += std::abs(from_bf16(v));
    }
    std::printf("%-7s M=%lld: checksum %.6f (sum of |out| %.4f), %.1f ms per call\n", r.name,
                static_cast<long long>(r.M), sum, abs_sum, ms);
    (void)hipFree(dx);
    (void)hipFree(dfused);
    (void)hipFree(scratch);
    (void)hipFree(out);
  }
  (void)hipFree(w_laid);
  (void)hipStreamDestroy(stream);
  return 0;
}
