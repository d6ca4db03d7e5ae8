// Fixtures of the low-bit expert tests: low-bit expert tensors of a few experts laid out by the
// shuffle exports, a hand-made sorted layout (every token routed to every expert, slot j = expert
// j, no shared bucket), and one role call through the format switch of the active geometry.
#pragma once

#include <velkora/velkora.h>

#include <gtest/gtest.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "gemm_core/gemm_w_iquant.h"
#include "moe/moe_experts_lowbit_table.h"
#include "moe/moe_plan.h"
#include "moe/moe_sorted_layout.h"
#include "moe_lowbit/lowbit_reference.h"
#include "support/device_buffer.h"
#include "support/sanitized.h"

namespace lowbit_test {

using velkora::test::DeviceBuffer;
using velkora::gemm_core::MoeRole;

using velkora::test::kSanitized;

inline double bf16_value(uint16_t b) { return vk::bf16::from_bits(b).to_float(); }
inline uint16_t bf16_bits(double v) { return vk::bf16::from_float(static_cast<float>(v)).bits; }

struct Geo {
  int64_t H, I, k;
  int64_t N(MoeRole r) const { return r == MoeRole::GateUp ? 2 * I : H; }
  int64_t K(MoeRole r) const { return r == MoeRole::GateUp ? H : I; }
};
inline Geo active_geo() {
  velkora::MoeDims d;
  velkora::moe_dims(&d);
  return {d.hidden, d.expert_inter, d.top_k};
}

// One role's tensor of `experts` experts, of which the experts in `filled` hold random blocks
// (the others stay zero pages: the shuffle runs only the filled experts' blocks): their
// dequantised rows (N x K each; gate|up: the I gate rows, then the I up rows) and the planes.
struct LowbitTensor {
  LowbitTensor(int32_t fmt_, MoeRole role, int32_t experts_, const std::vector<int32_t>& filled,
               std::mt19937& rng)
      : fmt(fmt_), experts(experts_), geo(active_geo()) {
    const int64_t N = geo.N(role), K = geo.K(role);
    const bool gu = role == MoeRole::GateUp;
    stride = gu ? velkora_moe_lowbit_gate_up_stride(experts) : velkora_moe_lowbit_down_stride(experts);
    auto bytes = [&](auto gate_up_bytes, auto down_bytes) {
      return std::max<int64_t>(1, gu ? gate_up_bytes(fmt, experts) : down_bytes(fmt, experts));
    };
    p0 = std::make_unique<DeviceBuffer<uint8_t>>(
        bytes(velkora_moe_lowbit_gate_up_p0_bytes, velkora_moe_lowbit_down_p0_bytes));
    p1 = std::make_unique<DeviceBuffer<uint8_t>>(
        bytes(velkora_moe_lowbit_gate_up_p1_bytes, velkora_moe_lowbit_down_p1_bytes));
    p2 = std::make_unique<DeviceBuffer<uint8_t>>(
        bytes(velkora_moe_lowbit_gate_up_p2_bytes, velkora_moe_lowbit_down_p2_bytes));
    // Source tensors of all experts (gate|up: a gate and an up tensor of I rows an expert).
    const int64_t src_rows = gu ? geo.I : N;
    const int64_t expert_bytes = src_rows * (K / kBlock[fmt].weights) * kBlock[fmt].bytes;
    DeviceBuffer<uint8_t> a(experts * expert_bytes), b(gu ? experts * expert_bytes : 1);
    for (int32_t e : filled) {
      std::vector<float>& v = values[e];
      v.resize(N * K);
      for (int half = 0; half < (gu ? 2 : 1); ++half) {
        const Rows r = random_rows(fmt, src_rows, K, rng);
        std::copy(r.values.begin(), r.values.end(), v.begin() + half * geo.I * K);
        if (hipMemcpy((half ? b : a).get() + e * expert_bytes, r.bytes.data(), r.bytes.size(),
                      hipMemcpyHostToDevice) != hipSuccess)
          throw std::runtime_error("hipMemcpy");
      }
    }
    hipError_t st;
    {
      vkrt::ScopedOptions o({.block_filter = [&](dim3 blk) {
        return std::find(filled.begin(), filled.end(), static_cast<int32_t>(blk.y)) != filled.end();
      }});
      st = gu ? velkora_moe_lowbit_shuffle_gate_up(fmt, a.get(), b.get(), p0->get(), p1->get(),
                                                   p2->get(), experts, nullptr)
              : velkora_moe_lowbit_shuffle_down(fmt, a.get(), p0->get(), p1->get(), p2->get(),
                                                experts, nullptr);
    }
    if (st != hipSuccess || hipDeviceSynchronize() != hipSuccess)
      throw std::runtime_error("low-bit shuffle");
  }
  LowbitTensor(int32_t fmt_, MoeRole role, int32_t experts_, std::mt19937& rng)
      : LowbitTensor(fmt_, role, experts_, first(experts_), rng) {}
  static std::vector<int32_t> first(int32_t n) {
    std::vector<int32_t> v(n);
    for (int32_t e = 0; e < n; ++e) v[e] = e;
    return v;
  }
  velkora::gemm_core::LowbitPlanes planes() const {
    return {p0->get(), p1->get(), p2->get(), stride};
  }
  // Weight (n, c) of expert e: its exact value, or (bf16) as it enters the GEMM.
  double w(int32_t e, int64_t n, int64_t c, int64_t K, bool bf16 = true) const {
    const float v = row(e, n, K)[c];
    return bf16 ? vk::bf16::from_float(v).to_float() : v;
  }
  // Row n of expert e (K exact values).
  const float* row(int32_t e, int64_t n, int64_t K) const { return values.at(e).data() + n * K; }
  int32_t fmt, experts;
  Geo geo;
  int64_t stride;
  std::map<int32_t, std::vector<float>> values;
  std::unique_ptr<DeviceBuffer<uint8_t>> p0, p1, p2;
};

// Every one of M tokens routed to each expert of `list` (slot j = list entry j), each expert's
// rows in whole tiles of `tile_rows`.
struct Layout {
  Layout(const Geo& g, int64_t M_, const std::vector<int32_t>& list, int32_t tile_rows) : M(M_) {
    const int32_t experts = static_cast<int32_t>(list.size());
    const int64_t per = (M + tile_rows - 1) / tile_rows;
    T = per * experts;
    std::vector<int32_t> meta(64, 0), tile_e(T);
    ids.assign(T * tile_rows, velkora::kMoePadRow);
    for (int32_t e = 0; e < experts; ++e) {
      for (int64_t t = 0; t < M; ++t)
        ids[e * per * tile_rows + t] = static_cast<int32_t>(t * (g.k + 1) + e);
      for (int64_t i = 0; i < per; ++i) tile_e[e * per + i] = list[e];
    }
    meta[velkora::kMetaUsedTiles] = static_cast<int32_t>(T);
    meta[velkora::kMetaSharedTile] = static_cast<int32_t>(T);
    meta[velkora::kMetaTileRows] = tile_rows;
    d_ids = std::make_unique<DeviceBuffer<int32_t>>(ids);
    d_tiles = std::make_unique<DeviceBuffer<int32_t>>(tile_e);
    d_meta = std::make_unique<DeviceBuffer<int32_t>>(meta);
    tile_expert = tile_e;
    rows = tile_rows;
  }
  velkora::GroupedGemmTiles map() const {
    return velkora::moe_tile_map(d_ids->get(), d_tiles->get(), d_meta->get(), T, M, nullptr,
                                 velkora::kMoeAllExperts, 0);
  }
  int64_t P() const { return static_cast<int64_t>(ids.size()); }
  int32_t expert_of_row(int64_t r) const { return tile_expert[r / rows]; }
  int64_t M, T;
  int32_t rows;
  std::vector<int32_t> ids, tile_expert;
  std::unique_ptr<DeviceBuffer<int32_t>> d_ids, d_tiles, d_meta;
};

// One role call through the format switch of the active geometry.
inline void run_role(MoeRole role, int32_t fmt, int64_t M, bool narrow, velkora::MoeTileConfig tc,
                     const vk::bf16* a, const velkora::gemm_core::LowbitPlanes& pl,
                     const velkora::GroupedGemmTiles& tiles, vk::bf16* c) {
  using namespace velkora::gemm_core;
  velkora::with_moe_geometry([&](auto g) {
    using G = decltype(g);
    constexpr int H = G::kHidden, I = G::kMoeInter;
    if (role == MoeRole::GateUp)
      dispatch_moe_lowbit_by_format<MoeRole::GateUp, H, I>(fmt, M, narrow, tc, a, pl, tiles, c, nullptr);
    else
      dispatch_moe_lowbit_by_format<MoeRole::Down, H, I>(fmt, M, narrow, tc, a, pl, tiles, c, nullptr);
  });
}

// The expected output of sorted row r: gate_up the activated I columns (with geometry 2's limit),
// down the H columns, from bf16 weights and A in double. Only the output columns `keep` accepts
// are computed (the others stay 0; empty: all of them); `unlimited`, when given, receives the same
// columns without the limit.
inline std::vector<double> reference_row(const LowbitTensor& w, MoeRole role, const Layout& lay,
                                         const std::vector<uint16_t>& a, int64_t r, bool limit,
                                         const std::function<bool(int64_t)>& keep = {},
                                         std::vector<double>* unlimited = nullptr) {
  const Geo& g = w.geo;
  const int64_t N = g.N(role), K = g.K(role);
  const int32_t e = lay.expert_of_row(r);
  const int64_t arow = role == MoeRole::GateUp ? lay.ids[r] / (g.k + 1) : r;
  std::vector<double> x(K);
  for (int64_t c = 0; c < K; ++c) x[c] = bf16_value(a[arow * K + c]);
  auto dot = [&](int64_t n) {
    const float* row = w.row(e, n, K);
    double s = 0;
    for (int64_t c = 0; c < K; ++c) s += vk::bf16::from_float(row[c]).to_float() * x[c];
    return s;
  };
  const int64_t cols = role == MoeRole::GateUp ? g.I : N;
  std::vector<double> out(cols, 0.0);
  if (unlimited) unlimited->assign(cols, 0.0);
  for (int64_t f = 0; f < cols; ++f) {
    if (keep && !keep(f)) continue;
    if (role == MoeRole::Down) {
      out[f] = dot(f);
      if (unlimited) (*unlimited)[f] = out[f];
      continue;
    }
    const double gv = dot(f), uv = dot(g.I + f);
    auto act = [](double gl, double ul) { return gl / (1 + std::exp(-gl)) * ul; };
    out[f] = limit ? act(std::min(gv, 10.0), std::min(std::max(uv, -10.0), 10.0)) : act(gv, uv);
    if (unlimited) (*unlimited)[f] = act(gv, uv);
  }
  return out;
}

}  // namespace lowbit_test
