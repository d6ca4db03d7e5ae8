// The split-half QKV operators through the C API (velkora_qkv_proj_pair_kquant,
// velkora_qkv_proj_q_kv_kquant): the choice between the pair and the two half projections, where
// each writes, the indexer after either, the fatal reports in their order, and the numbers of both
// roads against a double reference (with a norm and with a residual).
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mlp/mlp_test_util.h"
#include "qkv_pair_test_util.h"
#include "qkv_pair_weights.h"
#include "qkv_proj/qkv_input.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_records.h"
#include "support/sanitized.h"

namespace qkv_split_half_test {

namespace {

using namespace qkv_pair_test;
using mlp_test::per_launch;
using velkora::test::fake;
using velkora::test::fatal_regex;
using velkora::test::field;
using velkora::test::ScopedGeometry;

using velkora::test::kSanitized;  // geometry 1 (the deepest) is left out of the numbers

const void* const kX = fake<const void>(0x1000);
const void* const kNorm = fake<const void>(0x1800);
const void* const kQuant1 = fake<const void>(0x2000);
const void* const kMeta1 = fake<const void>(0x3000);
const void* const kQuant2 = fake<const void>(0x5000);
const void* const kMeta2 = fake<const void>(0x6000);
const void* const kWIndex = fake<const void>(0x7000);
char* const kScratch = fake<char>(0x80000000);
vk::bf16* const kOut = fake<vk::bf16>(0x40000000);
vk::bf16* const kOutIndex = fake<vk::bf16>(0x60000000);

// One call of entry e's operator on fake buffers (f2 unused for q|kv).
hipError_t op(const Entry& e, int32_t f1, int32_t f2, int64_t M, int32_t mode, void* scratch,
              const void* norm = nullptr, const void* w_index = nullptr,
              void* out_index = kOutIndex) {
  return e.qk_v ? velkora_qkv_proj_pair_kquant(f1, f2, kX, nullptr, norm, 1e-5f, kQuant1, kMeta1,
                                               kQuant2, kMeta2, scratch, kOut, M, mode, w_index,
                                               out_index, nullptr)
                : velkora_qkv_proj_q_kv_kquant(f1, kX, nullptr, norm, 1e-5f, kQuant1, kMeta1,
                                               kQuant2, scratch, kOut, M, mode, w_index, out_index,
                                               nullptr);
}

// Where a projection launch writes its bf16 output: the record's c (after A, the weight and, for
// a split kernel, the workspace); the reduction's second argument.
const void* output_of(const vkrt::LaunchRecord& r) {
  if (r.kernel.find("splitk_reduce_kernel") != std::string::npos) return field<void*>(r.params, 8);
  const size_t w = r.kernel.find("WDenseKQuant") != std::string::npos ? 16 : 8;
  const bool split = r.kernel.find("proj_decode_splitk_kernel") != std::string::npos;
  return field<void*>(r.params, 8 + w + (split ? 8 : 0));
}

// ---- the strategy -------------------------------------------------------------------------------

// Decode with 1 to 32 rows: one pair launch and one reduction of M x N2 values, the partials at the
// scratch (after the prepared rows with a norm). Decode above 32 rows and Prefill: the first half,
// then the second at out + M x N1. The geometry-3 indexer after either. M 0 launches nothing.
TEST(QkvSplitHalf, Strategy) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Entry& e : kEntries) {
    ScopedGeometry g(e.geometry);
    const bool indexer = e.geometry == 3;
    const void* wi = indexer ? kWIndex : nullptr;
    for (int64_t M : {1, 16, 17, 32}) {
      for (const void* norm : {static_cast<const void*>(nullptr), kNorm}) {
        SCOPED_TRACE(testing::Message() << "K " << e.K << (e.qk_v ? " qk|v" : " q|kv") << " M="
                                        << M << (norm ? " norm" : ""));
        ASSERT_EQ(op(e, 4, 8, M, 2, kScratch, norm, wi), hipSuccess);
        const auto recs = vkrt::take_launches();
        const size_t first = norm ? 1 : 0;  // the norm's launch
        ASSERT_GE(recs.size(), first + 2);
        const auto& pair = recs[first];
        EXPECT_EQ(pair.kernel.rfind("velkora::gemm_core::proj_decode_pair_splitk_kernel<", 0), 0u);
        EXPECT_EQ(pair.grid.x, e.grid_x);
        EXPECT_EQ(pair.grid.y, 1u);
        EXPECT_EQ(pair.block.x, M <= 16 ? 256u : 512u);
        const char* partials = kScratch + (norm ? 256 * e.K * 2 : 0);
        EXPECT_EQ(recs[first + 1].kernel, "velkora::gemm_core::splitk_reduce_kernel<vk::bf16>");
        EXPECT_EQ(field<const void*>(recs[first + 1].params, 0), partials);
        EXPECT_EQ(output_of(recs[first + 1]), kOut + M * e.N1);
        EXPECT_EQ(field<int64_t>(recs[first + 1].params, 16), M * e.N2);
        EXPECT_EQ(recs.size(), first + 2 + (indexer ? 1 : 0));
        if (indexer) EXPECT_EQ(output_of(recs.back()), kOutIndex) << recs.back().kernel;
      }
    }
    for (const auto [M, mode] : {std::pair<int64_t, int32_t>{33, 2}, {1, 0}, {300, 0}}) {
      SCOPED_TRACE(testing::Message() << "K " << e.K << (e.qk_v ? " qk|v" : " q|kv") << " M=" << M
                                      << (mode == 2 ? " decode" : " prefill"));
      ASSERT_EQ(op(e, 4, 4, M, mode, kScratch, nullptr, wi), hipSuccess);  // equal formats run
      const auto recs = vkrt::take_launches();
      std::vector<const void*> outs;
      for (const auto& r : recs) {
        EXPECT_EQ(r.kernel.find("pair"), std::string::npos) << r.kernel;
        if (r.kernel.find("shuffle") == std::string::npos) outs.push_back(output_of(r));
      }
      // the first half, the second (its split-K launch, and a reduction when it takes no slot),
      // the indexer
      ASSERT_GE(outs.size(), 2u + indexer);
      EXPECT_EQ(outs.front(), kOut);
      EXPECT_EQ(outs[1], kOut + M * e.N1);
      if (indexer) EXPECT_EQ(outs.back(), kOutIndex);
    }
    // M = 0: nothing, whatever w_index (also where there is no indexer).
    ASSERT_EQ(op(e, 4, 4, 0, 2, nullptr, nullptr, kWIndex, nullptr), hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
}

// ---- fatal reports ------------------------------------------------------------------------------

// Every launch prints "launch" as it starts (and runs no block).
void announce_launches() {
  vkrt::options().block_filter = [](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) std::fprintf(stderr, "launch\n");
    return false;
  };
}
std::string launches(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "launch\n";
  return s;
}
std::string report(const std::string& path, int line, const std::string& message) {
  return velkora::test::fatal_text(path, line, message);
}
const std::string kCore = "csrc\\attention\\full\\..\\..\\gemm_core\\";
const std::string kQkv = "csrc\\attention\\full\\qkv_proj";

TEST(QkvSplitHalfDeath, Reports) {
  const std::string equal =
      "the segmented pair is for halves stored at DIFFERENT widths; both arrived at k-quant 4, "
      "which is the fused weight's job";
  const std::string no_indexer = "qkv_proj: this geometry has no indexer projection to run";
  const std::string not_dense =
      "k-quant format 2 is not in this build's dense-projection set (kquant_sets)";
  struct Case {
    const char* what;
    int entry;
    std::function<void(const Entry&)> call;
    std::string text;  // the child's whole standard error
  } cases[] = {
      {"equal formats, pair road", 0, [](const Entry& e) { (void)op(e, 4, 4, 5, 2, kScratch); },
       report(kCore + "gemm_entry_proj", 284, equal)},
      {"null partials", 4, [](const Entry& e) { (void)op(e, 4, 0, 32, 2, nullptr); },
       report(kCore + "gemm_proj_core", 947,
              "the segmented pair's split arm needs its fp32 partials (got null)")},
      {"format ids, v first", 0, [](const Entry& e) { (void)op(e, 7, 9, 5, 2, kScratch); },
       report("csrc\\capi\\velkora_capi", 56,
              "9 is not a k-quant format id (see kquant_sets's FORMATS list)")},
      {"format 2 after the norm", 3,
       [](const Entry& e) { (void)op(e, 2, 0, 5, 2, kScratch, kNorm); },
       launches(1) + report(kCore + "gemm_entry_proj", 126, not_dense)},
      {"format 2, two launches", 1, [](const Entry& e) { (void)op(e, 4, 2, 40, 2, kScratch); },
       launches(1) + report(kCore + "gemm_entry_proj", 126, not_dense)},
      {"no indexer, pair road", 0,
       [](const Entry& e) { (void)op(e, 4, 8, 5, 2, kScratch, nullptr, kWIndex); },
       launches(2) + report(kQkv, 85, no_indexer)},
      {"no indexer, two launches", 4,
       [](const Entry& e) { (void)op(e, 4, 0, 1, 0, kScratch, nullptr, kWIndex); },
       launches(3) + report(kQkv, 85, no_indexer)},
      {"w_index without out_index", 2,
       [](const Entry& e) { (void)op(e, 4, 8, 5, 2, kScratch, nullptr, kWIndex, nullptr); },
       report(kQkv, 86, "qkv_proj: w_index needs out_index (got null)")},
      {"null kv weight", 5,
       [](const Entry&) {
         (void)velkora_qkv_proj_q_kv_kquant(4, kX, nullptr, nullptr, 1e-5f, kQuant1, kMeta1,
                                            nullptr, kScratch, kOut, 5, 2, nullptr, nullptr,
                                            nullptr);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Entry& e = kEntries[c.entry];
    EXPECT_DEATH(
        {
          velkora_select_geometry(e.geometry);
          announce_launches();
          c.call(e);
        },
        c.text.empty() ? std::string("qkv_proj_q_kv_kquant: wkv is null")
                       : velkora::test::exact_regex(c.text));
  }
}

// Equal qk and v formats run on the two-launch road; M = 0 returns before the line-86 test.
TEST(QkvSplitHalfDeath, WhatRuns) {
  vkrt::ScopedOptions o({.record_only = true});
  ScopedGeometry g(3);
  EXPECT_EQ(op(kEntries[2], 6, 6, 33, 2, kScratch), hipSuccess);
  EXPECT_EQ(op(kEntries[2], 6, 6, 1, 0, kScratch), hipSuccess);
  EXPECT_EQ(op(kEntries[2], 6, 8, 0, 2, nullptr, nullptr, kWIndex, nullptr), hipSuccess);
}

// The two-launch road without a workspace: a splitting second half stops in its decode chain
// (40 compute units: the v half of K 2048 splits by 8, those of K 5120 by 4, the kv halves too),
// and the geometry-0 q half from 128 units, by the linear attention's chain.
TEST(QkvSplitHalfDeath, TwoLaunchesWithoutWorkspace) {
  struct Case {
    int entry;
    const char* cus;
    int64_t N;
    std::string dir;
  } cases[] = {{0, "40", 512, kCore},
               {1, "40", 1024, kCore},
               {4, "40", 2048, kCore},
               {3, "128", 8192, "csrc\\attention\\linear\\..\\..\\gemm_core\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.N);
    EXPECT_DEATH(
        {
          setenv("VELKORA_NUM_CUS", c.cus, 1);
          velkora_select_geometry(kEntries[c.entry].geometry);
          vkrt::ScopedOptions o({.record_only = true});
          (void)op(kEntries[c.entry], 4, 8, 33, 2, nullptr);
        },
        fatal_regex(c.dir + "gemm_proj_core", 333,
                    "proj_gemm_decode decode needs splitk_ws at N=" + std::to_string(c.N) +
                        " (got null)"));
  }
}

// ---- numbers ------------------------------------------------------------------------------------

// One call through the export on real buffers: the first half on its chosen tiles, the second
// whole; the outputs (both planes).
std::vector<uint16_t> run_op(const Entry& e, int32_t f1, int32_t f2, const Half& first,
                             const Half& second, const qkv_test::Input& in, int64_t M,
                             int32_t mode, bool norm, bool residual) {
  DeviceBuffer<uint16_t> x(in.x), res(in.residual), nw(in.norm), out(M * (e.N1 + e.N2));
  DeviceBuffer<uint8_t> scratch(velkora_qkv_proj_scratch_bytes(M));
  out.fill(0x7fa5);
  const bool pair = mode == 2 && M <= 32;
  const int64_t T1 = e.N1 / 128;
  const Half* h = &first;
  std::vector<std::function<bool(dim3)>> filters((norm || mode != 2) ? 1 : 0, mlp_test::all_blocks);
  if (pair)
    filters.push_back([T1, h](dim3 b) { return b.x >= T1 || h->chosen(b.x); });
  else
    filters.push_back([T1, h](dim3 b) { return h->chosen(b.x % T1); });
  vkrt::ScopedOptions o({.block_filter = per_launch(filters)});
  void* r = residual ? res.get() : nullptr;
  const void* n = norm ? nw.get() : nullptr;
  const hipError_t st =
      e.qk_v ? velkora_qkv_proj_pair_kquant(f1, f2, x.get(), r, n, qkv_test::kEps, first.laid->get(),
                                            first.meta_plane(), second.laid->get(),
                                            second.meta_plane(), scratch.get(), out.get(), M, mode,
                                            nullptr, nullptr, nullptr)
             : velkora_qkv_proj_q_kv_kquant(f1, x.get(), r, n, qkv_test::kEps, first.laid->get(),
                                            first.meta_plane(), second.laid->get(), scratch.get(),
                                            out.get(), M, mode, nullptr, nullptr, nullptr);
  EXPECT_EQ(st, hipSuccess);
  return out.host();
}

// Both roads on each geometry and form, one format pair of different bits: Decode with 5 and 32
// rows (the pair), 33 (two launches), Prefill with 1, against the norm and the product in double
// (2^-8 |ref| + 2^-8 sum |a w|); the pair at 32 rows and the two launches' first 32 rows of 33
// agree: the first plane bit for bit, the second within that bound.
struct NumbersCase {
  int entry;
  int32_t f1, f2;
};
class QkvSplitHalfNumerics : public testing::TestWithParam<NumbersCase> {};

TEST_P(QkvSplitHalfNumerics, BothRoads) {
  struct Call {
    int64_t M;
    int32_t mode;
    bool norm, residual;
  } calls[] = {{5, 2, true, false}, {32, 2, false, false}, {33, 2, false, false},
               {1, 0, true, true}};
  {
    const NumbersCase& c = GetParam();
    const Entry& e = kEntries[c.entry];
    if (kSanitized && e.geometry == 1) GTEST_SKIP() << "geometry 1 under the sanitizers";
    ScopedGeometry g(e.geometry);
    const Half first(e.qk_v ? HalfId::kQk : HalfId::kQ, c.f1, e.N1, e.K, {0, e.N1 / 128 - 1},
                     random_rows, 31 * c.entry);
    const Half second(e.qk_v ? HalfId::kV : HalfId::kKv, e.qk_v ? c.f2 : 0, e.N2, e.K, {},
                      random_rows, 37 * c.entry);
    std::vector<uint16_t> outs[2];  // M 32, M 33
    for (const Call& k : calls) {
      SCOPED_TRACE(testing::Message() << "entry " << c.entry << " M=" << k.M
                                      << (k.mode == 2 ? " decode" : " prefill")
                                      << (k.norm ? " norm" : "") << (k.residual ? " residual" : ""));
      // the same seed: the rows of M 32 are the first 32 of M 33 (no norm, no residual)
      const qkv_test::Input rows(k.M, e.K, 5 + c.entry);
      const auto got = run_op(e, c.f1, c.f2, first, second, rows, k.M, k.mode, k.norm, k.residual);
      if (k.M == 32 || k.M == 33) outs[k.M - 32] = got;
      std::vector<uint16_t> new_residual;
      const auto a = rows.operand(k.norm, k.residual, &new_residual);
      int bad = 0;
      for (int h = 0; h < 2; ++h) {
        const Half& w = h ? second : first;
        const int64_t base = h ? k.M * e.N1 : 0;
        for (int64_t n = 0; n < w.N; ++n) {
          if (!w.chosen(n / 128)) continue;
          for (int64_t r = 0; r < k.M; ++r) {
            double ref = 0, mag = 0;
            for (int64_t kk = 0; kk < e.K; ++kk) {
              ref += a[r * e.K + kk] * w.rows[n][kk];
              mag += std::fabs(a[r * e.K + kk] * w.rows[n][kk]);
            }
            const double v = bf16_value(got[base + r * w.N + n]);
            if (!(std::fabs(v - ref) <= std::ldexp(std::fabs(ref), -8) + std::ldexp(mag, -8)) &&
                ++bad < 5)
              ADD_FAILURE() << "plane " << h << " row " << r << " col " << n << ": " << v
                            << " want " << ref;
          }
        }
      }
      EXPECT_EQ(bad, 0);
    }
    int bad = 0;
    for (int h = 0; h < 2; ++h) {
      const Half& w = h ? second : first;
      for (int64_t n = 0; n < w.N; ++n) {
        if (!w.chosen(n / 128)) continue;
        for (int64_t r = 0; r < 32; ++r) {
          const uint16_t p = outs[0][(h ? 32 * e.N1 : 0) + r * w.N + n];
          const uint16_t q = outs[1][(h ? 33 * e.N1 : 0) + r * w.N + n];
          const double d = std::fabs(bf16_value(p) - bf16_value(q));
          const bool ok = h == 0 ? p == q : d <= std::ldexp(std::fabs(bf16_value(q)), -7) + 1e-3;
          if (!ok && ++bad < 5) ADD_FAILURE() << "plane " << h << " row " << r << " col " << n;
        }
      }
    }
    EXPECT_EQ(bad, 0) << "M 32 against the first 32 rows of M 33";
  }
}

INSTANTIATE_TEST_SUITE_P(EachEntry, QkvSplitHalfNumerics,
                         testing::Values(NumbersCase{0, 4, 6}, NumbersCase{3, 8, 0},
                                         NumbersCase{1, 6, 8}, NumbersCase{4, 3, 0},
                                         NumbersCase{2, 20, 5}, NumbersCase{5, 23, 0}));

}  // namespace

}  // namespace qkv_split_half_test
