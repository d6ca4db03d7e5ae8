// A split-layer fixture: the whole-layer fixture's router, rows and dense reference, with routed
// experts in a k-quant or low-bit form in tensors of E experts and a shared expert in tensors of
// its own (k-quant or bf16), all prepared through the shuffle exports: k-quant experts one at a
// time (each laid out alone at its place), low-bit panels at full size for E experts with only the
// experts the router reaches filled (the others stay zero blocks). The reference takes each weight
// as the GEMMs do, its dequantised value rounded to bf16.
#pragma once

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "moe_kquant/kquant_expert_fixture.h"
#include "moe_layer/layer_fixture.h"
#include "moe_lowbit/lowbit_fixture.h"

namespace split_test {

using layer_test::DeviceBuffer;
using moe_test::Geo;

// Which export a fixture runs.
enum class Form { KQuant, Lowbit, LowbitKQuantDown, Tid2eid };

// The formats of one layer: routed gate_up and down (k-quant or low-bit ids as the form has them),
// shared gate_up and down (k-quant ids; kBf16Shared for a bf16 shared expert).
inline constexpr int32_t kBf16Shared = -1;
struct Formats {
  Form form;
  int32_t gu, dn, shared_gu = kBf16Shared, shared_dn = kBf16Shared;
  bool lowbit_gate_up() const { return form != Form::KQuant; }
  bool lowbit_down() const { return form == Form::Lowbit || form == Form::Tid2eid; }
  bool bf16_shared() const { return shared_gu == kBf16Shared; }
};

class SplitLayer : public layer_test::Layer {
 public:
  // `rows` token rows of geometry g; with a token-id table (Form::Tid2eid) the rows route by it:
  // row t takes token id token_ids[t], whose k table entries are `table_rows[t]`.
  SplitLayer(const Geo& g, int64_t rows, const Formats& f,
             const std::vector<std::vector<int64_t>>& table_rows = {})
      : Layer(g, rows, false), f_(f) {
    if (!table_rows.empty()) route_by_table(table_rows);
    std::vector<int32_t> routed;
    for (int32_t e : reached())
      if (e < g.E) routed.push_back(e);
    std::mt19937 rng(17 + f.gu + 7 * f.dn + g.id);
    const int32_t E = static_cast<int32_t>(g.E);
    using lowbit_test::LowbitTensor;
    using velkora::gemm_core::MoeRole;
    if (f.lowbit_gate_up()) {
      lb_gu_ = std::make_unique<LowbitTensor>(f.gu, MoeRole::GateUp, E, routed, rng);
      for (int32_t e : routed) {
        Weights& w = w_[e];
        w.gate = bf16_rows(lb_gu_->row(e, 0, g.H), g.I * g.H);
        w.up = bf16_rows(lb_gu_->row(e, g.I, g.H), g.I * g.H);
      }
    }
    if (f.lowbit_down()) {
      lb_dn_ = std::make_unique<LowbitTensor>(f.dn, MoeRole::Down, E, routed, rng);
      for (int32_t e : routed) w_[e].down = bf16_rows(lb_dn_->row(e, 0, g.I), g.H * g.I);
    }
    // K-quant roles of the routed experts: each expert shuffled alone, then copied into place (a
    // low-bit gate_up form takes only the down planes; its one-expert gate_up is left unused).
    const int32_t kq_gu = f.lowbit_gate_up() ? 8 : f.gu;
    if (!f.lowbit_gate_up() || !f.lowbit_down()) {
      kq_ = std::make_unique<KQuantPlanes>(f.lowbit_gate_up() ? kNoGateUp : f.gu, f.dn, E);
      for (int32_t e : routed) {
        const moe_kquant_test::KQuantExperts one(shape(), kq_gu, f.dn, 1, 100 + e);
        if (!f.lowbit_gate_up()) {
          kq_->put_gate_up(e, one);
          w_[e].gate = one.weights[0].gate;
          w_[e].up = one.weights[0].up;
        }
        kq_->put_down(e, one);
        w_[e].down = one.weights[0].down;
      }
    }
    // The shared expert (id E): one expert's planes or bf16 tensors.
    if (f.bf16_shared()) {
      Weights& w = w_[E];
      const float a = 4.5f / std::sqrt(static_cast<float>(g.H)),
                  b = 3.0f / std::sqrt(static_cast<float>(g.I));
      w.gate.resize(g.I * g.H);
      w.up.resize(g.I * g.H);
      w.down.resize(g.H * g.I);
      for (int64_t n = 0; n < g.I * g.H; ++n) {
        w.gate[n] = layer_test::hashed_weight(901, n, a);
        w.up[n] = layer_test::hashed_weight(902, n, a);
        w.down[n] = layer_test::hashed_weight(903, n, b);
      }
      shared_gu_ = std::make_unique<DeviceBuffer<uint8_t>>(2 * g.I * g.H * 2);
      shared_dn_ = std::make_unique<DeviceBuffer<uint8_t>>(g.H * g.I * 2);
      DeviceBuffer<uint16_t> dg(w.gate), du(w.up), dd(w.down);
      EXPECT_EQ(velkora_moe_shuffle_gate_up(dg.get(), du.get(), shared_gu_->get(), 1, nullptr),
                hipSuccess);
      EXPECT_EQ(velkora_moe_shuffle_down(dd.get(), shared_dn_->get(), 1, nullptr), hipSuccess);
    } else {
      shared_kq_ = std::make_unique<moe_kquant_test::KQuantExperts>(shape(), f.shared_gu,
                                                                     f.shared_dn, 1, 77);
      w_[E] = {shared_kq_->weights[0].gate, shared_kq_->weights[0].up,
               shared_kq_->weights[0].down};
    }
    for (const auto& [e, w] : w_) add_rows(e, {g.H, g.I, w.gate.data(), w.up.data(), w.down.data()});
  }

  // The layer through its export on the first M rows, the tile forced to {rows, lds} (rows 0: by
  // M). A bf16 shared expert passes shared formats 0 (not checked: its metas are null).
  std::vector<double> run(int64_t M, int32_t rows = 0, int32_t lds = 0) const {
    return run_layer(M, rows, lds, [&](const void* x, const void* router_w, void* out, void* ws) {
      return call(x, router_w, out, ws, M, nullptr);
    });
  }

  // One export call with these operands.
  hipError_t call(const void* x, const void* router_w, void* out, void* ws, int64_t M,
                  hipStream_t stream) const {
    const int32_t sgu = f_.bf16_shared() ? 0 : f_.shared_gu, sdn = f_.bf16_shared() ? 0 : f_.shared_dn;
    const void* sg = f_.bf16_shared() ? shared_gu_->get() : static_cast<const void*>(shared_kq_->gu_q());
    const void* sd = f_.bf16_shared() ? shared_dn_->get() : static_cast<const void*>(shared_kq_->dn_q());
    const void* sgm = f_.bf16_shared() ? nullptr : shared_kq_->gu_m();
    const void* sdm = f_.bf16_shared() ? nullptr : shared_kq_->dn_m();
    switch (f_.form) {
      case Form::KQuant:
        return velkora_fused_moe_kquant_split(f_.gu, f_.dn, sgu, sdn, x, router_w,
                                              kq_->gu_quant->get(), kq_->gu_meta->get(),
                                              kq_->dn_quant->get(), kq_->dn_meta->get(), sg, sgm,
                                              sd, sdm, out, ws, M, stream);
      case Form::Lowbit:
        return velkora_fused_moe_lowbit_split(f_.gu, f_.dn, sgu, sdn, x, router_w,
                                              lb_gu_->p0->get(), lb_gu_->p1->get(),
                                              lb_gu_->p2->get(), lb_dn_->p0->get(),
                                              lb_dn_->p1->get(), lb_dn_->p2->get(), sg, sgm, sd,
                                              sdm, out, ws, M, stream);
      case Form::LowbitKQuantDown:
        return velkora_fused_moe_lowbit_kquant_down_split(
            f_.gu, f_.dn, sgu, sdn, x, router_w, lb_gu_->p0->get(), lb_gu_->p1->get(),
            lb_gu_->p2->get(), kq_->dn_quant->get(), kq_->dn_meta->get(), sg, sgm, sd, sdm, out,
            ws, M, stream);
      case Form::Tid2eid:
        return velkora_moe_experts_lowbit_split_tid2eid(
            f_.gu, f_.dn, sgu, sdn, x, router_w, table_->get(), token_ids_->get(),
            lb_gu_->p0->get(), lb_gu_->p1->get(), lb_gu_->p2->get(), lb_dn_->p0->get(),
            lb_dn_->p1->get(), lb_dn_->p2->get(), sg, sgm, sd, sdm, out, ws, M, stream);
    }
    return hipErrorInvalidValue;
  }

 private:
  struct Weights {
    std::vector<uint16_t> gate, up, down;  // bf16 bits: gate, up I x H; down H x I
  };
  // K-quant planes of E experts, filled one expert at a time.
  static constexpr int32_t kNoGateUp = -1;
  struct KQuantPlanes {
    KQuantPlanes(int32_t gu_fmt, int32_t dn_fmt, int32_t E)
        : dn_quant(std::make_unique<DeviceBuffer<uint8_t>>(velkora_moe_kquant_down_quant_bytes(dn_fmt, E))),
          dn_meta(std::make_unique<DeviceBuffer<uint8_t>>(velkora_moe_kquant_down_meta_bytes(dn_fmt, E))) {
      if (gu_fmt == kNoGateUp) return;
      gu_quant = std::make_unique<DeviceBuffer<uint8_t>>(velkora_moe_kquant_gate_up_quant_bytes(gu_fmt, E));
      gu_meta = std::make_unique<DeviceBuffer<uint8_t>>(velkora_moe_kquant_gate_up_meta_bytes(gu_fmt, E));
    }
    static void copy(uint8_t* dst, const uint8_t* src, int64_t n) {
      ASSERT_EQ(hipMemcpy(dst, src, n, hipMemcpyDeviceToDevice), hipSuccess);
    }
    void put_gate_up(int32_t e, const moe_kquant_test::KQuantExperts& one) {
      copy(gu_quant->get() + e * one.quant_bytes_gu, one.gu_quant.get(), one.quant_bytes_gu);
      copy(gu_meta->get() + e * one.meta_gu, one.gu_meta.get(), one.meta_gu);
    }
    void put_down(int32_t e, const moe_kquant_test::KQuantExperts& one) {
      copy(dn_quant->get() + e * one.quant_bytes_dn, one.dn_quant.get(), one.quant_bytes_dn);
      copy(dn_meta->get() + e * one.meta_dn, one.dn_meta.get(), one.meta_dn);
    }
    std::unique_ptr<DeviceBuffer<uint8_t>> dn_quant, dn_meta, gu_quant, gu_meta;
  };

  moe_expert_test::Shape shape() const { return {g_.H, g_.E, g_.k, g_.I}; }

  // n exact weight values as the GEMMs take them: bf16 bits.
  static std::vector<uint16_t> bf16_rows(const float* v, int64_t n) {
    std::vector<uint16_t> out(n);
    for (int64_t i = 0; i < n; ++i) out[i] = vk::bf16::from_float(v[i]).bits;
    return out;
  }

  // Routes row t by its table entries: token id 1000 + 37 t, the table holding `entries[t]` there
  // and zeros (expert 0) elsewhere.
  void route_by_table(const std::vector<std::vector<int64_t>>& entries) {
    const int64_t V = g_.id == 2 ? 129280 : 248320;
    std::vector<int64_t> table(V * g_.k, 0);
    std::vector<int32_t> ids;
    for (size_t t = 0; t < routes_.size(); ++t) {
      const int32_t id = static_cast<int32_t>(1000 + 37 * t);
      ids.push_back(id);
      const std::vector<int64_t>& row = entries.at(t);
      std::copy(row.begin(), row.end(), table.begin() + id * g_.k);
      const uint16_t* xt = x_.data() + t * g_.H;
      routes_[t] = moe_ref::tid2eid_route(
          rw_.rule, row, g_.E, [&](int32_t e) { return rw_.logit(xt, e); }, rw_.gate_logit(xt));
    }
    table_ = std::make_unique<DeviceBuffer<int64_t>>(table);
    token_ids_ = std::make_unique<DeviceBuffer<int32_t>>(ids);
  }

  Formats f_;
  std::map<int32_t, Weights> w_;
  std::unique_ptr<lowbit_test::LowbitTensor> lb_gu_, lb_dn_;
  std::unique_ptr<KQuantPlanes> kq_;
  std::unique_ptr<moe_kquant_test::KQuantExperts> shared_kq_;
  std::unique_ptr<DeviceBuffer<uint8_t>> shared_gu_, shared_dn_;
  std::unique_ptr<DeviceBuffer<int64_t>> table_;
  std::unique_ptr<DeviceBuffer<int32_t>> token_ids_;
};

}  // namespace split_test
