// The dense MoE layer in double, written from the model's definition and not from the library's
// kernels: every MoE test compares its layer (or the step it covers) with it.
//
//   out[t] = sum over j = 0..k of w[t][j] * expert(e[t][j], x[t]),
//
// where slot j < k holds one of the token's k routed experts and slot k the shared expert (id E),
// and expert(e, x) = down_e (silu(gate_e x) * (up_e x)) with silu(g) = g / (1 + exp(-g)), from the
// dequantised weights. The weighted sum runs in slot order.
#pragma once

#include <velkora/velkora.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace moe_ref {

// The MoE shape of the active geometry, as the public interface reports it.
struct Shape {
  int64_t H, E, k, I;
  int64_t slots() const { return k + 1; }
};
inline Shape active_shape() {
  VelkoraModelConfig c;
  velkora_model_config(&c);
  return {c.hidden, c.moe_experts, c.moe_top_k, c.moe_expert_inter};
}

// One token's k + 1 slots: routing weight and expert id, the shared expert (id E) last.
struct Route {
  std::vector<double> weight;
  std::vector<int32_t> expert;
};

// One expert with dequantised weights: gate and up I x H, down H x I, row-major.
struct DenseExpert {
  int64_t H, I;
  std::vector<double> gate, up, down;
};

// down (silu(gate x) * (up x)) for one row x of H values.
inline std::vector<double> swiglu_expert(const DenseExpert& e, const double* x) {
  std::vector<double> a(e.I);
  for (int64_t i = 0; i < e.I; ++i) {
    double g = 0, u = 0;
    for (int64_t c = 0; c < e.H; ++c) {
      g += e.gate[i * e.H + c] * x[c];
      u += e.up[i * e.H + c] * x[c];
    }
    a[i] = g / (1 + std::exp(-g)) * u;
  }
  std::vector<double> y(e.H);
  for (int64_t c = 0; c < e.H; ++c) {
    double s = 0;
    for (int64_t i = 0; i < e.I; ++i) s += e.down[c * e.I + i] * a[i];
    y[c] = s;
  }
  return y;
}

// The steps of one layer: the routing of token t, and the output row (H values) of expert e on
// token t. A test plugs in the steps its kernels take over (the router's scores, the FFN of a
// weight format) or replays the kernels' own intermediate results for the steps it does not test.
using RouteFn = std::function<Route(int64_t t)>;
using ExpertFn = std::function<std::vector<double>(int32_t expert, int64_t t)>;

// The weighted sum of k + 1 expert rows, in slot order.
inline std::vector<double> weighted_sum(const Route& r, const std::vector<std::vector<double>>& y) {
  std::vector<double> out(y.at(0).size(), 0.0);
  for (size_t j = 0; j < y.size(); ++j)
    for (size_t c = 0; c < out.size(); ++c) out[c] += r.weight[j] * y[j][c];
  return out;
}

// The layer's output, M x H row-major.
inline std::vector<double> dense_moe(const Shape& s, int64_t M, const RouteFn& route,
                                     const ExpertFn& expert) {
  std::vector<double> out;
  out.reserve(M * s.H);
  for (int64_t t = 0; t < M; ++t) {
    const Route r = route(t);
    std::vector<std::vector<double>> y;
    for (int64_t j = 0; j < s.slots(); ++j) y.push_back(expert(r.expert[j], t));
    const std::vector<double> row = weighted_sum(r, y);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace moe_ref
