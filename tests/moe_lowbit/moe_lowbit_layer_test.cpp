// The unsplit low-bit MoE layer (fused_moe_lowbit: router, sort, both low-bit expert GEMMs over the
// E + 1 experts of each tensor, scatter-reduce) against the dense MoE reference in double, whose
// expert FFN takes the weights from the README's dequantiser; and the MXFP4 reader past byte 2^31
// of a code plane.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "kquant/kquant_reference.h"
#include "moe/fused_moe.h"
#include "moe/moe_experts_lowbit.h"
#include "moe/moe_sort.h"
#include "moe/router_topk_softmax.h"
#include "moe/scatter_reduce.h"
#include "moe_layer/layer_fixture.h"
#include "moe_lowbit/lowbit_fixture.h"
#include "support/kquant_params.h"
#include "support/uniform_real.h"

namespace lowbit_test {
namespace {

// act = silu(gate x) * (up x) of expert e of a gate_up tensor, from its exact values, in double.
std::vector<double> gate_up_act(const LowbitTensor& gu, int32_t e, const std::vector<double>& x) {
  const Geo& g = gu.geo;
  std::vector<double> act(g.I);
  for (int64_t i = 0; i < g.I; ++i) {
    const float *gr = gu.row(e, i, g.H), *ur = gu.row(e, g.I + i, g.H);
    double gv = 0, uv = 0;
    for (int64_t h = 0; h < g.H; ++h) {
      // Float weights are widened and summed in double, so the reference adds no rounding of its
      // own.
      gv += gr[h] * x[h];
      uv += ur[h] * x[h];
    }
    // silu(g) written as g / (1 + e^-g), times the up projection.
    act[i] = gv / (1 + std::exp(-gv)) * uv;
  }
  return act;
}

// y = D act for a down tensor D of H rows of I exact values.
std::vector<double> down_rows(const float* d, const Geo& g, const std::vector<double>& act) {
  std::vector<double> y(g.H);
  for (int64_t h = 0; h < g.H; ++h) {
    double s = 0;
    for (int64_t i = 0; i < g.I; ++i) s += d[h * g.I + i] * act[i];
    y[h] = s;
  }
  return y;
}

// The expert FFN of expert e on row x from the exact weight values, in double.
std::vector<double> lowbit_expert(const LowbitTensor& gu, const LowbitTensor& dn, int32_t e,
                                  const std::vector<double>& x) {
  // Both tensors share one geometry, so gu.geo gives the down shape as well.
  return down_rows(dn.values.at(e).data(), gu.geo, gate_up_act(gu, e, x));
}

struct LayerCase {
  int32_t geometry, fmt_gu, fmt_dn;
  // M values to run. The layer is built for the largest, so every t in every run has a route.
  std::vector<int64_t> Ms;
};
void PrintTo(const LayerCase& c, std::ostream* os) {
  *os << "geometry " << c.geometry << " formats " << c.fmt_gu << ", " << c.fmt_dn;
}

class LowbitLayer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LowbitLayer, MatchesDenseReference) {
  const LayerCase c = GetParam();
  // Case geometry 0 uses kGeos[0]; any other case geometry uses kGeos[2].
  const moe_test::Geo g = moe_test::kGeos[c.geometry == 0 ? 0 : 2];
  velkora::test::ScopedGeometry scope(g.id);
  int64_t rows = 0;
  for (int64_t M : c.Ms) rows = std::max(rows, M);
  const layer_test::Layer layer(g, rows);
  // Collects every expert a row routes to. Only these are filled, and the reference needs no
  // others.
  std::set<int32_t> reached;
  for (int64_t t = 0; t < rows; ++t)
    for (int32_t e : layer.route(t).expert) reached.insert(e);
  const std::vector<int32_t> filled(reached.begin(), reached.end());
  // The seed depends on the format pair, so each case is reproducible and pairs draw different
  // blocks.
  std::mt19937 rng(99 + c.fmt_gu + 7 * c.fmt_dn);
  const int32_t experts = static_cast<int32_t>(g.E + 1);
  const LowbitTensor gu(c.fmt_gu, MoeRole::GateUp, experts, filled, rng);
  const LowbitTensor dn(c.fmt_dn, MoeRole::Down, experts, filled, rng);

  std::vector<uint16_t> x(rows * g.H);
  // Two bytes per bf16 element. The host copy feeds the reference the same inputs the kernel
  // reads.
  ASSERT_EQ(hipMemcpy(x.data(), layer.x_device(), 2 * x.size(), hipMemcpyDeviceToHost), hipSuccess);
  for (int64_t M : c.Ms) {
    // Under the sanitizer only the first M runs.
    if (kSanitized && M != c.Ms.front()) continue;
    SCOPED_TRACE("M " + std::to_string(M));
    // The workspace is sized per M, because the layer carves all its scratch from it.
    DeviceBuffer<uint8_t> ws(static_cast<size_t>(velkora_moe_workspace_bytes(M)));
    DeviceBuffer<uint16_t> out(M * g.H);
    velkora::fused_moe_lowbit(c.fmt_gu, c.fmt_dn, reinterpret_cast<const vk::bf16*>(layer.x_device()),
                              layer.router_panel(), gu.p0->get(), gu.p1->get(), gu.p2->get(),
                              dn.p0->get(), dn.p1->get(), dn.p2->get(),
                              reinterpret_cast<vk::bf16*>(out.get()), ws.get(), M, nullptr);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<double> got;
    for (uint16_t b : out.host()) got.push_back(bf16_value(b));
    got.resize(M * g.H);
    const std::vector<double> want = moe_ref::dense_moe(
        {g.H, g.E, g.k, g.I}, M, [&](int64_t t) { return layer.route(t); },
        [&](int32_t e, int64_t t) {
          std::vector<double> xt(g.H);
          for (int64_t h = 0; h < g.H; ++h) xt[h] = bf16_value(x[t * g.H + h]);
          return lowbit_expert(gu, dn, e, xt);
        });
    // Bounds the error normalised over all M x H outputs at 1e-4.
    EXPECT_LE(layer_test::normalised_error(got, want), 1e-4);
  }
}

const LayerCase kLayerCases[] = {
    {0, kIQ2_XXS, kIQ3_S, {1, 5}},
    {0, kMXFP4, kIQ2_S, {3}},
    {0, kIQ3_XXS, kMXFP4, {2}},
    {3, kIQ3_XXS, kMXFP4, {1, 4}},
    {3, kIQ2_S, kMXFP4, {5}},
};
std::string lowbit_name(int32_t fmt) {
  // Indexed by format id, so the order must follow the enum: 0 IQ2_XXS through 4 IQ3_S.
  static const char* const kFmt[] = {"IQ2_XXS", "IQ3_XXS", "MXFP4", "IQ2_S", "IQ3_S"};
  return kFmt[fmt];
}
std::string layer_name(const ::testing::TestParamInfo<LayerCase>& info) {
  // For example, case {0, kIQ2_XXS, kIQ3_S} gets the name g0_IQ2_XXS_IQ3_S.
  return "g" + std::to_string(info.param.geometry) + "_" + lowbit_name(info.param.fmt_gu) + "_" +
         lowbit_name(info.param.fmt_dn);
}
INSTANTIATE_TEST_SUITE_P(Formats, LowbitLayer, ::testing::ValuesIn(kLayerCases), layer_name);

// A k-quant down tensor of E + 1 experts (velkora_moe_kquant_shuffle_down; experts lie back to back,
// so each filled expert is laid out alone at its place, in increasing order) and its exact values.
struct KQuantDown {
  // The metadata buffer gets at least one byte, so a format whose metadata size is 0 still
  // allocates.
  KQuantDown(int32_t fmt_, int32_t experts, const std::vector<int32_t>& filled, const Geo& g)
      : fmt(fmt_),
        quant(velkora_moe_kquant_down_quant_bytes(fmt, experts)),
        meta(std::max<int64_t>(1, velkora_moe_kquant_down_meta_bytes(fmt, experts))) {
    // Experts lie back to back, so expert e's data starts at e times the one-expert size without
    // the 4-byte pad.
    const int64_t qb = velkora_moe_kquant_down_quant_bytes(fmt, 1) - 4;  // the plane pads 4 bytes
    const int64_t mb = velkora_moe_kquant_down_meta_bytes(fmt, 1);
    for (int32_t e : filled) {
      const std::vector<uint8_t> rows = kqref::random_rows(fmt, g.H, g.I, 500 + e);
      DeviceBuffer<uint8_t> src(rows);
      // Shuffles one expert at a time into its own slot. Experts left unfilled keep whatever the
      // allocation holds, and routing never reaches them.
      if (velkora_moe_kquant_shuffle_down(fmt, src.get(), quant.get() + e * qb,
                                          meta.get() + e * mb, 1, nullptr) != hipSuccess)
        throw std::runtime_error("k-quant shuffle");
      std::vector<float>& v = values[e];
      v.resize(g.H * g.I);
      for (int64_t r = 0; r < g.H; ++r)
        kqref::dequant_row(fmt, rows.data() + r * kqref::row_bytes(fmt, g.I), g.I, v.data() + r * g.I);
    }
  }
  int32_t fmt;
  DeviceBuffer<uint8_t> quant, meta;
  std::map<int32_t, std::vector<float>> values;
};

// Router, sort, grouped_expert_gemm_lowbit_kquant_down and scatter-reduce on one workspace against
// the dense reference: low-bit gate_up, k-quant down (geometry 3 takes the ragged-K set), one test
// per format pair (ctest runs them side by side).
struct KQuantDownCase {
  int32_t geometry, fmt_gu, fmt_dn;
};

class LowbitKQuantDown : public testing::TestWithParam<KQuantDownCase> {};

TEST_P(LowbitKQuantDown, MatchesDenseReference) {
  const KQuantDownCase& c = GetParam();
  SCOPED_TRACE("geometry " + std::to_string(c.geometry) + " formats " + std::to_string(c.fmt_gu) +
               ", " + std::to_string(c.fmt_dn));
  const moe_test::Geo g = moe_test::kGeos[c.geometry == 0 ? 0 : 2];
  velkora::test::ScopedGeometry scope(g.id);
  const int64_t rows = 5;
  const layer_test::Layer layer(g, rows);
  std::set<int32_t> reached;
  for (int64_t t = 0; t < rows; ++t)
    for (int32_t e : layer.route(t).expert) reached.insert(e);
  const std::vector<int32_t> filled(reached.begin(), reached.end());
  std::mt19937 rng(3 + c.fmt_gu);
  const int32_t experts = static_cast<int32_t>(g.E + 1);
  const LowbitTensor gu(c.fmt_gu, MoeRole::GateUp, experts, filled, rng);
  // Reads the geometry after the scope has selected it, so the k-quant shapes match the layer.
  const KQuantDown dn(c.fmt_dn, experts, filled, active_geo());
  std::vector<uint16_t> x(rows * g.H);
  ASSERT_EQ(hipMemcpy(x.data(), layer.x_device(), 2 * x.size(), hipMemcpyDeviceToHost), hipSuccess);
  for (int64_t M : {int64_t{1}, rows}) {
    if (kSanitized && M != 1) continue;
    DeviceBuffer<uint8_t> wsb(static_cast<size_t>(velkora_moe_workspace_bytes(M)));
    DeviceBuffer<uint16_t> out(M * g.H);
    // Every intermediate lives in one workspace. Each stage reads the previous stage's output from
    // it, so router, sort, GEMM and scatter-reduce must run in this order.
    const velkora::MoeWorkspace s = velkora::moe_workspace_carve(M, wsb.get());
    const vk::bf16* xd = reinterpret_cast<const vk::bf16*>(layer.x_device());
    velkora::moe_router(xd, layer.router_panel(), s.topk_weights, s.topk_ids, s.router_logits,
                        s.hidden_shuffled, M, nullptr);
    velkora::moe_sort(s.topk_ids, s.topk_weights, s.sorted_ids, s.tile_expert, s.sort_meta,
                      s.sorted_weights, s.slot_index, s.sort_counts, M, nullptr);
    velkora::grouped_expert_gemm_lowbit_kquant_down(
        c.fmt_gu, c.fmt_dn, xd, gu.p0->get(), gu.p1->get(), gu.p2->get(), gu.stride,
        reinterpret_cast<const uint32_t*>(dn.quant.get()), dn.meta.get(), s.sorted_ids,
        s.tile_expert, s.sort_meta, velkora::moe_max_tiles(M), M, s.act, s.down_out,
        s.hidden_shuffled, nullptr, velkora::kMoeAllExperts, 0);
    velkora::moe_scatter_reduce(s.down_out, s.sorted_weights, s.slot_index,
                                reinterpret_cast<vk::bf16*>(out.get()), M, nullptr);
    ASSERT_EQ(hipDeviceSynchronize(), hipSuccess);
    std::vector<double> got;
    for (uint16_t b : out.host()) got.push_back(bf16_value(b));
    got.resize(M * g.H);
    const std::vector<double> want = moe_ref::dense_moe(
        {g.H, g.E, g.k, g.I}, M, [&](int64_t t) { return layer.route(t); },
        [&](int32_t e, int64_t t) {
          std::vector<double> xt(g.H);
          for (int64_t h = 0; h < g.H; ++h) xt[h] = bf16_value(x[t * g.H + h]);
          return down_rows(dn.values.at(e).data(), gu.geo, gate_up_act(gu, e, xt));
        });
    // The same 1e-4 bound as the unsplit layer, checked at M = 1 and M = 5.
    EXPECT_LE(layer_test::normalised_error(got, want), 1e-4) << "M " << M;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LowbitKQuantDown,
                         testing::Values(KQuantDownCase{0, kIQ2_XXS, velkora::kQ4_K},
                                         KQuantDownCase{0, kMXFP4, velkora::kQ8_0},
                                         KQuantDownCase{3, kIQ3_S, velkora::kQ8_0},
                                         KQuantDownCase{3, kMXFP4, velkora::kIQ4_NL}),
                         [](const testing::TestParamInfo<KQuantDownCase>& i) {
                           return "g" + std::to_string(i.param.geometry) + "_" +
                                  lowbit_name(i.param.fmt_gu) + "_" +
                                  velkora::test::format_name(i.param.fmt_dn);
                         });

// Geometry 2's gate_up MXFP4 plane for 256 experts (2147745792 bytes) with only the last expert
// filled: its entries of the last panels lie past byte 2^31 of p0, and the rows routed to it match.
TEST(LowbitReach, Mxfp4PastTwoGiB) {
  velkora::select_geometry_id(velkora::kDeepSeekV4Flash);
  const Geo g = active_geo();
  std::mt19937 rng(5);
  // 256 experts with only the last one filled keeps host work small while p0 still spans the full
  // size.
  const LowbitTensor w(kMXFP4, MoeRole::GateUp, 256, {255}, rng);
  ASSERT_EQ(w.p0->bytes(), 2147745792u);
  // The last panel's offset for expert 255 must lie past 2^31, so the reader really is tested
  // beyond 32-bit reach.
  EXPECT_GT((g.H / 32 - 1) * w.stride * 16 + 255 * 2 * g.I * 16, int64_t{1} << 31);
  for (const auto& [M, narrow] : {std::pair<int64_t, bool>{2, true}, {3, false}}) {
    if (kSanitized && !narrow) continue;  // the runtime is many times slower there
    // Every routed row goes to expert 255, with 16-row tiles.
    const Layout lay(g, M, {255}, 16);
    std::vector<uint16_t> a(M * g.H);
    velkora::test::UniformReal<double> dist(-1.0, 1.0);
    for (auto& v : a) v = bf16_bits(dist(rng));
    DeviceBuffer<uint16_t> da(a), dc(lay.P() * g.I);
    run_role(MoeRole::GateUp, kMXFP4, M, narrow, {16, 0},
             reinterpret_cast<const vk::bf16*>(da.get()), w.planes(), lay.map(),
             reinterpret_cast<vk::bf16*>(dc.get()));
    const std::vector<uint16_t> out = dc.host();
    for (int64_t r = 0; r < M; ++r) {
      // The reference row for row r, from the tensor's exact values.
      const std::vector<double> ref = reference_row(w, MoeRole::GateUp, lay, a, r, true);
      double rms = 0;
      for (double v : ref) rms += v * v;
      rms = std::sqrt(rms / static_cast<double>(ref.size()));
      for (int64_t i = 0; i < g.I; ++i)
        ASSERT_NEAR(bf16_value(out[r * g.I + i]), ref[i], 8e-3 * std::abs(ref[i]) + 2e-3 * rms)
            << "M " << M << " row " << r << " column " << i;
    }
  }
}

}  // namespace
}  // namespace lowbit_test
