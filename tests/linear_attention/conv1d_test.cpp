// Causal conv1d with its state: the outputs against a plain double reference, the state rules
// (zero and skipped slots, in place, checkpoints), and the ways of splitting the same rows over
// calls, which must give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "attention/linear/causal_conv1d.h"
#include "la_test_util.h"

namespace conv1d_test {

namespace {

using namespace la_test;
using velkora::test::ScopedGeometry;

// ---- reference ----------------------------------------------------------------------------------

// The conv of one sequence: the extended rows are the three state rows (oldest first) and then the
// sequence's rows; out[t][c] = SiLU(sum_j w[4c + j] x xe[t + j][c]); the state after n rows is
// xe[n .. n + 2], the same bits.
struct ConvRef {
  std::vector<double> out;      // n x C
  std::vector<uint16_t> state;  // 3 x C bits
};
ConvRef conv_reference(int64_t C, const std::vector<float>& w, const uint16_t* state,
                       const uint16_t* rows, int64_t stride, int64_t n) {
  std::vector<const uint16_t*> xe;
  for (int r = 0; r < 3; ++r) xe.push_back(state + r * C);
  for (int64_t t = 0; t < n; ++t) xe.push_back(rows + t * stride);
  ConvRef ref{std::vector<double>(n * C), {}};
  for (int64_t t = 0; t < n; ++t)
    for (int64_t c = 0; c < C; ++c) {
      double s = 0;
      for (int j = 0; j < 4; ++j) s += double(w[4 * c + j]) * bf16_value(xe[t + j][c]);
      ref.out[t * C + c] = s / (1.0 + std::exp(-s));
    }
  for (int r = 0; r < 3; ++r) ref.state.insert(ref.state.end(), xe[n + r], xe[n + r] + C);
  return ref;
}

// bf16 outputs within one rounding (and the fp32 sums) of the reference.
void expect_outputs(const std::vector<uint16_t>& got, const double* want, int64_t count,
                    const char* what) {
  int64_t bad = 0;
  for (int64_t i = 0; i < count; ++i) {
    const double d = std::abs(bf16_value(got[i]) - want[i]);
    if (d > std::abs(want[i]) / 256 + 1e-5 && bad++ < 5)
      ADD_FAILURE() << what << " element " << i << ": " << bf16_value(got[i]) << " vs " << want[i];
  }
  EXPECT_EQ(bad, 0) << what;
}

std::vector<uint16_t> slot_of(const std::vector<uint16_t>& pool, int64_t C, int32_t slot) {
  return {pool.begin() + 3 * C * slot, pool.begin() + 3 * C * (slot + 1)};
}

// ---- rig ----------------------------------------------------------------------------------------

// Weights and a state pool of random bf16 values for one geometry; rows are made per test.
struct Rig {
  int64_t C;
  int64_t slots;
  Bf16Data w;
  std::vector<uint16_t> pool0;
  DeviceBuffer<uint16_t> dw, pool;

  Rig(int32_t geometry, int64_t n_slots, uint32_t seed)
      : C(la_test::geometry(geometry).C),
        slots(n_slots),
        w(random_bf16(4 * C, -1.0f, 1.0f, seed)),
        pool0(random_bf16(n_slots * 3 * C, -2.0f, 2.0f, seed + 1).bits),
        dw(w.bits),
        pool(pool0) {}
  void reset_pool() { pool.upload(pool0); }
  std::vector<uint16_t> rows(int64_t n, int64_t stride, uint32_t seed) const {
    return random_bf16(n * stride, -2.0f, 2.0f, seed).bits;
  }
  const uint16_t* initial(int32_t slot, const std::vector<uint16_t>& zeros) const {
    return slot < 0 ? zeros.data() : pool0.data() + 3 * C * slot;
  }
};

using Tables = std::vector<int32_t>;

void prefill(Rig& r, const DeviceBuffer<uint16_t>& qkv, int64_t stride, const Tables& t0,
             const Tables& t1, const Tables& t2, DeviceBuffer<uint16_t>& out) {
  DeviceBuffer<int32_t> d0(t0), d1(t1), d2(t2);
  velkora::causal_conv1d_prefill(bf16_in(qkv), stride, bf16_in(r.dw), d0.get(), d1.get(), d2.get(),
                                 bf16_out(r.pool), bf16_out(out), static_cast<int64_t>(t1.size()),
                                 t0.back(), nullptr);
}

void decode(Rig& r, const DeviceBuffer<uint16_t>& qkv, int64_t stride, const Tables& src,
            const Tables& dst, DeviceBuffer<uint16_t>& out, int64_t T) {
  DeviceBuffer<int32_t> s(src), d(dst);
  velkora::causal_conv1d_decode(bf16_in(qkv), stride, bf16_in(r.dw), s.get(), d.get(),
                                bf16_out(r.pool), bf16_out(out), static_cast<int64_t>(src.size()),
                                T, nullptr);
}

// ---- tests --------------------------------------------------------------------------------------

// Packed sequences of 1, 2, 0 and 40 rows (the second boundary inside the first 32-row tile), each
// from its own kind of read slot and to its own kind of write slot, on both channel counts
// (geometry 1 covers the fifth channel group). The sequence without rows stores its initial state.
TEST(Conv1d, PackedPrefillAgainstReference) {
  for (int32_t g : {0, 1}) {
    SCOPED_TRACE(g);
    ScopedGeometry geo(g);
    Rig r(g, 5, 100 + g);
    const int64_t stride = r.C + 8;  // a row longer than the conv axis
    const Tables t0 = {0, 1, 3, 3, 43};
    const Tables t2 = {2, -1, 4, 0};  // read: slot 2, a zero state, slot 4, slot 0
    const Tables t1 = {2, 3, 1, -1};  // write: in place, another slot, another, not stored
    const auto rows = r.rows(43, stride, 200 + g);
    DeviceBuffer<uint16_t> qkv(rows), out(43 * r.C);
    prefill(r, qkv, stride, t0, t1, t2, out);

    const std::vector<uint16_t> zeros(3 * r.C, 0);
    const auto got = out.host();
    const auto pool = r.pool.host();
    std::vector<uint16_t> want_pool = r.pool0;
    for (int b = 0; b < 4; ++b) {
      const ConvRef ref = conv_reference(r.C, r.w.values, r.initial(t2[b], zeros),
                                         rows.data() + t0[b] * stride, stride, t0[b + 1] - t0[b]);
      expect_outputs({got.begin() + t0[b] * r.C, got.begin() + t0[b + 1] * r.C}, ref.out.data(),
                     ref.out.size(), "prefill output");
      if (t1[b] >= 0)
        std::copy(ref.state.begin(), ref.state.end(), want_pool.begin() + 3 * r.C * t1[b]);
    }
    EXPECT_TRUE(pool == want_pool) << "pool after the prefill";
  }
}

// A unit impulse in the first row of a zero state shows each tap once: out[t] = SiLU(w[3 - t]),
// then zeros.
TEST(Conv1d, ImpulseFixesTheTapOrder) {
  ScopedGeometry geo(0);
  Rig r(0, 1, 7);
  for (int64_t c = 0; c < r.C; ++c)
    for (int j = 0; j < 4; ++j) r.w.set(4 * c + j, 0.25f * (j + 1) + 0.0625f * (c % 5));
  r.dw.upload(r.w.bits);
  std::vector<uint16_t> rows(6 * r.C, 0);
  for (int64_t c = 0; c < r.C; ++c) rows[c] = bf16_bits(1.0f);
  DeviceBuffer<uint16_t> qkv(rows), out(6 * r.C);
  prefill(r, qkv, r.C, {0, 6}, {-1}, {-1}, out);
  const auto got = out.host();
  std::vector<double> want(6 * r.C, 0.0);
  for (int t = 0; t < 4; ++t)
    for (int64_t c = 0; c < r.C; ++c) {
      const double x = r.w.values[4 * c + 3 - t];
      want[t * r.C + c] = x / (1.0 + std::exp(-x));
    }
  expect_outputs(got, want.data(), want.size(), "impulse response");
}

// One prefill of 40 rows, two prefills of 25 and 15, and a prefill of 37 followed by a decode of 3
// give the same outputs and the same final state, bit for bit.
TEST(Conv1d, SplittingAPrefillChangesNothing) {
  ScopedGeometry geo(0);
  Rig r(0, 2, 11);
  const int64_t C = r.C;
  const auto rows = r.rows(40, C, 12);
  auto part = [&](int64_t from, int64_t n) {
    return DeviceBuffer<uint16_t>(
        std::vector<uint16_t>(rows.begin() + from * C, rows.begin() + (from + n) * C));
  };
  DeviceBuffer<uint16_t> qkv(rows), whole(40 * C);
  prefill(r, qkv, C, {0, 40}, {1}, {0}, whole);
  const auto want_out = whole.host();
  const auto want_state = slot_of(r.pool.host(), C, 1);

  struct Split {
    const char* name;
    int64_t first;  // rows of the first prefill
    bool decode;    // the rest as a decode
  };
  for (const Split& s :
       {Split{"two prefills", 25, false}, Split{"prefill then decode", 37, true}}) {
    SCOPED_TRACE(s.name);
    r.reset_pool();
    DeviceBuffer<uint16_t> a = part(0, s.first), b = part(s.first, 40 - s.first);
    DeviceBuffer<uint16_t> out_a(s.first * C), out_b((40 - s.first) * C);
    prefill(r, a, C, {0, static_cast<int32_t>(s.first)}, {1}, {0}, out_a);
    if (s.decode)
      decode(r, b, C, {1}, {1}, out_b, 40 - s.first);
    else
      prefill(r, b, C, {0, static_cast<int32_t>(40 - s.first)}, {1}, {1}, out_b);
    auto got = out_a.host();
    const auto tail = out_b.host();
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_TRUE(got == want_out);
    EXPECT_TRUE(slot_of(r.pool.host(), C, 1) == want_state);
  }
}

// A decode of T = 3 against the reference, and equal to three decodes of T = 1; the read-only
// decode gives the same outputs and leaves the pool as it was; in place equals out of place.
TEST(Conv1d, DecodeForms) {
  ScopedGeometry geo(1);
  Rig r(1, 4, 21);
  const int64_t C = r.C, stride = C + 16, T = 3;
  const Tables src = {0, -1}, dst = {1, 3};
  const auto rows = r.rows(2 * T, stride, 22);
  DeviceBuffer<uint16_t> qkv(rows), out(2 * T * C);
  decode(r, qkv, stride, src, dst, out, T);
  const auto want_out = out.host();
  const auto pool = r.pool.host();

  const std::vector<uint16_t> zeros(3 * C, 0);
  std::vector<uint16_t> want_pool = r.pool0;
  for (int b = 0; b < 2; ++b) {
    const ConvRef ref = conv_reference(C, r.w.values, r.initial(src[b], zeros),
                                       rows.data() + b * T * stride, stride, T);
    expect_outputs({want_out.begin() + b * T * C, want_out.begin() + (b + 1) * T * C},
                   ref.out.data(), ref.out.size(), "decode output");
    std::copy(ref.state.begin(), ref.state.end(), want_pool.begin() + 3 * C * dst[b]);
  }
  EXPECT_TRUE(pool == want_pool);

  {  // Three steps of one row each; the later ones in place.
    SCOPED_TRACE("T = 1 steps");
    r.reset_pool();
    for (int64_t t = 0; t < T; ++t) {
      std::vector<uint16_t> step;
      for (int b = 0; b < 2; ++b)
        step.insert(step.end(), rows.begin() + (b * T + t) * stride,
                    rows.begin() + (b * T + t + 1) * stride);
      DeviceBuffer<uint16_t> q1(step), o1(2 * C);
      decode(r, q1, stride, t == 0 ? src : dst, dst, o1, 1);
      const auto got = o1.host();
      for (int b = 0; b < 2; ++b)
        EXPECT_EQ(std::memcmp(got.data() + b * C, want_out.data() + (b * T + t) * C, 2 * C), 0)
            << "step " << t << " sequence " << b;
    }
    EXPECT_TRUE(r.pool.host() == want_pool);
  }
  {
    SCOPED_TRACE("read-only");
    r.reset_pool();
    DeviceBuffer<int32_t> s(src);
    DeviceBuffer<uint16_t> o(2 * T * C);
    velkora::causal_conv1d_decode_readonly(bf16_in(qkv), stride, bf16_in(r.dw), s.get(),
                                           bf16_in(r.pool), bf16_out(o), 2, T, nullptr);
    EXPECT_TRUE(o.host() == want_out);
    const auto after = r.pool.host();
    EXPECT_EQ(std::memcmp(after.data(), r.pool0.data(), r.pool0.size() * 2), 0);
  }
  {
    SCOPED_TRACE("in place");
    DeviceBuffer<uint16_t> apart_out(2 * T * C), inplace_out(2 * T * C);
    r.reset_pool();
    decode(r, qkv, stride, {0, 2}, {1, 3}, apart_out, T);
    const auto apart = r.pool.host();
    r.reset_pool();
    decode(r, qkv, stride, {0, 2}, {0, 2}, inplace_out, T);
    const auto inplace = r.pool.host();
    EXPECT_TRUE(inplace_out.host() == apart_out.host());
    EXPECT_TRUE(slot_of(inplace, C, 0) == slot_of(apart, C, 1));
    EXPECT_TRUE(slot_of(inplace, C, 2) == slot_of(apart, C, 3));
  }
}

// An advance over the rows of a decode stores the decode's state; the decode that follows either
// gives the same outputs and state.
TEST(Conv1d, AdvanceThenDecodeEqualsTwoDecodes) {
  ScopedGeometry geo(0);
  Rig r(0, 4, 31);
  const int64_t C = r.C;
  for (int64_t T1 : {1, 2, 5}) {  // fewer and more rows than the state holds
    SCOPED_TRACE(T1);
    const auto first = r.rows(2 * T1, C, 32), second = r.rows(2 * 3, C, 33);
    DeviceBuffer<uint16_t> q1(first), q2(second), o1(2 * T1 * C), o2(2 * 3 * C);

    r.reset_pool();
    decode(r, q1, C, {0, 1}, {2, 3}, o1, T1);
    const auto state_by_decode = r.pool.host();
    decode(r, q2, C, {2, 3}, {2, 3}, o2, 3);
    const auto want_out = o2.host();
    const auto want_pool = r.pool.host();

    r.reset_pool();
    DeviceBuffer<int32_t> s({0, 1}), d({2, 3});
    velkora::causal_conv1d_advance(bf16_in(q1), C, s.get(), d.get(), bf16_out(r.pool), 2, T1,
                                   nullptr);
    EXPECT_TRUE(r.pool.host() == state_by_decode);
    decode(r, q2, C, {2, 3}, {2, 3}, o2, 3);
    EXPECT_TRUE(o2.host() == want_out);
    EXPECT_TRUE(r.pool.host() == want_pool);
  }
}

// Checkpoints hold the state after the row at their position: positions 0 and 1 still hold rows of
// the initial state. Absent checkpoints (negative position or slot, a position past the sequence)
// write nothing.
TEST(Conv1d, CheckpointsHoldPrefixStates) {
  ScopedGeometry geo(3);
  Rig r(3, 2, 41);
  const int64_t C = r.C;
  const Tables t0 = {0, 40, 45}, t1 = {1, -1}, t2 = {0, -1};
  constexpr int64_t kMax = 6;
  const Tables at = {0,  1, 2, 19, 39, 40,  //
                     -1, 4, 2, 0,  3,  1};
  const Tables slots = {0, 1, 2, 3, 4,  5,  //
                        6, 7, 8, 9, -1, 10};
  const auto rows = r.rows(45, C, 42);
  DeviceBuffer<uint16_t> qkv(rows), out(45 * C);
  prefill(r, qkv, C, t0, t1, t2, out);

  const uint16_t kSentinel = 0x7fa5;
  DeviceBuffer<uint16_t> ckpt(std::vector<uint16_t>(12 * 3 * C, kSentinel));
  DeviceBuffer<int32_t> d0(t0), d1(t1), d2(t2), dat(at), dslots(slots);
  velkora::causal_conv1d_state_ckpt(bf16_in(qkv), C, d0.get(), d1.get(), d2.get(), bf16_in(r.pool),
                                    dat.get(), dslots.get(), kMax, bf16_out(ckpt), 2, nullptr);
  const auto got = ckpt.host();
  std::vector<uint16_t> want(12 * 3 * C, kSentinel);
  const std::vector<uint16_t> zeros(3 * C, 0);
  for (int b = 0; b < 2; ++b)
    for (int j = 0; j < kMax; ++j) {
      const int64_t pos = at[b * kMax + j], n = t0[b + 1] - t0[b];
      const int32_t slot = slots[b * kMax + j];
      if (pos < 0 || pos >= n || slot < 0) continue;
      const ConvRef ref = conv_reference(C, r.w.values, r.initial(t2[b], zeros),
                                         rows.data() + t0[b] * C, C, pos + 1);
      std::copy(ref.state.begin(), ref.state.end(), want.begin() + 3 * C * slot);
    }
  for (int32_t s = 0; s < 12; ++s) EXPECT_TRUE(slot_of(got, C, s) == slot_of(want, C, s)) << s;
}

}  // namespace

}  // namespace conv1d_test
