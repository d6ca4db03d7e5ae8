// The layer entries' scratch queries: the worked figures at their compute-unit counts, and every
// (entry, id, M, mode) at counts on both sides of the split thresholds against the sum of the
// step queries, recomputed here from the ids' widths (each count in a child of its own); the bf16
// norm projection's decode query stops for an id without a narrow form.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dsv4_proj/dsv4_test_util.h"
#include "gemm/gemm_general.h"
#include "support/fatal_report.h"
#include "support/sizes_by_cus.h"

namespace {

using velkora::test::expect_sizes_by_cus;

TEST(Dsv4LayerSizes, WorkedFigures) {
  // 8192 of normalised rows + 2097152, the prefill part of every projection's scratch at M 1
  expect_sizes_by_cus({{"40", {{2, 1, 2105344}}}},
                      [](int64_t M) { return velkora_dsv4_attn_fanout_scratch_bytes(M, 2); });
  // 2048 + 256 x 2048 at any count: QUp never splits, IndexQUp's partials stay below
  expect_sizes_by_cus(
      {{"1", {{2, 1, 526336}}}, {"40", {{2, 1, 526336}}}, {"1024", {{2, 1, 526336}}}},
      [](int64_t M) { return velkora_dsv4_q_proj_scratch_bytes(M, 2); });
  // 81920 + 256 x 16384; prefill 256 x 24576
  expect_sizes_by_cus({{"1", {{2, 1, 4276224}}}, {"1024", {{2, 1, 4276224}}}},
                      [](int64_t M) { return velkora_dsv4_o_proj_scratch_bytes(M, 2); });
  expect_sizes_by_cus({{"40", {{2, 1, 6291456}}}},
                      [](int64_t M) { return velkora_dsv4_o_proj_scratch_bytes(M, 0); });
}

// Each entry's size from its step queries: the public projection and narrow queries, the general
// GEMM's workspace, and the widths of the tests' own id table.
int64_t expected(const std::string& entry, int32_t which, int64_t M, int32_t mode) {
  const int64_t Mp = (M + 255) / 256 * 256;
  const auto proj = [M](int32_t id) { return velkora_dsv4_proj_scratch_bytes(id, M); };
  const auto& p = dsv4_test::id(which);
  if (entry == "fanout")
    return mode == 2 ? M * 8192 + std::max({proj(0), proj(2), proj(11), proj(10),
                                            velkora_dsv4_narrow_proj_partials_bytes(9, M)})
                     : Mp * 8192 + velkora::gemm_bf16_splitk_ws_bytes(Mp, 128, 4096);
  if (entry == "q") return mode == 2 ? M * 2048 + std::max(proj(1), proj(6)) : Mp * 2048;
  if (entry == "norm_kquant") return mode == 2 ? proj(which) + M * p.K * 2 : Mp * p.K * 2;
  if (entry == "norm_bf16")
    return mode == 2 ? M * p.K * 2 +
                           std::max(velkora_dsv4_narrow_proj_partials_bytes(which, M), proj(which))
                     : Mp * p.K * 2 + velkora::gemm_bf16_splitk_ws_bytes(Mp, p.N, p.K);
  return mode == 2 ? M * 81920 + proj(5) : Mp * 24576;
}

int64_t queried(const std::string& entry, int32_t which, int64_t M, int32_t mode) {
  if (entry == "fanout") return velkora_dsv4_attn_fanout_scratch_bytes(M, mode);
  if (entry == "q") return velkora_dsv4_q_proj_scratch_bytes(M, mode);
  if (entry == "norm_kquant") return velkora_dsv4_norm_proj_kquant_scratch_bytes(which, M, mode);
  if (entry == "norm_bf16") return velkora_dsv4_norm_proj_scratch_bytes(which, M, mode);
  return velkora_dsv4_o_proj_scratch_bytes(M, mode);
}

// Counts below, between and above the ids' split thresholds and the narrow and general GEMM
// splits.
TEST(Dsv4LayerSizes, SumOfTheStepQueries) {
  for (const char* cus : {"1", "8", "40", "96", "300", "1024"}) {
    auto run = [cus] {
      setenv("VELKORA_NUM_CUS", cus, 1);
      velkora_select_geometry(2);
      int bad = 0;
      for (const char* entry : {"fanout", "q", "norm_kquant", "norm_bf16", "o"})
        for (int32_t which = 0; which < 12; ++which) {
          const bool per_id = std::string(entry).rfind("norm", 0) == 0;
          if (!per_id && which > 0) break;
          for (int64_t M : {0, 1, 17, 300})
            for (int32_t mode : {2, 0, 3}) {
              // the bf16 norm projection's decode size serves the narrow ids only
              if (std::string(entry) == "norm_bf16" && mode == 2 && which != 8 && which != 9)
                continue;
              const int64_t want = expected(entry, which, M, mode);
              const int64_t got = queried(entry, which, M, mode);
              if (got != want && ++bad < 10)
                std::fprintf(stderr, "%s id %d M %lld mode %d: %lld, want %lld\n", entry, which,
                             static_cast<long long>(M), mode, static_cast<long long>(got),
                             static_cast<long long>(want));
            }
        }
      std::exit(bad == 0 ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^$") << cus << " units";
  }
}

// The bf16 norm projection's decode query of an id without a narrow form stops in the narrow
// query; the prefill query of the same id is its blk32 rows plus the general GEMM's workspace.
TEST(Dsv4LayerSizes, Bf16NormDecodeServesTheNarrowIds) {
  EXPECT_DEATH(
      {
        velkora_select_geometry(2);
        velkora_dsv4_norm_proj_scratch_bytes(VELKORA_DSV4_PROJ_KV512, 1, 2);
      },
      velkora::test::fatal_regex(
          "csrc\\attention\\mla\\dsv4_narrow_proj", 133,
          "dsv4_narrow_proj: projection 2 is not one of the two narrow ones (HcFn, IndexProj)"));
  velkora::test::ScopedGeometry geo(2);
  for (int64_t M : {1, 300})
    EXPECT_EQ(velkora_dsv4_norm_proj_scratch_bytes(VELKORA_DSV4_PROJ_KV512, M, 0),
              (M + 255) / 256 * 256 * 8192 +
                  velkora::gemm_bf16_splitk_ws_bytes((M + 255) / 256 * 256, 512, 4096));
}

}  // namespace
