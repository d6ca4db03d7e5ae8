// Latent paged attention of geometry 2, prefill: the launch of each instance (from the instance
// table), the fatal checks, the raw-ring query, and the attention against a float64 oracle over
// pools written by the test in the layout of docs/mla_attention.md, every element no row may see
// set to NaN.
#include "attention/mla/mla_attn.h"

#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "device/geometry.h"
#include "dsv4_mla/mla_fixture.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/prefill_kernel_params.h"

namespace mla_attn_test {

namespace {

using namespace velkora::test::mla;
using velkora::MlaInstance;
using velkora::test::DeviceBuffer;
using velkora::test::fatal_regex;
using velkora::test::ScopedGeometry;

const std::string kUnit = "csrc\\attention\\mla\\mla_attn";

// Builds the expected fatal-report pattern for a check raised in the geometry unit, so each
// geometry test only supplies the reporting location and the message text.
std::string geometry_report(int line, const std::string& message) {
  return fatal_regex("csrc\\device\\geometry", line, message);
}
// Evaluated once, at static initialisation, and shared by every test below that runs with no
// geometry selected.
const std::string kNoGeometry = geometry_report(37, velkora::test::kNoGeometryMessage);
// The page size appears in the message in decimal, so the death tests must pass the same value
// they launch with.
std::string wrong_page(long long page) {
  return geometry_report(31, "KV page " + std::to_string(page) +
                                 ": this build has no paged instantiation for it (see "
                                 "velkora_kv_block_sizes)");
}

// Turns a plain integer into a typed pointer; the tests below only record launches, so these
// addresses are compared and never read.
template <class T = void>
T* fake(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

// ---- launches -----------------------------------------------------------------------------------

using KernelParams = velkora::test::PrefillKernelParams;
const auto unpack = velkora::test::unpack_prefill_params;

// Only the three row flags vary; every other template argument is fixed. For example, a row with
// compressed and selection set and block clear yields "..., true, false, true, true, ...".
std::string kernel_name(const velkora::MlaInstanceRow& row) {
  auto b = [](bool x) { return std::string(x ? "true" : "false"); };
  return "velkora::paged_gqa_flash_attn_prefill_kernel<64, 1, 512, 16, false, true, true, " +
         b(row.compressed) + ", " + b(row.block) + ", true, " + b(row.selection) +
         ", false, false, false>";
}

// Every argument given, at distinct fake addresses; `sel` alone picks between the compressed forms.
struct Call {
  // The default of 7 rows is what the launch test expects as grid.x, one workgroup per row.
  int32_t rows = 7;
  int64_t page = 16;
  // The selection array is the only argument that differs between the Compressed and Selection
  // cases; the other compressed-path pointers and strides are always passed.
  const int32_t* sel = fake<int32_t>(0x16000);
  void launch(MlaInstance which) const {
    switch (which) {
      case MlaInstance::Plain:
        (void)velkora_dsv4_mla_attn_prefill(
            fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
            fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, rows, 0.25f, fake<int32_t>(0x8000),
            fake<float>(0x9000), 128, page, nullptr);
        break;
      case MlaInstance::Block:
        (void)velkora_dsv4_mla_attn_prefill_block(
            fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
            fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, rows, 0.25f, fake<int32_t>(0x8000),
            fake<float>(0x9000), 128, page, nullptr);
        break;
      // Both compressed instances go through one entry point. The Compressed case passes a null
      // `sel`, which is what sends it to the mask kernel.
      default:
        (void)velkora_dsv4_mla_attn_prefill_compressed(
            fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
            fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, rows, 0.25f, fake<int32_t>(0x8000),
            fake<float>(0x9000), 128, fake(0x10000), fake(0x11000), fake<int32_t>(0x12000),
            fake<int32_t>(0x13000), fake<int8_t>(0x14000), 21, 22,
            which == MlaInstance::Selection ? sel : nullptr, fake<int32_t>(0x17000), 24, page,
            nullptr);
        break;
    }
  }
};

TEST(MlaPrefillLaunch, EachInstancePassesTheGroupsOfItsTableRow) {
  ScopedGeometry gs(2);
  // Recording without running means the fake addresses never reach a device.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  std::vector<vkrt::LaunchRecord> recs;
  for (const velkora::MlaInstanceRow& row : velkora::kMlaInstances) {
    SCOPED_TRACE(static_cast<int>(row.id));
    Call{}.launch(row.id);
    auto got = vkrt::take_launches();
    ASSERT_EQ(got.size(), 1u);
    const vkrt::LaunchRecord& rec = got[0];
    EXPECT_EQ(rec.kernel, kernel_name(row));
    EXPECT_EQ(rec.status, hipSuccess);
    EXPECT_TRUE(rec.grid.x == 7u && rec.grid.y == 1u && rec.grid.z == 1u);
    EXPECT_TRUE(rec.block.x == 512u && rec.block.y == 1u && rec.block.z == 1u);
    EXPECT_EQ(rec.dynamic_lds, 0u);
    const KernelParams p = unpack(rec.params);
    EXPECT_TRUE(p.q == fake(0x1000) && p.k_cache == fake(0x2000) && p.v_cache == fake(0x3000) &&
                p.out == fake(0x4000));
    EXPECT_TRUE(p.k_scales == nullptr && p.v_scales == nullptr);
    EXPECT_TRUE(p.block_table == fake<int32_t>(0x5000) && p.kv_lens == fake<int32_t>(0x6000) &&
                p.q_start == fake<int32_t>(0x7000));
    EXPECT_TRUE(p.requests == 3 && p.block_table_stride == 9 && p.scale == 0.25f);
    EXPECT_TRUE(p.map == fake<int32_t>(0x8000) && p.aux_f == fake<float>(0x9000) && p.aux_i == 128);
    // The mask operands are forwarded only for a compressed row without selection. A selection row
    // receives `sel`, `sel_cnt` and `sel_stride` and gets nulls and a zero stride for the mask.
    const bool c = row.compressed, s = row.selection, mask = c && !s;
    EXPECT_EQ(p.ck_cache, c ? fake(0x10000) : nullptr);
    EXPECT_EQ(p.cv_cache, c ? fake(0x11000) : nullptr);
    EXPECT_EQ(p.c_table, c ? fake<int32_t>(0x12000) : nullptr);
    EXPECT_EQ(p.c_table_stride, c ? 21 : 0);
    EXPECT_EQ(p.c_mask_rows, mask ? fake<int32_t>(0x13000) : nullptr);
    EXPECT_EQ(p.c_mask, mask ? fake<int8_t>(0x14000) : nullptr);
    EXPECT_EQ(p.c_mask_stride, mask ? 22 : 0);
    EXPECT_EQ(p.sel, s ? fake<int32_t>(0x16000) : nullptr);
    EXPECT_EQ(p.sel_cnt, s ? fake<int32_t>(0x17000) : nullptr);
    EXPECT_EQ(p.sel_stride, s ? 24 : 0);
    EXPECT_TRUE(p.extra == nullptr && p.extra_a == 0 && p.extra_b == 0);
    recs.push_back(rec);
  }
  // The plain and block entries issue the same launch but for the kernel.
  EXPECT_EQ(recs[0].params, recs[1].params);
  EXPECT_NE(recs[0].kernel, recs[1].kernel);
  // rows = 0 launches nothing, whichever entry.
  for (const velkora::MlaInstanceRow& row : velkora::kMlaInstances) Call{.rows = 0}.launch(row.id);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(MlaPrefillLaunchDeathTest, PageBeforeGeometryAndRowsWithinTheTemplatesLimit) {
  const MlaInstance all[] = {MlaInstance::Plain, MlaInstance::Block, MlaInstance::Compressed,
                             MlaInstance::Selection};
  const char* ops[] = {"dsv4_mla_attn_prefill", "dsv4_mla_attn_prefill_block",
                       "dsv4_mla_attn_prefill_compressed", "dsv4_mla_attn_prefill_compressed"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(ops[i]);
    {
      // With no geometry selected, an unsupported page is reported before the missing geometry. A
      // supported page with rows = 0 still dies for lack of geometry instead of returning early.
      ScopedGeometry gs(-1);
      EXPECT_DEATH(Call{.page = 32}.launch(all[i]), wrong_page(32));
      EXPECT_DEATH(Call{.rows = 0}.launch(all[i]), kNoGeometry);
    }
    ScopedGeometry gs(2);
    // These are the values on either side of the accepted range 1..32768. The message names the
    // entry point that was called, so both compressed forms report
    // "dsv4_mla_attn_prefill_compressed".
    for (int32_t rows : {-1, 32769})
      EXPECT_DEATH(Call{.rows = rows}.launch(all[i]),
                   fatal_regex(kUnit, 62,
                               std::string(ops[i]) + ": rows must lie in 1..32768 (got " +
                                   std::to_string(rows) + ")"));
  }
  // Geometry 0 is a valid id, but its family does not carry this op, which gives a report distinct
  // from the no-geometry one.
  ScopedGeometry gs(0);
  EXPECT_DEATH(Call{}.launch(MlaInstance::Plain),
               geometry_report(41,
                               "geometry 0 does not carry this op; it belongs to a model "
                               "family this build instantiates for other ids (see "
                               "velkora_geometry_name)"));
}

TEST(MlaPrefillLaunch, SelCntWithoutSelRunsTheMaskInstanceWithNullsForTheSelection) {
  ScopedGeometry gs(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // `sel` is null while `sel_cnt` and `sel_stride` are non-null. The selection-only operands are
  // then dropped together and the mask operands are kept.
  Call{.sel = nullptr}.launch(MlaInstance::Selection);  // sel_cnt and sel_stride given
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, kernel_name(velkora::kMlaInstances[2]));
  const KernelParams p = unpack(recs[0].params);
  EXPECT_TRUE(p.sel == nullptr && p.sel_cnt == nullptr && p.sel_stride == 0);
  EXPECT_TRUE(p.c_mask_rows == fake<int32_t>(0x13000) && p.c_mask_stride == 22);
}

// ---- the raw ring -------------------------------------------------------------------------------

TEST(MlaRawRing, BlocksOfTheRing) {
  ScopedGeometry gs(2);
  // The expected counts match the ceiling of (a + b + 126) / c. For example, (128 + 0 + 126) / 16
  // rounds up to 16, and (5 + 0 + 126) / 1 is 131.
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(128, 0, 16), 16);
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(0, 0, 16), 8);
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(128, 256, 16), (128 + 256 + 126 + 15) / 16);
  EXPECT_EQ(velkora_dsv4_mla_raw_ring_blocks(5, 0, 1), 131);
}

TEST(MlaRawRingDeathTest, GeometryFirstThenTheOperands) {
  {
    ScopedGeometry gs(-1);
    // Invalid operands under a missing geometry report the geometry first, so that check comes
    // before the operand checks.
    EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(0, 0, 0), kNoGeometry);
  }
  ScopedGeometry gs(2);
  const std::string op = "dsv4_mla_raw_ring_blocks: ";
  EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(0, 0, 0),
               fatal_regex(kUnit, 176, op + "c must lie in 1..9223372036854775807 (got 0)"));
  EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(-1, 0, 16),
               fatal_regex(kUnit, 174, op + "a must not be negative (got -1)"));
  // This exercises the overflow path for a large `a` rather than wrapping to a negative block
  // count.
  EXPECT_DEATH(velkora_dsv4_mla_raw_ring_blocks(INT64_MAX - 100, 0, 16),
               fatal_regex(kUnit, 177, op + "size overflows int64 (9223372036854775723 + 125)"));
}

// ---- attention ----------------------------------------------------------------------------------

constexpr float kScale = 0.09f;

TEST(MlaPrefillAttention, MatchesTheOracleOnEveryForm) {
  const AttnCase cases[] = {
      {"plain, all keys", MlaInstance::Plain, 0, Comp::None, false},
      {"plain, window 5, sink", MlaInstance::Plain, 5, Comp::None, true},
      {"plain, window 16", MlaInstance::Plain, 16, Comp::None, false},
      {"block, window 8, sink", MlaInstance::Block, 8, Comp::None, true},
      {"compressed, random mask, sink", MlaInstance::Compressed, 4, Comp::Mask, true},
      {"compressed, counts (null mask)", MlaInstance::Compressed, 8, Comp::Counts, false},
      {"compressed, selection, sink", MlaInstance::Selection, 4, Comp::Select, true},
  };
  // The seed grows by one per case, and the same value feeds the fixture generator and `run`, so
  // every case is reproducible on its own.
  uint32_t seed = 5;
  for (const AttnCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(seed);
    const Fixture f = make_fixture(c, rng);
    const std::vector<double> want = oracle(f, kScale);
    const std::vector<uint16_t> got = run(c, f, seed++, kScale);
    double worst = 0;
    int bad = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      // The output is bf16, so the tolerance has a fixed part for values near zero and a relative
      // part of 8e-3 for larger ones.
      const double g = bf16_value(got[e]), err = std::fabs(g - want[e]);
      const double tol = 2e-3 + 8e-3 * std::fabs(want[e]);
      // Writing the test as `!(err <= tol)` makes a NaN output count as a failure. Only the first
      // five bad elements are printed; every one is counted.
      if (!(err <= tol) && bad++ < 5)
        ADD_FAILURE() << "row " << e / (kH * kD) << " head " << e / kD % kH << " d " << e % kD
                      << ": " << g << " vs " << want[e];
      // A NaN sets the reported worst error to infinity, so it cannot be hidden by a smaller
      // finite error.
      if (err > worst || std::isnan(g)) worst = std::isnan(g) ? INFINITY : err;
    }
    EXPECT_EQ(bad, 0) << "worst error " << worst;
  }
}

// Window 1 and no sink: every row attends only its own position, a weight of exactly 1.
TEST(MlaPrefillAttention, ARowOfOneKeyIsThatKeyRow) {
  const AttnCase c{"one key", MlaInstance::Plain, 1, Comp::None, false};
  std::mt19937 rng(3);
  const Fixture f = make_fixture(c, rng);
  const std::vector<uint16_t> got = run(c, f, 3, kScale);
  // A single visible key gets softmax weight exactly 1, so the output must equal that key's bf16
  // bits exactly. Bits are compared, not values within a tolerance.
  for (int r = 0; r < f.rows; ++r)
    for (int h = 0; h < kH; ++h)
      for (int d = 0; d < kD; ++d)
        ASSERT_EQ(got[(static_cast<size_t>(r) * kH + h) * kD + d],
                  bf16_bits(key_value(false, f.req_of[r], f.pos_of[r], d)))
            << "row " << r << " head " << h << " d " << d;
}

// A selection of every candidate and the all-ones mask (here: the counts with a null mask) attend
// the same keys; another page order gives the same bits.
TEST(MlaPrefillAttention, SelectionOfAllEqualsTheFullMaskAndPagesMayMove) {
  AttnCase counts{"counts", MlaInstance::Compressed, 4, Comp::Counts, true};
  std::mt19937 rng(9);
  Fixture f = make_fixture(counts, rng);
  const std::vector<uint16_t> by_counts = run(counts, f, 9, kScale);
  // The seed passed to `run` changes how pages are permuted, so identical bits under seed 10 show
  // the result does not depend on page placement.
  EXPECT_EQ(run(counts, f, 10, kScale), by_counts);  // other page permutations

  AttnCase select{"select all", MlaInstance::Selection, 4, Comp::Select, true};
  // Selecting candidates 0..counts[r]-1 picks every candidate the count form admits, and reuses
  // the same fixture.
  for (int r = 0; r < f.rows; ++r) {
    f.sel_cnt[r] = f.counts[r];
    for (int j = 0; j < f.counts[r]; ++j) f.sel[static_cast<size_t>(r) * f.stride + j] = j;
  }
  const std::vector<uint16_t> by_sel = run(select, f, 11, kScale);
  for (size_t e = 0; e < by_sel.size(); ++e)
    ASSERT_LE(std::fabs(bf16_value(by_sel[e]) - bf16_value(by_counts[e])),
              std::fabs(bf16_value(by_counts[e])) * 0x1p-7f)
        << e;
}

}  // namespace

}  // namespace mla_attn_test
