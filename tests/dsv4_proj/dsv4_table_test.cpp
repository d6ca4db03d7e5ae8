// The id table against the test's own copy (names, macros, N and K, through the width queries),
// and the scratch query at every id, row count and compute-unit count, each count in a child of
// its own, against the formula written in dsv4_test_util.h and the documented figures.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "attention/mla/dsv4_proj.h"
#include "dsv4_test_util.h"
#include "support/fatal_report.h"

namespace dsv4_table_test {

namespace {

using namespace dsv4_test;

TEST(Dsv4ProjTable, IdsNamesAndWidths) {
  velkora::test::ScopedGeometry g(2);
  ASSERT_EQ(ids().size(), static_cast<size_t>(velkora::kDsv4ProjCount));
  for (const Id& p : ids()) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.macro, p.id);
    EXPECT_EQ(std::string(velkora::kDsv4ProjShapes[p.id].name), p.name);
    EXPECT_EQ(velkora::dsv4_proj_n(p.id), p.N);
    EXPECT_EQ(velkora::dsv4_proj_k(p.id), p.K);
  }
  EXPECT_EQ(static_cast<int32_t>(velkora::Dsv4Proj::QUp), 1);
  EXPECT_EQ(static_cast<int32_t>(velkora::Dsv4Proj::Kv1536), 11);
}

// Every id at every M, printed by a child at `cus` units; `extra` adds (id, M, bytes) cases with
// their figures written out.
struct Figure {
  int32_t id;
  int64_t M, bytes;
};
void expect_sizes_at(int64_t cus, const std::vector<Figure>& extra) {
  const int64_t rows[] = {0, 1, 17, 300, 5441};
  std::string want;
  for (const Id& p : ids())
    for (int64_t M : rows) want += std::to_string(scratch_bytes(p, M, cus)) + " ";
  for (const Figure& f : extra) want += std::to_string(f.bytes) + " ";
  auto run = [&] {
    setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
    velkora_select_geometry(2);
    for (const Id& p : ids())
      for (int64_t M : rows)
        std::fprintf(stderr, "%lld ",
                     static_cast<long long>(velkora_dsv4_proj_scratch_bytes(p.id, M)));
    for (const Figure& f : extra)
      std::fprintf(stderr, "%lld ",
                   static_cast<long long>(velkora_dsv4_proj_scratch_bytes(f.id, f.M)));
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^" + want + "$") << cus << " units";
}

TEST(Dsv4ProjTable, ScratchBytesByUnitCount) {
  for (int64_t c : {1, 2, 4, 8, 16, 48, 64, 128, 192, 256, 512, 1024}) {
    // QUp takes the prefill copy alone at every count: roundup(M, 256) x 2048.
    expect_sizes_at(c, {{1, 1, 524288}, {1, 300, 1048576}, {1, 5441, 5632 * 2048}});
  }
  // At 40 units Kv512 splits by 8 (16384 bytes at M 1) under its prefill copy; OOut does not
  // split.
  expect_sizes_at(40, {{2, 1, 2097152}, {5, 1, 4194304}, {2, 1000, 1000 * 8 * 512 * 4}});
}

}  // namespace

}  // namespace dsv4_table_test
