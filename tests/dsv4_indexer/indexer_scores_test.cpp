// Indexer head weights and scores through the public C API: scores against a float64 reference
// that gathers the keys through the block table itself, the three shapes on one fixture (each
// compute-unit count in a child), properties, the shape table from the launch record, and the
// refusals with their exact reports.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gemm_core/blk32_test_support.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test::indexer_scores_test {
namespace {

// Width of every query head and every key; it is passed as the dimension argument, and the kernels
// in the shape table carry 128 too.
constexpr int64_t kD = 128;
const float kInf = std::numeric_limits<float>::infinity();
// Unit that the scores export's own fatal reports name; geometry reports name their own unit
// instead.
const char* const kUnit = "csrc\\attention\\mla\\indexer_scores";


// One call's inputs: `requests` requests of `pages_per_req` pages each, pages shuffled in the pool;
// every row belongs to request row_req(r).
struct Fixture {
  // heads and rows size q and w. max_n_comp is the scored width of each out row, and out_stride is
  // at least that. B is passed to the export as the request count. table_stride is the number of
  // pages in each block-table row.
  int64_t heads, rows, max_n_comp, out_stride, B, table_stride;
  // Passed as the export's req0 argument; it is always the first row's request.
  int32_t req0;
  std::vector<uint16_t> q, keys;
  std::vector<int32_t> table, n_comp, req;
  std::vector<int64_t> req_off;
  std::vector<float> w;

  // table_stride is one page more than max_n_comp needs: max_n 129 gives (129 + 15) / 16 + 1 = 10
  // pages. Every table entry is a distinct pool page because the table is a shuffled identity. A
  // row's request may exceed B - 1, for example B = 1 with every row in request 1.
  Fixture(int64_t heads_, int64_t rows_, int64_t max_n, int64_t stride, int64_t requests,
          std::vector<int32_t> counts, std::vector<int32_t> row_req, uint32_t seed)
      : heads(heads_), rows(rows_), max_n_comp(max_n), out_stride(stride), B(requests),
        table_stride((max_n + 15) / 16 + 1), req0(row_req[0]), n_comp(std::move(counts)),
        req(std::move(row_req)) {
    std::mt19937 rng(seed);
    velkora::test::UniformReal<float> u(-1.f, 1.f);
    q.resize(rows * heads * kD);
    for (auto& v : q) v = bf16_bits(u(rng));
    w.resize(rows * heads);
    for (auto& v : w) v = u(rng);
    // The table needs a row for every request a row names, not just B of them, or req[r] *
    // table_stride would run past it.
    const int64_t table_rows = std::max<int64_t>(requests, *std::max_element(req.begin(), req.end()) + 1);
    const int64_t pages = table_rows * table_stride;
    keys.resize(pages * 16 * kD);
    for (auto& v : keys) v = bf16_bits(u(rng));
    std::vector<int32_t> perm(pages);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    // Page p of request b is pool page table[b * table_stride + p]. The pool holds exactly one
    // page per table entry.
    table = perm;
    // req_off[b] is where request b's row starts in the table, in entries.
    for (int64_t b = 0; b < table_rows; ++b) req_off.push_back(b * table_stride);
  }

  // Moves every page to another place in the pool and rewrites the table to match.
  void permute_pages(uint32_t seed) {
    std::vector<int32_t> perm(table.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(seed));
    std::vector<uint16_t> moved(keys.size());
    for (size_t p = 0; p < perm.size(); ++p)
      std::copy_n(keys.begin() + p * 16 * kD, 16 * kD, moved.begin() + perm[p] * 16 * kD);
    keys = moved;
    for (auto& t : table) t = perm[t];
  }

  int64_t count(int64_t r) const {
    // Negative counts score nothing and counts past the width stop at it. With max 129, -1 gives 0
    // and 300 gives 129.
    return std::clamp<int64_t>(n_comp[r], 0, max_n_comp);
  }

  // The float64 reference, row-major rows x max_n_comp.
  std::vector<double> reference() const {
    // Positions at or past count(r) stay -inf. The others are the sum over heads of w[r, h] *
    // max(q[r, h] . key, 0), summed in double.
    std::vector<double> ref(rows * max_n_comp, -kInf);
    const auto values = [](const std::vector<uint16_t>& b) {  // converted once
      std::vector<double> v(b.size());
      for (size_t i = 0; i < b.size(); ++i) v[i] = bf16_value(b[i]);
      return v;
    };
    const std::vector<double> qv = values(q), kv = values(keys);
    for (int64_t r = 0; r < rows; ++r) {
      const int32_t* trow = table.data() + req[r] * table_stride;
      for (int64_t p = 0; p < count(r); ++p) {
        // Position p lives in table page p / 16 at slot p % 16. For p = 17 that is trow[1] * 16 +
        // 1.
        const int64_t slot = int64_t{trow[p / 16]} * 16 + p % 16;
        const double* key = kv.data() + slot * kD;
        double s = 0;
        for (int64_t h = 0; h < heads; ++h) {
          const double* qh = qv.data() + (r * heads + h) * kD;
          double d = 0;
          for (int64_t i = 0; i < kD; ++i) d += qh[i] * key[i];
          s += w[r * heads + h] * std::max(d, 0.0);
        }
        ref[r * max_n_comp + p] = s;
      }
    }
    return ref;
  }

  // Runs the export; returns out (rows x out_stride, poisoned before).
  std::vector<float> run() const {
    // Every input is copied to the device. The page size argument is 16, to match the pool layout.
    DeviceBuffer<uint16_t> dq(q), dk(keys);
    DeviceBuffer<int32_t> dt(table), dn(n_comp), dr(req);
    DeviceBuffer<int64_t> doff(req_off);
    DeviceBuffer<float> dw(w), out(rows * out_stride);
    // The 123 poison shows any column the call writes past max_n_comp, because mismatches requires
    // those columns unchanged.
    out.fill(123.f);
    EXPECT_EQ(velkora_dsv4_indexer_scores(dq.get(), dk.get(), dt.get(), dw.get(), out.get(),
                                          dn.get(), dr.get(), doff.get(), req0, B, rows,
                                          max_n_comp, out_stride, table_stride, heads, kD, 16,
                                          nullptr),
              hipSuccess);
    return out.host();
  }
};

// Mismatches of out against the reference (fp32-sum tolerance), and a gap written; 0 is a pass.
int64_t mismatches(const Fixture& f, const std::vector<float>& out) {
  // Columns from max_n_comp to out_stride must still hold the poison. Reference -inf must come
  // back as exactly -inf. Other values may differ by 1e-4 * (1 + |want|), which leaves room for
  // the device's fp32 sums.
  const auto ref = f.reference();
  int64_t bad = 0;
  for (int64_t r = 0; r < f.rows; ++r)
    for (int64_t p = 0; p < f.out_stride; ++p) {
      const float got = out[r * f.out_stride + p];
      bool ok;
      if (p >= f.max_n_comp) {
        ok = got == 123.f;
      } else {
        const double want = ref[r * f.max_n_comp + p];
        ok = std::isinf(want) ? got == -kInf : std::abs(got - want) <= 1e-4 * (1 + std::abs(want));
      }
      // Only the first five failures are printed; the count still covers all of them.
      if (!ok && bad++ < 5)
        std::fprintf(stderr, "row %lld pos %lld: %g\n", static_cast<long long>(r),
                     static_cast<long long>(p), got);
    }
  return bad;
}

// rows 64 of request 1 with counts 0, 1, 17, 129, -1, 300 and more: tiled with B = 1.
Fixture tiled_fixture(int64_t heads, int64_t B) {
  // The first eight counts cover empty, one, a page plus one, full, negative, too many, and the
  // page edges 16 and 128. The rest are (i * 37) % 130, so all lie in 0..129. Width 133 leaves
  // four poisoned columns per row.
  std::vector<int32_t> counts(64);
  const int32_t head[] = {0, 1, 17, 129, -1, 300, 16, 128};
  for (int i = 0; i < 64; ++i) counts[i] = i < 8 ? head[i] : (i * 37) % 130;
  return Fixture(heads, 64, 129, 133, B, counts, std::vector<int32_t>(64, 1), 7);
}

// ---- numerics ----------------------------------------------------------------------------------

TEST(IndexerScores, TwoRequestsAgainstTheReference) {
  // Geometry 2 is held for the test's scope.
  ScopedGeometry g(2);
  // Rows alternate between requests 1 and 0, so the table lookup must use each row's own request.
  // The counts include -1 and the full 129.
  const Fixture f(64, 6, 129, 136, 2, {0, 1, 17, 129, -1, 40}, {1, 0, 1, 0, 1, 1}, 3);
  EXPECT_EQ(mismatches(f, f.run()), 0);
}

// Each shape in a child with the compute-unit count that picks it: tiled (B = 1), plain E = 16
// (B = 2 at 40 units: 2 x 64 >= 80), and in geometry 3 plain E = 1 (B = 2 at 1024 units).
TEST(IndexerScores, EveryShapeMatchesOneReference) {
  // Geometry 3 indexes with 4 heads; geometry 2 is called with 64.
  struct Case {
    int32_t geometry;
    int64_t heads, B;
    const char* cus;
  };
  const Case cases[] = {{2, 64, 1, "40"}, {2, 64, 2, "40"}, {3, 4, 1, "40"},
                        {3, 4, 2, "40"},  {3, 4, 2, "1024"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.geometry) + " B " + std::to_string(c.B) + " cus " + c.cus);
    // Each case runs in a death-test child, so its VELKORA_NUM_CUS and geometry never reach the
    // parent. The child exits 0 only when nothing mismatches.
    EXPECT_EXIT(
        {
          setenv("VELKORA_NUM_CUS", c.cus, 1);
          velkora_select_geometry(c.geometry);
          const Fixture f = tiled_fixture(c.heads, c.B);
          std::exit(mismatches(f, f.run()) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// Geometry 2's page waves each score several pages in turn (the next one's keys in flight): one
// row on 2 compute units (4 waves, 10 pages each), and two rows of different counts on 40 (4 waves
// a row), each with pages partly and wholly past the row's count.
TEST(IndexerScores, PageWavesTakeManyPages) {
  // Case one has 640 positions, which is 40 pages, with a count of 455: page 28 is partly past the
  // count and pages 29 to 39 wholly past it. Case two puts counts 1000 and 3 in one request.
  struct Case {
    const char* cus;
    int64_t rows, max_n;
    std::vector<int32_t> counts;
  };
  const Case cases[] = {{"2", 1, 640, {455}}, {"40", 2, 1000, {1000, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("cus ") + c.cus + " positions " + std::to_string(c.max_n));
    EXPECT_EXIT(
        {
          setenv("VELKORA_NUM_CUS", c.cus, 1);
          velkora_select_geometry(2);
          const Fixture f(64, c.rows, c.max_n, c.max_n + 3, 2, c.counts,
                          std::vector<int32_t>(c.rows, 1), 13);
          std::exit(mismatches(f, f.run()) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(IndexerScores, Properties) {
  ScopedGeometry g(2);
  // Width equals out_stride, so every column is compared. Rows 1 and 2 share request 1.
  Fixture f(64, 3, 40, 40, 2, {40, 33, 7}, {0, 1, 1}, 11);
  const auto base = f.run();

  Fixture doubled = f;
  for (auto& v : doubled.w) v *= 2;
  const auto twice = doubled.run();
  // Doubling each weight is exact in binary floating point, so the test demands bit-equal doubled
  // outputs, and -inf stays -inf.
  for (size_t i = 0; i < base.size(); ++i) EXPECT_EQ(twice[i], 2 * base[i]) << i;

  // Heads with weight 0 add nothing, whatever their queries.
  Fixture zeroed = f, noisy = f;
  for (int64_t r = 0; r < f.rows; ++r)
    for (int64_t h = 0; h < f.heads; h += 3) {
      // Every third head gets weight 0. Its queries are then set to 50 in one copy only, and the
      // two outputs must match bitwise.
      zeroed.w[r * f.heads + h] = noisy.w[r * f.heads + h] = 0;
      for (int64_t i = 0; i < kD; ++i) noisy.q[(r * f.heads + h) * kD + i] = bf16_bits(50.f);
    }
  EXPECT_EQ(zeroed.run(), noisy.run());

  Fixture moved = f;
  moved.permute_pages(5);
  EXPECT_EQ(moved.run(), base);
}

// ---- weights -----------------------------------------------------------------------------------

TEST(IndexerWeights, BothInputTypesAtAStride) {
  // Input rows are read at stride 70 but written packed at n = 64. The four spare output floats
  // catch writes past rows * n.
  const int64_t rows = 3, n = 64, stride = 70;
  const float scale = 0.0110485434f;
  std::vector<float> xf(rows * stride);
  std::mt19937 rng(1);
  velkora::test::UniformReal<float> u(-4.f, 4.f);
  for (auto& v : xf) v = u(rng);
  std::vector<uint16_t> xb(xf.size());
  for (size_t i = 0; i < xf.size(); ++i) xb[i] = bf16_bits(xf[i]);
  DeviceBuffer<float> dxf(xf), out(rows * n + 4);
  DeviceBuffer<uint16_t> dxb(xb);
  for (int bf16 : {0, 1}) {
    SCOPED_TRACE(bf16);
    out.fill(7.f);
    const void* x = bf16 ? static_cast<const void*>(dxb.get()) : dxf.get();
    ASSERT_EQ(velkora_dsv4_indexer_weights(x, out.get(), rows, n, stride, bf16, scale, nullptr),
              hipSuccess);
    const auto got = out.host();
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < n; ++c) {
        const float xv = bf16 ? static_cast<float>(bf16_value(xb[r * stride + c])) : xf[r * stride + c];
        // Each weight must be exactly scale times the input, with bf16 inputs widened first.
        EXPECT_EQ(got[r * n + c], scale * xv) << r << " " << c;
      }
    EXPECT_EQ(got[rows * n], 7.f);
  }
}

TEST(IndexerWeights, Grids) {
  // Record-only mode keeps launches without running them, which is why the fake addresses can be
  // passed.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ(velkora_dsv4_indexer_weights(fake(0x1000), fake<float>(0x2000), 5, 64, 64, 1, 1.f,
                                         nullptr),
            hipSuccess);
  auto l = vkrt::take_launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].kernel.find("dsv4_indexer_weights_kernel<vk::bf16>"), std::string::npos);
  // Five rows of 64 are 320 values, and the record must show 2 blocks of 256 threads.
  EXPECT_EQ(l[0].grid.x, 2u);
  EXPECT_EQ(l[0].block.x, 256u);
  // With n = 0 or rows = 0 the call returns success even though every pointer is null.
  for (int64_t rows : {0, 5}) {  // n = 0 with rows 5, and rows 0: no launch, no pointer needed
    EXPECT_EQ(velkora_dsv4_indexer_weights(nullptr, nullptr, rows, 0, 0, 0, 1.f, nullptr),
              hipSuccess);
  }
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// ---- shape choice ------------------------------------------------------------------------------

// Each compute-unit count in a child: the kernel, grid and the record's tail.
TEST(IndexerScores, ShapeTable) {
  struct Case {
    const char* cus;
    int32_t geometry;
    int64_t B, rows, max_n_comp;
    const char* kernel;
    uint32_t gx, gy;
  };
  // Where gy is not 1 in the plain and narrow cases it equals rows. The tiled kernels cover
  // several rows per block: 64 rows give gy 1 and 130 rows give gy 3.
  const Case cases[] = {
      {"40", 2, 1, 64, 256, "dsv4_indexer_scores_tiled_kernel<64, 128, 16>", 2, 1},
      {"40", 2, 1, 63, 256, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 1, 63},
      {"40", 2, 2, 64, 256, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 1, 64},
      // Geometry 2 has no 1-position shape. Its plain blocks have 4 page waves: one a SIMD (two a
      // compute unit) for one row, two a SIMD for more rows, at least a block a row, never a block
      // without a page.
      {"40", 2, 1, 1, 129, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 3, 1},
      {"40", 2, 1, 1, 8192, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 20, 1},
      {"40", 2, 2, 2, 8192, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 20, 2},
      {"40", 2, 2, 10, 4096, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 4, 10},
      {"40", 2, 2, 41, 4096, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 1, 41},
      {"1024", 2, 2, 10, 4096, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 64, 10},
      {"1024", 2, 2, 10, 1000, "dsv4_indexer_scores_kernel<64, 128, 16, 16>", 16, 10},
      {"40", 3, 1, 130, 129, "dsv4_indexer_scores_tiled_kernel<4, 128, 4>", 2, 3},
      {"40", 3, 2, 64, 129, "dsv4_indexer_scores_narrow_kernel<4, 128, 4, 16>", 2, 64},
      {"40", 3, 2, 3, 129, "dsv4_indexer_scores_narrow_kernel<4, 128, 4, 1>", 17, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " rows " + std::to_string(c.rows) + " cus " + c.cus);
    EXPECT_EXIT(
        {
          setenv("VELKORA_NUM_CUS", c.cus, 1);
          velkora_select_geometry(c.geometry);
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          const int64_t heads = c.geometry == 2 ? 64 : 4;
          (void)velkora_dsv4_indexer_scores(
              fake(0x1000), fake(0x2000), fake<int32_t>(0x3000), fake<float>(0x4000),
              fake<float>(0x5000), fake<int32_t>(0x6000), fake<int32_t>(0x7000),
              fake<int64_t>(0x8000), 0, c.B, c.rows, c.max_n_comp, c.max_n_comp, 9, heads, kD,
              16, nullptr);
          const auto l = vkrt::take_launches();
          const bool ok = l.size() == 1 && l[0].kernel.find(c.kernel) != std::string::npos &&
                          l[0].grid.x == c.gx && l[0].grid.y == c.gy && l[0].block.x == 256 &&
                          l[0].dynamic_lds == 0;
          if (!ok && !l.empty())
            std::fprintf(stderr, "%s (%u, %u)\n", l[0].kernel.c_str(), l[0].grid.x, l[0].grid.y);
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// ---- refusals ----------------------------------------------------------------------------------

hipError_t scores(int64_t B, int64_t rows, int64_t max_n, int64_t out_stride, int64_t heads,
                  int64_t page = 16, const void* q = fake(0x1000)) {
  // table_stride is 0 here and every pointer is fake, so only the argument checks can be reached.
  // The q override is not used by the callers shown.
  return velkora_dsv4_indexer_scores(q, fake(0x2000), fake<int32_t>(0x3000), fake<float>(0x4000),
                                     fake<float>(0x5000), fake<int32_t>(0x6000),
                                     fake<int32_t>(0x7000), fake<int64_t>(0x8000), 0, B, rows,
                                     max_n, out_stride, 0, heads, kD, page, nullptr);
}

TEST(IndexerScores, EarlyReturnsCheckNothing) {
  // No geometry is selected at all.
  ScopedGeometry none(-1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Both calls also carry a bad out_stride, 7 heads and page 3. They must still succeed without a
  // launch, because B = 0 with rows = 0, and max_n = 0, return before any check.
  EXPECT_EQ(scores(0, 0, 5, 1, 7, 3), hipSuccess);
  EXPECT_EQ(scores(0, 5, 0, -1, 7, 3), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(IndexerScoresDeath, ReportsInOrder) {
  const std::string g0 =
      "geometry 0 does not carry this op; it belongs to a model family this build instantiates "
      "for other ids (see velkora_geometry_name)";
  // Each row gives its name, the geometry to select (-1 for none), the call, the unit and place
  // the report names, and the exact message. The rows are ordered so that each one shows which
  // check fires first: out_stride before B, and page size before the geometry.
  std::vector<DeathRow> rows = {
      {"out_stride", -1, [] { (void)scores(0, 1, 10, 9, 7, 3); }, kUnit, 610,
       "dsv4_indexer_scores: out_stride 9 is shorter than max_n_comp 10"},
      {"out_stride = max_n_comp passes; B", -1, [] { (void)scores(0, 1, 10, 10, 7, 3); }, kUnit, 611,
       "dsv4_indexer_scores: B must be positive, got 0"},
      {"page before the geometry", -1, [] { (void)scores(1, 1, 10, 10, 7, 32); },
       "csrc\\device\\geometry", 31,
       "KV page 32: this build has no paged instantiation for it (see velkora_kv_block_sizes)"},
      {"no geometry", -1, [] { (void)scores(1, 1, 10, 10, 64); }, "csrc\\device\\geometry", 37,
       kNoGeometryMessage},
      {"geometry 0", 0, [] { (void)scores(1, 1, 10, 10, 64); }, "csrc\\device\\geometry", 41, g0},
      {"geometry 3 heads", 3, [] { (void)scores(1, 1, 10, 10, 64); }, kUnit, 508,
       "dsv4_indexer_scores: this geometry indexes with 4 heads of 128, got 64 of 128"},
      {"plain grid y", 2, [] { (void)scores(2, 65536, 10, 10, 64); }, kUnit, 32,
       "dsv4_indexer_scores: rows must lie in 0..65535 (got 65536)"},
  };
  expect_death_rows(rows, true);
}

}  // namespace
}  // namespace velkora::test::indexer_scores_test
