// A k-quant expert fixture: random GGUF blocks (tests/kquant/kquant_reference.h) for a few experts
// of the active geometry, laid out by the MoE k-quant shuffle exports with that expert count, and
// the same weights through the plain GGUF dequantiser, rounded to bf16 (the weight the expert GEMMs
// multiply), for the expert FFN in double of tests/moe_experts/expert_fixture.h.
#pragma once

#include <velkora/velkora.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kquant/kquant_reference.h"
#include "moe_experts/expert_fixture.h"
#include "support/device_buffer.h"

namespace moe_kquant_test {

using moe_expert_test::ExpertWeights;
using moe_expert_test::Shape;
using velkora::test::DeviceBuffer;

// `rows` GGUF rows of K weights as bf16 bits of their dequantised values.
inline std::vector<uint16_t> dequant_bf16(int fmt, const std::vector<uint8_t>& gguf, int64_t rows,
                                          int64_t K) {
  std::vector<uint16_t> out(rows * K);
  std::vector<float> row(K);
  for (int64_t r = 0; r < rows; ++r) {
    kqref::dequant_row(fmt, gguf.data() + r * kqref::row_bytes(fmt, K), K, row.data());
    for (int64_t c = 0; c < K; ++c) out[r * K + c] = kqref::bf16_bits(row[c]);
  }
  return out;
}

// `count` experts of format fmt (gate_up and down in the same format, or down in dn_fmt).
struct KQuantExperts {
  KQuantExperts(const Shape& s, int fmt, int dn_fmt, int32_t count, uint64_t seed)
      : gu_quant(velkora_moe_kquant_gate_up_quant_bytes(fmt, count)),
        gu_meta(velkora_moe_kquant_gate_up_meta_bytes(fmt, count)),
        dn_quant(velkora_moe_kquant_down_quant_bytes(dn_fmt, count)),
        dn_meta(velkora_moe_kquant_down_meta_bytes(dn_fmt, count)) {
    const auto gate = kqref::random_rows(fmt, count * s.I, s.H, seed);
    const auto up = kqref::random_rows(fmt, count * s.I, s.H, seed + 1);
    const auto down = kqref::random_rows(dn_fmt, count * s.H, s.I, seed + 2);
    DeviceBuffer<uint8_t> g(gate), u(up), d(down);
    if (velkora_moe_kquant_shuffle_gate_up(fmt, g.get(), u.get(), gu_quant.get(), gu_meta.get(),
                                           count, nullptr) != hipSuccess ||
        velkora_moe_kquant_shuffle_down(dn_fmt, d.get(), dn_quant.get(), dn_meta.get(), count,
                                        nullptr) != hipSuccess)
      throw std::runtime_error("k-quant shuffle");
    const auto gd = dequant_bf16(fmt, gate, count * s.I, s.H);
    const auto ud = dequant_bf16(fmt, up, count * s.I, s.H);
    const auto dd = dequant_bf16(dn_fmt, down, count * s.H, s.I);
    for (int32_t e = 0; e < count; ++e) {
      const int64_t g0 = e * s.I * s.H, d0 = e * s.H * s.I;
      weights.push_back({{gd.begin() + g0, gd.begin() + g0 + s.I * s.H},
                         {ud.begin() + g0, ud.begin() + g0 + s.I * s.H},
                         {dd.begin() + d0, dd.begin() + d0 + s.H * s.I}});
    }
    quant_bytes_gu = velkora_moe_kquant_gate_up_quant_bytes(fmt, 1) - 4;  // per expert (pad 4)
    quant_bytes_dn = velkora_moe_kquant_down_quant_bytes(dn_fmt, 1) - 4;
    meta_gu = velkora_moe_kquant_gate_up_meta_bytes(fmt, 1);
    meta_dn = velkora_moe_kquant_down_meta_bytes(dn_fmt, 1);
  }
  // The planes of expert e alone (the tensor a shared-expert call gets).
  const uint32_t* gu_q(int64_t e = 0) const {
    return reinterpret_cast<const uint32_t*>(gu_quant.get() + e * quant_bytes_gu);
  }
  const uint8_t* gu_m(int64_t e = 0) const { return gu_meta.get() + e * meta_gu; }
  const uint32_t* dn_q(int64_t e = 0) const {
    return reinterpret_cast<const uint32_t*>(dn_quant.get() + e * quant_bytes_dn);
  }
  const uint8_t* dn_m(int64_t e = 0) const { return dn_meta.get() + e * meta_dn; }

  DeviceBuffer<uint8_t> gu_quant, gu_meta, dn_quant, dn_meta;
  int64_t quant_bytes_gu = 0, quant_bytes_dn = 0, meta_gu = 0, meta_dn = 0;
  std::vector<ExpertWeights> weights;  // bf16 bits, row-major: gate, up I x H; down H x I
};

}  // namespace moe_kquant_test
