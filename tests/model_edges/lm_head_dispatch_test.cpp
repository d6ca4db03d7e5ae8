// What the LM head launches, through the exports in record-only mode: the decode / prefill switch
// of velkora_lm_head and velkora_lm_head_kquant at 16, 17, 32 and 33 rows (with the activation
// re-layout of 256 padded rows before prefill), the direct decode entry at 100 rows, the 40- and
// 56-byte records field by field, the bf16 weight re-layout, and the scratch sizes.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gemm_core/gemm_shuffle.h"
#include "model_edges/edge_test_util.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace lm_head_dispatch_test {

namespace {

using namespace velkora::test::edges;
using velkora::gemm_core::DenseALoader;
using velkora::test::fake;
using velkora::test::ScopedGeometry;

const std::string kNs = "velkora::gemm_core::";
const std::string kAnon = "velkora::(anonymous namespace)::";

// fmt 0: bf16.
std::string kernel(const Geometry& g, int fmt, int S) {
  std::string cfg;
  if (S == 0)
    cfg = fmt ? "LmHeadKQuantPrefillConfig<" + std::string(g.tag) + ", " + std::to_string(fmt) + ">"
              : "LmHeadPrefillConfig<" + std::string(g.tag) + ">";
  else
    cfg = fmt ? "LmHeadKQuantDecodeConfig<" + std::string(g.tag) + ", " + std::to_string(S) + ", " +
                    std::to_string(fmt) + ">"
              : "LmHeadDecodeConfig<" + std::string(g.tag) + ", " + std::to_string(S) + ">";
  return kNs + "gemm_kernel<" + kAnon + cfg + " >";
}

// The records as the tests know them: bf16 40 bytes, k-quant 56.
struct Bf16Record {
  const void *a, *w;
  float* out;
  int64_t M, N;
};
struct KQuantRecord {
  const void *a, *quant, *meta;
  float* out;
  int64_t M, N, K;
};
static_assert(sizeof(Bf16Record) == 40 && sizeof(KQuantRecord) == 56);

const void* const kX = fake(0x100000);
const void* const kW = fake(0x200000);
const void* const kQuant = fake(0x300000);
const void* const kMeta = fake(0x400000);
void* const kScratch = fake(0x500000);
float* const kOut = fake<float>(0x600000);

// One launch of the GEMM of (fmt, S) at M rows reading `a`.
void check_gemm(Checker& ck, const vkrt::LaunchRecord& r, const Geometry& g, int fmt, int S,
                int64_t M, const void* a) {
  const uint32_t tiles = static_cast<uint32_t>(g.V / 128);
  ck.expect(r.kernel == kernel(g, fmt, S), "kernel " + r.kernel);
  const uint32_t gx = S == 0 ? static_cast<uint32_t>((M + 255) / 256) * tiles : tiles;
  const uint32_t gy = S == 32 ? static_cast<uint32_t>((M + 31) / 32) : 1;
  ck.expect(r.grid.x == gx && r.grid.y == gy && r.grid.z == 1,
            "grid " + std::to_string(r.grid.x) + " x " + std::to_string(r.grid.y));
  ck.expect(r.block.x == (S == 16 ? 256u : 512u) && r.block.y == 1 && r.dynamic_lds == 0, "block");
  if (fmt == 0) {
    ck.expect(r.params.size() == 40, "record of " + std::to_string(r.params.size()));
    const auto p = r.as<Bf16Record>();
    ck.expect(p.a == a && p.w == kW && p.out == kOut && p.M == M && p.N == g.V, "record fields");
  } else {
    ck.expect(r.params.size() == 56, "record of " + std::to_string(r.params.size()));
    const auto p = r.as<KQuantRecord>();
    ck.expect(p.a == a && p.quant == kQuant && p.meta == kMeta && p.out == kOut && p.M == M &&
                  p.N == g.V && p.K == g.H,
              "record fields");
  }
}

// The re-layout of x into a_scratch before prefill: rows padded to 256, M real ones.
void check_relayout(Checker& ck, const vkrt::LaunchRecord& r, const Geometry& g, int64_t M) {
  const int64_t rows = (M + 255) / 256 * 256;
  ck.expect(r.kernel.rfind(kNs + "shuffle_blk32_kernel<32, 32, false, " + kNs + "DenseALoader, ",
                           0) == 0,
            "re-layout kernel " + r.kernel);
  ck.expect(r.grid.x == rows * g.H / 2048 && r.block.x == 256, "re-layout grid");
  struct Args {
    DenseALoader loader;
    void* dst;
    int32_t dim, rows;
  };
  const auto a = r.as<Args>();
  ck.expect(r.params.size() == sizeof(Args) && a.loader.src == kX && a.loader.ld == g.H &&
                a.dst == kScratch && a.dim == g.H / 32 && a.rows == M,
            "re-layout arguments");
}

void call(int fmt, int64_t M) {
  if (fmt == 0)
    (void)velkora_lm_head(kX, kW, kOut, M, kScratch, nullptr);
  else
    (void)velkora_lm_head_kquant(fmt, kX, kQuant, kMeta, kOut, M, kScratch, nullptr);
}

TEST(LmHeadDispatch, DecodeUpTo32RowsPrefillAbove) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Geometry& g : kGeometries) {
    ScopedGeometry sg(g.id);
    for (int fmt : {0, 2, 4, 23}) {
      for (int64_t M : {16, 17, 32, 33, 300}) {
        Checker ck;
        ck.where = "geometry " + std::to_string(g.id) + " fmt " + std::to_string(fmt) + " M " +
                   std::to_string(M);
        call(fmt, M);
        const auto recs = vkrt::take_launches();
        if (M <= 32) {
          ASSERT_EQ(recs.size(), 1u) << ck.where;
          check_gemm(ck, recs[0], g, fmt, M <= 16 ? 16 : 32, M, kX);
        } else {
          ASSERT_EQ(recs.size(), 2u) << ck.where;
          check_relayout(ck, recs[0], g, M);
          check_gemm(ck, recs[1], g, fmt, 0, M, kScratch);
        }
        EXPECT_EQ(ck.failures, 0) << ck.where;
      }
    }
  }
}

// The worked cases: geometry 0 at 16 rows one block row of 1940 tiles, at 33 one 256-row tile
// after 256 re-laid rows (1010 tiles on geometry 2); the decode entry at 100 rows four 32-row
// blocks; M = 0 through the prefill entry launches nothing.
TEST(LmHeadDispatch, WorkedCases) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ScopedGeometry sg(0);
  (void)velkora_lm_head(kX, kW, kOut, 16, nullptr, nullptr);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 1940u);
  EXPECT_EQ(recs[0].block.x, 256u);
  (void)velkora_lm_head(kX, kW, kOut, 33, kScratch, nullptr);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].grid.x, 256u);  // 256 rows of 2048
  EXPECT_EQ(recs[1].grid.x, 1940u);
  (void)velkora_lm_head_gemm_decode(kX, kW, kOut, 100, nullptr);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 1940u);
  EXPECT_EQ(recs[0].grid.y, 4u);
  EXPECT_EQ(recs[0].block.x, 512u);
  EXPECT_EQ(velkora_lm_head_gemm_prefill(nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// The bf16 weight re-layout: V x H / 2048 blocks of 256 threads, the loader {w_src, H}, then V/32
// and V.
TEST(LmHeadDispatch, WeightReLayout) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Geometry& g : kGeometries) {
    ScopedGeometry sg(g.id);
    (void)velkora_lm_head_shuffle_weight(kX, kScratch, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel.rfind(kNs + "shuffle_blk32_kernel<32, 32, true, " + kNs +
                                       "DenseALoader, ",
                                   0),
              0u);
    EXPECT_EQ(recs[0].grid.x, static_cast<uint32_t>(g.V * g.H / 2048)) << g.id;
    EXPECT_EQ(recs[0].block.x, 256u);
    struct Args {
      const void* src;
      int32_t ld, unset;
      void* dst;
      int32_t dim, rows;
    };
    ASSERT_EQ(recs[0].params.size(), 32u);
    const auto a = recs[0].as<Args>();
    EXPECT_EQ(a.src, kX);
    EXPECT_EQ(a.ld, g.H);
    EXPECT_EQ(a.dst, kScratch);
    EXPECT_EQ(a.dim, g.id == 2 ? 4040 : 7760);
    EXPECT_EQ(a.rows, g.id == 2 ? 129280 : 248320);
  }
}

TEST(LmHeadDispatch, ScratchSizes) {
  const struct {
    int32_t geometry;
    int64_t M, scratch, prefill;
  } cases[] = {{0, 32, 0, 1048576},       {0, 33, 1048576, 1048576}, {1, 33, 2621440, 2621440},
               {0, 1, 0, 1048576},        {0, 257, 2097152, 2097152}, {0, 0, 0, 0},
               {2, 300, 4194304, 4194304}, {3, 256, 1310720, 1310720}};
  for (const auto& c : cases) {
    ScopedGeometry sg(c.geometry);
    EXPECT_EQ(velkora_lm_head_scratch_bytes(c.M), c.scratch) << c.geometry << " " << c.M;
    EXPECT_EQ(velkora_lm_head_prefill_scratch_bytes(c.M), c.prefill) << c.geometry << " " << c.M;
  }
}

}  // namespace

}  // namespace lm_head_dispatch_test
