// The MoE tile plan: tile choice and knobs, tile counts, the workspace carve and its size query,
// and the tile map.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_plan.h"
#include "moe_test_util.h"

namespace moe_plan_test {

namespace {

using namespace moe_test;
using velkora::MoeTileConfig;
using velkora::test::ScopedGeometry;

// Renders a tile config as "{tile_rows, lds}" so that a failing EXPECT_EQ prints both fields.
std::string str(MoeTileConfig c) {
  return "{" + std::to_string(c.tile_rows) + ", " + std::to_string(c.lds) + "}";
}

// ---- tile choice and knobs -----------------------------------------------------------------------

using MoeKnobs = KnobTest;

TEST_F(MoeKnobs, TileByMAndForcedTiles) {
  struct Case {
    const char* setup;
    std::function<void()> set;
    std::vector<std::pair<int64_t, std::string>> want;  // M -> tile
  };
  // The automatic choice gives 16 rows without lds for M up to 768 (including negative M and 0),
  // 64 rows with lds for 769..2048, and 128 rows with lds above 2048.
  const std::vector<std::pair<int64_t, std::string>> automatic = {
      {-5, "{16, 0}"},   {0, "{16, 0}"},    {768, "{16, 0}"},
      {769, "{64, 1}"},  {2048, "{64, 1}"}, {2049, "{128, 1}"}};
  // A forced lds of 7 reads back as 1. A forced 16-row tile keeps lds 1 even though the automatic
  // 16-row choice has lds 0.
  const Case cases[] = {
      {"defaults", [] {}, automatic},
      {"dispatch_force(128, 1)", [] { velkora_moe_dispatch_force(128, 1); },
       {{1, "{128, 1}"}, {5000, "{128, 1}"}}},
      {"dispatch_force(64, 7)", [] { velkora_moe_dispatch_force(64, 7); }, {{1, "{64, 1}"}}},
      {"dispatch_force(16, 1)", [] { velkora_moe_dispatch_force(16, 1); }, {{3000, "{16, 1}"}}},
      {"dispatch_force(0, 1) after (128, 1)",
       [] {
         velkora_moe_dispatch_force(128, 1);
         // Forcing 0 rows drops an earlier force and returns to the automatic choice.
         velkora_moe_dispatch_force(0, 1);
       },
       automatic},
      {"variant_force(1)", [] { velkora_moe_variant_force(1); },
       {{0, "{64, 1}"}, {1, "{64, 1}"}, {5000, "{64, 1}"}}},
      {"dispatch_force(128, 1) after variant_force(0)",
       [] {
         // This case and the next show that whichever knob was set last decides the tile. A later
         // dispatch force overrides variant 0, and a later variant_force(0) overrides a dispatch
         // force.
         velkora_moe_variant_force(0);
         velkora_moe_dispatch_force(128, 1);
       },
       {{1, "{128, 1}"}}},
      {"variant_force(0) after dispatch_force(128, 1)",
       [] {
         velkora_moe_dispatch_force(128, 1);
         velkora_moe_variant_force(0);
       },
       {{5000, "{16, 0}"}}},
      {"variant_force(3) after variant_force(2)",
       [] {
         // A variant index outside 0..2, here 3 or -1, returns to the automatic choice even after
         // a valid force.
         velkora_moe_variant_force(2);
         velkora_moe_variant_force(3);
       },
       automatic},
      {"variant_force(-1) after variant_force(2)",
       [] {
         velkora_moe_variant_force(2);
         velkora_moe_variant_force(-1);
       },
       automatic},
  };
  for (const Case& c : cases) {
    // Each case starts from variant_force(-1), which the last case shows to restore the automatic
    // choice. This keeps one case's force from leaking into the next.
    velkora_moe_variant_force(-1);
    c.set();
    for (const auto& [M, tile] : c.want)
      EXPECT_EQ(str(velkora::moe_tile_config(M)), tile) << c.setup << ", M = " << M;
  }
}

TEST_F(MoeKnobs, VariantNamesAndStoredValues) {
  EXPECT_EQ(velkora_moe_variant_count(), 3);
  // Any index outside the three variants is named "auto".
  const std::pair<int32_t, const char*> names[] = {
      {0, "variant-0"}, {1, "variant-1"}, {2, "variant-2"}, {3, "auto"}, {-1, "auto"}, {7, "auto"}};
  for (const auto& [i, name] : names) EXPECT_STREQ(velkora_moe_variant_name(i), name) << i;

  // The narrow limits take 0..4 and the split flag stores flag != 0.
  velkora_moe_lowbit_narrow_force_max_m(0);
  velkora_moe_kquant_narrow_force_max_m(2);
  velkora_moe_fp8_narrow_force_max_m(4);
  EXPECT_EQ(velkora::moe_lowbit_narrow_max_m(), 0);
  EXPECT_EQ(velkora::moe_kquant_narrow_max_m(), 2);
  EXPECT_EQ(velkora::moe_fp8_narrow_max_m(), 4);
  EXPECT_FALSE(velkora::moe_force_split());
  // Any nonzero flag, including a negative one, turns the split on.
  velkora_moe_lowbit_force_split(-3);
  EXPECT_TRUE(velkora::moe_force_split());
  velkora_moe_lowbit_force_split(0);
  EXPECT_FALSE(velkora::moe_force_split());
}

// ---- tile counts ---------------------------------------------------------------------------------

TEST(MoePlan, TilesAndPaddedRows) {
  ScopedGeometry g(0);
  struct Case {
    int64_t M, T, P;
  };
  // M = 1: M x 9 is below 257 + 1; M = 768: 257 + 432; M = 769 (tile 64): 257 + 109.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 9, 144}, Case{768, 689, 11024}, Case{769, 366, 23424}}) {
    // Padded rows are the tile count times the tile height: 9 x 16 = 144, 689 x 16 = 11024 and 366
    // x 64 = 23424. M = 0 gives no tiles and no rows.
    EXPECT_EQ(velkora::moe_max_tiles(c.M), c.T) << c.M;
    EXPECT_EQ(velkora::moe_padded_rows(c.M), c.P) << c.M;
  }
  // The tile-growth bounds 768 and 2048 are followed by a 0 entry.
  const int64_t* t = velkora::moe_tile_thresholds();
  EXPECT_EQ(t[0], 768);
  EXPECT_EQ(t[1], 2048);
  EXPECT_EQ(t[2], 0);
}

// ---- workspace -----------------------------------------------------------------------------------

// The slab pointers of a carve, in slab order.
std::array<const void*, 12> slabs(const velkora::MoeWorkspace& w) {
  // The twelve slab pointers are listed in carve order. Index 7 is hidden_shuffled, the only slab
  // the tests expect to be null for a non-null base.
  return {w.topk_weights, w.topk_ids,        w.sorted_ids, w.tile_expert,
          w.sort_meta,    w.sort_counts,     w.router_logits, w.hidden_shuffled,
          w.act,          w.down_out,        w.sorted_weights, w.slot_index};
}

TEST(MoeWorkspace, WorkedExampleAt80Units) {
  with_cus("80", [](Mismatches& m) {
    velkora_select_geometry(0);
    char* base = fake<char>(0x10000000);
    const velkora::MoeWorkspace w = velkora::moe_workspace_carve(1, base);
    // Each offset is the previous one plus that slab's size. Slab 7 is marked -1 because it is
    // expected null: router_logits starts at 85248 and act directly follows at 86272, so the
    // hidden copy takes no bytes at M = 1. The total of 824576 is 256 bytes past down-out's last
    // slab at 824320.
    const int64_t offsets[12] = {0, 256, 512, 1280, 1536, 1792, 85248, -1, 86272, 233728, 823552, 824320};
    const auto got = slabs(w);
    for (int i = 0; i < 12; ++i)
      m.eq("slab " + std::to_string(i), got[i],
           static_cast<const void*>(offsets[i] < 0 ? nullptr : base + offsets[i]));
    m.eq("total", w.total, 824576);
    // The router's slab query must alias the carve's pointers, including the null hidden copy.
    const velkora::MoeRouterSlabs r = velkora::moe_router_slabs(1, base);
    m.expect("router slabs are the carve's",
             r.topk_weights == w.topk_weights && r.topk_ids == w.topk_ids &&
                 r.router_logits == w.router_logits && r.hidden_shuffled == nullptr);
  });
}

TEST(MoeWorkspace, SizeQueryFigures) {
  with_cus("80", [](Mismatches& m) {
    struct Figure {
      int32_t geometry;
      int64_t M, bytes;
    };
    // Geometry 0 still needs 83712 bytes at M = 0. Moving from M 768 to M 769 more than doubles
    // the size because the tile grows from 16 to 64 rows.
    const Figure figures[] = {{0, 0, 83712},    {0, 1, 824576},   {0, 768, 57487360},
                              {0, 769, 124482560}, {2, 1, 1463040}, {3, 0, 166656},
                              {3, 1, 1297664}};
    for (const Figure& f : figures) {
      velkora_select_geometry(f.geometry);
      // kGeos holds geometries 0, 2 and 3 in that order. Each figure is checked both through the
      // exported query and through the test's own formula.
      const Geo& g = f.geometry == 0 ? kGeos[0] : f.geometry == 2 ? kGeos[1] : kGeos[2];
      const std::string at = "geometry " + std::to_string(f.geometry) + " M " + std::to_string(f.M);
      m.eq(at + " query", velkora_moe_workspace_bytes(f.M), f.bytes);
      m.eq(at + " formula", query_bytes(g, f.M, 80), f.bytes);
    }
  });
}

// Over the geometries and row counts around the tile bounds, at three compute-unit counts: the
// query equals the layout written from the slab table and covers the carve at M and at each bound
// below M; the carve lays the slabs out back to back in slab order, 256-aligned, with null
// pointers for a null base and for an empty hidden copy; the router's slab query agrees.
TEST(MoeWorkspace, CarveAndQueryFollowTheSlabTable) {
  for (const char* cus : {"1", "80", "1024"}) {
    with_cus(cus, [cus](Mismatches& m) {
      // C is parsed from the same string handed to with_cus, so the formula and the library use
      // one compute-unit count.
      const int64_t C = std::atoll(cus);
      char* base = fake<char>(0x20000000);
      for (const Geo& g : kGeos) {
        velkora_select_geometry(g.id);
        for (int64_t M : {0, 1, 767, 768, 769, 2048, 2049, 5000}) {
          const std::string at = "g" + std::to_string(g.id) + " M" + std::to_string(M) + " ";
          const int64_t query = velkora_moe_workspace_bytes(M);
          m.eq(at + "query", query, query_bytes(g, M, C));
          // A buffer sized by the query for M must also hold the carve for M and for each tile
          // bound below M.
          m.expect(at + "query covers M", query >= velkora::moe_workspace_carve(M, nullptr).total);
          for (int64_t bound : {768, 2048})
            if (bound < M)
              m.expect(at + "query covers " + std::to_string(bound),
                       query >= velkora::moe_workspace_carve(bound, nullptr).total);

          const auto sizes = slab_bytes(g, M, auto_tile(M), C);
          const auto got = slabs(velkora::moe_workspace_carve(M, base));
          const auto none = slabs(velkora::moe_workspace_carve(M, nullptr));
          int64_t offset = 0;
          for (int i = 0; i < 12; ++i) {
            // Slabs sit back to back at the running offset. Slab 7 is null only when its size is
            // 0.
            const void* want = i == 7 && sizes[i] == 0 ? nullptr : base + offset;
            m.eq(at + "slab " + std::to_string(i), got[i], want);
            // With a null base, every slab pointer stays null instead of becoming an offset from
            // zero.
            m.eq(at + "null base, slab " + std::to_string(i), none[i],
                 static_cast<const void*>(nullptr));
            // Each offset must be a multiple of 256, which requires every slab size before it to
            // be one as well.
            m.expect(at + "slab " + std::to_string(i) + " 256-aligned", offset % 256 == 0);
            offset += sizes[i];
          }
          m.eq(at + "total", velkora::moe_workspace_carve(M, base).total, offset);
          // The router's shuffle query reports exactly the size of slab 7.
          m.eq(at + "hidden copy", velkora_moe_router_shuffle_bytes(M), sizes[7]);
          m.eq(at + "T", velkora::moe_max_tiles(M), tiles(g, M, auto_tile(M)));
          const velkora::MoeRouterSlabs r = velkora::moe_router_slabs(M, base);
          m.expect(at + "router slabs",
                   r.topk_weights == got[0] && r.topk_ids == got[1] && r.router_logits == got[6] &&
                       r.hidden_shuffled == got[7]);
        }
      }
      // A forced tile sizes every slab by its height, also below the bounds.
      velkora_select_geometry(3);
      // Variant 2 forces 128-row tiles, so even M = 1 pads its hidden copy to one full tile: 128 x
      // 2560 x 2 bytes.
      velkora_moe_variant_force(2);
      m.eq("forced 128: hidden copy at M 1", velkora_moe_router_shuffle_bytes(1), 128 * 2560 * 2);
      m.eq("forced 128: carve at M 300", velkora::moe_workspace_carve(300, nullptr).total,
           layout_bytes(kGeos[2], 300, {128, true}, C));
    });
  }
}

// ---- tile map ------------------------------------------------------------------------------------

TEST(MoeTileMap, FieldsAndZeroedBytes) {
  // These pointers are never dereferenced; only their values are compared in the record's bytes.
  const auto* ids = fake<const int32_t>(0x1000);
  const auto* experts = fake<const int32_t>(0x2000);
  const auto* meta = fake<const int32_t>(0x3000);
  const auto* hidden = fake<const vk::bf16>(0x4000);
  struct Case {
    int32_t geometry;
    const vk::bf16* hidden;
    velkora::MoeExpertSet mode;
    int32_t extra, want_experts;
  };
  // The last field of each case is the expected expert count for that geometry and mode. It is -1
  // in exactly the cases with a null hidden pointer.
  const Case cases[] = {{0, nullptr, velkora::kMoeAllExperts, 0, -1},
                        {0, hidden, velkora::kMoeRoutedExperts, 0, 256},
                        {2, hidden, velkora::kMoeSharedExpert, 256, 256},
                        {3, hidden, velkora::kMoeAllExperts, 0, 512},
                        {3, nullptr, velkora::kMoeSharedExpert, 512, -1}};
  for (const Case& c : cases) {
    ScopedGeometry g(c.geometry);
    const velkora::GroupedGemmTiles t =
        velkora::moe_tile_map(ids, experts, meta, 366, 769, c.hidden, c.mode, c.extra);
    // The record as the kernels read it, byte by byte.
    unsigned char want[64] = {};
    // The expected record is 64 zero-initialised bytes. Three pointers sit at 0, 8 and 16, two
    // int64 counts at 24 and 32, an int32 at 40, the hidden pointer at 48, and the mode and extra
    // at 56 and 60. The memcmp therefore also requires bytes 44..47 to be zero.
    auto put = [&](int at, const auto& v) { std::memcpy(want + at, &v, sizeof v); };
    put(0, ids);
    put(8, experts);
    put(16, meta);
    put(24, int64_t{366});
    put(32, int64_t{769});
    put(40, c.want_experts);
    put(48, c.hidden);
    put(56, static_cast<int32_t>(c.mode));
    put(60, c.extra);
    EXPECT_EQ(std::memcmp(&t, want, 64), 0) << "geometry " << c.geometry << " mode " << c.mode;
  }
}

}  // namespace

}  // namespace moe_plan_test
