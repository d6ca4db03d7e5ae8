// Shared pieces of the linear-attention tests: the shapes per geometry, bf16 data with the values
// the kernels see, and buffers.
#pragma once

#include <velkora/device.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace la_test {

using velkora::test::DeviceBuffer;

template <class T = void>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}

// Linear-attention shape of each geometry that has it, as the registry states it.
struct Geometry {
  int32_t id;
  int64_t HV, C, V;
};
inline constexpr Geometry kGeometries[] = {
    {0, 32, 8192, 4096}, {1, 48, 10240, 6144}, {3, 48, 10240, 6144}};
inline const Geometry& geometry(int32_t id) {
  for (const Geometry& g : kGeometries)
    if (g.id == id) return g;
  throw std::logic_error("no linear attention on this geometry");
}

inline uint16_t bf16_bits(float f) { return vk::bf16::from_float(f).bits; }
inline float bf16_value(uint16_t b) { return vk::bits_float(static_cast<uint32_t>(b) << 16); }

// Random bf16 data: the bits to upload and the values they hold.
struct Bf16Data {
  std::vector<uint16_t> bits;
  std::vector<float> values;
  void set(size_t i, float v) {
    bits[i] = bf16_bits(v);
    values[i] = bf16_value(bits[i]);
  }
};
inline Bf16Data random_bf16(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> d(lo, hi);
  Bf16Data out{std::vector<uint16_t>(n), std::vector<float>(n)};
  for (size_t i = 0; i < n; ++i) out.set(i, d(rng));
  return out;
}
inline std::vector<float> random_f32(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

inline const vk::bf16* bf16_in(const DeviceBuffer<uint16_t>& b) {
  return reinterpret_cast<const vk::bf16*>(b.get());
}
inline vk::bf16* bf16_out(const DeviceBuffer<uint16_t>& b) {
  return reinterpret_cast<vk::bf16*>(b.get());
}

}  // namespace la_test
