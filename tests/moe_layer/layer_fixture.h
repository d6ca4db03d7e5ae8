// A whole-layer fixture: a router that reaches a small pool of routed experts, bf16 expert weights
// for the experts it reaches (each re-laid through the shuffle exports, one expert at a time, into
// tensors of E + 1 experts), token rows, and the dense MoE reference's expert rows for them.
#pragma once

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "moe/moe_reference.h"
#include "moe_router/router_fixture.h"
#include "support/uniform_real.h"

namespace layer_test {

using moe_test::Geo;
using router_test::bf;
using router_test::DeviceBuffer;
using router_test::RouterWeights;

// A bf16 weight U(-a, a) from a hash of (seed, index): the same value every time it is asked for.
inline uint16_t hashed_weight(uint64_t seed, uint64_t index, float a) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ULL + index + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const float unit = static_cast<float>(z >> 40) * (1.0f / 16777216.0f);  // [0, 1)
  return bf((2.0f * unit - 1.0f) * a);
}

class Layer {
 public:
  // The router's pool: k + 2 routed experts spread over 0..E-1 (0 and E-1 among them), whose
  // logits stand about 4 above every other expert's, 0.1 apart, with noise of deviation 0.2: every
  // token picks k of them, tokens differ in which. Rows: `rows` tokens, column 0 fixed at 1 (it
  // carries the pool's offsets), the rest U(-1, 1), redrawn until the top keys are separated.
  // bf16_experts = false leaves the experts to a fixture of another weight form (reached()).
  Layer(const Geo& g, int64_t rows, bool bf16_experts = true) : g_(g), rw_(g, 31 + g.id) {
    for (auto& v : rw_.w) v = bf(static_cast<float>(router_test::dbl(v) * 0.1));
    for (int64_t j = 0; j < g.k + 2; ++j) {
      const int64_t e = j * (g.E - 1) / (g.k + 1);
      rw_.w[e * g.H] = bf(4.0f + 0.1f * static_cast<float>(j));
    }
    rw_.upload();
    std::mt19937 rng(7 + g.id);
    velkora::test::UniformReal<float> u(-1.0f, 1.0f);
    x_.resize(rows * g.H);
    for (int64_t m = 0; m < rows; ++m) {
      uint16_t* row = x_.data() + m * g.H;
      do {
        for (int64_t h = 0; h < g.H; ++h) row[h] = bf(u(rng));
        row[0] = bf(1.0f);
      } while (!rw_.separated(row));
      routes_.push_back(rw_.route(row));
    }
    dx_ = std::make_unique<DeviceBuffer<uint16_t>>(x_);
    w_gu_ = std::make_unique<DeviceBuffer<uint16_t>>((g.E + 1) * 2 * g.I * g.H);
    w_dn_ = std::make_unique<DeviceBuffer<uint16_t>>((g.E + 1) * g.H * g.I);
    if (bf16_experts)
      for (int32_t e : reached()) fill_expert(e, 1.0f);
  }

  // The experts the router reaches on the fixture's rows (the shared expert among them).
  std::set<int32_t> reached() const {
    std::set<int32_t> r;
    for (const moe_ref::Route& route : routes_) r.insert(route.expert.begin(), route.expert.end());
    return r;
  }

  const Geo& geo() const { return g_; }
  // The token rows and the router panel on the device, for layers of other weight formats.
  const uint16_t* x_device() const { return dx_->get(); }
  const vk::bf16* router_panel() const { return rw_.panel_ptr(); }
  // The routing of token t as the reference router gives it.
  const moe_ref::Route& route(int64_t t) const { return routes_.at(t); }
  // Expert e's output row on token t, with the geometry's limit or (limited = false) without.
  const std::vector<double>& expert_row(int32_t e, int64_t t, bool limited = true) const {
    return (limited ? rows_ : unlimited_).at({e, t});
  }

  // Fills expert e of the weight tensors (through the shuffle exports, this expert alone) and
  // computes its reference rows for every token that routes to it. `boost` scales the first 128
  // gate and up rows, so that their sums leave the activation limit's range.
  void fill_expert(int32_t e, float boost) {
    const int64_t H = g_.H, I = g_.I;
    const float a = 4.5f / std::sqrt(static_cast<float>(H)), b = 3.0f / std::sqrt(static_cast<float>(I));
    std::vector<uint16_t> gate(I * H), up(I * H), down(H * I);
    for (int64_t i = 0; i < I; ++i) {
      const float s = i < 128 ? boost : 1.0f;
      for (int64_t h = 0; h < H; ++h) {
        gate[i * H + h] = hashed_weight(3 * e + 1, i * H + h, a * s);
        up[i * H + h] = hashed_weight(3 * e + 2, i * H + h, a * s);
      }
    }
    for (int64_t n = 0; n < H * I; ++n) down[n] = hashed_weight(3 * e + 3, n, b);
    {
      DeviceBuffer<uint16_t> dg(gate), du(up), dd(down);
      ASSERT_EQ(velkora_moe_shuffle_gate_up(dg.get(), du.get(), w_gu_->get() + e * 2 * I * H, 1,
                                            nullptr),
                hipSuccess);
      ASSERT_EQ(velkora_moe_shuffle_down(dd.get(), w_dn_->get() + e * H * I, 1, nullptr),
                hipSuccess);
    }
    add_rows(e, {H, I, gate.data(), up.data(), down.data()});
  }

  // The reference rows of expert e (weights w) for every token that routes to it.
  void add_rows(int32_t e, const moe_ref::Bf16Expert& w) {
    const int64_t H = g_.H;
    const double limit = moe_ref::activation_limit(g_.id);
    for (int64_t t = 0; t < static_cast<int64_t>(routes_.size()); ++t) {
      const std::vector<int32_t>& ids = routes_[t].expert;
      if (std::find(ids.begin(), ids.end(), e) == ids.end()) continue;
      std::vector<double> xt(H);
      for (int64_t h = 0; h < H; ++h) xt[h] = moe_ref::bf16_value(x_[t * H + h]);
      rows_[{e, t}] = moe_ref::bf16_expert(w, xt.data(), limit);
      unlimited_[{e, t}] = limit > 0 ? moe_ref::bf16_expert(w, xt.data(), 0) : rows_[{e, t}];
    }
  }

  // The layer through velkora_fused_moe on the first M rows, with the tile forced to
  // {rows, lds} (rows 0: by M); returns the output's values.
  std::vector<double> run(int64_t M, int32_t rows, int32_t lds) const {
    return run_layer(M, rows, lds, [&](const void* x, const void* router_w, void* out, void* ws) {
      return velkora_fused_moe(x, router_w, w_gu_->get(), w_dn_->get(), out, ws, M, nullptr);
    });
  }

  // A layer call layer(x, router_w, out, ws) -> status on the first M rows, with the tile forced
  // to {rows, lds} (rows 0: by M); returns the output's values.
  template <class F>
  std::vector<double> run_layer(int64_t M, int32_t rows, int32_t lds, const F& layer) const {
    velkora_moe_dispatch_force(rows, lds);
    DeviceBuffer<uint8_t> ws(static_cast<size_t>(velkora_moe_workspace_bytes(M)));
    DeviceBuffer<uint16_t> out(M * g_.H);
    EXPECT_EQ(layer(dx_->get(), rw_.panel_ptr(), out.get(), ws.get()), hipSuccess);
    velkora_moe_dispatch_force(0, 0);
    std::vector<double> v;
    for (uint16_t b : out.host()) v.push_back(moe_ref::bf16_value(b));
    v.resize(M * g_.H);
    return v;
  }

  // The dense reference of the first M rows.
  std::vector<double> reference(int64_t M, bool limited = true) const {
    return moe_ref::dense_moe(
        {g_.H, g_.E, g_.k, g_.I}, M, [&](int64_t t) { return route(t); },
        [&](int32_t e, int64_t t) { return expert_row(e, t, limited); });
  }

 protected:
  Geo g_;
  RouterWeights rw_;
  std::vector<uint16_t> x_;
  std::vector<moe_ref::Route> routes_;
  std::unique_ptr<DeviceBuffer<uint16_t>> dx_, w_gu_, w_dn_;
  std::map<std::pair<int32_t, int64_t>, std::vector<double>> rows_, unlimited_;
};

// sum((a - b)^2) / sum(b^2).
inline double normalised_error(const std::vector<double>& a, const std::vector<double>& b) {
  double num = 0, den = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    num += (a[i] - b[i]) * (a[i] - b[i]);
    den += b[i] * b[i];
  }
  return num / den;
}

}  // namespace layer_test
