// Router fixtures: a geometry's router weight (host copy and the panel velkora_moe_shuffle_router
// makes of it), hidden rows, and the routing of the dense MoE reference for them in double.
#pragma once

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "moe/moe_reference.h"
#include "moe/moe_test_util.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace router_test {

using moe_test::Geo;
using velkora::test::DeviceBuffer;

inline uint16_t bf(float f) { return vk::to_bf16(f).bits; }
inline double dbl(uint16_t b) { return vk::bits_float(static_cast<uint32_t>(b) << 16); }

// The router weight of geometry g: E expert rows of H bf16, then (geometries 0, 3) the shared
// expert's gate row, or (geometry 2) E fp32 selection biases; and its panel on the device.
struct RouterWeights {
  Geo g;
  moe_ref::RouterRule rule;
  std::vector<uint16_t> w;  // (E + 1) x H; row E is the gate row (zeros on geometry 2)
  std::vector<float> bias;  // E, geometry 2
  std::unique_ptr<DeviceBuffer<uint8_t>> panel;

  // Random weights U(-a, a), a = 6 / sqrt(H), so logits of rows U(-1, 1) spread with a deviation of
  // about 2; biases U(-0.3, 0.3).
  RouterWeights(const Geo& geo, uint32_t seed) : g(geo), rule(moe_ref::router_rule(geo.id)) {
    std::mt19937 rng(seed);
    const float a = 6.0f / std::sqrt(static_cast<float>(g.H));
    velkora::test::UniformReal<float> u(-a, a), b(-0.3f, 0.3f);
    w.resize((g.E + 1) * g.H);
    for (auto& v : w) v = bf(u(rng));
    if (!rule.shared_gate) {
      std::fill(w.begin() + g.E * g.H, w.end(), 0);
      for (int64_t e = 0; e < g.E; ++e) bias.push_back(b(rng));
    }
  }

  // Makes the panel from the host copy (after a test changed it).
  void upload() {
    DeviceBuffer<uint16_t> src(w);
    std::unique_ptr<DeviceBuffer<float>> dbias;
    if (!bias.empty()) dbias = std::make_unique<DeviceBuffer<float>>(bias);
    panel = std::make_unique<DeviceBuffer<uint8_t>>(
        static_cast<size_t>(velkora_moe_shuffle_router_bytes()));
    ASSERT_EQ(velkora_moe_shuffle_router(src.get(), dbias ? dbias->get() : nullptr, panel->get(),
                                         nullptr),
              hipSuccess);
  }
  const vk::bf16* panel_ptr() const { return reinterpret_cast<const vk::bf16*>(panel->get()); }

  double logit(const uint16_t* x, int64_t e) const {
    double s = 0;
    for (int64_t h = 0; h < g.H; ++h) s += dbl(x[h]) * dbl(w[e * g.H + h]);
    return s;
  }
  std::vector<double> logits(const uint16_t* x) const {
    std::vector<double> l(g.E);
    for (int64_t e = 0; e < g.E; ++e) l[e] = logit(x, e);
    return l;
  }
  double gate_logit(const uint16_t* x) const { return logit(x, g.E); }
  std::vector<double> bias_d() const { return {bias.begin(), bias.end()}; }

  moe_ref::Route route(const uint16_t* x) const {
    return moe_ref::learned_route(rule, logits(x), bias_d(), gate_logit(x), g.k);
  }

  // Whether the k + 1 largest keys of row x lie at least 1e-3 apart (in log p for softmax, whose
  // ratios the logits give, else in s + b): fp32 logits summed in any order then rank alike.
  bool separated(const uint16_t* x) const {
    const std::vector<double> l = logits(x);
    const std::vector<double> key =
        rule.softmax ? l : moe_ref::router_scores(rule, l, bias_d()).key;
    std::vector<double> top = key;
    std::partial_sort(top.begin(), top.begin() + g.k + 1, top.end(), std::greater<>());
    for (int64_t j = 0; j < g.k; ++j)
      if (top[j] - top[j + 1] < 1e-3) return false;
    return true;
  }
};

// M rows of H bf16 values U(-1, 1), each redrawn until its top keys are separated.
inline std::vector<uint16_t> separated_rows(const RouterWeights& r, int64_t M, uint32_t seed) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> u(-1.0f, 1.0f);
  std::vector<uint16_t> x(M * r.g.H);
  for (int64_t m = 0; m < M; ++m) {
    uint16_t* row = x.data() + m * r.g.H;
    do {
      for (int64_t h = 0; h < r.g.H; ++h) row[h] = bf(u(rng));
    } while (!r.separated(row));
  }
  return x;
}

// The router's two output rows of M tokens, read back.
struct Routed {
  std::vector<float> weights;
  std::vector<int32_t> ids;
};

// Compares routed rows with the reference: ids exactly, weights to 1e-5 (NaN matches NaN); and the
// routed ids of every row (with `learned`) distinct and in 0..E-1. Returns the number of bad rows.
inline int expect_routes(const Geo& g, const Routed& got, const std::vector<moe_ref::Route>& want,
                         const std::string& what, bool learned = true) {
  int bad = 0;
  const int64_t slots = g.k + 1;
  for (size_t m = 0; m < want.size(); ++m) {
    std::string why;
    std::vector<int32_t> routed(got.ids.begin() + m * slots, got.ids.begin() + m * slots + g.k);
    std::sort(routed.begin(), routed.end());
    if (learned && std::adjacent_find(routed.begin(), routed.end()) != routed.end())
      why += " repeated id;";
    if (learned && (routed.front() < 0 || routed.back() >= g.E)) why += " id out of range;";
    for (int64_t j = 0; j < slots; ++j) {
      const int32_t id = got.ids[m * slots + j];
      const double w = got.weights[m * slots + j], ww = want[m].weight[j];
      if (id != want[m].expert[j])
        why += " slot " + std::to_string(j) + " id " + std::to_string(id) + " want " +
               std::to_string(want[m].expert[j]) + ";";
      const bool same = std::isnan(ww) ? std::isnan(w) : std::fabs(w - ww) <= 1e-5;
      if (!same)
        why += " slot " + std::to_string(j) + " weight " + std::to_string(w) + " want " +
               std::to_string(ww) + ";";
    }
    if (!why.empty() && ++bad <= 3) ADD_FAILURE() << what << ", row " << m << ":" << why;
  }
  return bad;
}

}  // namespace router_test
