// The whole layer through velkora_fused_linear_attn on the CPU runtime against the float64 layer
// reference: prefills of one sequence (the chunked schedule) and of two (one pass) from fresh
// slots, with and without the input norm, then a decode of two sequences of two rows from the
// states they left; the four input-projection forms made from one float matrix; and the fp8 form's
// output projection winning over a k-quant one.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "layer_fixture.h"

namespace {

using namespace layer_test;

std::vector<uint16_t> random_bits(size_t n, float lo, float hi, uint32_t seed) {
  return la_test::random_bf16(n, lo, hi, seed).bits;
}

// The states the reference carried against a slot of the pools: conv rows within a bf16 step (a
// projection sum may round the other way; near 0 the fp32 sum's own error), delta-rule states
// within 1% rms.
void expect_states(const Pools& p, int32_t slot, const RefState& want) {
  SCOPED_TRACE(testing::Message() << "slot " << slot);
  const RefState got = ref_state_of(p, slot);
  int bad = 0;
  for (size_t i = 0; i < want.conv.size(); ++i)
    if (!(std::fabs(got.conv[i] - want.conv[i]) <=
          std::ldexp(std::fabs(want.conv[i]), -7) + 1e-5) &&
        bad++ < 5)
      ADD_FAILURE() << "conv state " << i << " = " << got.conv[i] << ", want " << want.conv[i];
  double err2 = 0, ref2 = 0;
  for (size_t i = 0; i < want.delta.size(); ++i) {
    err2 += (got.delta[i] - want.delta[i]) * (got.delta[i] - want.delta[i]);
    ref2 += want.delta[i] * want.delta[i];
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(ref2, 0.0);
  EXPECT_LE(std::sqrt(err2 / ref2), 0.01);
}

// One call of the layer over sequences of `lens` rows (prefill: packed by t0; decode: B x T) and
// its reference, each sequence from the reference state of its read slot; checks the outputs, the
// residual and the states of the write slots.
struct Step {
  int32_t mode;
  std::vector<int64_t> lens;
  std::vector<int32_t> read, write;
  bool norm, residual;
};

void run_step(const LayerWeights& lw, Pools& pools, const Step& s, uint32_t seed) {
  const Geo& g = lw.g;
  const int64_t M = std::accumulate(s.lens.begin(), s.lens.end(), int64_t{0});
  const int64_t B = static_cast<int64_t>(s.lens.size());
  SCOPED_TRACE(testing::Message() << "mode " << s.mode << " B " << B << " M " << M << " norm "
                                  << s.norm << " residual " << s.residual);
  const auto x = random_bits(M * g.H, -1.0f, 1.0f, seed);
  const auto norm_w = random_bits(g.H, 0.5f, 1.5f, seed + 1);
  auto residual = random_bits(M * g.H, -1.0f, 1.0f, seed + 2);

  Call c;
  c.x_host = x.data();
  c.input_norm = s.norm;
  c.residual = s.residual;
  c.mode = s.mode;
  c.B = B;
  c.M = M;
  if (s.mode == 2) {
    c.t2 = s.read, c.t3 = s.write;
  } else {
    c.t0 = {0};
    for (int64_t len : s.lens) c.t0.push_back(c.t0.back() + static_cast<int32_t>(len));
    c.t1 = s.write, c.t2 = s.read;
  }

  // The reference, sequence by sequence, from the states before the call.
  std::vector<uint16_t> ref_residual = residual;
  const auto A = ref_input(g, x.data(), M, s.norm ? &norm_w : nullptr,
                           s.norm && s.residual ? &ref_residual : nullptr);
  std::vector<double> want;
  std::vector<RefState> states;
  int64_t row = 0;
  for (int64_t b = 0; b < B; ++b) {
    states.push_back(ref_state_of(pools, s.read[b]));
    ref_sequence(lw, A.data() + row * g.H, s.lens[b], false, states.back(), want);
    row += s.lens[b];
  }

  const Result r = run_layer(lw, pools, c, norm_w, residual);
  EXPECT_EQ(r.status, hipSuccess);
  expect_near_reference(r.out, want, g.H);
  if (s.norm && s.residual) EXPECT_EQ(r.residual, ref_residual);
  for (int64_t b = 0; b < B; ++b) expect_states(pools, s.write[b], states[b]);
}

struct LayerCase {
  const Geo* g;
  bool chunked;  // one sequence (the chunked schedule), else two (one pass)
  bool norm;     // the input norm with the residual form, in the prefill and the decode
  std::string name;
};

class LayerAgainstReference : public testing::TestWithParam<LayerCase> {};

// A prefill from fresh slots (one sequence of two chunks into slot 1, or two sequences into slots
// 1 and 2), then a decode of two sequences of two rows from the pools: sequence 0 from slot 1,
// sequence 1 from slot 2 (the second prefilled sequence, or a random state), written to slots 4
// and 5; the read slots stay as they were.
TEST_P(LayerAgainstReference, PrefillThenDecode) {
  const LayerCase& lc = GetParam();
  const Geo& g = *lc.g;
  ASSERT_EQ(velkora_select_geometry(g.id), 0);
  const FloatWeights fw = float_weights(g, 7 + g.id);
  const LayerWeights lw(fw, InForm::Fused, OutForm::Bf16);
  Pools pools(g, 6);
  if (lc.chunked) {
    auto conv = pools.conv.host();
    auto delta = pools.delta.host();
    const auto c2 = la_test::random_bf16(3 * g.C, -1.0f, 1.0f, 41).bits;
    const auto d2 = la_test::random_f32(pools.delta_floats(), -0.2f, 0.2f, 42);
    std::copy(c2.begin(), c2.end(), conv.begin() + 2 * 3 * g.C);
    std::copy(d2.begin(), d2.end(), delta.begin() + 2 * pools.delta_floats());
    pools.conv.upload(conv);
    pools.delta.upload(delta);
  }
  const std::vector<int64_t> lens = lc.chunked   ? std::vector<int64_t>{70}
                                    : kSanitized ? std::vector<int64_t>{9, 4}
                                                 : std::vector<int64_t>{40, 23};
  const std::vector<int32_t> slots =
      lc.chunked ? std::vector<int32_t>{1} : std::vector<int32_t>{1, 2};
  run_step(lw, pools, {0, lens, slots, slots, lc.norm, lc.norm}, 100);
  const RefState one = ref_state_of(pools, 1), two = ref_state_of(pools, 2);
  run_step(lw, pools, {2, {2, 2}, {1, 2}, {4, 5}, lc.norm, lc.norm}, 300);
  EXPECT_EQ(ref_state_of(pools, 1).conv, one.conv);
  EXPECT_EQ(ref_state_of(pools, 2).delta, two.delta);
}

std::vector<LayerCase> layer_cases() {
  std::vector<LayerCase> cases = {
      {&kGeo0, true, true, "g0_one_sequence_norm"},
      {&kGeo0, true, false, "g0_one_sequence"},
      {&kGeo0, false, true, "g0_two_sequences_norm"},
      {&kGeo0, false, false, "g0_two_sequences"},
  };
  // The sanitizers' run keeps one prefill (each costs minutes there); geometry 3 (the slowest:
  // 16512 x 2560 in, 2560 x 6144 out) runs outside it.
  if (kSanitized) return {cases[0]};
  cases.push_back({&kGeo3, true, true, "g3_one_sequence_norm"});
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Geometries, LayerAgainstReference, testing::ValuesIn(layer_cases()),
                         [](const testing::TestParamInfo<LayerCase>& i) { return i.param.name; });

// ---- weight forms ------------------------------------------------------------------------------

// A decode of two sequences of two rows from the same non-zero states in each input form, all made
// from one float matrix: each against the reference on the weights it carries, and all within the
// quantisation error of each other's bf16 result.
TEST(LayerForms, FourInputFormsFromOneMatrix) {
  const Geo& g = kGeo0;
  ASSERT_EQ(velkora_select_geometry(g.id), 0);
  const FloatWeights fw = float_weights(g, 11);
  const auto x = random_bits(4 * g.H, -1.0f, 1.0f, 12);
  const auto conv0 = random_bits(2 * 3 * g.C, -1.0f, 1.0f, 13);
  const auto delta0 = la_test::random_f32(2 * g.HV * 128 * 128, -0.2f, 0.2f, 14);
  Call c;
  c.x_host = x.data();
  c.mode = 2;
  c.B = 2;
  c.M = 4;
  c.t2 = {0, 1};
  c.t3 = {0, 1};
  std::vector<uint16_t> bf16_out;
  // The fp8 layer's output projection is fp8 too; the halves take a k-quant one.
  struct Forms {
    InForm in;
    OutForm out;
    double rel;  // the tolerance against the bf16 layer, in units of expect_near_reference's
  };
  std::vector<Forms> forms = {{InForm::Fused, OutForm::Bf16, 1.0},
                              {InForm::Fp8, OutForm::Fp8, 12.0},
                              {InForm::QzKQuant, OutForm::Bf16, 2.0},
                              {InForm::Halves, OutForm::KQuant, 20.0}};
  if (kSanitized) forms = {forms[0], forms[3]};  // the sanitizers' run: the plainest and the halves
  for (const Forms& form : forms) {
    SCOPED_TRACE(testing::Message() << "input form " << static_cast<int>(form.in));
    const LayerWeights lw(fw, form.in, form.out);
    Pools pools(g, 2);
    pools.conv.upload(conv0);
    pools.delta.upload(delta0);
    const auto A = ref_input(g, x.data(), 4, nullptr, nullptr);
    std::vector<double> want;
    for (int32_t b = 0; b < 2; ++b) {
      RefState st = ref_state_of(pools, b);
      ref_sequence(lw, A.data() + 2 * b * g.H, 2, false, st, want);
    }
    const Result r = run_layer(lw, pools, c, {}, {});
    EXPECT_EQ(r.status, hipSuccess);
    expect_near_reference(r.out, want, g.H);
    if (form.in == InForm::Fused) {
      bf16_out = r.out;
      continue;
    }
    // Against the bf16 layer: fp8 keeps 3 mantissa bits, Q8_0 7 and IQ4_NL about 4 (the halves
    // put the z half in IQ4_NL): 4%, 0.7% and 7% rms here.
    std::vector<double> bf16_ref(bf16_out.size());
    for (size_t i = 0; i < bf16_out.size(); ++i) bf16_ref[i] = bf16_value(bf16_out[i]);
    expect_near_reference(r.out, bf16_ref, g.H, form.rel);
  }
}

// With qz_fp8_scales set the output projection is the fp8 one, even with a k-quant output weight
// (all-ones bytes) present; grouped heads go through the permuted gated norm.
TEST(LayerForms, Fp8LayerTakesTheFp8OutputProjection) {
  const Geo& g = kGeo0;
  ASSERT_EQ(velkora_select_geometry(g.id), 0);
  const FloatWeights fw = float_weights(g, 21);
  LayerWeights lw(fw, InForm::Fp8, OutForm::Fp8);
  lw.add_unread_out_kquant();
  const auto x = random_bits(2 * g.H, -1.0f, 1.0f, 22);
  Pools pools(g, 2);
  Call c;
  c.x_host = x.data();
  c.mode = 2;
  c.B = 2;
  c.M = 2;
  c.grouped = true;
  c.t2 = {0, 1};
  c.t3 = {0, 1};
  const auto A = ref_input(g, x.data(), 2, nullptr, nullptr);
  std::vector<double> want;
  for (int32_t b = 0; b < 2; ++b) {
    RefState st = ref_state_of(pools, b);
    ref_sequence(lw, A.data() + b * g.H, 1, true, st, want);
  }
  const Result r = run_layer(lw, pools, c, {}, {});
  EXPECT_EQ(r.status, hipSuccess);
  expect_near_reference(r.out, want, g.H);
}

}  // namespace
