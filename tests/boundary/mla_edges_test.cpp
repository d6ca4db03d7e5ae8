// What the latent attention's compressed export does with the values its documentation gives a
// meaning without a check: a negative count attends nothing, a negative page id in either block
// table names no key, and a selection count without a selection leaves the mask form as it is. Each
// call against the float64 oracle of the keys that remain; the pools hold NaN wherever no row may
// look, so a key read from a page that is not there shows.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dsv4_mla/mla_fixture.h"
#include "support/device_buffer.h"

namespace mla_edges_test {
namespace {

using namespace velkora::test::mla;
using velkora::test::DeviceBuffer;

constexpr float kScale = 0.09f;

// The prefill export with entry `page` of request `req`'s row in the raw (comp false) or the
// compressed block table set to -1.
MlaEntry with_page_removed(bool comp, int req, int page) {
  return [=](const AttnCase& c, const MlaArgs& a, float scale) {
    const int64_t stride = comp ? a.cstride : a.stride;
    std::vector<int32_t> table(static_cast<size_t>(a.n * stride));
    EXPECT_EQ(hipMemcpy(table.data(), comp ? a.ctable : a.table, table.size() * 4,
                        hipMemcpyDeviceToHost),
              hipSuccess);
    table[req * stride + page] = -1;
    DeviceBuffer<int32_t> patched(table);
    MlaArgs b = a;
    (comp ? b.ctable : b.table) = patched.get();
    const hipError_t status = prefill_entry(c, b, scale);
    EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
    return status;
  };
}

// Request 1 (40 keys, rows at positions 35 .. 39, 19 compressed entries) loses its first page of
// either table: positions 0 .. 15 of it; its rows keep the rest.
TEST(MlaDocumentedEdges, NegativePageIdNamesNoKey) {
  for (const bool comp : {false, true}) {
    SCOPED_TRACE(comp ? "compressed table" : "raw table");
    const AttnCase c{"counts", MlaInstance::Compressed, 0, Comp::Counts, true};
    std::mt19937 rng(41);
    Fixture f = make_fixture(c, rng);
    const std::vector<uint16_t> got = run(c, f, 41, kScale, with_page_removed(comp, 1, 0));
    for (int r = 0; r < f.rows; ++r) {
      if (f.req_of[r] != 1) continue;
      auto& keys = comp ? f.comp[r] : f.raw[r];
      std::erase_if(keys, [](int t) { return t < kPage; });
      ASSERT_FALSE(keys.empty());
    }
    EXPECT_EQ(oracle_misses(oracle(f, kScale), got), 0);
  }
}

// Negative counts (mask form) and negative selection counts (selection form) on every other row:
// those rows attend their raw keys alone.
TEST(MlaDocumentedEdges, NegativeCountAttendsNothing) {
  for (const Comp comp : {Comp::Mask, Comp::Select}) {
    const bool sel = comp == Comp::Select;
    SCOPED_TRACE(sel ? "selection" : "mask");
    const AttnCase c{"negative counts", sel ? MlaInstance::Selection : MlaInstance::Compressed, 4,
                     comp, true};
    std::mt19937 rng(43);
    Fixture f = make_fixture(c, rng);
    for (int r = 0; r < f.rows; r += 2) {
      (sel ? f.sel_cnt : f.counts)[r] = r % 4 == 0 ? -1 : INT32_MIN;
      f.comp[r].clear();
    }
    EXPECT_EQ(oracle_misses(oracle(f, kScale), run(c, f, 43, kScale)), 0);
  }
}

// Without a selection the counts of a selection are not read: large ones change nothing.
TEST(MlaDocumentedEdges, SelectionCountsWithoutSelectionRunTheMaskForm) {
  const AttnCase c{"mask", MlaInstance::Compressed, 4, Comp::Mask, false};
  std::mt19937 rng(47);
  Fixture f = make_fixture(c, rng);
  for (int r = 0; r < f.rows; ++r) f.sel_cnt[r] = f.stride + 1000 * r;
  EXPECT_EQ(oracle_misses(oracle(f, kScale), run(c, f, 47, kScale)), 0);
}

}  // namespace
}  // namespace mla_edges_test
