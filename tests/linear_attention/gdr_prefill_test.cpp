// Prefill gated delta rule: the chunk algebra in double against the recurrence, both schedules
// against the recurrent double reference (outputs, final states, checkpoints), and the properties
// the schedules must keep (workspace contents, state carried across groups, strong decay, prefill
// then decode).
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "attention/linear/gated_delta_rule_chunk.h"
#include "attention/linear/gated_delta_rule_recurrent.h"
#include "la_test_util.h"
#include "support/gated_delta_rule_reference.h"

namespace gdr_prefill_test {

namespace {

using namespace la_test;
using velkora::test::GdrRefShape;
using velkora::test::ScopedGeometry;

constexpr int64_t kD = 128;
constexpr int64_t kHeadFloats = kD * kD;

// ---- the chunk algebra in double ----------------------------------------------------------------

using Mat = std::vector<double>;  // row-major

// One head through one chunk of n rows, in double: q^, k^ (n x 128), v (n x 128), g and beta
// (n), the state S (128 x 128, [key][value]) updated in place; returns the n output rows.
Mat chunk_step(int n, const Mat& q, const Mat& k, const Mat& v, const std::vector<double>& g,
               const std::vector<double>& beta, Mat& S) {
  std::vector<double> G(n);
  for (int i = 0; i < n; ++i) G[i] = (i ? G[i - 1] : 0.0) + g[i];
  auto dot = [&](const Mat& x, int i, const Mat& y, int j) {
    double s = 0;
    for (int e = 0; e < kD; ++e) s += x[i * kD + e] * y[j * kD + e];
    return s;
  };
  Mat A(n * n, 0.0), T(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) A[i * n + j] = beta[i] * dot(k, i, k, j) * std::exp(G[i] - G[j]);
  for (int i = 0; i < n; ++i) {  // (I + A) T = I, row by row
    for (int c = 0; c < n; ++c) {
      double s = i == c ? 1.0 : 0.0;
      for (int j = 0; j < i; ++j) s -= A[i * n + j] * T[j * n + c];
      T[i * n + c] = s;
    }
  }
  Mat W(n * kD, 0.0), U(n * kD, 0.0), Vp(n * kD), O(n * kD);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int e = 0; e < kD; ++e) {
        W[i * kD + e] += T[i * n + j] * beta[j] * std::exp(G[j]) * k[j * kD + e];
        U[i * kD + e] += T[i * n + j] * beta[j] * v[j * kD + e];
      }
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < kD; ++c) {
      double ws = 0;
      for (int e = 0; e < kD; ++e) ws += W[i * kD + e] * S[e * kD + c];
      Vp[i * kD + c] = U[i * kD + c] - ws;
    }
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < kD; ++c) {
      double o = 0;
      for (int e = 0; e < kD; ++e) o += std::exp(G[i]) * q[i * kD + e] * S[e * kD + c];
      for (int j = 0; j <= i; ++j) o += dot(q, i, k, j) * std::exp(G[i] - G[j]) * Vp[j * kD + c];
      O[i * kD + c] = o;
    }
  const double last = G[n - 1];
  for (int e = 0; e < kD; ++e)
    for (int c = 0; c < kD; ++c) {
      double s = std::exp(last) * S[e * kD + c];
      for (int j = 0; j < n; ++j) s += std::exp(last - G[j]) * k[j * kD + e] * Vp[j * kD + c];
      S[e * kD + c] = s;
    }
  return O;
}

// The chunk algebra agrees with the recurrence in double, for chunks of 1 to 64 rows in a row.
TEST(GdrChunkAlgebra, AgreesWithTheRecurrence) {
  const std::vector<std::vector<int>> cuts = {{1}, {64}, {63, 1, 64}, {17, 40, 5, 64, 2}};
  const GdrRefShape shape{16};  // 16 value heads: one per key head
  for (const auto& cut : cuts) {
    int rows = 0;
    for (int c : cut) rows += c;
    SCOPED_TRACE(rows);
    const Bf16Data qkv = random_bf16(rows * shape.C(), -1.0f, 1.0f, 7 + rows);
    const Bf16Data ba = random_bf16(rows * 32, -3.0f, 3.0f, 8 + rows);
    const auto decay = random_f32(16, -2.0f, 1.0f, 9), bias = random_f32(16, -1.0f, 1.0f, 10);
    const auto init = random_f32(shape.state_floats(), -0.5f, 0.5f, 11);
    std::vector<double> state(init.begin(), init.end());
    std::vector<double> want(rows * shape.V());
    velkora::test::gdr_reference(shape, qkv.values.data(), ba.values.data(),
                                 ba.values.data() + 16, 32, decay.data(), bias.data(), rows, state,
                                 want.data());

    const int64_t h = 5;  // one head suffices: the heads do not meet
    Mat S(init.begin() + h * kHeadFloats, init.begin() + (h + 1) * kHeadFloats);
    double err = 0, scale = 0;
    int at = 0;
    for (int n : cut) {
      Mat q(n * kD), k(n * kD), v(n * kD);
      std::vector<double> g(n), beta(n);
      for (int i = 0; i < n; ++i) {
        const float* row = qkv.values.data() + (at + i) * shape.C();
        double qq = 0, kk = 0;
        for (int e = 0; e < kD; ++e) {
          qq += double(row[h * kD + e]) * row[h * kD + e];
          kk += double(row[2048 + h * kD + e]) * row[2048 + h * kD + e];
        }
        for (int e = 0; e < kD; ++e) {
          q[i * kD + e] = row[h * kD + e] / std::sqrt(qq + 1e-6) / std::sqrt(128.0);
          k[i * kD + e] = row[2048 + h * kD + e] / std::sqrt(kk + 1e-6);
          v[i * kD + e] = row[4096 + h * kD + e];
        }
        const double x = double(ba.values[(at + i) * 32 + 16 + h]) + bias[h];
        g[i] = -std::exp(double(decay[h])) * std::log1p(std::exp(x));
        beta[i] = 1.0 / (1.0 + std::exp(-double(ba.values[(at + i) * 32 + h])));
      }
      const Mat O = chunk_step(n, q, k, v, g, beta, S);
      for (int i = 0; i < n; ++i)
        for (int c = 0; c < kD; ++c) {
          const double w = want[(at + i) * shape.V() + h * kD + c];
          err = std::max(err, std::abs(O[i * kD + c] - w));
          scale = std::max(scale, std::abs(w));
        }
      at += n;
    }
    EXPECT_LT(err, 1e-10 * scale) << "outputs";
    err = scale = 0;
    for (int64_t e = 0; e < kHeadFloats; ++e) {
      err = std::max(err, std::abs(S[e] - state[h * kHeadFloats + e]));
      scale = std::max(scale, std::abs(state[h * kHeadFloats + e]));
    }
    EXPECT_LT(err, 1e-10 * scale) << "state";
  }
}

// ---- the kernels --------------------------------------------------------------------------------

// Sequences packed in M rows with logits, gate vectors, a state pool and a checkpoint pool.
// Sequence s reads slot 2 s (2 s + 1 when it is the read slot of nothing) and writes slot
// 2 s + 1.
struct Rig {
  Geometry g;
  std::vector<int64_t> lens;
  int64_t B, M, ba_stride, slots = 0, ckpt_slots_n = 8;
  Bf16Data qkv, ba;
  std::vector<float> decay, bias, pool0;
  DeviceBuffer<uint16_t> d_qkv, d_ba;
  DeviceBuffer<float> d_decay, d_bias, pool, ckpt;
  std::vector<int32_t> t0, t1, t2;
  // The value heads the kernels run and the checks compare: one of the first key head's group and
  // the last head (the heads do not meet; sampling keeps the suite fast). Block (x, y) of every
  // launch here names its head in x (preparation, one pass: x < HV, y < 5) or in y (scan: x < 4).
  std::vector<int64_t> heads;

  static int64_t total(const std::vector<int64_t>& l) {
    int64_t m = 0;
    for (int64_t x : l) m += x;
    return m;
  }
  Rig(int32_t geometry, std::vector<int64_t> lengths, uint32_t seed)
      : g(la_test::geometry(geometry)),
        lens(std::move(lengths)),
        B(static_cast<int64_t>(lens.size())),
        M(total(lens)),
        ba_stride(2 * g.HV + 8),
        slots(2 * B),
        qkv(random_bf16(std::max<int64_t>(M, 1) * g.C, -1.0f, 1.0f, seed)),
        ba(random_bf16(std::max<int64_t>(M, 1) * ba_stride, -3.0f, 3.0f, seed + 1)),
        decay(random_f32(g.HV, -2.0f, 0.5f, seed + 2)),
        bias(random_f32(g.HV, -1.0f, 1.0f, seed + 3)),
        pool0(random_f32(slots * g.HV * kHeadFloats, -0.5f, 0.5f, seed + 4)),
        d_qkv(qkv.bits),
        d_ba(ba.bits),
        d_decay(decay),
        d_bias(bias),
        pool(pool0),
        ckpt(ckpt_slots_n * g.HV * kHeadFloats),
        heads{5, g.HV - 1} {
    t0.push_back(0);
    for (int64_t s = 0; s < B; ++s) {
      t0.push_back(static_cast<int32_t>(t0.back() + lens[s]));
      t1.push_back(static_cast<int32_t>(2 * s + 1));
      t2.push_back(static_cast<int32_t>(2 * s));
    }
  }
  void upload_inputs() {
    d_qkv.upload(qkv.bits);
    d_ba.upload(ba.bits);
    d_decay.upload(decay);
    d_bias.upload(bias);
  }
  int64_t slot_floats() const { return g.HV * kHeadFloats; }
  vkrt::Options sampled() const {
    return {.block_filter = [h0 = static_cast<uint32_t>(heads[0]),
                             h1 = static_cast<uint32_t>(heads[1])](dim3 b) {
      return b.x == h0 || b.y == h0 || b.x == h1 || b.y == h1;
    }};
  }
  // How a buffer holds the heads: output rows (V a row, 128 a head) or a state slot.
  struct View {
    const std::vector<int64_t>* heads;
    int64_t head_width, row_width;
  };
  View out_view() const { return {&heads, kD, g.V}; }
  View state_view() const { return {&heads, kHeadFloats, slot_floats()}; }
  static std::vector<float> slot(const std::vector<float>& p, int64_t n, int64_t s) {
    return {p.begin() + s * n, p.begin() + (s + 1) * n};
  }

  struct Result {
    std::vector<uint16_t> out;
    std::vector<float> pool, ckpt;
  };
  // One prefill; ckpt_at / ckpt_slots hold ckpt_max entries a sequence.
  Result run(bool chunked, const std::vector<int32_t>& at = {}, const std::vector<int32_t>& cs = {},
             int64_t ckpt_max = 0) {
    pool.upload(pool0);
    ckpt.fill_bytes(0xff);
    DeviceBuffer<int32_t> d0(t0), d1(t1), d2(t2), dat(at.empty() ? std::vector<int32_t>{0} : at),
        dcs(cs.empty() ? std::vector<int32_t>{0} : cs);
    DeviceBuffer<uint16_t> out(std::max<int64_t>(M, 1) * g.V);
    DeviceBuffer<uint8_t> ws(chunked ? velkora::gated_delta_rule_chunk_ws_bytes() : 1);
    vkrt::ScopedOptions o(sampled());
    velkora::gated_delta_rule_prefill(
        bf16_in(d_qkv), bf16_in(d_ba), bf16_in(d_ba) + g.HV, ba_stride, d_decay.get(),
        d_bias.get(), d0.get(), d1.get(), d2.get(), pool.get(), ckpt_max ? dat.get() : nullptr,
        ckpt_max ? dcs.get() : nullptr, ckpt_max, ckpt_max ? ckpt.get() : nullptr, bf16_out(out),
        B, M, nullptr, chunked ? ws.get() : nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    return {out.host(), pool.host(), ckpt.host()};
  }

  // The reference of sequence s: outputs, and the states after the rows in `after` (ascending).
  std::vector<double> reference(int64_t s, const std::vector<int64_t>& after,
                                std::vector<std::vector<double>>& states) const {
    std::vector<double> st(pool0.begin() + t2[s] * slot_floats(),
                           pool0.begin() + (t2[s] + 1) * slot_floats());
    std::vector<double> out(lens[s] * g.V);
    int64_t done = 0;
    auto walk = [&](int64_t upto) {  // rows done .. upto - 1
      const int64_t r0 = t0[s] + done;
      velkora::test::gdr_reference(GdrRefShape{g.HV}, qkv.values.data() + r0 * g.C,
                                   ba.values.data() + r0 * ba_stride,
                                   ba.values.data() + r0 * ba_stride + g.HV, ba_stride,
                                   decay.data(), bias.data(), upto - done, st,
                                   out.data() + done * g.V, &heads);
      done = upto;
    };
    states.clear();
    for (int64_t p : after) {
      walk(p + 1);
      states.push_back(st);
    }
    walk(lens[s]);
    states.push_back(st);  // the final state last
    return out;
  }
};

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Tolerances, each an element bound (rel x |want| + floor x the largest |want|) and a bound on the
// root-mean-square error relative to the root-mean-square value. The one-pass schedule is fp32
// throughout and rounds each output once to bf16: half a bf16 ulp (1/256) element-wise, about
// 0.17% rms. The chunked schedule also rounds its WMMA operands (the state entering a chunk, W, U,
// V', P and the scaled queries and keys) to bf16 once each; measured, that adds about 0.3% rms to
// outputs and states alike, growing with neither M nor the number of chunks. A wrong row, head or
// column misses the rms bound by the size of the values themselves (an rms error near 100%).
struct Tol {
  double rel, floor, rms;
};
constexpr Tol kOnePassOut{1.0 / 256, 1e-3, 3e-3}, kOnePassState{1e-5, 1e-5, 1e-6};
constexpr Tol kChunkedOut{1.0 / 32, 2e-2, 1e-2}, kChunkedState{1.0 / 32, 2e-2, 1e-2};

// Compares the view's heads of got (from element `offset`) with want.
template <class Got>
void expect_close(const Got& got, size_t offset, const std::vector<double>& want, Tol tol,
                  const char* what, const Rig::View& view) {
  std::vector<double> x, w;
  for (size_t row = 0; row * view.row_width < want.size(); ++row)
    for (int64_t h : *view.heads)
      for (int64_t e = 0; e < view.head_width; ++e) {
        const size_t i = row * view.row_width + h * view.head_width + e;
        if constexpr (std::is_same_v<typename Got::value_type, uint16_t>)
          x.push_back(bf16_value(got[offset + i]));
        else
          x.push_back(got[offset + i]);
        w.push_back(want[i]);
      }
  const double floor = tol.floor * max_abs(w);
  int64_t bad = 0;
  double e2 = 0, w2 = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (!(std::abs(x[i] - w[i]) <= tol.rel * std::abs(w[i]) + floor) && bad++ < 5)
      ADD_FAILURE() << what << " " << i << ": " << x[i] << " vs " << w[i];
    e2 += (x[i] - w[i]) * (x[i] - w[i]);
    w2 += w[i] * w[i];
  }
  EXPECT_EQ(bad, 0) << what;
  EXPECT_LE(std::sqrt(e2), tol.rms * std::sqrt(w2)) << what << ": rms error";
}

// Checkpoint positions of one sequence: inside a chunk, either side of the chunk and group borders,
// past the end and negative (the last two write nothing). Slot j receives position j.
std::vector<int32_t> checkpoint_positions(int64_t len) {
  return {static_cast<int32_t>(len / 2), 63, 64, 255, 256, static_cast<int32_t>(len + 3), -1};
}

struct Case {
  int32_t geometry;
  std::vector<int64_t> lens;
  bool chunked;
  std::vector<int32_t> positions = {};  // every sequence's; empty: checkpoint_positions
};

void check(const Case& c, uint32_t seed) {
  ScopedGeometry sg(c.geometry);
  Rig r(c.geometry, c.lens, seed);
  auto positions = [&](int64_t s) {
    return c.positions.empty() ? checkpoint_positions(r.lens[s]) : c.positions;
  };
  const int64_t cmax = static_cast<int64_t>(positions(0).size());
  std::vector<int32_t> at, slots;
  for (int64_t s = 0; s < r.B; ++s) {
    const auto pos = positions(s);
    for (int64_t j = 0; j < cmax; ++j) {
      at.push_back(pos[j]);
      slots.push_back(s == 0 ? static_cast<int32_t>(j) : -1);  // the first sequence's only
    }
  }
  const Rig::Result got = r.run(c.chunked, at, slots, cmax);
  const Tol out_tol = c.chunked ? kChunkedOut : kOnePassOut;
  const Tol state_tol = c.chunked ? kChunkedState : kOnePassState;
  const int64_t n = r.slot_floats();
  for (int64_t s = 0; s < r.B; ++s) {
    SCOPED_TRACE(testing::Message() << "sequence " << s);
    std::vector<int64_t> after;
    std::vector<int32_t> live;  // checkpoint index j of each entry of `after`
    if (s == 0)
      for (int32_t j = 0; j < cmax; ++j)
        if (at[j] >= 0 && at[j] < r.lens[0] &&
            std::find(live.begin(), live.end(), j) == live.end()) {
          after.push_back(at[j]);
          live.push_back(j);
        }
    std::vector<int64_t> order(after.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
    std::sort(order.begin(), order.end(),
              [&](int64_t x, int64_t y) { return after[x] < after[y]; });
    std::vector<int64_t> sorted;
    for (int64_t i : order) sorted.push_back(after[i]);
    std::vector<std::vector<double>> states;
    const auto want = r.reference(s, sorted, states);
    expect_close(got.out, r.t0[s] * r.g.V, want, out_tol, "output", r.out_view());
    expect_close(Rig::slot(got.pool, n, r.t1[s]), 0, states.back(), state_tol, "final state",
                 r.state_view());
    for (size_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "checkpoint at " << sorted[i]);
      expect_close(Rig::slot(got.ckpt, n, live[order[i]]), 0, states[i], state_tol, "checkpoint",
                   r.state_view());
    }
  }
  // Absent checkpoints write nothing; the read slots are only read.
  for (int32_t j = 0; j < cmax; ++j)
    if (at[j] < 0 || at[j] >= r.lens[0]) {
      const auto ck = Rig::slot(got.ckpt, n, j);
      for (int64_t h : r.heads)
        EXPECT_TRUE(std::all_of(ck.begin() + h * kHeadFloats, ck.begin() + (h + 1) * kHeadFloats,
                                [](float x) { return std::isnan(x); }))
            << "absent checkpoint " << j << " was written";
    }
  for (int64_t s = 0; s < r.B; ++s)
    EXPECT_EQ(std::memcmp(Rig::slot(got.pool, n, r.t2[s]).data(),
                          Rig::slot(r.pool0, n, r.t2[s]).data(), n * 4),
              0);
}

TEST(GdrPrefill, ChunkedAgainstReference) {
  const Case cases[] = {
      {0, {1}, true},   {0, {63}, true},  {0, {64}, true},   {1, {65}, true},  {0, {255}, true},
      {1, {256}, true}, {0, {257}, true}, {0, {1000}, true},
  };
  uint32_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "geometry " << c.geometry << " M " << c.lens[0]);
    check(c, seed += 10);
  }
}

// Every checkpoint of a chunk starts from the state entering the chunk, whatever the order of the
// entries: several in one chunk, given out of row order, in the first chunk and in a later one.
TEST(GdrPrefill, CheckpointsOfAChunkInAnyOrder) {
  check({0, {150}, true, {60, 5, 33, 20, 130, 70}}, 350);
}

TEST(GdrPrefill, OnePassAgainstReference) {
  const Case cases[] = {
      {0, {1, 64, 130}, false},
      {1, {130, 1, 64}, false},
      {1, {257}, false},  // one sequence without a workspace
  };
  uint32_t seed = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "geometry " << c.geometry << " B " << c.lens.size());
    check(c, seed += 10);
  }
}

// For one sequence the schedules are interchangeable: the same outputs and states up to the
// rounding the chunked one adds.
TEST(GdrPrefill, SchedulesAgree) {
  for (int32_t geo : {0}) {
    SCOPED_TRACE(geo);
    ScopedGeometry sg(geo);
    Rig r(geo, {200}, 500 + geo);
    const auto one = r.run(false), chunked = r.run(true);
    std::vector<double> out(one.out.size()), state(r.slot_floats());
    for (size_t i = 0; i < out.size(); ++i) out[i] = bf16_value(one.out[i]);
    const auto final_state = Rig::slot(one.pool, r.slot_floats(), 1);
    for (size_t i = 0; i < state.size(); ++i) state[i] = final_state[i];
    expect_close(chunked.out, 0, out, kChunkedOut, "output", r.out_view());
    expect_close(Rig::slot(chunked.pool, r.slot_floats(), 1), 0, state, kChunkedState, "state",
                 r.state_view());
  }
}

// The chunked schedule reads nothing of the workspace it did not write in the same call: a
// workspace full of NaN gives the bits a zeroed one gives. M = 600 takes three groups, carrying the
// state from the read slot through the write slot (slots 0 and 1, distinct).
TEST(GdrPrefill, WorkspaceContentsDoNotMatter) {
  ScopedGeometry sg(0);
  Rig r(0, {600}, 600);
  const int64_t bytes = velkora::gated_delta_rule_chunk_ws_bytes();
  DeviceBuffer<int32_t> d0(r.t0), d1(r.t1), d2(r.t2);
  std::vector<std::vector<uint16_t>> outs;
  std::vector<std::vector<float>> pools;
  vkrt::ScopedOptions o(r.sampled());
  for (int byte : {0xff, 0x00}) {
    DeviceBuffer<uint8_t> ws(bytes);
    ws.fill_bytes(byte);
    DeviceBuffer<uint16_t> out(r.M * r.g.V);
    r.pool.upload(r.pool0);
    velkora::gated_delta_rule_prefill(bf16_in(r.d_qkv), bf16_in(r.d_ba),
                                      bf16_in(r.d_ba) + r.g.HV, r.ba_stride, r.d_decay.get(),
                                      r.d_bias.get(), d0.get(), d1.get(), d2.get(), r.pool.get(),
                                      nullptr, nullptr, 0, nullptr, bf16_out(out), 1, r.M, nullptr,
                                      ws.get());
    outs.push_back(out.host());
    pools.push_back(r.pool.host());
  }
  EXPECT_TRUE(outs[0] == outs[1]);
  EXPECT_EQ(std::memcmp(pools[0].data(), pools[1].data(), pools[0].size() * 4), 0);
  std::vector<std::vector<double>> states;
  const auto want = r.reference(0, {}, states);
  expect_close(outs[0], 0, want, kChunkedOut, "output", r.out_view());
  expect_close(Rig::slot(pools[0], r.slot_floats(), 1), 0, states.back(), kChunkedState, "state",
               r.state_view());
}

// g about -20 on every row: the running sum inside a chunk falls below -1000, where exp(G_i) and
// exp(-G_j) alone would underflow and overflow. Both schedules stay finite and match.
TEST(GdrPrefill, StrongDecayStaysFinite) {
  ScopedGeometry sg(0);
  Rig r(0, {130}, 700);
  std::fill(r.decay.begin(), r.decay.end(), 0.0f);
  std::fill(r.bias.begin(), r.bias.end(), 0.0f);
  for (int64_t t = 0; t < r.M; ++t)
    for (int64_t h = 0; h < r.g.HV; ++h) r.ba.set(t * r.ba_stride + r.g.HV + h, 20.0f);
  r.upload_inputs();
  std::vector<std::vector<double>> states;
  const auto want = r.reference(0, {}, states);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "one pass");
    const auto got = r.run(chunked);
    const auto state = Rig::slot(got.pool, r.slot_floats(), 1);
    EXPECT_TRUE(std::all_of(state.begin(), state.end(), [](float x) { return std::isfinite(x); }));
    expect_close(got.out, 0, want, chunked ? kChunkedOut : kOnePassOut, "output", r.out_view());
    expect_close(state, 0, states.back(), chunked ? kChunkedState : kOnePassState, "state",
                 r.state_view());
  }
}

// A prefill of M rows and a decode of the next row leave what a prefill of M + 1 rows leaves: bit
// for bit on the one-pass schedule (the decode's own walk), within the chunked tolerance on the
// chunked one.
TEST(GdrPrefill, PrefillThenDecodeIsALongerPrefill) {
  ScopedGeometry sg(1);
  const int64_t M = 129;
  Rig whole(1, {M + 1}, 800);
  const int64_t V = whole.g.V, n = whole.slot_floats();
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "one pass");
    const auto want = whole.run(chunked);
    // The first M rows as a prefill into slot 1, then the last row as a decode from slot 1.
    Rig part(1, {M}, 800);
    const auto got = part.run(chunked);
    part.pool.upload(got.pool);
    DeviceBuffer<int32_t> src(std::vector<int32_t>{1}), dst(std::vector<int32_t>{1});
    DeviceBuffer<uint16_t> out(V);
    vkrt::ScopedOptions o(whole.sampled());
    velkora::gated_delta_rule_decode(bf16_in(whole.d_qkv) + M * whole.g.C,
                                     bf16_in(whole.d_ba) + M * whole.ba_stride,
                                     bf16_in(whole.d_ba) + M * whole.ba_stride + whole.g.HV,
                                     whole.ba_stride, whole.d_decay.get(), whole.d_bias.get(),
                                     src.get(), dst.get(), part.pool.get(), bf16_out(out), 1, 1,
                                     nullptr);
    const auto last = out.host();
    const auto state = Rig::slot(part.pool.host(), n, 1);
    const auto want_state = Rig::slot(want.pool, n, 1);
    if (!chunked) {
      EXPECT_TRUE(std::equal(got.out.begin(), got.out.end(), want.out.begin()));
      EXPECT_EQ(std::memcmp(last.data(), want.out.data() + M * V, V * 2), 0);
      EXPECT_EQ(std::memcmp(state.data(), want_state.data(), n * 4), 0);
    } else {
      std::vector<double> w(V), ws(want_state.begin(), want_state.end());
      for (int64_t i = 0; i < V; ++i) w[i] = bf16_value(want.out[M * V + i]);
      expect_close(last, 0, w, kChunkedOut, "last row", whole.out_view());
      expect_close(state, 0, ws, kChunkedState, "state", whole.state_view());
    }
  }
}

}  // namespace

}  // namespace gdr_prefill_test
