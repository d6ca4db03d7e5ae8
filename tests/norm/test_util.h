// Helpers shared by the norm and rotary tests: bf16 host data and the death-test patterns of the
// geometry checks.
#pragma once

#include <velkora/device.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test {

inline std::vector<vk::bf16> random_bf16(size_t n, uint32_t seed, float lo = -2.0f,
                                         float hi = 2.0f) {
  // A fresh mt19937 seeded per call, so equal seeds give equal vectors.
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> d(lo, hi);
  std::vector<vk::bf16> v(n);
  // Each uniform float is rounded to bf16 by to_bf16.
  for (auto& x : v) x = vk::to_bf16(d(rng));
  return v;
}

inline double dbl(vk::bf16 v) { return static_cast<double>(v.to_float()); }

inline bool same_bits(const std::vector<vk::bf16>& a, const std::vector<vk::bf16>& b) {
  // Compares raw bits, so +0 and -0 differ and a NaN equals a NaN with the same bits, unlike a
  // float comparison.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].bits != b[i].bits) return false;
  return true;
}

inline std::string no_geometry_re() {
  // The expected fatal report is pinned to the geometry unit's path and line as well as its text.
  return fatal_regex("csrc\\device\\geometry", 37,
                   "no model geometry is selected; call velkora_select_geometry(id) once before "
                   "any other entry point");
}

inline std::string wrong_geometry_re(int id) {
  return fatal_regex("csrc\\device\\geometry", 41,
                   "geometry " + std::to_string(id) +
                       " does not carry this op; it belongs to a model family this build "
                       "instantiates for other ids (see velkora_geometry_name)");
}

// The arguments of qk_norm_rope_kernel as a launch record holds them.
struct RopeParams {
  // The field order matches the argument record's bytes, since as<> reads the record directly into
  // this layout.
  const void* q;
  int64_t q_stride;
  const void* k;
  int64_t k_stride;
  const void *q_w, *k_w, *cos, *sin;
  void *q_out, *k_out;
  int64_t M;
  float eps;
};

// hidden, hq and hkv of one geometry; id is the value passed to select_geometry_id.
struct AttnGeometry {
  int32_t id;
  int hidden, hq, hkv;
};
// Geometry 2 is absent; the norm death tests expect it to refuse these ops.
inline constexpr AttnGeometry kAttnGeometries[] = {
    {0, 2048, 16, 2}, {1, 5120, 24, 4}, {3, 2560, 24, 2}};

}  // namespace velkora::test
