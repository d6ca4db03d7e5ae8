// Pool and scale sizing, block counts, window-view widths and the decode-plan queries, with their
// fatal checks.
#include <gtest/gtest.h>
#include <velkora/velkora.h>

#include <algorithm>

#include "attention/full/decode_plan.h"
#include "cache/kv_cache.h"
#include "device/device_config.h"
#include "kv_test_util.h"

namespace {

using velkora::test::ScopedGeometry;
using velkora::test::fatal_regex;

const char* kGeo = "csrc\\device\\geometry";
const char* kPlan = "csrc\\attention\\full\\paged_flash_attn_gqa_decode";
const std::string kNoGeometry =
    "no model geometry is selected; call velkora_select_geometry(id) once before any other entry "
    "point";
std::string page_msg(long long page) {
  return "KV page " + std::to_string(page) +
         ": this build has no paged instantiation for it (see velkora_kv_block_sizes)";
}
std::string geometry_msg(int id) {
  return "geometry " + std::to_string(id) +
         " does not carry this op; it belongs to a model family this build instantiates for other "
         "ids (see velkora_geometry_name)";
}

// Expected byte counts are for 10 pages of 16 slots. Geometry 0 gives 163840 = 10 x 16 x 512 x 2,
// so its heads times head width is 512. Geometry 1 doubles that, and int8 halves each pool. The
// key-scale figure is 5120 = 10 x 16 x 512/32 x 2. A negative scale entry skips the scale query,
// because geometry 2 refuses it.
TEST(KvSizing, PoolAndScaleBytesPerGeometry) {
  struct Case {
    int geometry;
    int64_t bf16, int8, k_scale, v_scale;  // for 10 pages
  };
  // 10 pages x 16 slots x HKV x D x element bytes; scales: 16 x HKV x D/32 and 16 x HKV halves.
  const Case cases[] = {{0, 163840, 81920, 5120, 640},
                        {1, 327680, 163840, 10240, 1280},
                        {2, 163840, 81920, -1, -1},
                        {3, 163840, 81920, 5120, 640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geometry);
    ScopedGeometry g(c.geometry);
    int64_t kb = 0, vb = 0;
    velkora_kv_pool_bytes(10, 16, 0, &kb, &vb);
    EXPECT_EQ(kb, c.bf16);
    EXPECT_EQ(vb, c.bf16);
    velkora_kv_pool_bytes(10, 16, 1, &kb, &vb);
    EXPECT_EQ(kb, c.int8);
    EXPECT_EQ(vb, c.int8);
    // Zero pages yield zero bytes whatever the third argument is, here 7; only the key count is
    // checked.
    velkora_kv_pool_bytes(0, 16, 7, &kb, &vb);
    EXPECT_EQ(kb, 0);
    if (c.k_scale >= 0) {
      velkora_kv_scale_bytes(10, 16, &kb, &vb);
      EXPECT_EQ(kb, c.k_scale);
      EXPECT_EQ(vb, c.v_scale);
    }
  }
}

// This pins the order of checks. An unsupported page (32, 8) is reported even with no geometry
// selected, and only a supported page of 16 gets as far as the missing-geometry error. Under
// geometry 2 the scale query is refused, while a page of 0 fails the same page check as 32.
TEST(KvSizingDeath, PageBeforeGeometryThenGeometry) {
  int64_t kb, vb;
  {
    ScopedGeometry g(-1);  // the page is tested before the missing geometry is noticed
    EXPECT_DEATH(velkora_kv_pool_bytes(10, 32, 0, &kb, &vb), fatal_regex(kGeo, 31, page_msg(32)));
    EXPECT_DEATH(velkora_kv_scale_bytes(10, 8, &kb, &vb), fatal_regex(kGeo, 31, page_msg(8)));
    EXPECT_DEATH(velkora_kv_pool_bytes(10, 16, 0, &kb, &vb), fatal_regex(kGeo, 37, kNoGeometry));
    EXPECT_DEATH(velkora_kv_scale_bytes(10, 16, &kb, &vb), fatal_regex(kGeo, 37, kNoGeometry));
  }
  ScopedGeometry g(2);
  EXPECT_DEATH(velkora_kv_scale_bytes(10, 16, &kb, &vb), fatal_regex(kGeo, 41, geometry_msg(2)));
  EXPECT_DEATH(velkora_kv_pool_bytes(10, 0, 0, &kb, &vb), fatal_regex(kGeo, 31, page_msg(0)));
}

TEST(KvSizing, BlockCountsAndWindowWidths) {
  // Ceiling division of tokens by page: 17 tokens at 16 take 2 blocks, and 100 at 7 take 15
  // because 14 x 7 = 98.
  EXPECT_EQ(velkora_kv_blocks_for(0, 16), 0);
  EXPECT_EQ(velkora_kv_blocks_for(1, 16), 1);
  EXPECT_EQ(velkora_kv_blocks_for(16, 16), 1);
  EXPECT_EQ(velkora_kv_blocks_for(17, 16), 2);
  EXPECT_EQ(velkora_kv_blocks_for(100, 7), 15);
  // Window width is ceil(a/page) + ceil(b/page). 64 and 33 at 16 give 4 + 3 = 7, and 1 and 1 give
  // 2 because each side rounds up separately.
  EXPECT_EQ(velkora_paged_window_blocks(17, 0, 16), 2);
  EXPECT_EQ(velkora_paged_window_blocks(1, 1, 16), 2);
  EXPECT_EQ(velkora_paged_window_blocks(64, 33, 16), 7);
}

// The C entry point and the velkora:: function share one check and one message, for a zero page
// and for a negative page.
TEST(KvSizingDeath, BlockCountsNeedAPositivePage) {
  EXPECT_DEATH(velkora_kv_blocks_for(5, 0),
               fatal_regex("csrc\\cache\\resolve_slots", 58,
                      "kv_blocks_for: a KV page is a positive number of slots (got 0)"));
  EXPECT_DEATH(velkora::kv_blocks_for(5, -3),
               fatal_regex("csrc\\cache\\resolve_slots", 58,
                      "kv_blocks_for: a KV page is a positive number of slots (got -3)"));
}

TEST(DecodeSizing, SlotsPlanElementsAndWorkspace) {
  {
    // On geometry 0 the slot counts fit max(1, 2 x first argument, second argument). (1, 1) gives
    // 2, (100, 80) gives 200, and (0, 0) still gives 1.
    ScopedGeometry g(0);
    EXPECT_EQ(velkora::paged_decode_num_slots(0, 0), 1);
    EXPECT_EQ(velkora::paged_decode_num_slots(1, 1), 2);
    EXPECT_EQ(velkora::paged_decode_num_slots(0, 1), 1);
    EXPECT_EQ(velkora::paged_decode_num_slots(1, 80), 80);
    EXPECT_EQ(velkora::paged_decode_num_slots(100, 80), 200);
    // The one-argument form fills in the device compute-unit count. The weak definition in
    // kv_test_support.cpp sets it to 40 unless the library supplies one.
    EXPECT_EQ(velkora_paged_decode_num_slots(1), std::max(2, velkora::device_num_cus()));
    EXPECT_EQ(velkora_paged_decode_plan_elems(3, 80), 332);
    // The workspace is the product of the two arguments times 8256 bytes (8 x 258 x 4), so
    // swapping them changes nothing.
    EXPECT_EQ(velkora_paged_decode_workspace_size(80, 1), 660480);
    EXPECT_EQ(velkora_paged_decode_workspace_size(1, 80), 660480);
    EXPECT_EQ(velkora_paged_decode_workspace_size(7, 3), 7 * 3 * 8 * 258 * 4);
  }
  {
    // Geometry 1 doubles the per-request factor to 4, giving 400 slots, and uses 6192 workspace
    // bytes per unit.
    ScopedGeometry g(1);
    EXPECT_EQ(velkora::paged_decode_num_slots(100, 80), 400);
    EXPECT_EQ(velkora_paged_decode_plan_elems(3, 80), 344);
    EXPECT_EQ(velkora_paged_decode_workspace_size(80, 1), 80 * 6192);
  }
  {
    // Geometry 3 matches geometry 0 on slots and plan elements but needs 12384 workspace bytes per
    // unit.
    ScopedGeometry g(3);
    EXPECT_EQ(velkora::paged_decode_num_slots(100, 80), 200);
    EXPECT_EQ(velkora_paged_decode_plan_elems(3, 80), 332);
    EXPECT_EQ(velkora_paged_decode_workspace_size(80, 2), 160 * 12384);
  }
}

// Every decode query checks the geometry first: the plan call dies with the geometry message even
// though all its pointers are null.
TEST(DecodeSizingDeath, EveryQueryRefusesGeometryTwoAndNone) {
  for (int id : {2, -1}) {
    ScopedGeometry g(id);
    const std::string re =
        id < 0 ? fatal_regex(kGeo, 37, kNoGeometry) : fatal_regex(kGeo, 41, geometry_msg(id));
    EXPECT_DEATH(velkora::paged_decode_num_slots(1, 80), re);
    EXPECT_DEATH(velkora_paged_decode_plan_elems(1, 80), re);
    EXPECT_DEATH(velkora_paged_decode_workspace_size(80, 1), re);
    EXPECT_DEATH((void)velkora_paged_attn_decode_plan(nullptr, nullptr, 1, 0, 0, 0, nullptr), re);
  }
}

// On geometry 0 a plan needs 2 slots per request, and the slot check runs before the request
// limit.
TEST(DecodePlanDeath, SlotCountThenRequestLimit) {
  {
    ScopedGeometry g(0);
    EXPECT_DEATH(
        (void)velkora_paged_attn_decode_plan(nullptr, nullptr, 3, 5, 0, 0, nullptr),
        fatal_regex(kPlan, 75,
                    "decode plan needs num_slots >= 6 for 3 requests (got 5); size it with "
                    "paged_decode_num_slots()"));
    // Both checks fail: only the slot count is reported.
    EXPECT_DEATH(
        (void)velkora_paged_attn_decode_plan(nullptr, nullptr, 3000, 10, 0, 0, nullptr),
        fatal_regex(kPlan, 75,
                    "decode plan needs num_slots >= 6000 for 3000 requests (got 10); size it "
                    "with paged_decode_num_slots()"));
    // 8192 slots cover 2049 requests, so only the limit of 2048 fails.
    EXPECT_DEATH(
        (void)velkora_paged_attn_decode_plan(nullptr, nullptr, 2049, 8192, 0, 0, nullptr),
        fatal_regex(kPlan, 79, "decode plan takes at most 2048 requests in one call (got 2049)"));
  }
  // Geometry 1 needs 4 slots per request, so 8192 for 2048 is exactly enough, and it halves the
  // limit to 1024.
  ScopedGeometry g(1);
  EXPECT_DEATH(
      (void)velkora_paged_attn_decode_plan(nullptr, nullptr, 2048, 8192, 0, 0, nullptr),
      fatal_regex(kPlan, 79, "decode plan takes at most 1024 requests in one call (got 2048)"));
}

}  // namespace
