// The dense MoE layer in double, written from the model's definition and not from the library's
// kernels: every MoE test compares its layer (or the step it covers) with it. The routing half
// (below the layer) gives the k + 1 slots of a token from its router logits.
//
//   out[t] = sum over j = 0..k of w[t][j] * expert(e[t][j], x[t]),
//
// where slot j < k holds one of the token's k routed experts and slot k the shared expert (id E),
// and expert(e, x) = down_e (silu(gate_e x) * (up_e x)) with silu(g) = g / (1 + exp(-g)), from the
// dequantised weights (on geometry 2 g and u limited to 10 and +-10 first). The weighted sum runs
// in slot order.
#pragma once

#include <velkora/velkora.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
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

// The gated FFN of one expert on one row x of H values, from weight rows: gate_row(i) and
// up_row(i) point at row i of gate and up (I x H), down_row(c) at row c of down (H x I), each
// valid until the same function's next call:
//   g_i = gate_i . x, u_i = up_i . x; with a limit L > 0: g_i = min(g_i, L), u_i = clamp(u_i, -L, L)
//   a_i = silu(g_i) u_i;  y_c = down_c . a.
// The sums run over plain arrays (the sanitizer build runs this unoptimised).
template <class GateRow, class UpRow, class DownRow>
std::vector<double> gated_ffn(int64_t H, int64_t I, const GateRow& gate_row, const UpRow& up_row,
                              const DownRow& down_row, const double* x, double limit = 0) {
  std::vector<double> a(I);
  for (int64_t i = 0; i < I; ++i) {
    const double* gate = gate_row(i);
    const double* up = up_row(i);
    double g = 0, u = 0;
    for (int64_t c = 0; c < H; ++c) {
      g += gate[c] * x[c];
      u += up[c] * x[c];
    }
    if (limit > 0) {
      g = std::min(g, limit);
      u = std::clamp(u, -limit, limit);
    }
    a[i] = g / (1 + std::exp(-g)) * u;
  }
  std::vector<double> y(H);
  for (int64_t c = 0; c < H; ++c) {
    const double* down = down_row(c);
    double s = 0;
    for (int64_t i = 0; i < I; ++i) s += down[i] * a[i];
    y[c] = s;
  }
  return y;
}

// One expert with dequantised weights: gate and up I x H, down H x I, row-major.
struct DenseExpert {
  int64_t H, I;
  std::vector<double> gate, up, down;
};

// down (silu(gate x) * (up x)) for one row x of H values; limit as gated_ffn takes it.
inline std::vector<double> swiglu_expert(const DenseExpert& e, const double* x,
                                         double limit = 0) {
  return gated_ffn(
      e.H, e.I, [&](int64_t i) { return e.gate.data() + i * e.H; },
      [&](int64_t i) { return e.up.data() + i * e.H; },
      [&](int64_t c) { return e.down.data() + c * e.I; }, x, limit);
}

// The value of a bf16 bit pattern.
inline double bf16_value(uint16_t b) {
  return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
}

// One expert's bf16 weights as the checkpoint holds them: gate and up I x H, down H x I,
// row-major; row i of gate pairs with row i of up (rows i and I + i of a fused gate|up tensor).
struct Bf16Expert {
  int64_t H, I;
  const uint16_t *gate, *up, *down;
};

// The activation limit of a geometry's gate_up: 10 on geometry 2, none (0) on the others.
inline double activation_limit(int32_t geometry) { return geometry == 2 ? 10.0 : 0.0; }

// The expert FFN of bf16 weights, in double: no rounding anywhere.
inline std::vector<double> bf16_expert(const Bf16Expert& e, const double* x, double limit) {
  std::vector<double> gate(e.H), up(e.H), down(e.I);
  const auto values = [](const uint16_t* bits, int64_t n, double* row) {
    for (int64_t j = 0; j < n; ++j) row[j] = bf16_value(bits[j]);
    return row;
  };
  return gated_ffn(
      e.H, e.I, [&](int64_t i) { return values(e.gate + i * e.H, e.H, gate.data()); },
      [&](int64_t i) { return values(e.up + i * e.H, e.H, up.data()); },
      [&](int64_t c) { return values(e.down + c * e.I, e.I, down.data()); }, x, limit);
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

// ---- routing ---------------------------------------------------------------------------------------
// Each geometry's router as its model reference defines it: logits l_e = x . W[e], then
//   geometries 0, 3: p = softmax(l) over all E; the k largest p; w_j = p_j / (sum of the chosen p);
//                    the shared slot weighs sigmoid(g . x), g the shared expert's gate row;
//   geometry 2:      s = sqrt(softplus(l)); the k largest s + b (b the selection bias);
//                    w_j = 1.5 s_j / (sum of the chosen s); the shared slot weighs 1.
// Slots 0..k-1 run by descending key, equal keys by the smaller id, NaN keys after all others.
// The token-id router takes its k ids from a table and weighs them like geometry 2 (without the
// bias), with the geometry's scale; an id outside 0..E-1 becomes the shared id E with weight 0.

struct RouterRule {
  bool softmax;      // p = softmax(l); else s = sqrt(softplus(l)) with a selection bias
  double scale;      // factor of the renormalised weights
  bool shared_gate;  // the shared slot weighs sigmoid(gate logit); else 1
};
inline RouterRule router_rule(int32_t geometry) {
  return geometry == 2 ? RouterRule{false, 1.5, false} : RouterRule{true, 1.0, true};
}

inline double softplus(double l) { return l > 20 ? l : std::log1p(std::exp(l)); }
inline double sigmoid(double l) { return 1 / (1 + std::exp(-l)); }

// x . w over n values.
inline double dot(const double* x, const double* w, int64_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) s += x[i] * w[i];
  return s;
}

// The selection key and the weight value of each expert: (p, p) for softmax, (s + b, s) otherwise.
struct Scores {
  std::vector<double> key, value;
};
inline Scores router_scores(const RouterRule& rule, const std::vector<double>& logits,
                            const std::vector<double>& bias) {
  const size_t E = logits.size();
  Scores s{std::vector<double>(E), std::vector<double>(E)};
  if (rule.softmax) {
    double m = -INFINITY, sum = 0;
    for (double l : logits)
      if (!std::isnan(l)) m = std::max(m, l);
    for (size_t e = 0; e < E; ++e) sum += std::exp(logits[e] - m);
    for (size_t e = 0; e < E; ++e) s.key[e] = s.value[e] = std::exp(logits[e] - m) / sum;
  } else {
    for (size_t e = 0; e < E; ++e) {
      s.value[e] = std::sqrt(softplus(logits[e]));
      s.key[e] = s.value[e] + bias.at(e);
    }
  }
  return s;
}

// Expert ids by descending key, equal keys by the smaller id, NaN keys last.
inline std::vector<int32_t> ranked_ids(const std::vector<double>& key) {
  std::vector<int32_t> ids(key.size());
  std::iota(ids.begin(), ids.end(), 0);
  std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) {
    const bool na = std::isnan(key[a]), nb = std::isnan(key[b]);
    if (na != nb) return nb;
    if (!na && key[a] != key[b]) return key[a] > key[b];
    return a < b;
  });
  return ids;
}

// The learned router's k + 1 slots of one token from its E logits (bias: E values, used only by the
// rule without softmax) and its shared gate logit.
inline Route learned_route(const RouterRule& rule, const std::vector<double>& logits,
                           const std::vector<double>& bias, double gate_logit, int64_t k) {
  const Scores s = router_scores(rule, logits, bias);
  const std::vector<int32_t> order = ranked_ids(s.key);
  Route r;
  double sum = 0;
  for (int64_t j = 0; j < k; ++j) sum += s.value[order[j]];
  for (int64_t j = 0; j < k; ++j) {
    r.expert.push_back(order[j]);
    r.weight.push_back(s.value[order[j]] / sum * rule.scale);
  }
  r.expert.push_back(static_cast<int32_t>(logits.size()));
  r.weight.push_back(rule.shared_gate ? sigmoid(gate_logit) : 1.0);
  return r;
}

// The token-id router's slots of one token: `ids` its k table entries (any int64), `logit(e)` the
// logit of a valid expert e.
inline Route tid2eid_route(const RouterRule& rule, const std::vector<int64_t>& ids, int64_t E,
                           const std::function<double(int32_t)>& logit, double gate_logit) {
  Route r;
  std::vector<double> s;
  double sum = 0;
  for (int64_t id : ids) {
    const bool valid = id >= 0 && id < E;
    s.push_back(valid ? std::sqrt(softplus(logit(static_cast<int32_t>(id)))) : 0.0);
    r.expert.push_back(valid ? static_cast<int32_t>(id) : static_cast<int32_t>(E));
    sum += s.back();
  }
  for (double v : s) r.weight.push_back(sum == 0 ? 0.0 : v / sum * rule.scale);
  r.expert.push_back(static_cast<int32_t>(E));
  r.weight.push_back(rule.shared_gate ? sigmoid(gate_logit) : 1.0);
  return r;
}

}  // namespace moe_ref
