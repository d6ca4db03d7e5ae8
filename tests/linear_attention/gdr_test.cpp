// Recurrent gated delta rule: the entries against the double reference of the test support, closed
// forms that fix the gates, the normalisation and the head mapping on their own, and the forms that
// must agree bit for bit (steps, read-only, advance, in place, the C API).
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "attention/linear/gated_delta_rule_recurrent.h"
#include "la_test_util.h"
#include "support/gated_delta_rule_reference.h"

namespace gdr_test {

namespace {

using namespace la_test;
using velkora::test::GdrRefShape;
using velkora::test::ScopedGeometry;

constexpr int64_t kD = 128;
constexpr int64_t kHeadFloats = kD * kD;

// Rows, logits, gate vectors and a state pool of one geometry. b and a share one plane as in the
// fused projection: b at column 0, a at column HV, row stride ba_stride > 2 HV.
struct Rig {
  Geometry g;
  int64_t B, T, slots, ba_stride;
  Bf16Data qkv, ba;
  std::vector<float> decay, bias, pool0;
  DeviceBuffer<uint16_t> d_qkv, d_ba;
  DeviceBuffer<float> d_decay, d_bias, pool;

  Rig(int32_t geometry, int64_t b, int64_t t, int64_t n_slots, uint32_t seed)
      : g(la_test::geometry(geometry)),
        B(b),
        T(t),
        slots(n_slots),
        ba_stride(2 * g.HV + 8),
        qkv(random_bf16(B * T * g.C, -1.0f, 1.0f, seed)),
        ba(random_bf16(B * T * ba_stride, -3.0f, 3.0f, seed + 1)),
        decay(random_f32(g.HV, -2.0f, 1.0f, seed + 2)),
        bias(random_f32(g.HV, -1.0f, 1.0f, seed + 3)),
        pool0(random_f32(n_slots * g.HV * kHeadFloats, -0.5f, 0.5f, seed + 4)),
        d_qkv(qkv.bits),
        d_ba(ba.bits),
        d_decay(decay),
        d_bias(bias),
        pool(pool0) {}

  void upload_inputs() {
    d_qkv.upload(qkv.bits);
    d_ba.upload(ba.bits);
    d_decay.upload(decay);
    d_bias.upload(bias);
  }
  void reset_pool() { pool.upload(pool0); }
  int64_t slot_floats() const { return g.HV * kHeadFloats; }
  std::vector<float> slot(const std::vector<float>& p, int32_t s) const {
    return {p.begin() + s * slot_floats(), p.begin() + (s + 1) * slot_floats()};
  }
  const vk::bf16* b() const { return bf16_in(d_ba); }
  const vk::bf16* a() const { return bf16_in(d_ba) + g.HV; }

  // The entries, on the rig's rows.
  std::vector<uint16_t> decode(const std::vector<int32_t>& src, const std::vector<int32_t>& dst) {
    DeviceBuffer<int32_t> s(src), d(dst);
    DeviceBuffer<uint16_t> out(B * T * g.V);
    velkora::gated_delta_rule_decode(bf16_in(d_qkv), b(), a(), ba_stride, d_decay.get(),
                                     d_bias.get(), s.get(), d.get(), pool.get(), bf16_out(out), B,
                                     T, nullptr);
    return out.host();
  }
  std::vector<uint16_t> decode_readonly(const std::vector<int32_t>& src) {
    DeviceBuffer<int32_t> s(src);
    DeviceBuffer<uint16_t> out(B * T * g.V);
    velkora::gated_delta_rule_decode_readonly(bf16_in(d_qkv), b(), a(), ba_stride, d_decay.get(),
                                              d_bias.get(), s.get(), pool.get(), bf16_out(out), B,
                                              T, nullptr);
    return out.host();
  }
  void advance(const std::vector<int32_t>& src, const std::vector<int32_t>& dst) {
    DeviceBuffer<int32_t> s(src), d(dst);
    velkora::gated_delta_rule_advance(bf16_in(d_qkv), b(), a(), ba_stride, d_decay.get(),
                                      d_bias.get(), s.get(), d.get(), pool.get(), B, T, nullptr);
  }

  // The reference for sequence `seq` from read slot `src` (negative: zero).
  std::vector<double> reference(int64_t seq, int32_t src, std::vector<double>& state) const {
    state.assign(slot_floats(), 0.0);
    if (src >= 0)
      for (int64_t i = 0; i < slot_floats(); ++i) state[i] = pool0[src * slot_floats() + i];
    std::vector<double> out(T * g.V);
    velkora::test::gdr_reference(GdrRefShape{g.HV}, qkv.values.data() + seq * T * g.C,
                                 ba.values.data() + seq * T * ba_stride,
                                 ba.values.data() + seq * T * ba_stride + g.HV, ba_stride,
                                 decay.data(), bias.data(), T, state, out.data());
    return out;
  }
};

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// bf16 outputs: one rounding of the reference, plus a little for the fp32 sums.
void expect_outputs(const uint16_t* got, const std::vector<double>& want, const char* what) {
  const double floor = 1e-3 * max_abs(want);
  int64_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::abs(bf16_value(got[i]) - want[i]);
    if (d > std::abs(want[i]) / 256 + floor && bad++ < 5)
      ADD_FAILURE() << what << " " << i << ": " << bf16_value(got[i]) << " vs " << want[i];
  }
  EXPECT_EQ(bad, 0) << what;
}

// fp32 states: the rounding of a few dozen fp32 operations per element.
void expect_state(const std::vector<float>& got, const std::vector<double>& want,
                  double rel = 1e-5) {
  const double floor = rel * max_abs(want);
  int64_t bad = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::abs(got[i] - want[i]);
    if (d > rel * std::abs(want[i]) + floor && bad++ < 5)
      ADD_FAILURE() << "state " << i << ": " << got[i] << " vs " << want[i];
  }
  EXPECT_EQ(bad, 0);
}

bool same_bits(const std::vector<float>& x, const std::vector<float>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * 4) == 0;
}

// Sylvester Hadamard rows: 128 entries of +-1, pairwise orthogonal.
float hadamard(int row, int col) { return __builtin_popcount(row & col) % 2 ? -1.0f : 1.0f; }

// ---- against the reference ----------------------------------------------------------------------

TEST(GatedDeltaRule, DecodeAgainstReference) {
  for (int32_t geo : {0, 1})
    for (int64_t T : {1, 3}) {
      SCOPED_TRACE(testing::Message() << "geometry " << geo << " T " << T);
      ScopedGeometry sg(geo);
      Rig r(geo, 2, T, 4, 50 + geo * 10 + T);
      const std::vector<int32_t> src = {1, 0}, dst = {2, 3};
      const auto out = r.decode(src, dst);
      const auto pool = r.pool.host();
      for (int64_t b = 0; b < 2; ++b) {
        std::vector<double> state;
        const auto want = r.reference(b, src[b], state);
        expect_outputs(out.data() + b * T * r.g.V, want, "output");
        expect_state(r.slot(pool, dst[b]), state);
      }
      EXPECT_TRUE(same_bits(r.slot(pool, 0), r.slot(r.pool0, 0)));  // read, not written
    }
}

// ---- closed forms -------------------------------------------------------------------------------

// b = -30 makes beta about 1e-13: a row only decays the state, by alpha = exp(-exp(decay)
// softplus(a + bias)) of its head.
TEST(GatedDeltaRule, NoWriteOnlyDecays) {
  ScopedGeometry sg(0);
  Rig r(0, 1, 1, 2, 70);
  for (int64_t h = 0; h < r.g.HV; ++h) r.ba.set(h, -30.0f);
  r.upload_inputs();
  r.decode({0}, {1});
  const auto pool = r.pool.host();
  std::vector<double> want(r.slot_floats());
  for (int64_t h = 0; h < r.g.HV; ++h) {
    const double x = double(r.ba.values[r.g.HV + h]) + r.bias[h];
    const double alpha = std::exp(-std::exp(double(r.decay[h])) * std::log1p(std::exp(x)));
    for (int64_t e = 0; e < kHeadFloats; ++e)
      want[h * kHeadFloats + e] = alpha * r.pool0[h * kHeadFloats + e];
  }
  expect_state(r.slot(pool, 1), want, 1e-6);
}

// With head_decay = -30 and b = 30, alpha and beta are 1 in fp32 and the state is an associative
// memory over orthonormal keys: a value written under a key reads back (scaled by 1 / sqrt(128))
// with that key as the query, and a second write under the same key replaces it.
TEST(GatedDeltaRule, OrthonormalKeysStoreAndReplace) {
  ScopedGeometry sg(0);
  Rig r(0, 1, 3, 1, 80);
  const int64_t HV = r.g.HV, C = r.g.C;
  std::fill(r.decay.begin(), r.decay.end(), -30.0f);
  struct Row {
    int q, k;  // Hadamard rows
  };
  const Row rows[3] = {{9, 5}, {5, 17}, {5, 5}};
  for (int t = 0; t < 3; ++t) {
    for (int64_t kh = 0; kh < 16; ++kh)
      for (int i = 0; i < kD; ++i) {
        r.qkv.set(t * C + kh * kD + i, hadamard(rows[t].q, i));
        r.qkv.set(t * C + 2048 + kh * kD + i,
                  0.5f * hadamard(rows[t].k, i));  // scale is normalised away
      }
    for (int64_t h = 0; h < HV; ++h) r.ba.set(t * r.ba_stride + h, 30.0f);
  }
  r.upload_inputs();
  const auto out = r.decode({-1}, {0});
  const int64_t V = r.g.V;
  std::vector<double> want(3 * V);
  for (int64_t j = 0; j < V; ++j) {
    want[j] = 0.0;                                            // query orthogonal to the key
    want[V + j] = r.qkv.values[4096 + j] / std::sqrt(128.0);  // row 0's value
    want[2 * V + j] = r.qkv.values[2 * C + 4096 + j] / std::sqrt(128.0);  // row 2's replaces it
  }
  for (int t = 0; t < 3; ++t)
    for (int64_t j = 0; j < V; ++j)
      EXPECT_NEAR(bf16_value(out[t * V + j]), want[t * V + j],
                  std::abs(want[t * V + j]) / 256 + 1e-6)
          << "row " << t << " column " << j;
}

// From a zero state one row gives o = beta (q^ . k^) v; on geometry 1 value heads 3 m .. 3 m + 2
// read key head m.
TEST(GatedDeltaRule, FirstRowFromZeroState) {
  ScopedGeometry sg(1);
  Rig r(1, 1, 1, 1, 90);
  const auto out = r.decode({-1}, {-1});
  const float* row = r.qkv.values.data();
  std::vector<double> want(r.g.V);
  for (int64_t h = 0; h < r.g.HV; ++h) {
    const float* q = row + (h / 3) * kD;
    const float* k = row + 2048 + (h / 3) * kD;
    double qq = 0, kk = 0, qk = 0;
    for (int i = 0; i < kD; ++i) {
      qq += double(q[i]) * q[i];
      kk += double(k[i]) * k[i];
      qk += double(q[i]) * k[i];
    }
    const double beta = 1.0 / (1.0 + std::exp(-double(r.ba.values[h])));
    const double cos = qk / std::sqrt(qq + 1e-6) / std::sqrt(kk + 1e-6) / std::sqrt(128.0);
    for (int j = 0; j < kD; ++j) want[h * kD + j] = beta * cos * row[4096 + h * kD + j];
  }
  expect_outputs(out.data(), want, "first row");
  EXPECT_TRUE(same_bits(r.pool.host(), r.pool0));  // write slot -1: nothing stored
}

// ---- forms that agree bit for bit ---------------------------------------------------------------

TEST(GatedDeltaRule, FormsAgreeBitForBit) {
  ScopedGeometry sg(1);
  const int64_t T = 3;
  Rig r(1, 2, T, 5, 100);
  const std::vector<int32_t> src = {1, 4}, dst = {2, 3};
  const auto want_out = r.decode(src, dst);
  const auto want_pool = r.pool.host();
  const int64_t C = r.g.C, V = r.g.V;

  {
    SCOPED_TRACE("three steps of one row");
    r.reset_pool();
    for (int64_t t = 0; t < T; ++t) {
      Rig step(1, 2, 1, 0, 0);
      for (int64_t b = 0; b < 2; ++b) {
        std::copy_n(r.qkv.bits.begin() + (b * T + t) * C, C, step.qkv.bits.begin() + b * C);
        std::copy_n(r.ba.bits.begin() + (b * T + t) * r.ba_stride, r.ba_stride,
                    step.ba.bits.begin() + b * r.ba_stride);
      }
      step.decay = r.decay;
      step.bias = r.bias;
      step.upload_inputs();
      DeviceBuffer<int32_t> s(t == 0 ? src : dst), d(dst);
      DeviceBuffer<uint16_t> out(2 * V);
      velkora::gated_delta_rule_decode(bf16_in(step.d_qkv), step.b(), step.a(), r.ba_stride,
                                       step.d_decay.get(), step.d_bias.get(), s.get(), d.get(),
                                       r.pool.get(), bf16_out(out), 2, 1, nullptr);
      const auto got = out.host();
      for (int64_t b = 0; b < 2; ++b)
        EXPECT_EQ(std::memcmp(got.data() + b * V, want_out.data() + (b * T + t) * V, V * 2), 0)
            << "row " << t << " of sequence " << b;
    }
    EXPECT_TRUE(same_bits(r.pool.host(), want_pool));
  }
  {
    SCOPED_TRACE("read-only");
    r.reset_pool();
    EXPECT_TRUE(r.decode_readonly(src) == want_out);
    EXPECT_TRUE(same_bits(r.pool.host(), r.pool0));
  }
  {
    SCOPED_TRACE("advance");
    r.reset_pool();
    vkrt::ScopedOptions o({.record = true, .count_traffic = true});
    r.advance(src, dst);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].bytes_written, uint64_t(2 * r.slot_floats() * 4));  // the states, no rows
    EXPECT_TRUE(same_bits(r.pool.host(), want_pool));
  }
  {
    SCOPED_TRACE("in place");
    r.reset_pool();
    EXPECT_TRUE(r.decode(src, src) == want_out);
    const auto pool = r.pool.host();
    EXPECT_TRUE(same_bits(r.slot(pool, 1), r.slot(want_pool, 2)));
    EXPECT_TRUE(same_bits(r.slot(pool, 4), r.slot(want_pool, 3)));
  }
  {
    SCOPED_TRACE("the C API");
    r.reset_pool();
    DeviceBuffer<int32_t> s(src), d(dst);
    DeviceBuffer<uint16_t> out(2 * T * V);
    ASSERT_EQ(velkora_gated_delta_rule_decode_readonly(r.d_qkv.get(), r.b(), r.a(), r.ba_stride,
                                                       r.d_decay.get(), r.d_bias.get(), s.get(),
                                                       r.pool.get(), out.get(), 2, T, nullptr),
              hipSuccess);
    EXPECT_TRUE(out.host() == want_out);
    ASSERT_EQ(velkora_gated_delta_rule_advance(r.d_qkv.get(), r.b(), r.a(), r.ba_stride,
                                               r.d_decay.get(), r.d_bias.get(), s.get(), d.get(),
                                               r.pool.get(), 2, T, nullptr),
              hipSuccess);
    EXPECT_TRUE(same_bits(r.pool.host(), want_pool));
  }
}

}  // namespace

}  // namespace gdr_test
