// A small bf16 expert fixture for the expert GEMM tests: a routing of a few tokens to experts 0, 1
// and the shared expert (with some invalid slots, so bucket E holds more rows than tokens), the
// sorted layout the library's sort makes of it under the tile config in force, random bf16 expert
// weights prepared through the shuffle exports (only the experts the routing reaches are filled),
// and the expert FFN of each slot in double.
#pragma once

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace moe_expert_test {

using velkora::test::DeviceBuffer;

inline uint16_t bf16_bits(double v) { return vk::bf16::from_float(static_cast<float>(v)).bits; }
inline double bf16_value(uint16_t b) { return vk::bf16::from_bits(b).to_float(); }

inline std::vector<uint16_t> random_bf16(size_t n, double scale, std::mt19937& rng) {
  velkora::test::UniformReal<double> d(-scale, scale);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = bf16_bits(d(rng));
  return v;
}

// The experts the routing reaches: 0, 1 and the shared expert E.
inline constexpr int32_t kRouted = 2;

struct Shape {
  int64_t H, E, k, I;
  int64_t slots() const { return k + 1; }
};
inline Shape active_shape() {
  velkora::MoeDims d;
  velkora::moe_dims(&d);
  return {d.hidden, d.experts, d.top_k, d.expert_inter};
}

// One expert's source weights (row-major, bf16 bits): gate and up I x H, down H x I.
struct ExpertWeights {
  std::vector<uint16_t> gate, up, down;
};

// Expert weights of the experts in `ids` (others stay zero pages), laid out by the shuffle exports
// one expert at a time into tensors of `count` experts, at index id - base.
struct ExpertTensors {
  ExpertTensors(const Shape& s, int64_t count)
      : gu(count * 2 * s.I * s.H), dn(count * s.H * s.I) {}
  DeviceBuffer<uint16_t> gu, dn;
};

inline void shuffle_into(const Shape& s, const ExpertWeights& w, ExpertTensors& t, int64_t index) {
  DeviceBuffer<uint16_t> gate(w.gate), up(w.up), down(w.down);
  if (velkora_moe_shuffle_gate_up(gate.get(), up.get(), t.gu.get() + index * 2 * s.I * s.H, 1,
                                  nullptr) != hipSuccess ||
      velkora_moe_shuffle_down(down.get(), t.dn.get() + index * s.H * s.I, 1, nullptr) !=
          hipSuccess)
    throw std::runtime_error("shuffle");
}

// The value of every bf16 bit pattern (the reference loops below read it and raw pointers: the
// sanitizer build runs them unoptimised).
inline const float* bf16_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (uint32_t b = 0; b < 65536; ++b) t[b] = static_cast<float>(bf16_value(static_cast<uint16_t>(b)));
    return t;
  }();
  return table.data();
}

// act (I values) and down (H values) of one row x in double: g and u from the bf16 weights,
// silu(g) u after the limit when `limit` (g <= 10, |u| <= 10), down from the act values given.
inline std::vector<double> ref_act(const Shape& s, const ExpertWeights& w, const uint16_t* x,
                                   bool limit) {
  const float* v = bf16_table();
  std::vector<double> xv(s.H), av(s.I);
  double *xs = xv.data(), *act = av.data();
  for (int64_t c = 0; c < s.H; ++c) xs[c] = v[x[c]];
  for (int64_t i = 0; i < s.I; ++i) {
    const uint16_t *gr = w.gate.data() + i * s.H, *ur = w.up.data() + i * s.H;
    double g = 0, u = 0;
    for (int64_t c = 0; c < s.H; ++c) {
      g += v[gr[c]] * xs[c];
      u += v[ur[c]] * xs[c];
    }
    if (limit) {
      g = std::min(g, 10.0);
      u = std::min(std::max(u, -10.0), 10.0);
    }
    act[i] = g / (1 + std::exp(-g)) * u;
  }
  return av;
}
inline std::vector<double> ref_down(const Shape& s, const ExpertWeights& w,
                                    const std::vector<double>& act) {
  const float* v = bf16_table();
  const double* a = act.data();
  std::vector<double> y(s.H);
  for (int64_t c = 0; c < s.H; ++c) {
    const uint16_t* dr = w.down.data() + c * s.I;
    double sum = 0;
    for (int64_t i = 0; i < s.I; ++i) sum += v[dr[i]] * a[i];
    y[c] = sum;
  }
  return y;
}

// The routing: token t's slot j < k goes to expert (t + 3 j) mod 2, except slot k - 1 on odd tokens
// (-1: an id outside 0..E) and slot k - 2 on every third token (E, the router's invalid slot), both
// with weight 0; slot k is the shared expert.
inline void make_routing(const Shape& s, int64_t M, std::vector<int32_t>& ids,
                         std::vector<float>& weights) {
  ids.clear();
  weights.clear();
  for (int64_t t = 0; t < M; ++t)
    for (int64_t j = 0; j <= s.k; ++j) {
      int32_t id = static_cast<int32_t>((t + 3 * j) % kRouted);
      float w = 0.1f + 0.01f * static_cast<float>(j);
      if (j == s.k) {
        id = static_cast<int32_t>(s.E);
      } else if (j == s.k - 1 && t % 2 == 1) {
        id = -1, w = 0.0f;
      } else if (j == s.k - 2 && t % 3 == 0) {
        id = static_cast<int32_t>(s.E), w = 0.0f;
      }
      ids.push_back(id);
      weights.push_back(w);
    }
}

// A workspace of M rows under the tile config in force, with the routing sorted into it.
struct SortedWorkspace {
  SortedWorkspace(const Shape& s, int64_t M_) : M(M_), buf(velkora::moe_workspace_bytes(M_)) {
    ws = velkora::moe_workspace_carve(M, buf.get());
    std::vector<int32_t> ids;
    std::vector<float> weights;
    make_routing(s, M, ids, weights);
    if (hipMemcpy(ws.topk_ids, ids.data(), 4 * ids.size(), hipMemcpyHostToDevice) != hipSuccess ||
        hipMemcpy(ws.topk_weights, weights.data(), 4 * weights.size(), hipMemcpyHostToDevice) !=
            hipSuccess)
      throw std::runtime_error("hipMemcpy");
    velkora::moe_sort(ws.topk_ids, ws.topk_weights, ws.sorted_ids, ws.tile_expert, ws.sort_meta,
                      ws.sorted_weights, ws.slot_index, ws.sort_counts, M, nullptr);
    T = velkora::moe_max_tiles(M);
    P = velkora::moe_padded_rows(M);
    sorted_ids.resize(P);
    tile_expert.resize(T);
    if (hipMemcpy(sorted_ids.data(), ws.sorted_ids, 4 * P, hipMemcpyDeviceToHost) != hipSuccess ||
        hipMemcpy(tile_expert.data(), ws.tile_expert, 4 * T, hipMemcpyDeviceToHost) != hipSuccess ||
        hipMemcpy(meta, ws.sort_meta, sizeof meta, hipMemcpyDeviceToHost) != hipSuccess)
      throw std::runtime_error("hipMemcpy");
    routing = ids;
  }
  int64_t M, T = 0, P = 0;
  DeviceBuffer<uint8_t> buf;
  velkora::MoeWorkspace ws;
  std::vector<int32_t> sorted_ids, tile_expert, routing;
  int32_t meta[64];
  int32_t tile_rows() const { return meta[2]; }
  // The bucket of sorted row r: the expert of its tile (rows past the used tiles: -1).
  int32_t bucket_of_row(int64_t r) const {
    const int64_t tile = r / tile_rows();
    return tile < meta[0] ? tile_expert[tile] : -1;
  }
};

}  // namespace moe_expert_test
