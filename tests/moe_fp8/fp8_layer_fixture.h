// The whole-layer fixture with fp8 experts: the bf16 layer fixture's router, rows and reference,
// with e4m3 expert weights and bf16 128 x 128 block scales for the experts the router reaches,
// each re-laid through the fp8 shuffle and scale shuffle exports one expert at a time. The
// reference dequantises with a decoder written from the e4m3 definition, in double.
#pragma once

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "moe_layer/layer_fixture.h"

namespace fp8_layer_test {

using layer_test::DeviceBuffer;
using moe_test::Geo;

// e4m3 (finite form): sign, 4 exponent bits (bias 7), 3 mantissa bits; exponent 0 is subnormal,
// exponent 15 with mantissa 7 is NaN (no infinities).
inline double e4m3(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  if (e == 15 && m == 7) return NAN;
  const double v = e == 0 ? std::ldexp(m / 8.0, -6) : std::ldexp(1.0 + m / 8.0, e - 7);
  return b & 0x80 ? -v : v;
}

// A code from a hashed uniform r in (-1, 1): the sign of r, exponents 4..8 (magnitudes 1/8 .. 3.75)
// and every mantissa; about one in a hundred a subnormal (exponent 0, zero included).
inline uint8_t fp8_code(uint64_t seed, uint64_t index) {
  const double r = moe_ref::bf16_value(layer_test::hashed_weight(seed, index, 1.0f));
  const double m = std::fabs(r);
  const int e = m < 0.01 ? 0 : 4 + static_cast<int>(m * 5) % 5;
  const int man = static_cast<int>(m * 400) % 8;
  return static_cast<uint8_t>((r < 0 ? 0x80 : 0) | (e << 3) | man);
}

class Fp8Layer : public layer_test::Layer {
 public:
  // unit_scales: every scale 1, and the bf16 tensors of the base fixture hold the same values
  // (e4m3 values are bf16 values), so run() and run_fp8() compute the same layer.
  Fp8Layer(const Geo& g, int64_t rows, bool unit_scales = false)
      : Layer(g, rows, false), unit_(unit_scales) {
    const int64_t E1 = g.E + 1, ib = g.I / 128, hb = g.H / 128;
    w8_gu_ = std::make_unique<DeviceBuffer<uint8_t>>(E1 * 2 * g.I * g.H);
    w8_dn_ = std::make_unique<DeviceBuffer<uint8_t>>(E1 * g.H * g.I);
    s_gu_ = std::make_unique<DeviceBuffer<uint16_t>>(E1 * 2 * ib * hb);
    s_dn_ = std::make_unique<DeviceBuffer<uint16_t>>(E1 * hb * ib);
    for (int32_t e : reached()) fill_fp8_expert(e, 1.0f);
  }

  // Fills expert e: codes and scales, re-laid through the exports, and its reference rows for
  // every token that routes to it: the fp8 layer's, without any limit (reference(M, false)), and
  // with the bf16 experts' limit of the geometry (reference(M), which the fp8 layer must not
  // follow on geometry 2). `boost` multiplies the scales of the first 128 gate and up rows, so
  // that their sums leave the limit's range.
  void fill_fp8_expert(int32_t e, float boost) {
    const int64_t H = g_.H, I = g_.I, ib = I / 128, hb = H / 128;
    const float a = 4.5f / std::sqrt(static_cast<float>(H)), b = 3.0f / std::sqrt(static_cast<float>(I));
    std::vector<uint8_t> gate(I * H), up(I * H), down(H * I);
    for (int64_t n = 0; n < I * H; ++n) {
      gate[n] = fp8_code(5 * e + 1, n);
      up[n] = fp8_code(5 * e + 2, n);
    }
    for (int64_t n = 0; n < H * I; ++n) down[n] = fp8_code(5 * e + 3, n);
    // Scales of about the fixture's weight range, 0.5 .. 1.5 of it.
    auto scale = [&](uint64_t seed, int64_t i, float range) {
      if (unit_) return router_test::bf(1.0f);
      const double r = moe_ref::bf16_value(layer_test::hashed_weight(seed, i, 0.5f));
      return router_test::bf(static_cast<float>((1.0 + r) * range / 2));
    };
    std::vector<uint16_t> gs(ib * hb), us(ib * hb), ds(hb * ib);
    for (int64_t i = 0; i < ib * hb; ++i) {
      const float bst = i < hb ? boost : 1.0f;  // block row 0: feature rows 0..127
      gs[i] = router_test::bf(static_cast<float>(moe_ref::bf16_value(scale(5 * e + 4, 2 * i, a)) * bst));
      us[i] = router_test::bf(static_cast<float>(moe_ref::bf16_value(scale(5 * e + 4, 2 * i + 1, a)) * bst));
      ds[i] = scale(5 * e + 5, i, b);
    }
    {
      DeviceBuffer<uint8_t> dg(gate), du(up), dd(down);
      DeviceBuffer<uint16_t> dgs(gs), dus(us), dds(ds);
      ASSERT_EQ(velkora_moe_shuffle_gate_up_fp8(dg.get(), du.get(), w8_gu_->get() + e * 2 * I * H,
                                                1, nullptr),
                hipSuccess);
      ASSERT_EQ(velkora_moe_shuffle_down_fp8(dd.get(), w8_dn_->get() + e * H * I, 1, nullptr),
                hipSuccess);
      ASSERT_EQ(velkora_moe_scale_shuffle_gate_up_fp8(dgs.get(), dus.get(),
                                                      s_gu_->get() + e * 2 * ib * hb, 1, nullptr),
                hipSuccess);
      ASSERT_EQ(velkora_moe_scale_shuffle_down_fp8(dds.get(), s_dn_->get() + e * hb * ib, 1, nullptr),
                hipSuccess);
    }
    // The dequantised weights: code value x its block's scale, exact in double. Every element is
    // written, so the buffers of the previous expert are reused as they stand.
    static const std::vector<double> value = [] {
      std::vector<double> v(256);
      for (int c = 0; c < 256; ++c) v[c] = e4m3(static_cast<uint8_t>(c));
      return v;
    }();
    moe_ref::DenseExpert& w = dense_;
    w.H = H;
    w.I = I;
    w.gate.resize(I * H);
    w.up.resize(I * H);
    w.down.resize(H * I);
    for (int64_t i = 0; i < I; ++i)
      for (int64_t h = 0; h < H; ++h) {
        const int64_t blk = (i / 128) * hb + h / 128;
        w.gate[i * H + h] = value[gate[i * H + h]] * moe_ref::bf16_value(gs[blk]);
        w.up[i * H + h] = value[up[i * H + h]] * moe_ref::bf16_value(us[blk]);
      }
    for (int64_t c = 0; c < H; ++c)
      for (int64_t i = 0; i < I; ++i)
        w.down[c * I + i] = value[down[c * I + i]] * moe_ref::bf16_value(ds[(c / 128) * ib + i / 128]);
    if (unit_) fill_bf16_copy(e, w);
    for (int64_t t = 0; t < static_cast<int64_t>(routes_.size()); ++t) {
      const std::vector<int32_t>& ids = routes_[t].expert;
      if (std::find(ids.begin(), ids.end(), e) == ids.end()) continue;
      std::vector<double> xt(H);
      for (int64_t h = 0; h < H; ++h) xt[h] = moe_ref::bf16_value(x_[t * H + h]);
      unlimited_[{e, t}] = moe_ref::swiglu_expert(w, xt.data());
      rows_[{e, t}] = moe_ref::swiglu_expert(w, xt.data(), moe_ref::activation_limit(g_.id));
    }
  }

  // The layer through velkora_fused_moe_fp8 on the first M rows, with the tile forced to
  // {rows, lds} (rows 0: by M) and the fp8 narrow knob at `narrow`; returns the output's values.
  std::vector<double> run_fp8(int64_t M, int32_t rows, int32_t lds, int32_t narrow = 4) const {
    velkora_moe_dispatch_force(rows, lds);
    velkora_moe_fp8_narrow_force_max_m(narrow);
    DeviceBuffer<uint8_t> ws(static_cast<size_t>(velkora_moe_workspace_bytes(M)));
    DeviceBuffer<uint16_t> out(M * g_.H);
    EXPECT_EQ(velkora_fused_moe_fp8(dx_->get(), rw_.panel_ptr(), w8_gu_->get(), w8_dn_->get(),
                                    s_gu_->get(), s_dn_->get(), out.get(), ws.get(), M, nullptr),
              hipSuccess);
    velkora_moe_dispatch_force(0, 0);
    velkora_moe_fp8_narrow_force_max_m(4);
    std::vector<double> v;
    for (uint16_t x : out.host()) v.push_back(moe_ref::bf16_value(x));
    v.resize(M * g_.H);
    return v;
  }

 private:
  // The same values as bf16 experts in the base fixture's tensors (scales 1: exact).
  void fill_bf16_copy(int32_t e, const moe_ref::DenseExpert& w) {
    const int64_t H = g_.H, I = g_.I;
    auto bits = [](const std::vector<double>& v) {
      std::vector<uint16_t> o(v.size());
      for (size_t i = 0; i < v.size(); ++i) o[i] = router_test::bf(static_cast<float>(v[i]));
      return o;
    };
    DeviceBuffer<uint16_t> dg(bits(w.gate)), du(bits(w.up)), dd(bits(w.down));
    ASSERT_EQ(velkora_moe_shuffle_gate_up(dg.get(), du.get(), w_gu_->get() + e * 2 * I * H, 1,
                                          nullptr),
              hipSuccess);
    ASSERT_EQ(velkora_moe_shuffle_down(dd.get(), w_dn_->get() + e * H * I, 1, nullptr), hipSuccess);
  }

  bool unit_;
  std::unique_ptr<DeviceBuffer<uint8_t>> w8_gu_, w8_dn_;
  std::unique_ptr<DeviceBuffer<uint16_t>> s_gu_, s_dn_;
  moe_ref::DenseExpert dense_{};  // the expert fill_fp8_expert dequantised last
};

}  // namespace fp8_layer_test
