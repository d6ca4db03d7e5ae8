// Sampling through the public C API against references written from the header's rules: softmax
// in double, top-k / top-p by a full sort, the multinomial draw on stratified uniforms, argmax on
// ties and non-finite values; then the launch records and the fatal reports.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test {
namespace {

constexpr int64_t kVocab = 248320;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<float> random_floats(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// ---- softmax ---------------------------------------------------------------------------------------

struct SoftmaxCase {
  const char* name;
  int64_t V;
  int64_t offset;  // floats before row 0 (a row start off the 16-byte grid)
  std::vector<float> temps;
};

TEST(Softmax, MatchesMaxSubtractedDoubleReference) {
  const SoftmaxCase cases[] = {
      {"vocab, T 1 and 0.5", kVocab, 0, {1.0f, 0.5f}},
      {"vocab, unaligned rows, T 0.7", kVocab, 1, {0.7f}},
      {"small V, T 1, 0.5, 2", 37, 3, {1.0f, 0.5f, 2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows = static_cast<int64_t>(c.temps.size());
    auto logits = random_floats(c.offset + rows * c.V, 11, -12.0f, 12.0f);
    DeviceBuffer<float> dl(logits), dp(c.offset + rows * c.V + 2), dt(c.temps);
    ASSERT_EQ(velkora_sampling_softmax(dl.get() + c.offset, dp.get() + c.offset, rows, c.V, dt.get(),
                                       nullptr),
              hipSuccess);
    const auto p = dp.host();
    for (int64_t r = 0; r < rows; ++r) {
      const float* x = logits.data() + c.offset + r * c.V;
      const double inv_t = 1.0 / c.temps[r];
      double m = -INFINITY, s = 0;
      for (int64_t i = 0; i < c.V; ++i) m = std::max(m, x[i] * inv_t);
      for (int64_t i = 0; i < c.V; ++i) s += std::exp(x[i] * inv_t - m);
      double got_sum = 0, worst = 0;
      for (int64_t i = 0; i < c.V; ++i) {
        const double want = std::exp(x[i] * inv_t - m) / s, got = p[c.offset + r * c.V + i];
        got_sum += got;
        worst = std::max(worst, std::fabs(got - want) / (want + 1e-30));
      }
      EXPECT_LT(worst, 1e-5) << "row " << r;
      EXPECT_NEAR(got_sum, 1.0, c.V * 0x1p-24) << "row " << r;
    }
  }
}

// T 0 (and below, and NaN) is the one-hot limit at the first maximum; T 0.5 equals T 1 on doubled
// logits.
TEST(Softmax, ZeroTemperatureIsOneHotAndHalfDoublesTheLogits) {
  for (int64_t V : {int64_t{45}, kVocab}) {
    SCOPED_TRACE(V);
    auto x = random_floats(static_cast<size_t>(V), 5, -3.0f, 3.0f);
    x[V / 3] = 7.0f;
    x[V / 2] = 7.0f;  // tie: the first wins
    x[V - 1] = kNaN;
    const std::vector<float> temps = {0.0f, -1.0f, kNaN};
    std::vector<float> rows;
    for (size_t r = 0; r < temps.size(); ++r) rows.insert(rows.end(), x.begin(), x.end());
    DeviceBuffer<float> dl(rows), dp(rows.size()), dt(temps);
    ASSERT_EQ(velkora_sampling_softmax(dl.get(), dp.get(), 3, V, dt.get(), nullptr), hipSuccess);
    const auto p = dp.host();
    for (int64_t r = 0; r < 3; ++r)
      for (int64_t i = 0; i < V; ++i)
        ASSERT_EQ(p[r * V + i], i == V / 3 ? 1.0f : 0.0f) << "row " << r << " i " << i;

    x[V - 1] = 0.25f;
    std::vector<float> twice(x);
    for (auto& v : twice) v *= 2.0f;
    const std::vector<float> half = {0.5f}, one = {1.0f};
    DeviceBuffer<float> a(x), b(twice), pa(x.size()), pb(x.size()), th(half), t1(one);
    EXPECT_EQ(velkora_sampling_softmax(a.get(), pa.get(), 1, V, th.get(), nullptr), hipSuccess);
    EXPECT_EQ(velkora_sampling_softmax(b.get(), pb.get(), 1, V, t1.get(), nullptr), hipSuccess);
    const auto ha = pa.host(), hb = pb.host();
    for (int64_t i = 0; i < V; ++i) ASSERT_NEAR(ha[i], hb[i], 2e-6 * hb[i] + 1e-30) << i;
  }
}

// The limit's maximum ties -0 with +0 (a row of -1 with -0 at 1, +0 at 5: one-hot at 1), served
// with a block a row (21 rows, more than half the 40 compute units) and cut (a row alone).
TEST(Softmax, ZeroTemperatureTiesTheTwoZeros) {
  constexpr int64_t V = 8;
  for (int64_t rows : {21, 1}) {
    SCOPED_TRACE(rows);
    std::vector<float> x(rows * V, -1.0f), temps(rows, 0.0f);
    for (int64_t r = 0; r < rows; ++r) x[r * V + 1] = -0.0f, x[r * V + 5] = 0.0f;
    DeviceBuffer<float> dl(x), dp(x.size()), dt(temps);
    ASSERT_EQ(velkora_sampling_softmax(dl.get(), dp.get(), rows, V, dt.get(), nullptr), hipSuccess);
    const auto p = dp.host();
    for (int64_t i = 0; i < rows * V; ++i) ASSERT_EQ(p[i], i % V == 1 ? 1.0f : 0.0f) << i;
  }
}

// The same row gives the same bits whether its call cuts it over blocks (a row alone, 41 chunks of
// 4096: two groups of 32) or serves it with a block a row (21 rows, more than half the 40 compute
// units): the rows start at every 16-byte phase, each ends in a 1-element chunk, and rows with
// -inf, +inf, NaN and the T -> 0 limit take part. Each row is then checked against the double reference;
// calls after the first check that the cut form left its slot words at 0.
TEST(Softmax, ARowHasTheSameBitsCutOrWhole) {
  constexpr int64_t kRows = 21, V = 40 * 4096 + 1;
  auto logits = random_floats(kRows * V, 31, -20.0f, 20.0f);
  std::vector<float> temps(kRows);
  for (int64_t r = 0; r < kRows; ++r) temps[r] = 0.25f + 0.125f * static_cast<float>(r);
  float* row3 = logits.data() + 3 * V;
  std::fill(row3, row3 + V, -kInf);
  row3[5 * 4096 + 7] = 1.0f;  // one finite value among -inf
  logits[5 * V + 4096] = kInf;
  logits[6 * V + 2 * 4096 + 3] = kNaN;
  temps[7] = 0.0f;  // the limit: one-hot at the first maximum
  logits[7 * V + 9 * 4096] = 50.0f;
  logits[7 * V + 35 * 4096 + 1] = 50.0f;
  temps[8] = 1e-39f;  // 1 / T overflows: the limit too
  DeviceBuffer<float> dl(logits), dt(temps), whole(kRows * V);
  ASSERT_EQ(velkora_sampling_softmax(dl.get(), whole.get(), kRows, V, dt.get(), nullptr),
            hipSuccess);
  const auto hw = whole.host();
  for (int64_t r = 0; r < kRows; ++r) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    DeviceBuffer<float> cut(V);
    {
      vkrt::ScopedOptions o({.record = true});
      ASSERT_EQ(velkora_sampling_softmax(dl.get() + r * V, cut.get(), 1, V, dt.get() + r, nullptr),
                hipSuccess);
      ASSERT_EQ(vkrt::take_launches().size(), 2u);
    }
    const auto hc = cut.host();
    ASSERT_EQ(std::memcmp(hc.data(), hw.data() + r * V, V * sizeof(float)), 0);
    const float* x = logits.data() + r * V;
    const float* p = hw.data() + r * V;
    if (r == 5 || r == 6) {  // +inf, NaN: not a number at the inf / NaN element either way
      EXPECT_TRUE(std::isnan(p[r == 5 ? 4096 : 2 * 4096 + 3]));
      continue;
    }
    if (r == 7 || r == 8) {
      const int64_t at = std::max_element(x, x + V) - x;  // the first maximum
      if (r == 7) EXPECT_EQ(at, 9 * 4096);
      for (int64_t i = 0; i < V; ++i) ASSERT_EQ(p[i], i == at ? 1.0f : 0.0f) << i;
      continue;
    }
    const double inv_t = 1.0 / temps[r];
    double m = -INFINITY, sum = 0, worst = 0;
    for (int64_t i = 0; i < V; ++i) m = std::max(m, x[i] * inv_t);
    for (int64_t i = 0; i < V; ++i) sum += std::exp(x[i] * inv_t - m);
    for (int64_t i = 0; i < V; ++i) {
      const double want = std::exp(x[i] * inv_t - m) / sum;
      worst = std::max(worst, std::fabs(p[i] - want) / (want + 1e-30));
    }
    EXPECT_LT(worst, 1e-5);
  }
}

// ---- top-k / top-p -----------------------------------------------------------------------------------

// The reference, written from the rules: candidates by (probability descending, id ascending), NaN
// last; running sums in double. `ambiguous` is set when a kept-prefix boundary lies within rounding
// of top_p, where either length is right.
struct TopkRef {
  std::vector<int64_t> ids;
  std::vector<double> probs;
  int kept = 0, alt_kept = -1;
};

TopkRef topk_reference(const float* p, int64_t V, int k, int32_t n, float top_p) {
  std::vector<int64_t> order(V);
  std::iota(order.begin(), order.end(), 0);
  auto rank = [&](int64_t a, int64_t b) {
    const bool na = std::isnan(p[a]), nb = std::isnan(p[b]);
    if (na != nb) return nb;
    if (!na && p[a] != p[b]) return p[a] > p[b];
    return a < b;
  };
  std::partial_sort(order.begin(), order.begin() + k, order.end(), rank);
  TopkRef ref;
  ref.ids.assign(order.begin(), order.begin() + k);
  double total = 0;
  for (int j = 0; j < n; ++j) total += p[ref.ids[j]];
  double cum = 0;
  ref.kept = n;
  for (int j = 1; j < n; ++j) {
    cum += p[ref.ids[j - 1]];
    const double ratio = cum / total;
    if (!(ratio < top_p)) {
      ref.kept = j;
      if (std::fabs(ratio - top_p) < 1e-5) ref.alt_kept = j + 1;
      break;
    }
    if (std::fabs(ratio - top_p) < 1e-5) ref.alt_kept = j;
  }
  return ref;
}

// Fills ref.probs for a kept length.
void renormalise(TopkRef& ref, const float* p, int kept) {
  double s = 0;
  for (int j = 0; j < kept; ++j) s += p[ref.ids[j]];
  ref.probs.assign(ref.ids.size(), 0.0);
  if (s > 0)
    for (int j = 0; j < kept; ++j) ref.probs[j] = p[ref.ids[j]] / s;
}

struct TopkCase {
  const char* name;
  int64_t V;
  int k;
  int data;  // 0 uniform, 1 softmax-like, 2 long runs of equal values, 3 all equal, with NaN
  bool per_row_k;
  int rows;  // the first `rows` of the per-row parameters below
};

std::vector<float> topk_row(const TopkCase& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> v(static_cast<size_t>(c.V));
  if (c.data == 0) {
    velkora::test::UniformReal<float> d(0.0f, 1.0f);
    for (auto& x : v) x = d(rng);
  } else if (c.data == 1) {
    std::normal_distribution<float> d(0.0f, 2.0f);
    for (auto& x : v) x = std::exp(d(rng)) * 1e-6f;
  } else if (c.data == 2) {
    std::uniform_int_distribution<int> d(0, 40);
    for (auto& x : v) x = 0.01f * static_cast<float>(d(rng));
  } else {
    std::fill(v.begin(), v.end(), 0.125f);
    v[7] = kNaN;
  }
  // Planted ties at the top and around where the k-th value falls.
  if (c.data < 2 && c.V > 64) {
    std::vector<float> s(v);
    std::nth_element(s.begin(), s.begin() + (c.k - 1), s.end(), std::greater<float>());
    const float kth = s[c.k - 1];
    for (int64_t i : {c.V - 1, c.V / 2, int64_t{3}}) v[i] = kth;
    v[c.V / 5] = 2.0f;
    v[c.V / 7] = 2.0f;
    v[c.V - 9] = kNaN;
  }
  return v;
}

TEST(TopkTopp, MatchesTheReferenceOverKTopKAndTopP) {
  const TopkCase cases[] = {
      {"V 248320 k 1", kVocab, 1, 0, false, 2},
      {"V 248320 k 3", kVocab, 3, 1, true, 2},
      {"V 248320 k 50", kVocab, 50, 1, true, 5},
      {"V 248320 k 1000", kVocab, 1000, 0, true, 2},
      {"V 248320 k 1024", kVocab, 1024, 1, false, 2},
      {"V 248320 k 1024, runs of equal values", kVocab, 1024, 2, true, 2},
      {"V 248320 k 100, all equal with a NaN", kVocab, 100, 3, false, 2},
      {"V 5000 k 1000", 5000, 1000, 1, true, 5},
      {"k = V", 300, 300, 1, true, 5},
      {"k = V, small", 5, 5, 0, false, 5},
  };
  // Per-row top-k values (row_top_k given) and top-p thresholds, one row each.
  const std::vector<float> top_ps = {0.9f, 0.5f, 0.0f, 1.0f, kNaN};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows = c.rows;
    std::vector<float> in;
    for (int64_t r = 0; r < rows; ++r) {
      auto row = topk_row(c, 100 + static_cast<uint32_t>(r));
      in.insert(in.end(), row.begin(), row.end());
    }
    const std::vector<int32_t> row_k = {c.k + 5, -3, 0, std::max(1, c.k / 2), c.k};
    DeviceBuffer<float> din(in), dprobs(rows * c.k), dp(top_ps);  // rows <= the parameter count
    DeviceBuffer<int64_t> dids(rows * c.k);
    DeviceBuffer<int32_t> dk(row_k);
    ASSERT_EQ(velkora_sampling_topk_topp(din.get(), dprobs.get(), dids.get(), rows, c.V, c.k,
                                         c.per_row_k ? dk.get() : nullptr, dp.get(), nullptr),
              hipSuccess);
    const auto probs = dprobs.host();
    const auto ids = dids.host();
    for (int64_t r = 0; r < rows; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      if (rows > 1 && c.V > 4096) {  // alone, the row's radix passes are cut over blocks
        DeviceBuffer<float> one_probs(c.k);
        DeviceBuffer<int64_t> one_ids(c.k);
        vkrt::ScopedOptions o({.record = true});
        ASSERT_EQ(velkora_sampling_topk_topp(din.get() + r * c.V, one_probs.get(), one_ids.get(), 1,
                                             c.V, c.k, c.per_row_k ? dk.get() + r : nullptr,
                                             dp.get() + r, nullptr),
                  hipSuccess);
        EXPECT_EQ(vkrt::take_launches().size(), 4u);
        const auto hp = one_probs.host();
        const auto hi = one_ids.host();
        ASSERT_EQ(std::memcmp(hp.data(), probs.data() + r * c.k, c.k * sizeof(float)), 0);
        ASSERT_EQ(std::memcmp(hi.data(), ids.data() + r * c.k, c.k * sizeof(int64_t)), 0);
      }
      const int32_t n = c.per_row_k ? std::clamp(row_k[r], 1, c.k) : c.k;
      const float* p = in.data() + r * c.V;
      TopkRef ref = topk_reference(p, c.V, c.k, n, top_ps[r]);
      int kept = 0;
      while (kept < c.k && probs[r * c.k + kept] != 0.0f) ++kept;
      if (ref.alt_kept >= 0 && kept == ref.alt_kept) ref.kept = kept;
      renormalise(ref, p, ref.kept);
      for (int j = 0; j < c.k; ++j) {
        ASSERT_EQ(ids[r * c.k + j], ref.ids[j]) << "slot " << j;
        const double want = ref.probs[j], got = probs[r * c.k + j];
        if (want == 0)
          ASSERT_EQ(got, 0.0) << "slot " << j;
        else
          ASSERT_NEAR(got, want, 1e-5 * want) << "slot " << j;
      }
    }
  }
}

// A row alone is gathered a 4096-element piece a block; the same row in a two-row call is served by
// a block a row. Both give identical slots, and the reference's: the candidates of each row lie in
// several pieces (k above any one piece's share), ties of the k-th value sit on piece boundaries,
// and the row starts off the 16-byte grid. "spread" and "boundary ties" end their selection with
// the keys at or above a bin gathered; "many ties" and "ties skip a piece" with the k-th value
// exact and more ties than the gather holds, taken in id order across pieces (the second with a
// piece holding none between pieces that do). A row of two pieces is then called 64 more times, so
// the slot it first took comes back: a word the cut form left behind would change its slots.
TEST(TopkTopp, ARowCutOverPiecesMatchesTheBlockARow) {
  constexpr int64_t kPiece = 4096;
  struct Case {
    const char* name;
    int64_t V;
    int k;
    int highs;           // values in [0.6, 1) at ids spread over the pieces
    float tie;           // the k-th value, planted at the boundaries and at `tie_ids`
    int64_t tie_from, tie_step, tie_to;  // tie_ids: from, from + step, ... below to
    int64_t skip_from, skip_to;          // no tie planted in [skip_from, skip_to)
  };
  const int64_t V1 = 5 * kPiece + 77;
  const Case cases[] = {
      {"spread", V1, 700, 600, 0.55f, 100, 97, V1, 0, 0},
      {"boundary ties", V1, 40, 30, 0.55f, 2 * kPiece - 3, 1, 2 * kPiece + 3, 0, 0},
      {"many ties", V1, 1024, 500, 0.55f, kPiece - 40, 5, V1, 0, 0},
      {"ties skip a piece", V1, 1000, 300, 0.55f, kPiece - 100, 3, V1, kPiece, 3 * kPiece},
  };
  const float top_p = 1.0f;
  DeviceBuffer<float> dp(std::vector<float>{top_p, top_p});
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    auto row = random_floats(c.V, 60 + static_cast<uint32_t>(ci), 0.0f, 0.5f);
    std::mt19937 rng(70 + static_cast<uint32_t>(ci));
    for (int h = 0; h < c.highs; ++h) {
      const int64_t at = (static_cast<int64_t>(h) * 7919 + 13) % c.V;
      row[at] = 0.6f + 0.4f * static_cast<float>(rng() % 100000) / 100000.0f;
    }
    auto plant = [&](int64_t i) {
      if (i < c.skip_from || i >= c.skip_to) row[i] = c.tie;
    };
    for (int64_t i = c.tie_from; i < c.tie_to; i += c.tie_step) plant(i);
    for (int64_t b = kPiece; b < c.V; b += kPiece) plant(b - 1), plant(b);
    plant(c.V - 1);
    std::vector<float> two(1);  // two copies of the row, one float off the 16-byte grid
    for (int r = 0; r < 2; ++r) two.insert(two.end(), row.begin(), row.end());
    DeviceBuffer<float> din(two), block_probs(2 * c.k), cut_probs(c.k);
    DeviceBuffer<int64_t> block_ids(2 * c.k), cut_ids(c.k);
    ASSERT_EQ(velkora_sampling_topk_topp(din.get() + 1, block_probs.get(), block_ids.get(), 2, c.V,
                                         c.k, nullptr, dp.get(), nullptr),
              hipSuccess);
    {
      vkrt::ScopedOptions o({.record = true});
      ASSERT_EQ(velkora_sampling_topk_topp(din.get() + 1, cut_probs.get(), cut_ids.get(), 1, c.V,
                                           c.k, nullptr, dp.get(), nullptr),
                hipSuccess);
      const auto l = vkrt::take_launches();
      ASSERT_EQ(l.size(), 4u);
      EXPECT_EQ(l[3].grid.x, 6u);
    }
    const auto bp = block_probs.host(), cp = cut_probs.host();
    const auto bi = block_ids.host(), ci_ = cut_ids.host();
    ASSERT_EQ(std::memcmp(cp.data(), bp.data(), c.k * sizeof(float)), 0);
    ASSERT_EQ(std::memcmp(ci_.data(), bi.data(), c.k * sizeof(int64_t)), 0);
    TopkRef ref = topk_reference(row.data(), c.V, c.k, c.k, top_p);
    renormalise(ref, row.data(), c.k);
    int ties_taken = 0;
    for (int j = 0; j < c.k; ++j) {
      ASSERT_EQ(ci_[j], ref.ids[j]) << "slot " << j;
      ASSERT_NEAR(cp[j], ref.probs[j], 1e-5 * ref.probs[j]) << "slot " << j;
      ties_taken += row[ref.ids[j]] == c.tie;
    }
    EXPECT_GT(ties_taken, 0);  // the k-th value is the planted tie
    EXPECT_EQ(row[ref.ids[c.k - 1]], c.tie);
  }
  // The slot comes back after 64 further calls.
  const int64_t V = 2 * kPiece;
  auto row = random_floats(V, 90, 0.0f, 1.0f);
  DeviceBuffer<float> din(row);
  std::vector<int64_t> first;
  for (int call = 0; call < 65; ++call) {
    DeviceBuffer<float> probs(50);
    DeviceBuffer<int64_t> ids(50);
    ASSERT_EQ(velkora_sampling_topk_topp(din.get(), probs.get(), ids.get(), 1, V, 50, nullptr,
                                         dp.get(), nullptr),
              hipSuccess);
    if (call == 0) first = ids.host();
    else ASSERT_EQ(ids.host(), first) << "call " << call;
  }
}

// ---- multinomial -------------------------------------------------------------------------------------

TEST(Multinomial, StratifiedUniformsDrawEachSlotInProportion) {
  constexpr int kRows = 1024, kK = 50;  // a 1024-thread block a draw: 1024 strata keep it quick
  auto p = random_floats(kK, 9, 0.0f, 1.0f);
  p[7] = 0.0f;  // never drawn
  const double s = std::accumulate(p.begin(), p.end(), 0.0);
  for (auto& v : p) v = static_cast<float>(v / s);
  std::vector<float> probs, u(kRows);
  std::vector<int64_t> cand;
  for (int r = 0; r < kRows; ++r) {
    probs.insert(probs.end(), p.begin(), p.end());
    for (int j = 0; j < kK; ++j) cand.push_back(1000 + j);
    u[r] = (r + 0.5f) / kRows;
  }
  DeviceBuffer<float> dp(probs), du(u);
  DeviceBuffer<int64_t> dc(cand), dout(kRows);
  ASSERT_EQ(velkora_sampling_multinomial(dp.get(), dc.get(), du.get(), dout.get(), kRows, kK, nullptr),
            hipSuccess);
  std::vector<int> count(kK);
  for (int64_t id : dout.host()) {
    ASSERT_GE(id, 1000);
    ASSERT_LT(id, 1000 + kK);
    ++count[id - 1000];
  }
  for (int j = 0; j < kK; ++j) EXPECT_NEAR(count[j], kRows * p[j], 1.0) << "slot " << j;
  EXPECT_EQ(count[7], 0);
}

TEST(Multinomial, UniformAtTheTotalAndAllZeroRows) {
  struct Case {
    const char* name;
    std::vector<float> probs;
    float u;
    int64_t slot;
  };
  const Case cases[] = {
      {"u 1 takes the last positive slot", {0.25f, 0.5f, 0.25f, 0.0f, 0.0f}, 1.0f, 2},
      {"u above a total below 1", {0.1f, 0.0f, 0.2f, 0.0f, 0.0f}, 0.5f, 2},
      {"all zero takes slot 0", {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 0.3f, 0},
      {"first running sum above u", {0.2f, 0.0f, 0.3f, 0.5f, 0.0f}, 0.2f, 2},
      {"u 0 takes the first positive slot", {0.0f, 0.4f, 0.6f, 0.0f, 0.0f}, 0.0f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> cand = {50, 51, 52, 53, 54};
    DeviceBuffer<float> dp(c.probs), du(std::vector<float>{c.u});
    DeviceBuffer<int64_t> dc(cand), dout(1);
    EXPECT_EQ(velkora_sampling_multinomial(dp.get(), dc.get(), du.get(), dout.get(), 1, 5, nullptr), hipSuccess);
    EXPECT_EQ(dout.host()[0], cand[c.slot]);
  }
}

// ---- argmax ------------------------------------------------------------------------------------------

TEST(Argmax, TiesNanAndInfinities) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, float>> planted;  // on a row of values in [-1, 1)
    float fill;  // NaN: the whole row is this value instead
    int64_t want;
  };
  const int64_t V = 1000;
  const Case cases[] = {
      {"ties: the smallest index", {{700, 5.0f}, {300, 5.0f}, {900, 5.0f}}, 0.0f, 300},
      {"NaN never wins", {{10, kNaN}, {20, 3.0f}, {0, kNaN}}, 0.0f, 20},
      {"+inf wins", {{400, kInf}, {401, kInf}, {5, 1e30f}}, 0.0f, 400},
      {"-inf row with NaN", {{12, kNaN}}, -kInf, 0},
      {"all NaN gives 0", {}, kNaN, 0},
      {"last element", {{V - 1, 2.0f}}, 0.0f, V - 1},
      {"-0 ties +0: the smallest index", {{1, -0.0f}, {5, 0.0f}}, -1.0f, 1},
  };
  std::vector<float> rows;
  for (const auto& c : cases) {
    auto row = c.fill == 0.0f ? random_floats(V, 3, -1.0f, 1.0f) : std::vector<float>(V, c.fill);
    for (auto [i, v] : c.planted) row[i] = v;
    rows.insert(rows.end(), row.begin(), row.end());
  }
  const int64_t n = std::size(cases);
  DeviceBuffer<float> dl(rows);
  DeviceBuffer<int64_t> dout(n);
  ASSERT_EQ(velkora_sampling_argmax(dl.get(), dout.get(), n, V, nullptr), hipSuccess);
  const auto out = dout.host();
  for (int64_t r = 0; r < n; ++r) EXPECT_EQ(out[r], cases[r].want) << cases[r].name;

  auto big = random_floats(kVocab, 8, -20.0f, 20.0f);
  big[kVocab - 2] = 30.0f;
  big[kVocab - 1] = 30.0f;
  DeviceBuffer<float> db(big);
  EXPECT_EQ(velkora_sampling_argmax(db.get(), dout.get(), 1, kVocab, nullptr), hipSuccess);
  EXPECT_EQ(dout.host()[0], kVocab - 2);
}

// A few rows of a long vocabulary are cut over several blocks (40 compute units here): 3 rows of
// V = 50000 give 7 pieces a row, 8192 elements each but the last (950). Ties across a piece
// boundary and across pieces, non-finite values in other pieces, a row start off the 16-byte grid;
// the later calls check that the earlier left their slot words at 0 (a counter left behind would
// keep the last piece from combining).
TEST(Argmax, RowsCutIntoPiecesGiveTheSameIndex) {
  constexpr int64_t V = 50000, kPiece = 8192;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, float>> planted;  // on a row of values in [-1, 1)
    float fill;                                      // not 0: the whole row is this value instead
  };
  const Case cases[] = {
      {"tie across a piece boundary", {{kPiece, 7.0f}, {kPiece - 1, 7.0f}, {5 * kPiece, 7.0f}}, 0.0f},
      {"ties in later and earlier pieces", {{6 * kPiece + 5, 4.0f}, {2 * kPiece + 3, 4.0f}}, 0.0f},
      {"+inf in the last piece, NaN first", {{0, kNaN}, {V - 1, kInf}, {3, 1e30f}}, 0.0f},
      {"-inf row with NaN", {{kPiece + 2, kNaN}}, -kInf},
      {"NaN row with one -inf", {{4 * kPiece - 1, -kInf}}, kNaN},
      {"all NaN gives 0", {}, kNaN},
      {"-0 then +0 in one piece", {{1, -0.0f}, {5, 0.0f}}, -1.0f},
      {"-0 in the first piece, +0 in a later one", {{kPiece + 3, 0.0f}, {2, -0.0f}}, -1.0f},
      {"+0 in the first piece, -0 in a later one",
       {{3 * kPiece, -0.0f}, {kPiece - 1, 0.0f}},
       -1.0f},
  };
  auto reference = [](const float* x) {  // the smallest index of the maximum, NaN below everything
    int64_t at = 0;
    for (int64_t i = 1; i < V; ++i)
      if (!std::isnan(x[i]) && (std::isnan(x[at]) || x[i] > x[at])) at = i;
    return at;
  };
  for (int64_t offset : {0, 1}) {
    SCOPED_TRACE(offset);
    std::vector<float> rows(offset);
    for (size_t c = 0; c < std::size(cases); ++c) {
      auto row = cases[c].fill == 0.0f ? random_floats(V, 20 + c, -1.0f, 1.0f)
                                       : std::vector<float>(V, cases[c].fill);
      for (auto [i, v] : cases[c].planted) row[i] = v;
      rows.insert(rows.end(), row.begin(), row.end());
    }
    DeviceBuffer<float> dl(rows);
    for (int64_t first = 0; first + 3 <= static_cast<int64_t>(std::size(cases)); first += 3) {
      DeviceBuffer<int64_t> dout(std::vector<int64_t>(3, -1));
      const float* x = dl.get() + offset + first * V;
      vkrt::ScopedOptions o({.record = true});
      ASSERT_EQ(velkora_sampling_argmax(x, dout.get(), 3, V, nullptr), hipSuccess);
      const auto l = vkrt::take_launches();
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0].grid.x, 7u);
      const auto out = dout.host();
      for (int64_t r = 0; r < 3; ++r)
        EXPECT_EQ(out[r], reference(rows.data() + offset + (first + r) * V)) << cases[first + r].name;
    }
  }
}

// More pieces than a wave has lanes (128 units: a row of 50 x 4096 in 50 pieces of 4096): the
// last block's wave combines two pairs in some lanes before it reduces across the wave, and zeroes
// 100 slot words. The maximum in piece 45 (beyond lane 31), then tied in pieces 48 and 2 (the
// earlier wins), then at the row's end; each call on the slot words the call before left. Run in
// a fresh child: the unit count is read once a process.
void more_pieces_than_lanes_in_child() {
  setenv("VELKORA_NUM_CUS", "128", 1);
  constexpr int64_t V = 50 * 4096;
  struct Case {
    std::vector<std::pair<int64_t, float>> planted;
    int64_t want;
  };
  const Case cases[] = {{{{45 * 4096 + 17, 9.0f}}, 45 * 4096 + 17},
                        {{{48 * 4096 + 1, 9.0f}, {2 * 4096 + 4000, 9.0f}}, 2 * 4096 + 4000},
                        {{{V - 1, 3.0f}, {33 * 4096, 2.5f}}, V - 1}};
  int failures = 0;
  for (const Case& c : cases) {
    auto row = random_floats(V, 40, -1.0f, 1.0f);
    for (auto [i, v] : c.planted) row[i] = v;
    DeviceBuffer<float> dl(row);
    DeviceBuffer<int64_t> dout(std::vector<int64_t>(1, -1));
    vkrt::ScopedOptions o({.record = true});
    const hipError_t e = velkora_sampling_argmax(dl.get(), dout.get(), 1, V, nullptr);
    if (e != hipSuccess) {
      std::fprintf(stderr, "status %d\n", static_cast<int>(e));
      ++failures;
    }
    const auto l = vkrt::take_launches();
    if (l.size() != 1 || l[0].grid.x != 50u) {
      std::fprintf(stderr, "expected one launch of 50 pieces\n");
      ++failures;
    }
    const int64_t got = dout.host()[0];
    if (got != c.want) {
      std::fprintf(stderr, "argmax %lld, want %lld\n", static_cast<long long>(got),
                   static_cast<long long>(c.want));
      ++failures;
    }
  }
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(Argmax, MorePiecesThanLanes) {
  EXPECT_EXIT(more_pieces_than_lanes_in_child(), testing::ExitedWithCode(0), "");
}

// ---- launches and fatal reports ---------------------------------------------------------------------

TEST(SamplingLaunch, GridBlockArgumentsAndWidth) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  auto* f = reinterpret_cast<float*>(0x1000);
  auto* i = reinterpret_cast<int64_t*>(0x2000);
  struct Case {
    const char* name;
    std::function<hipError_t()> call;
    const char* kernel;
    uint32_t block;
    size_t bytes;
  };
  const Case cases[] = {
      {"softmax", [&] { return velkora_sampling_softmax(f, f, 3, 7, f, nullptr); },
       "velkora::softmax_kernel<256>", 256, 32},
      {"multinomial", [&] { return velkora_sampling_multinomial(f, i, f, i, 3, 7, nullptr); },
       "velkora::(anonymous namespace)::multinomial_kernel", 1024, 36},
      {"argmax", [&] { return velkora_sampling_argmax(f, i, 3, 7, nullptr); },
       "velkora::(anonymous namespace)::argmax_kernel", 256, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), hipSuccess);
    const auto l = vkrt::take_launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, c.kernel);
    EXPECT_EQ(l[0].grid.x, 3u);
    EXPECT_EQ(l[0].block.x, c.block);
    EXPECT_EQ(l[0].params.size(), c.bytes);
  }
  for (auto [k, width] : {std::pair{1, 1}, {3, 4}, {1000, 1024}, {1024, 1024}}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(velkora_sampling_topk_topp(f, f, i, 2, 5000, k, nullptr, f, nullptr), hipSuccess);
    const auto l = vkrt::take_launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, "velkora::topk_topp_kernel<1024>");
    EXPECT_EQ(l[0].grid.x, 2u);
    EXPECT_EQ(l[0].block.x, 1024u);
    ASSERT_EQ(l[0].params.size(), 56u);
    int32_t kw[2];
    std::memcpy(kw, l[0].params.data() + 32, 8);
    EXPECT_EQ(kw[0], k);
    EXPECT_EQ(kw[1], width);
  }
  // Argmax cuts rows only while they are fewer than the compute units (40 here): pieces of
  // ceil(V / want) elements rounded up to 4096, want = min(40 / rows, floor(V / 4096)).
  struct Cut {
    int64_t rows, V;
    uint32_t pieces;  // 0: a block a row
  };
  for (const Cut c : {Cut{1, kVocab, 31}, Cut{3, kVocab, 13}, Cut{20, kVocab, 2}, Cut{21, kVocab, 0},
                      Cut{1, 8192, 2}, Cut{1, 12287, 2}, Cut{1, 8191, 0}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.V);
    EXPECT_EQ(velkora_sampling_argmax(f, i, c.rows, c.V, nullptr), hipSuccess);
    const auto l = vkrt::take_launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].block.x, 256u);
    if (c.pieces == 0) {
      EXPECT_EQ(l[0].kernel, "velkora::(anonymous namespace)::argmax_kernel");
      EXPECT_EQ(l[0].grid.x, c.rows);
      continue;
    }
    EXPECT_EQ(l[0].kernel, "velkora::(anonymous namespace)::argmax_split_kernel");
    EXPECT_EQ(l[0].grid.x, c.pieces);
    EXPECT_EQ(l[0].grid.y, c.rows);
    ASSERT_EQ(l[0].params.size(), 52u);
    int64_t chunk;
    std::memcpy(&chunk, l[0].params.data() + 24, 8);
    EXPECT_EQ(chunk % 4096, 0);
    EXPECT_GE(chunk * c.pieces, c.V);
    EXPECT_LT(chunk * (c.pieces - 1), c.V);
  }
  // A shape the cut does not take: one launch of the block-a-row kernel.
  const auto expect_block_a_row = [](const auto& l, const char* kernel, int64_t rows) {
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, kernel);
    EXPECT_EQ(l[0].grid.x, rows);
  };
  // Top-k / top-p cuts a single row of 2..2040 4096-element pieces: three histogram launches and a
  // gather launch of a block a piece, all on one slot.
  for (const Cut c : {Cut{1, kVocab, 61}, Cut{1, 4097, 2}, Cut{1, 4096, 0}, Cut{2, kVocab, 0},
                      Cut{1, 2040 * 4096, 2040}, Cut{1, 2040 * 4096 + 1, 0}}) {
    SCOPED_TRACE(testing::Message() << "top-k " << c.rows << " x " << c.V);
    EXPECT_EQ(velkora_sampling_topk_topp(f, f, i, c.rows, c.V, 50, nullptr, f, nullptr),
              hipSuccess);
    const auto l = vkrt::take_launches();
    if (c.pieces == 0) {
      expect_block_a_row(l, "velkora::topk_topp_kernel<1024>", c.rows);
      continue;
    }
    ASSERT_EQ(l.size(), 4u);
    for (size_t n = 0; n < 4; ++n) {
      EXPECT_EQ(l[n].kernel, n < 3 ? "velkora::(anonymous namespace)::topk_hist_kernel"
                                   : "velkora::(anonymous namespace)::topk_gather_kernel");
      EXPECT_EQ(l[n].grid.x, c.pieces);
      EXPECT_EQ(l[n].block.x, n < 3 ? 256u : 1024u);
    }
    void* hist_words;
    void* gather_words;
    ASSERT_EQ(l[3].params.size(), 64u);
    std::memcpy(&hist_words, l[0].params.data() + l[0].params.size() - 8, 8);
    std::memcpy(&gather_words, l[3].params.data() + 56, 8);
    EXPECT_EQ(hist_words, gather_words);
  }
  // Softmax cuts rows while 2 rows <= 40 compute units, a row spans two chunks of 4096 or more and
  // rows x (4 + 2 chunks) slot words fit 4096: grid (chunks, rows) for both launches.
  for (const Cut c : {Cut{1, kVocab, 61}, Cut{20, kVocab, 61}, Cut{21, kVocab, 0}, Cut{1, 4097, 2},
                      Cut{1, 4096, 0}, Cut{15, 127 * 4096, 127}, Cut{16, 127 * 4096, 0}}) {
    SCOPED_TRACE(testing::Message() << "softmax " << c.rows << " x " << c.V);
    EXPECT_EQ(velkora_sampling_softmax(f, f, c.rows, c.V, f, nullptr), hipSuccess);
    const auto l = vkrt::take_launches();
    if (c.pieces == 0) {
      expect_block_a_row(l, "velkora::softmax_kernel<256>", c.rows);
      continue;
    }
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].kernel, "velkora::(anonymous namespace)::softmax_split_stats_kernel");
    EXPECT_EQ(l[1].kernel, "velkora::(anonymous namespace)::softmax_split_out_kernel");
    for (const auto& one : l) {
      EXPECT_EQ(one.grid.x, c.pieces);
      EXPECT_EQ(one.grid.y, c.rows);
      EXPECT_EQ(one.block.x, 256u);
    }
  }
  // No rows: nothing is launched, and null pointers are not looked at.
  EXPECT_EQ(velkora_sampling_softmax(nullptr, nullptr, 0, 7, nullptr, nullptr), hipSuccess);
  EXPECT_EQ(velkora_sampling_topk_topp(nullptr, nullptr, nullptr, 0, 7, 7, nullptr, nullptr, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_sampling_multinomial(nullptr, nullptr, nullptr, nullptr, 0, 1024, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_sampling_argmax(nullptr, nullptr, 0, 7, nullptr), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(SamplingDeathTest, KOutOfRangeStopsEvenWithoutRows) {
  auto* f = reinterpret_cast<float*>(0x1000);
  auto* i = reinterpret_cast<int64_t*>(0x2000);
  const std::string topk = "csrc\\sampling\\topk_topp";
  for (int64_t rows : {int64_t{0}, int64_t{2}}) {
    for (int64_t k : {int64_t{0}, int64_t{1025}}) {
      EXPECT_DEATH_EXACTLY((void)velkora_sampling_topk_topp(f, f, i, rows, 5000, k, nullptr, f, nullptr),
                           fatal_text(topk, 12, "top_k width must be in 1..1024 (got " +
                                                    std::to_string(k) + ")"));
      EXPECT_DEATH_EXACTLY((void)velkora_sampling_multinomial(f, i, f, i, rows, k, nullptr),
                           fatal_text("csrc\\sampling\\multinomial", 104,
                                      "k must be in 1..1024 (got " + std::to_string(k) + ")"));
    }
    EXPECT_DEATH_EXACTLY((void)velkora_sampling_topk_topp(f, f, i, rows, 40, 41, nullptr, f, nullptr),
                         fatal_text(topk, 14, "top_k (41) cannot exceed the vocabulary (40)"));
  }
}

TEST(SamplingDeathTest, ExportsRefuseNegativeCountsAndNullPointers) {
  auto* f = reinterpret_cast<float*>(0x1000);
  auto* i = reinterpret_cast<int64_t*>(0x2000);
  const std::string unit = "csrc\\capi\\sampling_exports";
  EXPECT_DEATH_EXACTLY((void)velkora_sampling_softmax(f, f, -1, 7, f, nullptr),
                       fatal_text(unit, 20, "velkora_sampling_softmax: rows must lie in 0..2147483647 (got -1)"));
  EXPECT_DEATH_EXACTLY((void)velkora_sampling_argmax(f, i, 1, -7, nullptr),
                       fatal_text(unit, 20, "velkora_sampling_argmax: V must lie in 0..4294967295 (got -7)"));
  EXPECT_DEATH_EXACTLY((void)velkora_sampling_softmax(f, f, 1, 7, nullptr, nullptr),
                       fatal_text(unit, 21, "velkora_sampling_softmax: temperature is null"));
  EXPECT_DEATH_EXACTLY((void)velkora_sampling_topk_topp(f, f, nullptr, 1, 7, 7, nullptr, f, nullptr),
                       fatal_text(unit, 21, "velkora_sampling_topk_topp: ids is null"));
  EXPECT_DEATH_EXACTLY((void)velkora_sampling_multinomial(f, i, nullptr, i, 1, 7, nullptr),
                       fatal_text(unit, 21, "velkora_sampling_multinomial: uniforms is null"));
}

}  // namespace
}  // namespace velkora::test
