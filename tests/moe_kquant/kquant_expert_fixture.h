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

// The GGUF rows of `count` experts: gate and up (count x I rows of H) in fmt, down (count x H rows
// of I) in dn_fmt; seeds seed, seed + 1, seed + 2.
struct KQuantRows {
  KQuantRows(const Shape& s, int fmt, int dn_fmt, int32_t count, uint64_t seed)
      : gate(kqref::random_rows(fmt, count * s.I, s.H, seed)),
        up(kqref::random_rows(fmt, count * s.I, s.H, seed + 1)),
        down(kqref::random_rows(dn_fmt, count * s.H, s.I, seed + 2)) {}
  std::vector<uint8_t> gate, up, down;
};

// `count` experts' k-quant planes (gate_up in fmt, down in dn_fmt), laid out by the MoE shuffle
// exports; no dequantised copy, for tests that compare two paths over the same planes.
struct KQuantPlanes {
  KQuantPlanes(const Shape& s, int fmt, int dn_fmt, int32_t count, uint64_t seed)
      : KQuantPlanes(s, fmt, dn_fmt, count, KQuantRows(s, fmt, dn_fmt, count, seed)) {}
  KQuantPlanes(const Shape& s, int fmt, int dn_fmt, int32_t count, const KQuantRows& r)
      : gu_quant(velkora_moe_kquant_gate_up_quant_bytes(fmt, count)),
        gu_meta(velkora_moe_kquant_gate_up_meta_bytes(fmt, count)),
        dn_quant(velkora_moe_kquant_down_quant_bytes(dn_fmt, count)),
        dn_meta(velkora_moe_kquant_down_meta_bytes(dn_fmt, count)),
        quant_bytes_gu(velkora_moe_kquant_gate_up_quant_bytes(fmt, 1) - 4),  // per expert (pad 4)
        quant_bytes_dn(velkora_moe_kquant_down_quant_bytes(dn_fmt, 1) - 4),
        meta_gu(velkora_moe_kquant_gate_up_meta_bytes(fmt, 1)),
        meta_dn(velkora_moe_kquant_down_meta_bytes(dn_fmt, 1)) {
    DeviceBuffer<uint8_t> g(r.gate), u(r.up), d(r.down);
    if (velkora_moe_kquant_shuffle_gate_up(fmt, g.get(), u.get(), gu_quant.get(), gu_meta.get(),
                                           count, nullptr) != hipSuccess ||
        velkora_moe_kquant_shuffle_down(dn_fmt, d.get(), dn_quant.get(), dn_meta.get(), count,
                                        nullptr) != hipSuccess)
      throw std::runtime_error("k-quant shuffle");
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
  int64_t quant_bytes_gu, quant_bytes_dn, meta_gu, meta_dn;
};

// `count` experts of format fmt (gate_up and down in the same format, or down in dn_fmt): the
// planes, and each expert's weights dequantised to bf16.
struct KQuantExperts : KQuantPlanes {
  KQuantExperts(const Shape& s, int fmt, int dn_fmt, int32_t count, uint64_t seed)
      : KQuantExperts(s, fmt, dn_fmt, count, KQuantRows(s, fmt, dn_fmt, count, seed)) {}
  KQuantExperts(const Shape& s, int fmt, int dn_fmt, int32_t count, const KQuantRows& r)
      : KQuantPlanes(s, fmt, dn_fmt, count, r) {
    const auto gd = dequant_bf16(fmt, r.gate, count * s.I, s.H);
    const auto ud = dequant_bf16(fmt, r.up, count * s.I, s.H);
    const auto dd = dequant_bf16(dn_fmt, r.down, count * s.H, s.I);
    for (int32_t e = 0; e < count; ++e) {
      const int64_t g0 = e * s.I * s.H, d0 = e * s.H * s.I;
      weights.push_back({{gd.begin() + g0, gd.begin() + g0 + s.I * s.H},
                         {ud.begin() + g0, ud.begin() + g0 + s.I * s.H},
                         {dd.begin() + d0, dd.begin() + d0 + s.H * s.I}});
    }
  }
  std::vector<ExpertWeights> weights;  // bf16 bits, row-major: gate, up I x H; down H x I
};

}  // namespace moe_kquant_test
