// The token embedding gather through its export: output rows are table rows byte for byte on every
// geometry (ids 0 and V - 1 among them, the table allocated to its exact size), ids outside the
// vocabulary give zero rows, and the grid: one block for one row, ceil(units / 256) blocks, capped
// at 64 per compute unit however many rows, none for n = 0.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model_edges/edge_test_util.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace gather_test {

namespace {

using namespace velkora::test::edges;
using velkora::test::DeviceBuffer;
using velkora::test::ScopedGeometry;

const std::string kKernel = "velkora::gather_embedding_kernel<vk::bf16, ";

// Gathers `ids` from a table of V rows (only the rows the ids name are written) and compares.
// Ids outside 0 .. V - 1 must give zeros.
void gather_and_check(const Geometry& g, const std::vector<int64_t>& ids, uint64_t seed) {
  const size_t row_bytes = static_cast<size_t>(g.H) * 2;
  ExactBuffer table(static_cast<size_t>(g.V) * row_bytes);
  std::vector<std::vector<uint16_t>> rows(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0 || ids[i] >= g.V) continue;
    rows[i] = random_bf16(static_cast<size_t>(g.H), seed + static_cast<uint64_t>(ids[i]));
    put(table.get(), static_cast<size_t>(ids[i]) * row_bytes, rows[i].data(), row_bytes);
  }
  DeviceBuffer<uint16_t> ids_dev(ids.size() * 4), out(ids.size() * g.H);  // out poisoned
  (void)hipMemcpy(ids_dev.get(), ids.data(), ids.size() * 8, hipMemcpyHostToDevice);
  ASSERT_EQ(velkora_gather_embedding(reinterpret_cast<const int64_t*>(ids_dev.get()), table.get(),
                                     out.get(), static_cast<int64_t>(ids.size()), nullptr),
            hipSuccess);
  const std::vector<uint16_t> got = out.host();
  const std::vector<uint16_t> zeros(static_cast<size_t>(g.H), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::vector<uint16_t>& want = rows[i].empty() ? zeros : rows[i];
    EXPECT_EQ(std::memcmp(got.data() + i * g.H, want.data(), row_bytes), 0)
        << "geometry " << g.id << " row " << i << " (id " << ids[i] << ")";
  }
}

TEST(GatherEmbedding, RowsAreTableRowsOnEveryGeometry) {
  for (const Geometry& g : kGeometries) {
    ScopedGeometry sg(g.id);
    gather_and_check(g, {0, g.V - 1, 7, g.V / 2, 0, g.V - 1}, 11);
  }
}

TEST(GatherEmbedding, IdsOutsideTheVocabularyGiveZeroRows) {
  for (const Geometry& g : {kGeometries[0], kGeometries[2]}) {
    ScopedGeometry sg(g.id);
    gather_and_check(g, {-1, 3, g.V, g.V - 1, -1, INT64_MIN, INT64_MAX}, 5);
  }
}

// Grids by geometry and row count, in record-only mode (no buffer is touched).
TEST(GatherEmbedding, GridFollowsTheUnitCount) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const struct {
    int32_t geometry;
    int64_t n;
    uint32_t grid;
  } cases[] = {{0, 1, 1}, {1, 3, 8}, {2, 5, 10}, {3, 4, 5}};
  auto* p = reinterpret_cast<int64_t*>(0x10000);
  for (const auto& c : cases) {
    ScopedGeometry sg(c.geometry);
    const Geometry& g = kGeometries[c.geometry];
    (void)velkora_gather_embedding(p, p, p, c.n, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u) << c.geometry;
    EXPECT_EQ(recs[0].kernel, kKernel + std::to_string(g.H) + "l, 256>");
    EXPECT_EQ(recs[0].grid.x, c.grid) << c.geometry;
    EXPECT_EQ(recs[0].grid.y * recs[0].grid.z, 1u);
    EXPECT_EQ(recs[0].block.x, 256u);
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
    struct Args {
      const void *ids, *table;
      void* out;
      int64_t units;
    };
    ASSERT_EQ(recs[0].params.size(), sizeof(Args));
    const auto a = recs[0].as<Args>();
    EXPECT_EQ(a.units, c.n * g.H / 8);
    EXPECT_TRUE(a.ids == p && a.table == p && a.out == p);
    // n = 0 launches nothing, null pointers and all.
    EXPECT_EQ(velkora_gather_embedding(nullptr, nullptr, nullptr, 0, nullptr), hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
}

// One compute unit caps the grid at 64 blocks: 100 rows of geometry 0 (100 blocks' worth) run on
// 64, every row filled.
void capped_grid_in_child() {
  setenv("VELKORA_NUM_CUS", "1", 1);
  (void)velkora_select_geometry(0);
  vkrt::ScopedOptions o({.record = true});
  const Geometry& g = kGeometries[0];
  std::vector<int64_t> ids(100);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i * 2477 % g.V);
  ids[99] = g.V - 1;
  gather_and_check(g, ids, 3);
  const auto recs = vkrt::take_launches();
  const bool ok = !testing::Test::HasFailure() && recs.size() == 1 && recs[0].grid.x == 64 &&
                  recs[0].blocks_run == 64;
  std::_Exit(ok ? 0 : 1);
}

TEST(GatherEmbedding, GridCappedAt64BlocksPerComputeUnit) {
  EXPECT_EXIT(capped_grid_in_child(), testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace gather_test
