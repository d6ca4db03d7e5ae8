// The QSA indexer's host side through the public C API: the tile-axis LDS layout (one table with
// the launch or the report each shape gets), the launch records of the five exports, and the
// fatal checks in their order with their exact reports.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "attention/mla/qsa_indexer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/launch_params.h"

namespace velkora::test {
namespace {

// The source unit that every fatal report of the five QSA exports is expected to name; the
// geometry reports name a different unit.
const char* const kUnit = "csrc\\attention\\mla\\qsa_indexer";

// The tile-axis kernel's arguments: six pointers, rows, pick_stride, cells, mask_width, words,
// tile_rows, ratio, picks_vec, idx_vec, the layout record.
constexpr size_t kAxisWords = 76, kAxisTileRows = 80, kAxisRatio = 84, kAxisPicksVec = 88,
                 kAxisIdxVec = 89, kAxisLayout = 90;

// One tile-axis call with fake device addresses, whose defaults are the worked example: 8 rows in
// 4-row tiles at ratio 4, over 2048 blocks (64 bitset words) and 8192 cells. Every table row edits
// a copy of it.
struct AxisCall {
  int64_t rows = 8, pick_stride = 63, cells = 8192, mask_width = 8192, blocks = 2048, tile_rows = 4,
          ratio = 4;
  // The three default addresses are 16-byte aligned; rows below move picks, idx or mask off that
  // alignment to reach the scalar paths or the store report.
  uintptr_t picks = 0x10000, idx = 0x20000, mask = 0x30000;
  // Passes the arguments in the export's order, with the remaining buffers at fixed fake
  // addresses. The status is dropped because the tests read the recorded launch or the death
  // report instead.
  void run() const {
    (void)velkora_qwen4exp_qsa_tile_axis(
        fake<int32_t>(picks), fake<int32_t>(0x40000), fake<int64_t>(0x50000), fake<int32_t>(idx),
        fake<int32_t>(0x60000), fake<int8_t>(mask), rows, pick_stride, cells, mask_width, blocks,
        tile_rows, ratio, nullptr);
  }
};

// For pick_stride 2640 with 64 cells over 65536 blocks, this report reads 65552 bytes, 2048 words
// and a 10564-entry union, since (2640 + 1) * 4 = 10564.
std::string lds_message(int64_t bytes, int64_t words, int64_t u) {
  return "qwen4exp_qsa_tile_axis: " + std::to_string(bytes) + " bytes of LDS for " +
         std::to_string(words) + " words and a " + std::to_string(u) + "-entry union";
}
// The same report covers a ratio that does not divide the cells (8192 at 3), a zero ratio, and a
// mask narrower than the axis (8176 against 8192).
std::string cells_message(int64_t cells, int64_t ratio, int64_t width) {
  return "qwen4exp_qsa_tile_axis: an axis of " + std::to_string(cells) + " cells at ratio " +
         std::to_string(ratio) + " under a mask of " + std::to_string(width);
}
// In these tests tile_rows 4, 8 and 12 launch, while 6 and 0 give this report.
std::string rows_message(int64_t t) {
  return "qwen4exp_qsa_tile_axis: a " + std::to_string(t) +
         "-row tile does not split into 4 wave groups";
}
// A cell count of 8200 under an 8208-wide mask and a mask address of 0x30004 both end in this one
// report.
const std::string kStoreMessage =
    "qwen4exp_qsa_tile_axis: the mask plane is cleared in 16 B stores";

// ---- the layout, as one table -------------------------------------------------------------------

TEST(QsaAxisLayout, TableOfShapes) {
  // A row whose `line` is 0 must launch with exactly `layout`; any other row must die in kUnit at
  // `line` with `message`.
  struct Case {
    const char* what;
    AxisCall call;
    QsaAxisLayout layout;  // expected when the call launches
    int line;              // 0: launches
    std::string message;
  };
  // Copies the default AxisCall and applies one edit, so each row differs from the worked example
  // only where it says.
  auto with = [](auto edit) {
    AxisCall c;
    edit(c);
    return c;
  };
  // The first layout value tracks (pick_stride + 1) * tile_rows: 64 * 4 = 256, 64 * 8 = 512, 64 *
  // 12 = 768, and 2640 * 4 = 10560. The second is min(cells / ratio, that union, 32 * words): 2048
  // / 4 caps nothing in the worked example, while 64 / 4 = 16 does in the pick_stride 2639 row.
  // pick_stride 2639 against 2640, and blocks 65536 against 65537, bracket the LDS and word
  // limits.
  const std::vector<Case> cases = {
      {"the worked example", AxisCall{}, {256, 256, 512, 512, 1024, 1536, 1792}, 0, ""},
      {"pick_stride 2639",
       with([](auto& c) { c.blocks = 65536, c.cells = c.mask_width = 64, c.pick_stride = 2639; }),
       {10560, 16, 32, 32, 32768, 53888, 64448},
       0,
       ""},
      {"pick_stride 2640",
       with([](auto& c) { c.blocks = 65536, c.cells = c.mask_width = 64, c.pick_stride = 2640; }),
       {},
       918,
       lds_message(65552, 2048, 10564)},
      {"blocks 65536",
       with([](auto& c) { c.blocks = 65536; }),
       {256, 256, 512, 512, 32768, 33280, 33536},
       0,
       ""},
      {"blocks 65537",
       with([](auto& c) { c.blocks = 65537; }),
       {},
       888,
       "qwen4exp_qsa_tile_axis: 65537 blocks need 2049 bitset words, past the 2048 this kernel "
       "stages"},
      {"cells 8192 at ratio 3",
       with([](auto& c) { c.ratio = 3; }),
       {},
       892,
       cells_message(8192, 3, 8192)},
      {"mask narrower than the axis",
       with([](auto& c) { c.mask_width = 8176; }),
       {},
       892,
       cells_message(8192, 4, 8176)},
      {"cells 8200 under 8208",
       with([](auto& c) { c.cells = 8200, c.mask_width = 8208; }),
       {},
       898,
       kStoreMessage},
      {"mask plane off 16 bytes", with([](auto& c) { c.mask = 0x30004; }), {}, 898, kStoreMessage},
      {"tile_rows 6", with([](auto& c) { c.tile_rows = 6; }), {}, 895, rows_message(6)},
      {"tile_rows 8",
       with([](auto& c) { c.tile_rows = 8; }),
       {512, 512, 1024, 1024, 2048, 3072, 3584},
       0,
       ""},
      {"tile_rows 12",
       with([](auto& c) { c.tile_rows = 12; }),
       {768, 768, 1536, 1536, 3072, 4608, 5376},
       0,
       ""},
      {"ratio 0", with([](auto& c) { c.ratio = 0; }), {}, 892, cells_message(8192, 0, 8192)},
      {"tile_rows 0", with([](auto& c) { c.tile_rows = 0; }), {}, 895, rows_message(0)},
      {"negative pick_stride",
       with([](auto& c) { c.pick_stride = -1; }),
       {},
       886,
       "qwen4exp_qsa_tile_axis: blocks 2048, cells 8192 and pick_stride -1 must not be negative"},
      {"negative blocks",
       with([](auto& c) { c.blocks = -40; }),
       {},
       886,
       "qwen4exp_qsa_tile_axis: blocks -40, cells 8192 and pick_stride 63 must not be negative"},
  };
  // Failing shapes are only collected here and run together by expect_death_rows after the loop. A
  // second field of -1 means no geometry is set, as the "gather without a geometry" row in the
  // order test shows.
  std::vector<DeathRow> deaths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.line != 0) {
      // Captures the call by value, so each death row carries its own shape.
      deaths.push_back({c.what, -1, [call = c.call] { call.run(); }, kUnit, c.line, c.message});
      continue;
    }
    // The host helper sizes the layout from the same five inputs. It must equal the table byte for
    // byte, and on a mismatch five of its fields are printed.
    const QsaAxisLayout f = qsa_axis_layout(c.call.blocks, c.call.pick_stride, c.call.cells,
                                            c.call.ratio, c.call.tile_rows);
    EXPECT_EQ(std::memcmp(&f, &c.layout, sizeof f), 0)
        << f.union_entries << " " << f.axis_entries << " " << f.offset_c << " " << f.offset_d << " "
        << f.dyn_bytes;
    // Launches go only to the record under these options, which is what lets fake addresses stand
    // in for buffers; the options last for one iteration.
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    c.call.run();
    const auto l = vkrt::take_launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].status, hipSuccess);
    // The dynamic LDS and the layout record at byte offset 90 must both equal the host layout, so
    // the launch's sizing and the kernel's offsets come from the same computation.
    EXPECT_EQ(l[0].dynamic_lds, static_cast<size_t>(f.dyn_bytes));
    const QsaAxisLayout got = param<QsaAxisLayout>(l[0], kAxisLayout);
    EXPECT_EQ(std::memcmp(&got, &f, sizeof f), 0);
  }
  // The worked example is the <256, true, true> instance.
  {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    AxisCall{}.run();
    EXPECT_NE(
        vkrt::take_launches()[0].kernel.find("qwen4exp_qsa_tile_axis_kernel<256, true, true>"),
        std::string::npos);
  }
  expect_death_rows(deaths, true);
}

// ---- launch records -----------------------------------------------------------------------------

TEST(QsaLaunch, PoolNormProduceAndQuery) {
  // Pool-norm launches a grid of n = 37 blocks of D = 128 threads with no dynamic LDS.
  auto pool = recorded([] {
    (void)velkora_qwen4exp_indexer_pool_norm(fake(0x1000), fake(0x2000), fake(0x3000), 37, 128, 5,
                                             1e-6f, nullptr);
  });
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_NE(pool[0].kernel.find("qwen4exp_indexer_pool_norm_kernel<128>"), std::string::npos);
  EXPECT_EQ(pool[0].grid.x, 37u);
  EXPECT_EQ(pool[0].block.x, 128u);
  EXPECT_EQ(pool[0].dynamic_lds, 0u);
  // Right after the three pointers, 24 bytes in, the first scalar parameter is the ratio 5.
  EXPECT_EQ(param<int32_t>(pool[0], 24), 5);

  // x_blocks -3 and 0 are raised to a one-block grid x, and 1 and 6 pass through. Grid y is the
  // sequence count 3 in every case.
  for (int64_t xb : {-3, 0, 1, 6}) {
    SCOPED_TRACE("x_blocks " + std::to_string(xb));
    auto prod = recorded([xb] {
      (void)velkora_qwen4exp_qsa_produce(fake(0x1000), 136, fake(0x2000), fake<int64_t>(0x3000),
                                         fake<int32_t>(0x4000), fake<int32_t>(0x5000), nullptr,
                                         nullptr, nullptr, nullptr, fake(0x6000), nullptr,
                                         fake(0x7000), 3, 11, 22, xb, 128, 8, 1e-6f, nullptr);
    });
    ASSERT_EQ(prod.size(), 1u);
    EXPECT_NE(prod[0].kernel.find("qwen4exp_qsa_produce_kernel<128>"), std::string::npos);
    EXPECT_EQ(prod[0].grid.x, static_cast<uint32_t>(xb < 1 ? 1 : xb));
    EXPECT_EQ(prod[0].grid.y, 3u);
    EXPECT_EQ(prod[0].block.x, 128u);
    EXPECT_EQ(param<int64_t>(prod[0], 13 * 8), 22);  // p15 first
    EXPECT_EQ(param<int64_t>(prod[0], 14 * 8), 11);  // then p14
    EXPECT_EQ(param<int32_t>(prod[0], 15 * 8), 8);
  }

  // The limits that pass: ratios 2 and 8 with k_stride 128; qk_stride 512 and 640.
  for (int64_t R : {2, 8}) {
    const auto l = recorded([R] {
      (void)velkora_qwen4exp_qsa_produce(fake(0x1000), 128, fake(0x2000), fake<int64_t>(0x3000),
                                         fake<int32_t>(0x4000), fake<int32_t>(0x5000), nullptr,
                                         nullptr, nullptr, nullptr, fake(0x6000), nullptr,
                                         fake(0x7000), 1, 0, 0, 1, 128, R, 1e-6f, nullptr);
    });
    ASSERT_EQ(l.size(), 1u);
    // The int32 at 15 * 8 bytes carries the ratio, here at the two accepted ends, 2 and 8.
    EXPECT_EQ(param<int32_t>(l[0], 15 * 8), R);
  }
  // M 1, 2 and 7 give grids of (M + 1) / 2 = 1, 1 and 4 blocks of 256 threads.
  for (int64_t M : {1, 2, 7}) {
    // A qk_stride of 512 is exactly 4 heads of 128 columns, and 640 leaves 128 spare; both are
    // multiples of 8.
    const int64_t stride = M == 2 ? 512 : 640;
    auto q = recorded([M, stride] {
      (void)velkora_qwen4exp_indexer_q(fake(0x1000), stride, fake<float>(0x2000),
                                       fake<float>(0x3000), fake<float>(0x4000), fake(0x5000), M, 4,
                                       128, 0.5f, nullptr);
    });
    ASSERT_EQ(q.size(), 1u);
    EXPECT_NE(q[0].kernel.find("qwen4exp_indexer_q_kernel<128, 8>"), std::string::npos);
    EXPECT_EQ(q[0].grid.x, static_cast<uint32_t>((M + 1) / 2));
    EXPECT_EQ(q[0].block.x, 256u);
    EXPECT_EQ(param<int64_t>(q[0], 8), stride);
    EXPECT_EQ(param<int64_t>(q[0], 48), M);
    EXPECT_EQ(param<int32_t>(q[0], 56), 4);
    // 0.0078125 is 1 / 128, the reciprocal of D 128. It is stored next to alpha 0.5.
    EXPECT_EQ(param<float>(q[0], 60), 0.0078125f);
    EXPECT_EQ(param<float>(q[0], 64), 0.5f);
  }
}

TEST(QsaLaunch, TileAxisInstancesAndVectorFlags) {
  // In these four rows, the first template flag is true only for tile_rows 4 and the second only
  // for ratio 4. picks_vec is false for picks at 0x10004 or pick_stride 63, and idx_vec is false
  // for idx at 0x20008.
  const struct {
    int64_t tile_rows, ratio, pick_stride, rows;
    uintptr_t picks, idx;
    const char* instance;
    bool picks_vec, idx_vec;
  } cases[] = {
      {4, 4, 64, 9, 0x10000, 0x20000, "<256, true, true>", true, true},
      {4, 2, 64, 8, 0x10004, 0x20000, "<256, true, false>", false, true},
      {8, 4, 63, 17, 0x10000, 0x20008, "<256, false, true>", false, false},
      {12, 8, 60, 24, 0x10000, 0x20010, "<256, false, false>", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance);
    AxisCall call;
    call.tile_rows = c.tile_rows, call.ratio = c.ratio, call.pick_stride = c.pick_stride;
    call.rows = c.rows, call.picks = c.picks, call.idx = c.idx;
    const auto l = recorded([&] { call.run(); });
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].kernel.find(std::string("qwen4exp_qsa_tile_axis_kernel") + c.instance),
              std::string::npos)
        << l[0].kernel;
    // The grid rounds the rows up to whole tiles: 9 rows in 4-row tiles make 3 tiles, 17 rows in
    // 8-row tiles make 3, and 24 rows in 12-row tiles make 2.
    EXPECT_EQ(l[0].grid.x, static_cast<uint32_t>((c.rows + c.tile_rows - 1) / c.tile_rows));
    EXPECT_EQ(l[0].block.x, 256u);
    // 64 words is the default 2048 blocks / 32.
    EXPECT_EQ(param<int32_t>(l[0], kAxisWords), 64);
    EXPECT_EQ(param<int32_t>(l[0], kAxisTileRows), static_cast<int32_t>(c.tile_rows));
    EXPECT_EQ(param<int32_t>(l[0], kAxisRatio), static_cast<int32_t>(c.ratio));
    EXPECT_EQ(param<bool>(l[0], kAxisPicksVec), c.picks_vec);
    EXPECT_EQ(param<bool>(l[0], kAxisIdxVec), c.idx_vec);
    // These rows keep the default 2048 blocks and 8192 cells, so the same values size the expected
    // LDS.
    const QsaAxisLayout f = qsa_axis_layout(2048, c.pick_stride, 8192, c.ratio, c.tile_rows);
    EXPECT_EQ(l[0].dynamic_lds, static_cast<size_t>(f.dyn_bytes));
  }
}

// Callers vary only pages, ratio, count, page size and item count; every other argument stays
// fixed.
void gather_call(int64_t pages, int64_t ratio, int64_t count, int64_t page = 16, int64_t n = 3) {
  (void)velkora_qwen4exp_qsa_gather(
      fake(0x1000), fake(0x2000), fake<int32_t>(0x3000), fake<int32_t>(0x4000),
      fake<int32_t>(0x5000), fake<int64_t>(0x6000), fake<int32_t>(0x7000), fake(0x8000),
      fake(0x9000), fake<int32_t>(0xa000), n, 64, pages, 4096, ratio, count, page, nullptr);
}

TEST(QsaLaunch, GatherGridPerGeometryAndCapacity) {
  // Geometries 3 and 2 select different kernel instances. Grid z is 2 under geometry 3 and 1 under
  // geometry 2, while x and y stay at 5 pages and 3 items.
  for (int32_t g : {3, 2}) {
    ScopedGeometry geometry(g);
    const auto l = recorded([] { gather_call(5, 4, 3); });
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].kernel.find(g == 3 ? "qwen4exp_qsa_gather_kernel<velkora::Qwen38FlashNext, 16>"
                                      : "qwen4exp_qsa_gather_kernel<velkora::DeepSeekV4Flash, 16>"),
              std::string::npos)
        << l[0].kernel;
    EXPECT_EQ(l[0].grid.x, 5u);
    EXPECT_EQ(l[0].grid.y, 3u);
    EXPECT_EQ(l[0].grid.z, g == 3 ? 2u : 1u);
    EXPECT_EQ(l[0].block.x, 256u);
    // The capacity 80 is 5 pages * 16 cells.
    EXPECT_EQ(param<int32_t>(l[0], 13 * 8 + 4), 80);  // the cell capacity, last
  }
  ScopedGeometry geometry(3);
  // The cells required follow count * ratio + 3 in these rows. 3 * 4 + 3 = 15 fits one 16-cell
  // page, 4 * 4 + 3 = 19 needs two, and 99 * 4 + 3 = 399 in the order test overflows two.
  EXPECT_EQ(recorded([] { gather_call(1, 4, 3); }).size(), 1u);  // 15 cells in one page
  EXPECT_EQ(recorded([] { gather_call(2, 4, 4); }).size(), 1u);  // 19 cells in two
  expect_death_rows({{"count 4 in one page", 3, [] { gather_call(1, 4, 4); }, kUnit, 818,
                      "qwen4exp_qsa_gather: 1 pages of 16 cannot hold 19 cells"}},
                    true);
}

// ---- the checks in their order ------------------------------------------------------------------

void pool_call(int64_t n, int64_t D, int64_t ratio) {
  (void)velkora_qwen4exp_indexer_pool_norm(fake(0x1000), fake(0x2000), fake(0x3000), n, D, ratio,
                                           1e-6f, nullptr);
}
// Fixes the 4, 0 and x_blocks 2 arguments, so the order rows vary only n, k_stride, D and ratio.
void produce_call(int64_t n, int64_t k_stride, int64_t D, int64_t ratio) {
  (void)velkora_qwen4exp_qsa_produce(fake(0x1000), k_stride, fake(0x2000), fake<int64_t>(0x3000),
                                     fake<int32_t>(0x4000), fake<int32_t>(0x5000), nullptr, nullptr,
                                     nullptr, nullptr, fake(0x6000), nullptr, fake(0x7000), n, 4, 0,
                                     2, D, ratio, 1e-6f, nullptr);
}
void query_call(int64_t M, int64_t stride, int64_t heads, int64_t D) {
  (void)velkora_qwen4exp_indexer_q(fake(0x1000), stride, fake<float>(0x2000), fake<float>(0x3000),
                                   fake<float>(0x4000), fake(0x5000), M, heads, D, 1.f, nullptr);
}

TEST(QsaDeath, ChecksInTheirOrder) {
  // Each row also breaks the checks after its own, so the report shows the order.
  const std::string kPage32 =
      "KV page 32: this build has no paged instantiation for it (see "
      "velkora_kv_block_sizes)";
  // D 64 is reported before the zero ratio. Produce checks D, then the [2, 8] ratio, then
  // k_stride, and n = -1 still reaches them because only a zero count returns early. The query's
  // head shape comes before its stride: 516 is not a multiple of 8, and 504 covers fewer than 512
  // columns. The gather's ratio 0 comes before page size 32, which is reported from the geometry
  // unit with no geometry set.
  std::vector<DeathRow> rows = {
      {"pool D", -1, [] { pool_call(1, 64, 0); }, kUnit, 795,
       "qwen4exp_indexer_pool_norm: no instantiation for D 64"},
      {"pool ratio", -1, [] { pool_call(1, 128, 0); }, kUnit, 796,
       "qwen4exp_indexer_pool_norm: ratio must be positive"},
      {"produce D", -1, [] { produce_call(1, 127, 256, 9); }, kUnit, 841,
       "qwen4exp_qsa_produce: no instantiation for D 256"},
      {"produce ratio 9", -1, [] { produce_call(1, 127, 128, 9); }, kUnit, 844,
       "qwen4exp_qsa_produce: ratio 9 is outside [2, 8]"},
      {"produce ratio 1", -1, [] { produce_call(1, 127, 128, 1); }, kUnit, 844,
       "qwen4exp_qsa_produce: ratio 1 is outside [2, 8]"},
      {"produce k_stride", -1, [] { produce_call(-1, 127, 128, 8); }, kUnit, 846,
       "qwen4exp_qsa_produce: k_stride 127 is narrower than D 128"},
      {"query shape", -1, [] { query_call(1, 516, 8, 128); }, kUnit, 865,
       "qwen4exp_indexer_q: no instantiation for 8 heads of 128"},
      {"query stride 516", -1, [] { query_call(-1, 516, 4, 128); }, kUnit, 868,
       "qwen4exp_indexer_q: qk_stride 516 must be a multiple of 8 covering 512 columns"},
      {"query stride 504", -1, [] { query_call(1, 504, 4, 128); }, kUnit, 868,
       "qwen4exp_indexer_q: qk_stride 504 must be a multiple of 8 covering 512 columns"},
      {"gather ratio", -1, [] { gather_call(0, 0, 99, 32); }, kUnit, 944,
       "qwen4exp_qsa_gather: ratio must be positive, got 0"},
      {"gather page before geometry", -1, [] { gather_call(0, 4, 99, 32); },
       "csrc\\device\\geometry", 31, kPage32},
      {"gather capacity", 3, [] { gather_call(2, 4, 99, 16, -1); }, kUnit, 818,
       "qwen4exp_qsa_gather: 2 pages of 16 cannot hold 399 cells"},
  };
  // Geometries 0 and 1 reject the gather in the geometry unit, while 2 and 3 launch it in the
  // launch test.
  for (int32_t g : {0, 1}) {
    rows.push_back({"gather on geometry " + std::to_string(g), g, [] { gather_call(2, 4, 99); },
                    "csrc\\device\\geometry", 41,
                    "geometry " + std::to_string(g) +
                        " does not carry this op; it belongs to a model family this build "
                        "instantiates for other ids (see velkora_geometry_name)"});
  }
  // With no geometry and the default page size 16, the gather ends in the shared no-geometry
  // report.
  rows.push_back({"gather without a geometry", -1, [] { gather_call(2, 4, 99); },
                  "csrc\\device\\geometry", 37, kNoGeometryMessage});
  // The tile axis: every check broken at once, then one fewer at a time.
  AxisCall all;
  // Every axis check fails at once here: 65537 blocks, ratio 0, tile_rows 0, cells -16 and a mask
  // at 0x30001. Each later copy repairs only the check just reported, giving the order words,
  // cells, rows, store, negatives, LDS.
  all.blocks = 65537, all.ratio = 0, all.tile_rows = 0, all.cells = -16, all.mask = 0x30001;
  rows.push_back({"axis words", -1, [=] { all.run(); }, kUnit, 888,
                  "qwen4exp_qsa_tile_axis: 65537 blocks need 2049 bitset words, past the 2048 this "
                  "kernel stages"});
  AxisCall c892 = all;
  // blocks -1 clears the word check but stays negative for the later negatives check.
  c892.blocks = -1;
  // Cells -16 at ratio 0 under the 8192-wide mask still fail the cells check.
  rows.push_back({"axis cells", -1, [=] { c892.run(); }, kUnit, 892, cells_message(-16, 0, 8192)});
  AxisCall c895 = c892;
  c895.ratio = 4;
  rows.push_back({"axis rows", -1, [=] { c895.run(); }, kUnit, 895, rows_message(0)});
  AxisCall c898 = c895;
  c898.tile_rows = 4;
  rows.push_back({"axis store", -1, [=] { c898.run(); }, kUnit, 898, kStoreMessage});
  AxisCall c886 = c898;
  // Once the store check passes, the negative blocks and cells are reported; pick_stride 100000 is
  // not negative and is staged for the LDS row.
  c886.mask = 0x30000, c886.pick_stride = 100000;
  rows.push_back({"axis negatives", -1, [=] { c886.run(); }, kUnit, 886,
                  "qwen4exp_qsa_tile_axis: blocks -1, cells -16 and pick_stride 100000 must not be "
                  "negative"});
  AxisCall c918 = c886;
  // The reported union is 65536, that is 32 entries for each of 2048 words, not (100000 + 1) * 4 =
  // 400004. So the union is capped by the bitset.
  c918.blocks = 65536, c918.cells = 64;
  rows.push_back(
      {"axis lds", -1, [=] { c918.run(); }, kUnit, 918, lds_message(230448, 2048, 65536)});
  expect_death_rows(rows, true);
}

// Each call passes a zero count alongside arguments that would otherwise be fatal, with no
// geometry set. No call dies and nothing is recorded.
TEST(QsaDeath, ZeroCountsReturnBeforeAnyCheck) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ScopedGeometry none(-1);
  pool_call(0, 1, 0);
  produce_call(0, 1, 1, 1);
  query_call(0, 1, 1, 1);
  AxisCall axis;
  // With rows 0, the negative blocks, zero ratio, zero tile_rows and mask at address 1 are never
  // checked.
  axis.rows = 0, axis.blocks = -7, axis.ratio = 0, axis.tile_rows = 0, axis.mask = 1;
  axis.run();
  // Zero items return early even with ratio 0, page size 32 and no geometry.
  gather_call(0, 0, 99, 32, 0);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

}  // namespace
}  // namespace velkora::test
