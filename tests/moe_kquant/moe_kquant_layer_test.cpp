// The unsplit k-quant MoE layer (fused_moe_kquant) end to end against the dense MoE reference in
// double: the router of the layer fixture, random GGUF experts for the experts it reaches (each
// shuffled alone into tensors of E + 1 experts), dequantised by the tests' GGUF dequantiser and
// rounded to bf16. One format per geometry at M 1 and 5 and on a forced LDS tile.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kquant_expert_fixture.h"
#include "moe/moe_experts_kquant.h"
#include "moe_layer/layer_fixture.h"
#include "support/sanitized.h"

namespace moe_kquant_layer_test {

namespace {

using layer_test::Layer;
using layer_test::normalised_error;
using moe_test::Geo;
using velkora::test::ScopedGeometry;

// The layer's roundings (weights, act, down_out and out to bf16) give about 1e-5.
constexpr double kMaxError = 1e-4;

class KQuantLayer : public Layer {
 public:
  KQuantLayer(const Geo& g, int64_t rows, int32_t fmt)
      : Layer(g, rows, false),
        fmt_(fmt),
        gu_q_(velkora_moe_kquant_gate_up_quant_bytes(fmt, static_cast<int32_t>(g.E + 1))),
        gu_m_(velkora_moe_kquant_gate_up_meta_bytes(fmt, static_cast<int32_t>(g.E + 1))),
        dn_q_(velkora_moe_kquant_down_quant_bytes(fmt, static_cast<int32_t>(g.E + 1))),
        dn_m_(velkora_moe_kquant_down_meta_bytes(fmt, static_cast<int32_t>(g.E + 1))) {
    const moe_expert_test::Shape s{g.H, g.E, g.k, g.I};
    const int64_t gq = velkora_moe_kquant_gate_up_quant_bytes(fmt, 1) - 4,
                  gm = velkora_moe_kquant_gate_up_meta_bytes(fmt, 1),
                  dq = velkora_moe_kquant_down_quant_bytes(fmt, 1) - 4,
                  dm = velkora_moe_kquant_down_meta_bytes(fmt, 1);
    for (int32_t e : reached()) {
      const moe_kquant_test::KQuantExperts one(s, fmt, fmt, 1, 100 + e);
      // expert e of the big tensors: the one-expert planes copied into place
      const auto copy = [](uint8_t* dst, const uint8_t* src, int64_t n) {
        ASSERT_EQ(hipMemcpy(dst, src, n, hipMemcpyDeviceToDevice), hipSuccess);
      };
      copy(gu_q_.get() + e * gq, one.gu_quant.get(), gq);
      copy(gu_m_.get() + e * gm, one.gu_meta.get(), gm);
      copy(dn_q_.get() + e * dq, one.dn_quant.get(), dq);
      copy(dn_m_.get() + e * dm, one.dn_meta.get(), dm);
      const moe_kquant_test::ExpertWeights& w = one.weights[0];
      add_rows(e, {g.H, g.I, w.gate.data(), w.up.data(), w.down.data()});
    }
  }

  std::vector<double> run(int64_t M, int32_t rows, int32_t lds) const {
    return run_layer(M, rows, lds, [&](const void* x, const void* router_w, void* out, void* ws) {
      velkora::fused_moe_kquant(
          fmt_, static_cast<const vk::bf16*>(x), static_cast<const vk::bf16*>(router_w),
          reinterpret_cast<const uint32_t*>(gu_q_.get()), gu_m_.get(),
          reinterpret_cast<const uint32_t*>(dn_q_.get()), dn_m_.get(), static_cast<vk::bf16*>(out),
          ws, M, nullptr);
      return hipGetLastError();
    });
  }

 private:
  int32_t fmt_;
  moe_kquant_test::DeviceBuffer<uint8_t> gu_q_, gu_m_, dn_q_, dn_m_;
};

struct LayerCase {
  Geo g;
  int32_t fmt;
};
void PrintTo(const LayerCase& c, std::ostream* os) { *os << "geometry " << c.g.id << ", format " << c.fmt; }

class MoeKQuantLayer : public moe_test::KnobTest, public testing::WithParamInterface<LayerCase> {};

TEST_P(MoeKQuantLayer, MatchesDenseReference) {
  const LayerCase& c = GetParam();
  if (velkora::test::kSanitized && c.g.id == 2) GTEST_SKIP() << "geometry 2 under the sanitizers";
  ScopedGeometry scope(c.g.id);
  const KQuantLayer layer(c.g, 5, c.fmt);
  struct Run {
    int64_t M;
    int32_t rows, lds;
  };
  for (const Run& r : {Run{1, 0, 0}, Run{5, 0, 0}, Run{5, 64, 1}}) {
    const double err = normalised_error(layer.run(r.M, r.rows, r.lds), layer.reference(r.M));
    EXPECT_LE(err, kMaxError) << "M " << r.M << ", tile {" << r.rows << ", " << r.lds << "}";
  }
}

// Q4_K on geometry 0, Q2_K on geometry 2 (with its activation limit), IQ4_NL on geometry 3 (its
// down at K = 640 takes only the ragged-K formats).
INSTANTIATE_TEST_SUITE_P(, MoeKQuantLayer,
                         testing::Values(LayerCase{moe_test::kGeos[0], 4},
                                         LayerCase{moe_test::kGeos[1], 2},
                                         LayerCase{moe_test::kGeos[2], 20}),
                         [](const testing::TestParamInfo<LayerCase>& i) {
                           return "geometry" + std::to_string(i.param.g.id) + "_q" +
                                  std::to_string(i.param.fmt);
                         });

}  // namespace

}  // namespace moe_kquant_layer_test
