// Draft 1's candidate selector through its exports: the top 16 against a plain partial sort, the
// walk against a plain reference (and under a permuted vocabulary), the scratch size, the launches
// and the checks.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "dflash/draft_proj_test_util.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace velkora::test::draft_select_test {
namespace {

using draft::fake;
using draft::select_draft;
// K is the number of candidates kept per (row, step) pair. W is the width of the x, y and z
// vectors.
constexpr int K = 16, W = 256;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The recorded name adds template arguments, "<256, 16>", to this prefix. Failing it lets the
// top-k pass run alone.
const std::string kWalkKernel = "velkora::(anonymous namespace)::draft_select_walk_kernel";

struct Cands {
  std::vector<float> scores;  // n x 16
  std::vector<int32_t> ids;
};

// The plain top 16 of each row: numbers by descending score, equal scores by ascending id, then
// NaN scores by id, then empty slots (id -1, score -inf).
Cands reference_topk(const std::vector<float>& logits, int64_t n, int64_t V) {
  // Slots start as id -1 and score -inf, so when V is below 16 the slots past V stay empty. For
  // example, V 15 leaves slot 15 empty.
  Cands c{std::vector<float>(n * K, -kInf), std::vector<int32_t>(n * K, -1)};
  std::vector<int32_t> idx(V);
  for (int64_t p = 0; p < n; ++p) {
    const float* row = &logits[p * V];
    std::iota(idx.begin(), idx.end(), 0);
    const int64_t keep = std::min<int64_t>(K, V);
    // A NaN sorts after every number. Numbers sort by descending score. Equal numbers, and two
    // NaNs, sort by ascending id. Since -0.0 == 0.0, the signed zeros tie and are ordered by id.
    std::partial_sort(idx.begin(), idx.begin() + keep, idx.end(), [row](int32_t a, int32_t b) {
      const bool na = std::isnan(row[a]), nb = std::isnan(row[b]);
      if (na != nb) return nb;
      if (!na && row[a] != row[b]) return row[a] > row[b];
      return a < b;
    });
    for (int64_t k = 0; k < keep; ++k) {
      c.ids[p * K + k] = idx[k];
      c.scores[p * K + k] = row[idx[k]];
    }
  }
  return c;
}

// Logits with ties among the best, NaNs, infinities and signed zeros.
std::vector<float> logits_with_ties(int64_t n, int64_t V, uint32_t seed) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> d(-4.0f, 4.0f);
  std::vector<float> l(n * V);
  for (auto& x : l) x = d(rng);
  for (int64_t p = 0; p < n; ++p) {
    float* row = &l[p * V];
    for (int64_t v = 5; v < V; v += 7) row[v] = kNaN;
    for (int64_t v : {V - 1, V / 2, int64_t{3}})  // equal best scores
      if (v < V) row[v] = 6.0f;
    if (V > 9) {
      row[9] = -kInf;
      row[V - 2] = 0.0f;
      row[V / 3] = -0.0f;
    }
    if (p == 1 && V > 20) row[V - 3] = kInf;
  }
  return l;
}

// Comparing bytes tells -0.0 from 0.0 and NaN from NaN, which == cannot.
std::vector<uint8_t> words_of(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The top-k alone: the walk is refused (failure injection), the scratch read back.
TEST(DraftSelectTopk, MatchesAPartialSortWithTiesAndNaN) {
  select_draft(1);
  // V covers one, just below, at and just above 16, a middle size, and a full vocabulary.
  for (int64_t V : {1, 15, 16, 17, 1000, 248320}) {
    SCOPED_TRACE(V);
    const int64_t n = 2;
    const auto l = logits_with_ties(n, V, static_cast<uint32_t>(V));
    // One float past a 16-byte boundary, so that rows start anywhere within a vector.
    DeviceBuffer<float> dl(n * V + 1);
    ASSERT_EQ(hipMemcpy(dl.get() + 1, l.data(), l.size() * 4, hipMemcpyHostToDevice), hipSuccess);
    DeviceBuffer<uint8_t> scratch(velkora_draft_select_scratch_bytes(n));
    auto* p = fake<uint16_t>(0x10000);
    auto* io = fake<int64_t>(0x20000);
    {
      vkrt::ScopedOptions o({.fail = {kWalkKernel}});
      EXPECT_EQ(velkora_draft_select(p, dl.get() + 1, p, p, io, io, scratch.get(), 1, n, V,
                                     nullptr),
                hipErrorLaunchFailure);
    }
    const auto got = scratch.host();
    const Cands want = reference_topk(l, n, V);
    std::vector<float> scores(n * K);
    std::vector<int32_t> ids(n * K);
    std::memcpy(scores.data(), got.data(), n * 64);
    std::memcpy(ids.data(), got.data() + n * 64, n * 64);
    EXPECT_EQ(ids, want.ids);
    EXPECT_EQ(words_of(scores), words_of(want.scores)) << "the scores are the logits' bits";
  }
}

// ---- the walk -----------------------------------------------------------------------------------

struct Walk {
  // There are b rows of c steps each. Logits hold one row of V per (row, step) pair.
  int64_t b, c, V;
  std::vector<float> logits;
  std::vector<vk::bf16> x, y, z;  // n x 256, V x 256, 256
  std::vector<int64_t> in;        // b anchors
};

Walk random_walk(int64_t b, int64_t c, int64_t V, uint32_t seed) {
  // x has one 256-vector per (row, step). y is a V x 256 table, and z is a single 256-vector, each
  // with its own seed.
  Walk w{b, c, V, {}, random_bf16(b * c * W, seed, -1, 1), random_bf16(V * W, seed + 1, -1, 1),
         random_bf16(W, seed + 2, -1, 1), {}};
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> d(-8.0f, 8.0f);
  w.logits.resize(b * c * V);
  for (auto& v : w.logits) v = d(rng);
  // Odd rows start from the anchor (r * 7) % V; for example, r 1 with V 300 gives 7. Even rows
  // start with -1, meaning no previous id.
  for (int64_t r = 0; r < b; ++r) w.in.push_back(r % 2 ? (r * 7) % V : -1);
  return w;
}

// The walk in double over the reference candidates; `margin` the smallest gap between a winner
// and the runner-up.
std::vector<int64_t> reference_walk(const Walk& w, double* margin) {
  // For each pair, the walk takes q = x + z ⊙ y[prev] when prev is at least 0. A candidate scores
  // its top-k score plus q · y[id]. Empty and NaN candidates are skipped. Strict > keeps the
  // earlier slot on a tie. The winner, or -1, becomes prev for the next step.
  const Cands cd = reference_topk(w.logits, w.b * w.c, w.V);
  std::vector<int64_t> out(w.b * w.c);
  *margin = INFINITY;
  for (int64_t r = 0; r < w.b; ++r) {
    int64_t prev = w.in[r];
    for (int64_t j = 0; j < w.c; ++j) {
      const int64_t p = r * w.c + j;
      std::vector<double> q(W);
      for (int i = 0; i < W; ++i)
        q[i] = dbl(w.x[p * W + i]) + (prev >= 0 ? dbl(w.z[i]) * dbl(w.y[prev * W + i]) : 0.0);
      int best = -1;
      // second holds the best losing score, so that bs - second gives the winner's lead.
      double bs = 0, second = -INFINITY;
      for (int k = 0; k < K; ++k) {
        const int32_t id = cd.ids[p * K + k];
        if (id < 0) continue;
        double s = cd.scores[p * K + k];
        for (int i = 0; i < W; ++i) s += q[i] * dbl(w.y[id * W + i]);
        if (std::isnan(s)) continue;
        if (best < 0 || s > bs) {
          if (best >= 0) second = bs;
          best = k;
          bs = s;
        } else {
          second = std::max(second, s);
        }
      }
      if (best >= 0) *margin = std::min(*margin, bs - second);
      out[p] = best < 0 ? -1 : cd.ids[p * K + best];
      prev = out[p];
    }
  }
  return out;
}

std::vector<int64_t> run_walk(const Walk& w) {
  DeviceBuffer<float> dl(w.logits);
  DeviceBuffer<vk::bf16> dx(w.x), dy(w.y), dz(w.z);
  DeviceBuffer<int64_t> din(w.in), dout(w.b * w.c);
  DeviceBuffer<uint8_t> scratch(velkora_draft_select_scratch_bytes(w.b * w.c));
  EXPECT_EQ(velkora_draft_select(dx.get(), dl.get(), dy.get(), dz.get(), din.get(), dout.get(),
                                 scratch.get(), w.b, w.c, w.V, nullptr),
            hipSuccess);
  return dout.host();
}

// A margin above 1e-3 keeps float-versus-double rounding from changing any winner.
TEST(DraftSelectWalk, MatchesThePlainWalkAndFollowsAPermutedVocabulary) {
  select_draft(1);
  for (int64_t c : {1, 3, 16}) {
    SCOPED_TRACE(c);
    const Walk w = random_walk(3, c, 300, static_cast<uint32_t>(40 + c));
    double margin;
    const auto want = reference_walk(w, &margin);
    ASSERT_GT(margin, 1e-3) << "the test data needs clear winners";
    const auto got = run_walk(w);
    EXPECT_EQ(got, want);

    // Ids and table rows permuted together: the same walk under new names.
    std::vector<int64_t> perm(w.V);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(c));
    Walk pw = w;
    for (int64_t p = 0; p < w.b * w.c; ++p)
      for (int64_t v = 0; v < w.V; ++v) pw.logits[p * w.V + perm[v]] = w.logits[p * w.V + v];
    for (int64_t v = 0; v < w.V; ++v)
      std::copy_n(&w.y[v * W], W, &pw.y[perm[v] * W]);
    for (auto& a : pw.in) a = a < 0 ? a : perm[a];
    const auto pgot = run_walk(pw);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(pgot[i], got[i] < 0 ? -1 : perm[got[i]]) << i;
  }
}

// Equal scores go to the smaller slot, NaN never wins, empty slots are skipped, and a pair where
// no slot can win writes -1 (and the next pair then has no previous id).
TEST(DraftSelectWalk, TiesNaNAndEmptySlots) {
  select_draft(1);
  const vk::bf16 nan = vk::to_bf16(kNaN);
  struct Case {
    const char* what;
    int64_t V;
    std::vector<int64_t> want;
  };
  for (const Case& t : {Case{"tie", 20, {5, 5}}, Case{"NaN row", 20, {9, 9}},
                        Case{"few ids", 3, {2, 2}}, Case{"no winner", 3, {-1, -1}}}) {
    SCOPED_TRACE(t.what);
    Walk w = random_walk(1, 2, t.V, 77);
    // The logits fall to [-6, -2], far below the 40.0 candidates. With z zero, the previous id
    // adds nothing to q.
    for (auto& v : w.logits) v = v / 4 - 4;  // every score below the candidates picked here
    std::fill(w.z.begin(), w.z.end(), vk::to_bf16(0.0f));
    const std::string what = t.what;
    for (int64_t p = 0; p < 2; ++p) {
      float* row = &w.logits[p * t.V];
      // With V 20, ids 5 and 9 share score 40 and fill slots 0 and 1 in id order.
      if (t.V == 20)
        row[5] = row[9] = 40.0f;  // ids 5 and 9 tie in slots 0 and 1
      else
        row[2] = 40.0f;
    }
    if (t.V == 20) {
      // Row 9 becomes a copy of row 5, so both totals are equal and slot 0, id 5, wins. A NaN in
      // row 5 makes id 5's total NaN, so id 9 wins.
      std::copy_n(&w.y[5 * W], W, &w.y[9 * W]);
      if (what == "NaN row") w.y[5 * W + 17] = nan;
    } else if (what == "no winner") {
      // Every table row has a NaN, so every candidate's total is NaN and neither step has a
      // winner. The only anchor is -1, so step 1 has no previous term either.
      for (int64_t v = 0; v < 3; ++v) w.y[v * W + 3] = nan;
    }
    double margin;
    EXPECT_EQ(reference_walk(w, &margin), t.want);
    EXPECT_EQ(run_walk(w), t.want);
  }
}

// ---- sizes, launches and checks -----------------------------------------------------------------

TEST(DraftSelectLaunch, ScratchGridsAndArguments) {
  select_draft(1);
  // The scratch size is 16 slots × (4-byte score + 4-byte id) per pair. For example, 6 pairs × 128
  // = 768 bytes.
  EXPECT_EQ(velkora_draft_select_scratch_bytes(0), 0);
  EXPECT_EQ(velkora_draft_select_scratch_bytes(6), 768);
  auto* p = fake<uint16_t>(0x10000);
  auto* f = fake<float>(0x20000);
  auto* io = fake<int64_t>(0x30000);
  auto* s = fake<char>(0x40000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // When b or c is zero or negative, nothing launches and the call succeeds, even with V = 2^40.
  // So this return comes before the V range check.
  for (auto [b, c] : {std::pair<int64_t, int64_t>{0, 3}, {2, 0}, {-1, 3}, {2, -4}})
    EXPECT_EQ(velkora_draft_select(p, f, p, p, io, io, s, b, c, int64_t{1} << 40, nullptr),
              hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // With b 2 and c 3, the top-k pass runs 6 blocks, one per pair, and the walk runs 2 blocks, one
  // per row, each of 512 threads.
  EXPECT_EQ(velkora_draft_select(p, f, p, p, io, io + 8, s, 2, 3, 248320, nullptr), hipSuccess);
  // V 2147483647, the int32 maximum, is accepted.
  EXPECT_EQ(velkora_draft_select(p, f, p, p, io, io, s, 1, 1, 2147483647, nullptr), hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 4u);
  struct TopkParams {
    const float* logits;
    float* scores;
    int32_t* ids;
    int64_t V;
  };
  struct WalkParams {
    const uint16_t* x;
    const float* scores;
    const int32_t* ids;
    const uint16_t *y, *z;
    const int64_t* in;
    int64_t* out;
    int32_t c;
  };
  EXPECT_EQ(recs[0].kernel, "velkora::(anonymous namespace)::draft_topk_kernel<16>");
  EXPECT_EQ(recs[1].kernel, kWalkKernel + "<256, 16>");
  // The top-k arguments are 3 pointers plus an int64, 32 bytes. The walk arguments are 7 pointers
  // plus an int32, 60 bytes. Because WalkParams itself pads past 60, the walk arguments are copied
  // with memcpy and not through as<>.
  EXPECT_EQ(recs[0].params.size(), 32u);
  EXPECT_EQ(recs[1].params.size(), 60u);
  EXPECT_EQ(recs[0].grid.x, 6u);
  EXPECT_EQ(recs[0].block.x, 256u);
  EXPECT_EQ(recs[1].grid.x, 2u);
  EXPECT_EQ(recs[1].block.x, 512u);
  for (const auto& r : recs) EXPECT_EQ(r.dynamic_lds, 0u);
  const auto t = recs[0].as<TopkParams>();
  WalkParams w{};
  std::memcpy(&w, recs[1].params.data(), 60);
  EXPECT_EQ(t.scores, reinterpret_cast<float*>(s));
  // The ids start after 6 × 16 × 4 = 384 bytes of scores. The walk reads both arrays at the same
  // addresses.
  EXPECT_EQ(t.ids, reinterpret_cast<int32_t*>(s + 384));
  EXPECT_EQ(t.V, 248320);
  EXPECT_EQ(w.scores, t.scores);
  EXPECT_EQ(w.ids, t.ids);
  EXPECT_EQ(w.out, io + 8);
  EXPECT_EQ(w.c, 3);
  EXPECT_EQ(recs[2].as<TopkParams>().V, 2147483647);
}

// The order of the checks is as follows. First, the missing draft is fatal even with b and c 0.
// Second, draft 0 is refused even with b 0. Third, V above the int32 range is refused. Last, V
// below 1 is refused.
TEST(DraftSelectDeathTest, ChecksInOrder) {
  auto* p = fake<uint16_t>(0x10000);
  auto* f = fake<float>(0x20000);
  auto* io = fake<int64_t>(0x30000);
  auto call = [=](int64_t b, int64_t c, int64_t V) {
    (void)velkora_draft_select(p, f, p, p, io, io, io, b, c, V, nullptr);
  };
  const std::string geometry = "csrc\\device\\geometry", unit = "csrc\\dflash\\selector";
  const std::string none =
      "no DFlash draft is selected; call velkora_select_draft with the shape the checkpoint "
      "declares before any draft entry point";
  EXPECT_DEATH(call(0, 0, 16), fatal_regex(geometry, 145, none));
  EXPECT_DEATH((void)velkora_draft_select_scratch_bytes(0), fatal_regex(geometry, 145, none));
  select_draft(0);
  const std::string draft0 = "draft 0 is not one this build carries";
  EXPECT_DEATH(call(0, 3, 16), fatal_regex(geometry, 146, draft0));
  EXPECT_DEATH((void)velkora_draft_select_scratch_bytes(6), fatal_regex(geometry, 146, draft0));
  select_draft(1);
  EXPECT_DEATH(call(2, 3, int64_t{1} << 31),
               fatal_regex(unit, 179,
                           "the selector keeps candidate ids as int32; V=2147483648 does not fit"));
  EXPECT_DEATH(call(2, 3, 0), fatal_regex(unit, 180, "the selector needs V >= 1 (got 0)"));
  EXPECT_DEATH(call(1, 1, -5), fatal_regex(unit, 180, "the selector needs V >= 1 (got -5)"));
}

}  // namespace
}  // namespace velkora::test::draft_select_test
