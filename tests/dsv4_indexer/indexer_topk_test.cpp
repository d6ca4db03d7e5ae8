// The indexer's top-k through the public C API: every output form against an argsort oracle (the
// set, ascending order, -1 fill, count and mask), ties and non-finite scores, the instance table
// and `aligned` from the launch record, and the refusals in their order.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test::indexer_topk_test {
namespace {

// Used only to build the special-valued score rows.
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Unit that the top-k export's fatal reports name.
const char* const kUnit = "csrc\\attention\\mla\\indexer_topk_mask";

// a ranks above b: larger number; NaN below everything; equal values (also -0 and +0) tie.
bool above(float a, float b) {
  // NaN ranks below -inf, and -0 > +0 is false, so the two zeros tie.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// The chosen positions of one row, ascending: the k best candidates by (score, smaller position).
std::vector<int32_t> oracle(const float* row, int64_t bound, int64_t topk) {
  std::vector<int32_t> idx(std::max<int64_t>(bound, 0));
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
    return above(row[a], row[b]) || (!above(row[b], row[a]) && a < b);
  });
  idx.resize(std::min<int64_t>(std::max<int64_t>(topk, 0), idx.size()));
  std::sort(idx.begin(), idx.end());
  return idx;
}

struct Rows {
  // stride is both the scores row length and the candidate cap. pos and req are per row; n_entries
  // is per request.
  int64_t stride, ratio;
  std::vector<float> scores;
  std::vector<int64_t> pos;
  std::vector<int32_t> req, n_entries;

  int64_t rows() const { return static_cast<int64_t>(pos.size()); }
  int64_t bound(int64_t r) const {
    // The bound is min((pos + 1) / ratio, n_entries of the row's request, stride), clamped at 0.
    // With ratio 2, pos -3 gives -1 and so bound 0.
    const int64_t b = std::min({(pos[r] + 1) / ratio, int64_t{n_entries[req[r]]}, stride});
    return std::max<int64_t>(b, 0);
  }
};

// Runs one output form (sel and/or mask) and compares every byte the call may write.
void expect_matches(const Rows& in, int64_t topk, bool with_sel, bool with_mask) {
  SCOPED_TRACE(std::string(with_sel ? "sel " : "") + (with_mask ? "mask " : "") + "stride " +
               std::to_string(in.stride) + " topk " + std::to_string(topk));
  // The extra columns in sel and mask must keep their poison, which shows writes past topk or past
  // stride. cnt is passed in every form.
  const int64_t rows = in.rows(), sel_stride = topk + 3, mask_stride = in.stride + 5;
  DeviceBuffer<float> scores(in.scores);
  DeviceBuffer<int64_t> pos(in.pos);
  DeviceBuffer<int32_t> req(in.req), n_entries(in.n_entries), sel(rows * sel_stride),
      cnt(rows);
  DeviceBuffer<int8_t> mask(rows * mask_stride);
  sel.fill(-7);
  mask.fill(5);
  ASSERT_EQ(velkora_dsv4_indexer_topk_mask(scores.get(), with_mask ? mask.get() : nullptr,
                                           with_sel ? sel.get() : nullptr, cnt.get(), pos.get(),
                                           req.get(), n_entries.get(), rows, in.stride,
                                           mask_stride, sel_stride, in.ratio, topk, nullptr),
            hipSuccess);
  const auto s = sel.host();
  const auto c = cnt.host();
  const auto m = mask.host();
  for (int64_t r = 0; r < rows; ++r) {
    SCOPED_TRACE("row " + std::to_string(r) + " bound " + std::to_string(in.bound(r)));
    const auto want = oracle(in.scores.data() + r * in.stride, in.bound(r), topk);
    if (with_sel) {
      // The count is checked only in forms that carry sel.
      EXPECT_EQ(c[r], static_cast<int32_t>(want.size()));
      std::vector<int32_t> got(s.begin() + r * sel_stride, s.begin() + (r + 1) * sel_stride);
      std::vector<int32_t> expect = want;
      // The chosen positions are padded with -1 up to topk, then with the -7 poison to sel_stride.
      // For topk -2, sel_stride is 1 and the row must stay entirely -7.
      expect.resize(std::max<int64_t>(topk, 0), -1);
      expect.resize(sel_stride, -7);
      EXPECT_EQ(got, expect);
    }
    if (with_mask) {
      std::vector<int8_t> expect(mask_stride, 5);
      // The first stride mask columns are 0 apart from the chosen ones, which are 1. Columns past
      // the bound are written too.
      std::fill_n(expect.begin(), in.stride, 0);
      for (int32_t j : want) expect[j] = 1;
      EXPECT_EQ(std::vector<int8_t>(m.begin() + r * mask_stride, m.begin() + (r + 1) * mask_stride),
                expect);
    }
  }
}

// Rows whose bounds are 0, below topk, topk, above it and the whole row (ratio 2).
Rows fixture(int64_t stride, int64_t topk, uint32_t seed, bool spread) {
  Rows in{stride, 2, {}, {}, {}, {}};
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> u(-1.f, 1.f);
  std::uniform_int_distribution<int> e(-40, 40);
  const int64_t bounds[] = {0, topk / 2, topk, topk + 17, stride};
  // Request 0's entries exceed stride, so they never cap its rows. Request 1 holds only 9.
  in.n_entries = {static_cast<int32_t>(stride + 100), 9};
  for (int64_t b : bounds) {
    // pos = 2b - 1 gives (2b) / 2 = b under ratio 2.
    in.pos.push_back(b == 0 ? -3 : 2 * b - 1);  // (p + 1) / 2 = b; bound 0 from p < 0
    in.req.push_back(0);
  }
  // (2 * stride + 1) / 2 = stride, but request 1 caps the bound at 9.
  in.pos.push_back(2 * stride);  // request 1 holds 9 entries
  in.req.push_back(1);
  std::vector<float> row(stride);
  for (int64_t r = 0; r < in.rows(); ++r) {
    std::iota(row.begin(), row.end(), 0.f);  // distinct values, shuffled
    // The spread form scales each value by 2^e with e in -40..40. The other form spaces values
    // 0.001 apart around zero.
    for (auto& v : row) v = spread ? std::ldexp(v + u(rng), e(rng)) : (v - stride / 2) * 0.001f;
    std::shuffle(row.begin(), row.end(), rng);
    in.scores.insert(in.scores.end(), row.begin(), row.end());
  }
  return in;
}

TEST(IndexerTopk, TieFreeScoresAgainstTheOracle) {
  // 3004 floats are a multiple of 16 bytes per row; 3001 are not.
  for (int64_t stride : {3001, 3004}) {   // unaligned and aligned rows
    for (bool spread : {false, true}) {   // the threshold's bin larger / smaller than the buffer
      const Rows in = fixture(stride, 300, static_cast<uint32_t>(stride), spread);
      expect_matches(in, 300, true, true);
      expect_matches(in, 300, true, false);
      expect_matches(in, 300, false, true);
    }
  }
}

TEST(IndexerTopk, LongRowsRunTheWideInstance) {
  const Rows in = fixture(16385, 512, 9, true);
  // Only row 4, whose bound is the whole 16385-long row, is kept. The instance table shows the
  // selection-only form switching instance above 16384.
  Rows one{in.stride, in.ratio, {}, {in.pos[4]}, {0}, in.n_entries};
  one.scores.assign(in.scores.begin() + 4 * in.stride, in.scores.begin() + 5 * in.stride);
  expect_matches(one, 512, true, false);
}

TEST(IndexerTopk, TiesInfinitiesAndNaN) {
  // Ratio 1 with 40 entries makes each row's bound its literal length, since pos = size - 1.
  // Padding of -inf past the literal values lies outside the bound.
  Rows in{40, 1, {}, {}, {}, {40}};
  const std::vector<std::vector<float>> rows = {
      std::vector<float>(40, 0.5f),  // all tied: the first positions
      {kNaN, -kInf, kInf, 1.f, 1.f, -0.f, 0.f, kNaN, kInf, -kInf, 2.f, 1.f},
      {kNaN, kNaN, kNaN, -kInf, kNaN, -kInf},
      {-0.f, 0.f, -0.f, 0.f, 0.f, -0.f, 3.f},
  };
  for (const auto& r : rows) {
    std::vector<float> row(40, -kInf);
    std::copy(r.begin(), r.end(), row.begin());
    in.scores.insert(in.scores.end(), row.begin(), row.end());
    in.pos.push_back(static_cast<int64_t>(r.size()) - 1);
    in.req.push_back(0);
  }
  // The topk values cover zero, fewer than the bound, the full width, and a negative value, which
  // selects nothing.
  for (int64_t topk : {0, 1, 3, 5, 12, 40, -2}) {
    expect_matches(in, topk, true, true);
    expect_matches(in, topk, false, true);
  }
}

// Rows of up to 8192 candidates keep their keys in registers; one more re-reads the row every
// pass. Each side of that length, with distinct scores and with scores of four values only (the
// threshold's ties then span most threads), and the mask past the held columns (stride 8200).
TEST(IndexerTopk, RowsAroundTheHeldLength) {
  const struct {
    int64_t stride, bound, topk;
    bool ties;
  } cases[] = {{8200, 8192, 4000, false}, {8200, 8193, 4000, false}, {8200, 8192, 1000, true},
               {8200, 8193, 1000, true},  {2500, 2500, 700, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.bound) + (c.ties ? " ties" : ""));
    // Ratio 1 and pos = bound - 1 fix the bound exactly; n_entries at stride does not cap it.
    Rows in{c.stride, 1, std::vector<float>(c.stride), {c.bound - 1}, {0}, {int32_t(c.stride)}};
    std::mt19937 rng(static_cast<uint32_t>(c.bound));
    velkora::test::UniformReal<float> u(-3.f, 3.f);
    // rng() % 4 leaves only the values 0 to 3, so most candidates tie.
    for (auto& v : in.scores) v = c.ties ? static_cast<float>(rng() % 4) : u(rng);
    expect_matches(in, c.topk, true, true);
    expect_matches(in, c.topk, true, false);
    expect_matches(in, c.topk, false, true);
  }
}

// ---- launches ----------------------------------------------------------------------------------

struct Launch {
  std::string kernel;
  bool aligned;
};

// Three rows with ratio 4 and topk 64. Every launch must use one 256-thread block per row and no
// dynamic LDS.
std::vector<Launch> launched(const float* scores, int8_t* mask, int32_t* sel, int64_t stride,
                             int64_t mask_stride) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  (void)velkora_dsv4_indexer_topk_mask(scores, mask, sel, fake<int32_t>(0x5000),
                                       fake<int64_t>(0x6000), fake<int32_t>(0x7000),
                                       fake<int32_t>(0x8000), 3, stride, mask_stride, 64, 4, 64,
                                       nullptr);
  std::vector<Launch> out;
  for (const auto& l : vkrt::take_launches()) {
    EXPECT_EQ(l.grid.x, 3u);
    EXPECT_EQ(l.block.x, 256u);
    EXPECT_EQ(l.dynamic_lds, 0u);
    // The aligned flag is read from the last launch parameter.
    out.push_back({l.kernel, l.params.back() != 0});
  }
  return out;
}

TEST(IndexerTopk, InstanceTable) {
  const float* s = fake<float>(0x1000);
  int8_t* m = fake<int8_t>(0x2000);
  int32_t* sel = fake<int32_t>(0x3000);
  const std::string k = "dsv4_indexer_topk_mask_kernel";
  const struct {
    const char* what;
    int8_t* mask;
    int32_t* sel;
    int64_t stride, mask_stride;
    const char* instance;  // empty: nothing launched
  } cases[] = {
      {"selection and mask", m, sel, 16384, 16384, "<true, true, 1024>"},
      {"selection and mask, long rows", m, sel, 16385, 16385, "<true, true, 1024>"},
      {"selection, 16384", nullptr, sel, 16384, 0, "<true, false, 1024>"},
      {"selection, 16385", nullptr, sel, 16385, 0, "<true, false, 2048>"},
      {"mask only", m, nullptr, 100, 100, "<false, true, 1024>"},
      {"mask stride 0 and sel", m, sel, 100, 0, "<true, false, 1024>"},
      {"mask stride 0, no sel", m, nullptr, 100, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto l = launched(s, c.mask, c.sel, c.stride, c.mask_stride);
    if (*c.instance == 0) {
      EXPECT_TRUE(l.empty());
      continue;
    }
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].kernel.find(k + c.instance), std::string::npos) << l[0].kernel;
  }
}

TEST(IndexerTopk, AlignedNeedsA16ByteRowStart) {
  // 0x1008 is not 16-byte aligned. A stride of 101 floats is 404 bytes, so later rows start off
  // 16.
  EXPECT_TRUE(launched(fake<float>(0x1000), nullptr, fake<int32_t>(0x3000), 100, 0)[0].aligned);
  EXPECT_FALSE(launched(fake<float>(0x1008), nullptr, fake<int32_t>(0x3000), 100, 0)[0].aligned);
  EXPECT_FALSE(launched(fake<float>(0x1000), nullptr, fake<int32_t>(0x3000), 101, 0)[0].aligned);
}

// ---- refusals ----------------------------------------------------------------------------------

void topk_call(int64_t rows, int8_t* mask, int32_t* sel, int32_t* cnt, int64_t stride,
               int64_t mask_stride, int64_t sel_stride, int64_t ratio, int64_t topk) {
  (void)velkora_dsv4_indexer_topk_mask(fake<float>(0x1000), mask, sel, cnt, fake<int64_t>(0x6000),
                                       fake<int32_t>(0x7000), fake<int32_t>(0x8000), rows, stride,
                                       mask_stride, sel_stride, ratio, topk, nullptr);
}

TEST(IndexerTopk, EarlyReturnsCheckNothing) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Each call returns before the checks despite ratio 0, sel_stride -1 and a null cnt: there are
  // zero rows, or no output is written.
  topk_call(0, fake<int8_t>(0x2000), fake<int32_t>(0x3000), nullptr, 10, 1, -1, 0, 5);
  topk_call(4, fake<int8_t>(0x2000), nullptr, nullptr, 10, 0, -1, 0, 5);
  topk_call(4, nullptr, nullptr, nullptr, 10, 1, -1, 0, 5);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(IndexerTopkDeath, ReportsInOrder) {
  int8_t* m = fake<int8_t>(0x2000);
  int32_t* s = fake<int32_t>(0x3000);
  const int64_t two32 = int64_t{1} << 32;
  // Each row also breaks every later check, so the report shows the order.
  std::vector<DeathRow> rows = {
      {"ratio", -1, [=] { topk_call(1, m, s, nullptr, 10, 1, 0, 0, two32); }, kUnit, 477,
       "dsv4_indexer_topk_mask: ratio must be positive, got 0"},
      {"ratio 2^32", -1, [=] { topk_call(1, m, s, nullptr, 10, 1, 0, two32, 5); }, kUnit, 478,
       "dsv4_indexer_topk_mask: ratio 4294967296 and topk 5 must fit 32 bits"},
      {"topk 2^32 + 1", -1, [=] { topk_call(1, m, s, nullptr, 10, 1, 0, 4, two32 + 1); }, kUnit,
       478, "dsv4_indexer_topk_mask: ratio 4 and topk 4294967297 must fit 32 bits"},
      {"mask_stride", -1, [=] { topk_call(1, m, s, nullptr, 10, 9, 0, 4, 5); }, kUnit, 480,
       "dsv4_indexer_topk_mask: mask_stride 9 is shorter than scores_stride 10"},
      {"sel_cnt", -1, [=] { topk_call(1, m, s, nullptr, 10, 10, 0, 4, 5); }, kUnit, 483,
       "dsv4_indexer_topk_mask: sel was given without sel_cnt"},
      {"sel_stride", -1, [=] { topk_call(1, m, s, s, 10, 10, 4, 4, 5); }, kUnit, 486,
       "dsv4_indexer_topk_mask: sel_stride 4 cannot hold topk 5"},
  };
  expect_death_rows(rows, true);
  // sel_stride = topk passes.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // sel_stride equal to topk, with a count buffer, gives exactly one recorded launch.
  topk_call(1, m, s, s, 10, 10, 5, 4, 5);
  EXPECT_EQ(vkrt::take_launches().size(), 1u);
}

}  // namespace
}  // namespace velkora::test::indexer_topk_test
