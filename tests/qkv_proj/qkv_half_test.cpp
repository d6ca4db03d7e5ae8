// The halves of the split-half QKV forms run on their own (the internal single-projection entries):
// the split factor of each half by the compute-unit count, their launches (decode streams, splits
// with a counter slot or a reduction pass, prefill), the two scratch queries and the fatal reports,
// through the launch record.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "attention/full/qkv_proj.h"
#include "gemm_core/gemm_proj_core.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace qkv_half_test {

namespace {

using velkora::test::fake;
using velkora::test::fatal_regex;

enum Half { kQk, kV, kQ, kKv };
const char* const kOps[] = {"qkv_proj_qk_kquant", "qkv_proj_v_kquant", "qkv_proj_q_kquant",
                            "qkv_proj_kv"};

// Every half of every geometry: its width and depth, and the first compute-unit count of each of
// its split factors (none for the halves that never split).
struct HalfRow {
  int32_t geometry;
  Half half;
  int64_t N, K;
  std::vector<std::pair<int64_t, int>> rungs;  // (from this count, sk)
};
const HalfRow kHalves[] = {
    {0, kQk, 8704, 2048, {}},
    {0, kV, 512, 2048, {{8, 2}, {16, 4}, {32, 8}}},
    {0, kQ, 8192, 2048, {{128, 2}, {256, 4}, {512, 8}}},
    {0, kKv, 1024, 2048, {{16, 2}, {32, 4}, {64, 8}}},
    {1, kQk, 13312, 5120, {}},
    {1, kV, 1024, 5120, {{16, 2}, {32, 4}, {64, 8}, {80, 10}, {160, 20}}},
    {1, kQ, 12288, 5120, {}},
    {1, kKv, 2048, 5120, {{32, 2}, {64, 4}, {128, 8}, {160, 10}, {320, 20}}},
    {3, kQk, 12800, 2560, {}},
    {3, kV, 512, 2560, {{8, 2}, {16, 4}, {40, 10}, {80, 20}}},
    {3, kQ, 12288, 2560, {}},
    {3, kKv, 1024, 2560, {{16, 2}, {32, 4}, {80, 10}, {160, 20}}},
};
int sk_at(const HalfRow& h, int64_t cus) {
  int sk = 0;
  for (const auto& [from, r] : h.rungs)
    if (cus >= from) sk = r;
  return sk;
}
std::string describe(const HalfRow& h) {
  return std::string(kOps[h.half]) + " geometry " + std::to_string(h.geometry);
}

// The chain's split factor at every boundary of the tables.
TEST(QkvHalfSplit, EveryBoundary) {
  const int64_t counts[] = {1,  7,  8,   15,  16,  31,  32,  39,  40,  63,  64,  79,
                            80, 127, 128, 159, 160, 255, 256, 319, 320, 511, 512, 1024};
  for (const HalfRow& h : kHalves)
    for (int64_t cus : counts)
      EXPECT_EQ(velkora::gemm_core::select_splitk_rung(h.N, h.K, cus), sk_at(h, cus))
          << describe(h) << " at " << cus << " units";
}

// ---- launches -----------------------------------------------------------------------------------

const vk::bf16* const kA = fake<const vk::bf16>(0x100000);
const uint32_t* const kQuant = fake<const uint32_t>(0x200000);
const uint8_t* const kMeta = fake<const uint8_t>(0x300000);
const vk::bf16* const kWBf16 = fake<const vk::bf16>(0x380000);
char* const kScratch = fake<char>(0x400000);
vk::bf16* const kOut = fake<vk::bf16>(0x500000);

void run_half(Half h, int32_t fmt, void* scratch, int64_t M, velkora::ProjMode mode) {
  switch (h) {
    case kQk:
      velkora::qkv_proj_qk_kquant(fmt, kA, kQuant, kMeta, scratch, kOut, M, mode, nullptr);
      break;
    case kV:
      velkora::qkv_proj_v_kquant(fmt, kA, kQuant, kMeta, scratch, kOut, M, mode, nullptr);
      break;
    case kQ:
      velkora::qkv_proj_q_kquant(fmt, kA, kQuant, kMeta, scratch, kOut, M, mode, nullptr);
      break;
    case kKv:
      velkora::qkv_proj_kv(kA, kWBf16, scratch, kOut, M, mode, nullptr);
      break;
  }
}

// A field of a launch's record at byte offset `at`.
template <class T>
T field(const vkrt::LaunchRecord& r, size_t at) {
  T t{};
  if (at + sizeof(T) <= r.params.size()) std::memcpy(&t, r.params.data() + at, sizeof(T));
  return t;
}

// The weight's bytes in a record (k-quant planes, or one bf16 pointer) and whether it holds this
// half's weight.
size_t weight_bytes(Half h) { return h == kKv ? 8 : 16; }
bool holds_weight(const vkrt::LaunchRecord& r, Half h) {
  if (h == kKv) return field<const void*>(r, 8) == kWBf16;
  return field<const void*>(r, 8) == kQuant && field<const void*>(r, 16) == kMeta;
}

// One decode call's launches in a few words: "x:y:z:launches:record", the record field 1 when
// A, W, C, M, N, K (and for a split the workspace at the scratch and a counter slot) are right.
std::string decode_summary(const HalfRow& h, int64_t M) {
  const auto recs = vkrt::take_launches();
  if (recs.empty()) return "none";
  const auto& r = recs[0];
  const size_t wb = weight_bytes(h.half);
  const bool split = r.kernel.find("proj_decode_splitk_kernel") != std::string::npos;
  const size_t c_at = 8 + wb + (split ? 8 : 0);
  bool ok = field<const void*>(r, 0) == kA && holds_weight(r, h.half) &&
            field<void*>(r, c_at) == kOut && field<int64_t>(r, c_at + 8) == M &&
            field<int64_t>(r, c_at + 16) == h.N && field<int64_t>(r, c_at + 24) == h.K &&
            r.params.size() == (split ? 64 : 56) + wb;
  if (split)
    ok = ok && field<void*>(r, 8 + wb) == kScratch && field<void*>(r, c_at + 40) != nullptr;
  return std::to_string(r.grid.x) + ":" + std::to_string(r.grid.y) + ":" +
         std::to_string(r.grid.z) + ":" + std::to_string(recs.size()) + ":" + (ok ? "1" : "0") +
         (r.block.x == (M <= 16 ? 256u : 512u) ? "" : " block " + std::to_string(r.block.x));
}

// Every half in decode at a few compute-unit counts (each in a child of its own): grid (N/128,
// ceil(M/S), sk), one launch (a counter slot for these few tiles), the scratch as the workspace of
// a split. Where the half does not split it gets a null scratch, and takes it.
TEST(QkvHalfLaunch, DecodeFollowsTheTables) {
  for (const char* cus : {"8", "80", "160", "1024"}) {
    std::string want;
    for (const HalfRow& h : kHalves)
      for (int64_t M : {5, 40}) {
        const int S = M <= 16 ? 16 : 32, sk = sk_at(h, std::atoi(cus));
        want += std::to_string(h.N / 128) + ":" + std::to_string((M + S - 1) / S) + ":" +
                std::to_string(sk ? sk : 1) + ":1:1 ";
      }
    auto run = [&] {
      setenv("VELKORA_NUM_CUS", cus, 1);
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      for (const HalfRow& h : kHalves)
        for (int64_t M : {5, 40}) {
          velkora_select_geometry(h.geometry);
          const bool split = sk_at(h, std::atoi(cus)) != 0;
          run_half(h.half, 20, split ? kScratch : nullptr, M, velkora::Decode);
          std::fprintf(stderr, "%s ", decode_summary(h, M).c_str());
        }
      std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^" + want + "$") << cus << " units";
  }
}

// The reduction's four arguments.
struct ReduceArgs {
  const float* partials;
  vk::bf16* out;
  int64_t count;
  int32_t sk;
};

// A split takes a counter slot for up to 4096 output tiles; past that the reduction pass follows,
// over M x N outputs (at the runtime's 40 units: v sk 8 at K 2048, v sk 4 and kv sk 2 at K 5120).
TEST(QkvHalfLaunch, SlotAgainstReduction) {
  ASSERT_EQ(velkora::device_num_cus(), 40);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  struct Case {
    int32_t geometry;
    Half half;
    int64_t M;
    int sk;
    uint32_t reduce_blocks;  // 0: a counter slot, no reduction
  } cases[] = {{0, kV, 32768, 8, 0},
               {0, kV, 32769, 8, 65538},
               {1, kV, 16385, 4, 65540},
               {1, kKv, 8193, 2, 65544}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kOps[c.half] << " M=" << c.M);
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    run_half(c.half, 5, kScratch, c.M, velkora::Decode);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), c.reduce_blocks ? 2u : 1u);
    EXPECT_EQ(recs[0].grid.z, static_cast<uint32_t>(c.sk));
    const size_t counters_at = weight_bytes(c.half) + 56;
    EXPECT_EQ(field<void*>(recs[0], counters_at) == nullptr, c.reduce_blocks != 0);
    if (!c.reduce_blocks) continue;
    const int64_t N = recs[0].grid.x * 128;
    EXPECT_EQ(recs[1].kernel, "velkora::gemm_core::splitk_reduce_kernel<vk::bf16>");
    EXPECT_EQ(recs[1].grid.x, c.reduce_blocks);
    EXPECT_EQ(recs[1].block.x, 256u);
    const ReduceArgs r = recs[1].as<ReduceArgs>();
    EXPECT_EQ(static_cast<const void*>(r.partials), kScratch);
    EXPECT_EQ(r.out, kOut);
    EXPECT_EQ(r.count, c.M * N);
    EXPECT_EQ(r.sk, c.sk);
  }
}

// Prefill of 300 rows: the re-layout of A into 512 rows of the scratch, then ceil(M/256) x N/128
// blocks; PrefillShuffledA runs the GEMM on A as given without a scratch; M = 0 launches nothing,
// even with a null scratch in Prefill.
TEST(QkvHalfLaunch, Prefill) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const uint32_t blocks[] = {136, 8, 128, 16, 208, 16, 192, 32, 200, 8, 192, 16};
  for (size_t i = 0; i < std::size(kHalves); ++i) {
    const HalfRow& h = kHalves[i];
    SCOPED_TRACE(describe(h));
    ASSERT_EQ(velkora_select_geometry(h.geometry), 0);
    const std::string w = h.half == kKv ? "WDenseBf16" : "WDenseKQuant<23>";
    const std::string prefill = "velkora::gemm_core::gemm_kernel<velkora::gemm_core::ProjConfigFor<"
                                "velkora::gemm_core::" + w + ", 0l, " + std::to_string(h.K) +
                                ", velkora::gemm_core::ProjPrefillLds, false> >";
    run_half(h.half, 23, kScratch, 300, velkora::Prefill);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_NE(recs[0].kernel.find("shuffle_blk32_kernel<32, 32, false"), std::string::npos);
    EXPECT_EQ(recs[0].grid.x, static_cast<uint32_t>(512 * h.K / 2048));
    EXPECT_EQ(recs[1].kernel, prefill);
    EXPECT_EQ(recs[1].grid.x, blocks[i]);
    EXPECT_EQ(recs[1].block.x, 512u);
    EXPECT_EQ(field<const void*>(recs[1], 0), kScratch);
    EXPECT_TRUE(holds_weight(recs[1], h.half));
    EXPECT_EQ(field<int64_t>(recs[1], 24 + weight_bytes(h.half)), h.N);

    run_half(h.half, 23, nullptr, 300, velkora::PrefillShuffledA);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].grid.x, blocks[i]);
    EXPECT_EQ(field<const void*>(recs[0], 0), kA);

    run_half(h.half, 23, nullptr, 0, velkora::Prefill);
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
}

// ---- scratch queries ----------------------------------------------------------------------------

// max(Mp x K x 2, M x sk x N x 4) for the v and the kv half of each geometry, each compute-unit
// count in a child of its own.
TEST(QkvHalfScratch, ByComputeUnitCount) {
  const int64_t rows[] = {0, 1, 33, 256, 300, 5000};
  for (const char* cus : {"7", "8", "40", "80", "160", "320"}) {
    std::string want;
    for (const HalfRow& h : kHalves) {
      if (h.half != kV && h.half != kKv) continue;
      for (int64_t M : rows)
        want += std::to_string(std::max((M + 255) / 256 * 256 * h.K * 2,
                                        M * sk_at(h, std::atoi(cus)) * h.N * 4)) +
                " ";
    }
    auto run = [&] {
      setenv("VELKORA_NUM_CUS", cus, 1);
      for (const HalfRow& h : kHalves) {
        if (h.half != kV && h.half != kKv) continue;
        velkora_select_geometry(h.geometry);
        for (int64_t M : rows)
          std::fprintf(stderr, "%lld ",
                       static_cast<long long>(h.half == kV ? velkora::qkv_proj_v_scratch_bytes(M)
                                                           : velkora::qkv_proj_kv_scratch_bytes(M)));
      }
      std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^" + want + "$") << cus << " units";
  }
}

// ---- fatal reports ------------------------------------------------------------------------------

const std::string kFullCore = "csrc\\attention\\full\\..\\..\\gemm_core\\";
const std::string kLinearCore = "csrc\\attention\\linear\\..\\..\\gemm_core\\";
// The holder's path of a half's chain: the linear attention's for the geometry-0 q half.
const std::string& core_path(const HalfRow& h) {
  return h.geometry == 0 && h.half == kQ ? kLinearCore : kFullCore;
}

TEST(QkvHalfDeath, Geometry) {
  std::vector<velkora::test::DeathRow> rows;
  for (Half h : {kQk, kV, kQ, kKv})
    velkora::test::add_geometry_refusals(
        rows, kOps[h], [h] { run_half(h, 4, kScratch, 0, velkora::Decode); });
  velkora::test::add_geometry_refusals(rows, "v scratch",
                                       [] { (void)velkora::qkv_proj_v_scratch_bytes(1); });
  velkora::test::add_geometry_refusals(rows, "kv scratch",
                                       [] { (void)velkora::qkv_proj_kv_scratch_bytes(1); });
  velkora::test::expect_death_rows(rows);
}

// The format switch comes first, also at M = 0.
TEST(QkvHalfDeath, FormatOutsideTheSet) {
  for (const HalfRow& h : kHalves) {
    if (h.half == kKv) continue;
    SCOPED_TRACE(describe(h));
    for (int64_t M : {0, 4})
      EXPECT_DEATH(
          {
            velkora_select_geometry(h.geometry);
            vkrt::ScopedOptions o({.record_only = true});
            run_half(h.half, 2, kScratch, M, velkora::Decode);
          },
          fatal_regex(core_path(h) + "gemm_entry_proj", 126,
                      "k-quant format 2 is not in this build's dense-projection set "
                      "(kquant_sets)"));
  }
}

// A split decode without a workspace, at the first count that splits each half; one count below,
// the same call runs.
TEST(QkvHalfDeath, SplitWithoutWorkspace) {
  for (const HalfRow& h : kHalves) {
    if (h.rungs.empty()) continue;
    SCOPED_TRACE(describe(h));
    const int64_t first = h.rungs[0].first;
    auto call = [&](int64_t cus) {
      setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
      velkora_select_geometry(h.geometry);
      vkrt::ScopedOptions o({.record_only = true});
      run_half(h.half, 6, nullptr, 33, velkora::Decode);
      std::exit(0);
    };
    EXPECT_DEATH(call(first),
                 fatal_regex(core_path(h) + "gemm_proj_core", 333,
                             "proj_gemm_decode decode needs splitk_ws at N=" +
                                 std::to_string(h.N) + " (got null)"));
    EXPECT_EXIT(call(first - 1), testing::ExitedWithCode(0), "");
  }
}

// Prefill re-lays A into the scratch: without one, each entry stops under its own op name.
TEST(QkvHalfDeath, PrefillWithoutScratch) {
  for (const HalfRow& h : kHalves) {
    SCOPED_TRACE(describe(h));
    EXPECT_DEATH(
        {
          velkora_select_geometry(h.geometry);
          vkrt::ScopedOptions o({.record_only = true});
          run_half(h.half, 8, nullptr, 4, velkora::Prefill);
        },
        fatal_regex(core_path(h) + "gemm_proj_core", 365,
                    std::string(kOps[h.half]) +
                        " prefill needs a_scratch of proj_scratch_bytes(M) (got null)"));
  }
}

}  // namespace

}  // namespace qkv_half_test
