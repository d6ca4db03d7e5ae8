// Shared pieces of the model-edge tests: the shapes per geometry as the tests know them (written
// out, not taken from the library), random bf16 data, device regions read and written by rows,
// and a checker that collects failures inside a child process.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <velkora/device.h>

#include "support/uniform_real.h"

namespace velkora::test::edges {

struct Geometry {
  int32_t id;
  int64_t V, H;
  const char* tag;  // the library's geometry tag, as kernel names print it
};
inline constexpr Geometry kGeometries[4] = {{0, 248320, 2048, "velkora::Qwen36MoeA3B"},
                                            {1, 248320, 5120, "velkora::Qwen3627B"},
                                            {2, 129280, 4096, "velkora::DeepSeekV4Flash"},
                                            {3, 248320, 2560, "velkora::Qwen38FlashNext"}};

inline std::vector<uint16_t> random_bf16(size_t n, uint64_t seed, float scale = 1.0f) {
  std::mt19937_64 rng(seed);
  velkora::test::UniformReal<float> d(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = vk::bf16::from_float(d(rng)).bits;
  return v;
}
inline double bf16v(uint16_t b) { return vk::bf16::from_bits(b).to_float(); }

// bytes at `dst` + offset.
inline void put(void* dst, size_t offset, const void* src, size_t bytes) {
  (void)hipMemcpy(static_cast<char*>(dst) + offset, src, bytes, hipMemcpyHostToDevice);
}
inline void get(void* dst, const void* src, size_t offset, size_t bytes) {
  (void)hipMemcpy(dst, static_cast<const char*>(src) + offset, bytes, hipMemcpyDeviceToHost);
}

// An exactly sized device allocation (no slack behind it), for tables a kernel must not read
// past.
class ExactBuffer {
 public:
  explicit ExactBuffer(size_t bytes) { (void)hipMalloc(&p_, bytes); }
  ~ExactBuffer() { (void)hipFree(p_); }
  ExactBuffer(const ExactBuffer&) = delete;
  ExactBuffer& operator=(const ExactBuffer&) = delete;
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
};

// Failures inside a child: printed, counted; the child exits with 0 only when there were none.
struct Checker {
  int failures = 0;
  std::string where;
  void expect(bool ok, const std::string& what) {
    if (!ok && ++failures < 20) fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
  }
};

}  // namespace velkora::test::edges
