// The gate|up cut's segmented pair: the launches of every ordered format pair (through the launch
// record), the roads by mode and M, the fatal reports and where they stop, and the reduction's
// rounding.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mlp/mlp_dense.h"
#include "mlp/mlp_pair_instances.h"
#include "mlp_test_util.h"
#include "support/device_buffer.h"
#include "support/proj_records.h"

namespace mlp_pair_test {

namespace {

using namespace mlp_test;
using velkora::test::DeviceBuffer;
using velkora::test::ScopedGeometry;
using velkora::gemm_core::dispatch_proj_pair_by_format;
using velkora::gemm_core::MlpHolder;

const vk::bf16* const kA = fake<vk::bf16>(0x1000);
vk::bf16* const kOut = fake<vk::bf16>(0x40000000);
float* const kScratch = fake<float>(0x80000000);
void* const kWs = fake(0x10000000);
const uint32_t* const kGateQuant = fake<uint32_t>(0x2000);
const uint8_t* const kGateMeta = fake<uint8_t>(0x3000);
const uint32_t* const kUpQuant = fake<uint32_t>(0x5000);
const uint8_t* const kUpMeta = fake<uint8_t>(0x6000);

void cut(int32_t gate, int32_t up, int64_t M, velkora::ProjMode mode, void* scratch = kScratch) {
  velkora::mlp_gate_up_cut(gate, up, kA, kGateQuant, kGateMeta, kUpQuant, kUpMeta, scratch, kOut,
                           M, mode, nullptr);
}

// Geometry 1 in record-only mode (a child runs nothing, so fake pointers serve).
void dense_geometry() {
  velkora_select_geometry(1);
  vkrt::options().record_only = true;
}

// Every launch prints "launch" as it starts (and runs no block), so a child's report shows what
// was enqueued before it stopped.
void announce_launches() {
  velkora_select_geometry(1);
  vkrt::options().block_filter = [](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) std::fprintf(stderr, "launch\n");
    return false;
  };
}

using velkora::test::field;
using velkora::test::zeros;

// The stream-arm record at byte `at` of the arguments (72 bytes).
void expect_stream_record(const std::vector<unsigned char>& p, size_t at, const uint32_t* quant,
                          const uint8_t* meta, const vk::bf16* c, int64_t M, int32_t first) {
  EXPECT_EQ(field<const void*>(p, at), kA);
  EXPECT_EQ(field<const void*>(p, at + 8), quant);
  EXPECT_EQ(field<const void*>(p, at + 16), meta);
  EXPECT_EQ(field<const void*>(p, at + 24), c);
  EXPECT_EQ(field<int64_t>(p, at + 32), M);
  EXPECT_EQ(field<int64_t>(p, at + 40), kI);
  EXPECT_EQ(field<int64_t>(p, at + 48), kH);
  EXPECT_EQ(field<int32_t>(p, at + 56), first);
  EXPECT_TRUE(zeros(p, at + 60, 12));
}

// ---- every ordered pair -------------------------------------------------------------------------

// The pair rule's table (gate rows, up columns, in the order 3, 4, 5, 6, 8, 20, 23): 0 equal
// formats, 1 unsplit pair, else the up arm's split factor.
constexpr int32_t kFormats[7] = {3, 4, 5, 6, 8, 20, 23};
constexpr int kRule[7][7] = {
    {0, 2, 2, 2, 4, 2, 2},  // gate Q3_K
    {1, 0, 2, 2, 2, 1, 1},  // Q4_K
    {1, 1, 0, 2, 2, 1, 1},  // Q5_K
    {1, 1, 1, 0, 2, 1, 1},  // Q6_K
    {1, 1, 1, 1, 0, 1, 1},  // Q8_0
    {1, 1, 2, 2, 2, 0, 1},  // IQ4_NL
    {1, 1, 2, 2, 2, 1, 0},  // IQ4_XS
};

TEST(MlpPair, EveryOrderedPairInRecordOnlyMode) {
  ScopedGeometry geometry(1);
  const std::string cut_path = "csrc\\mlp\\mlp_dense";
  const std::string entry = "csrc\\mlp\\..\\gemm_core\\gemm_entry_proj";
  for (int gi = 0; gi < 7; ++gi)
    for (int ui = 0; ui < 7; ++ui) {
      const int32_t g = kFormats[gi], u = kFormats[ui];
      const int rule = kRule[gi][ui];
      SCOPED_TRACE(testing::Message() << "gate " << g << " up " << u);
      if (rule == 0) {
        const std::string f = std::to_string(g);
        EXPECT_DEATH((dense_geometry(), cut(g, u, 1, velkora::Decode)),
                     fatal_regex(cut_path, 176,
                                 "the gate|up cut is for halves stored at DIFFERENT widths; both "
                                 "arrived at k-quant " + f +
                                     ", which is mlp_gate_up_shuffle_w_kquant's job"));
        EXPECT_DEATH((dense_geometry(),
                      (void)dispatch_proj_pair_by_format<kI, kI, kH, MlpHolder>(
                          g, u, kA, {kGateQuant, kGateMeta}, {kUpQuant, kUpMeta}, kOut, 1,
                          nullptr, kScratch)),
                     fatal_regex(entry, 284,
                                 "the segmented pair is for halves stored at DIFFERENT widths; "
                                 "both arrived at k-quant " + f +
                                     ", which is the fused weight's job"));
        continue;
      }
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      constexpr int64_t M = 3;
      cut(g, u, M, velkora::Decode);
      const auto recs = vkrt::take_launches();
      vk::bf16* const up_block = kOut + M * kI;
      if (rule == 1) {
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].kernel.rfind("velkora::gemm_core::proj_decode_pair_kernel<", 0), 0u);
        EXPECT_EQ(recs[0].grid.x, 272u);
        EXPECT_EQ(recs[0].grid.y, 1u);
        EXPECT_EQ(recs[0].block.x, 256u);
        ASSERT_EQ(recs[0].params.size(), 144u);
        expect_stream_record(recs[0].params, 0, kGateQuant, kGateMeta, kOut, M, 0);
        expect_stream_record(recs[0].params, 72, kUpQuant, kUpMeta, up_block, M, 136);
        continue;
      }
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_EQ(recs[0].kernel.rfind("velkora::gemm_core::proj_decode_pair_splitk_kernel<", 0), 0u);
      const std::string split_cfg = "WDenseKQuantPairSplit<" + std::to_string(u) +
                                    ", 136>, 5120, " + std::to_string(rule) + ", 16, 136>, 136>";
      EXPECT_NE(recs[0].kernel.find(split_cfg), std::string::npos) << recs[0].kernel;
      EXPECT_EQ(recs[0].grid.x, 136u + 136u * rule);
      EXPECT_EQ(recs[0].grid.y, 1u);
      const auto& p = recs[0].params;
      ASSERT_EQ(p.size(), 152u);
      expect_stream_record(p, 0, kGateQuant, kGateMeta, kOut, M, 0);
      EXPECT_EQ(field<const void*>(p, 72), kA);
      EXPECT_EQ(field<const void*>(p, 80), kUpQuant);
      EXPECT_EQ(field<const void*>(p, 88), kUpMeta);
      EXPECT_EQ(field<const void*>(p, 96), kScratch);
      EXPECT_EQ(field<const void*>(p, 104), up_block);
      EXPECT_EQ(field<int64_t>(p, 112), M);
      EXPECT_EQ(field<int64_t>(p, 120), kI);
      EXPECT_EQ(field<int64_t>(p, 128), kH);
      EXPECT_EQ(field<int32_t>(p, 136), 136);
      EXPECT_TRUE(zeros(p, 140, 12));
      EXPECT_EQ(recs[1].kernel, "velkora::gemm_core::splitk_reduce_kernel<vk::bf16>");
      EXPECT_EQ(recs[1].grid.x, 68u * M);
      EXPECT_EQ(recs[1].block.x, 256u);
      EXPECT_EQ(field<const void*>(recs[1].params, 0), kScratch);
      EXPECT_EQ(field<const void*>(recs[1].params, 8), up_block);
      EXPECT_EQ(field<int64_t>(recs[1].params, 16), M * kI);
      EXPECT_EQ(field<int32_t>(recs[1].params, 24), rule);
    }
}

// ---- roads --------------------------------------------------------------------------------------

TEST(MlpPair, RoadsByModeAndRows) {
  ScopedGeometry geometry(1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Decode with 1 to 32 rows: the pair, S 16 up to M 16, then S 32; one row block.
  for (int64_t M : {1, 16, 17, 32}) {
    cut(8, 3, M, velkora::Decode);
    cut(4, 8, M, velkora::Decode);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u) << M;
    const uint32_t threads = M <= 16 ? 256u : 512u;
    const std::string s = M <= 16 ? "ProjDecodePairStream<16>" : "ProjDecodePairStream<32>";
    for (int i : {0, 1}) {
      EXPECT_EQ(recs[i].block.x, threads) << M;
      EXPECT_EQ(recs[i].grid.y, 1u) << M;
      EXPECT_NE(recs[i].kernel.find(s), std::string::npos) << recs[i].kernel;
    }
    EXPECT_EQ(recs[1].grid.x, 408u);
    EXPECT_EQ(recs[2].grid.x, 68u * M);
  }
  // Decode with 33 rows and Prefill with any: the gate projection, then the up projection.
  struct Road {
    int64_t M;
    velkora::ProjMode mode;
    uint32_t grid_x, grid_y;
    size_t launches_per_half;  // Prefill: the re-layout of x, then the GEMM
  } roads[] = {{33, velkora::Decode, 136, 2, 1}, {1, velkora::Prefill, 136, 1, 2}};
  for (const Road& r : roads) {
    cut(4, 8, r.M, r.mode, kWs);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2 * r.launches_per_half) << r.M;
    const auto& gate = recs[r.launches_per_half - 1];
    const auto& up = recs[2 * r.launches_per_half - 1];
    for (const auto* rec : {&gate, &up}) {
      EXPECT_EQ(rec->kernel.rfind("velkora::gemm_core::gemm_kernel<", 0), 0u) << rec->kernel;
      EXPECT_EQ(rec->grid.x, r.grid_x);
      EXPECT_EQ(rec->grid.y, r.grid_y);
    }
    EXPECT_NE(gate.kernel.find("WDenseKQuant<4>"), std::string::npos);
    EXPECT_NE(up.kernel.find("WDenseKQuant<8>"), std::string::npos);
    EXPECT_EQ(field<const void*>(gate.params, 24), kOut);
    EXPECT_EQ(field<const void*>(up.params, 24), kOut + r.M * kI);
  }
  // M = 0: nothing, not even the equal-format stop.
  cut(4, 4, 0, velkora::Decode);
  cut(4, 8, 0, velkora::Prefill);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// A refused pair launch skips only itself: the reduction is still enqueued, and its status is
// what the launcher returns.
TEST(MlpPair, ReductionAfterARefusedPairLaunch) {
  ScopedGeometry geometry(1);
  vkrt::ScopedOptions o({.record = true,
                         .record_only = true,
                         .fail = {"velkora::gemm_core::proj_decode_pair_splitk_kernel"}});
  const hipError_t st = dispatch_proj_pair_by_format<kI, kI, kH, MlpHolder>(
      3, 8, kA, {kGateQuant, kGateMeta}, {kUpQuant, kUpMeta}, kOut, 2, nullptr, kScratch);
  EXPECT_EQ(st, hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].status, hipErrorLaunchFailure);
  EXPECT_EQ(recs[1].kernel, "velkora::gemm_core::splitk_reduce_kernel<vk::bf16>");
  EXPECT_EQ(recs[1].status, hipSuccess);
  (void)hipGetLastError();
}

// ---- fatal reports ------------------------------------------------------------------------------

const std::string kEntry = "csrc\\mlp\\..\\gemm_core\\gemm_entry_proj";
std::string not_dense(int32_t f) {
  return "k-quant format " + std::to_string(f) +
         " is not in this build's dense-projection set (kquant_sets)";
}

TEST(MlpPairDeath, NullPartialsOnlyForASplitPair) {
  EXPECT_DEATH((announce_launches(), cut(3, 8, 5, velkora::Decode, nullptr)),
               fatal_regex("csrc\\mlp\\..\\gemm_core\\gemm_proj_core", 947,
                           "the segmented pair's split arm needs its fp32 partials (got null)"));
  ScopedGeometry geometry(1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  cut(8, 3, 5, velkora::Decode, nullptr);
  EXPECT_EQ(vkrt::take_launches().size(), 1u);
}

TEST(MlpPairDeath, FormatOutsideTheDenseSet) {
  // The pair road: both ids pass before anything is launched.
  EXPECT_DEATH((announce_launches(), cut(2, 8, 5, velkora::Decode)),
               fatal_regex(kEntry, 126, not_dense(2)));
  EXPECT_DEATH((announce_launches(), cut(8, 2, 5, velkora::Decode)),
               fatal_regex(kEntry, 126, not_dense(2)));
  // The two projections: a bad gate stops first, a bad up after the gate projection's launch.
  EXPECT_DEATH((announce_launches(), cut(2, 8, 33, velkora::Decode)),
               fatal_regex(kEntry, 126, not_dense(2)));
  EXPECT_DEATH((announce_launches(), cut(8, 2, 33, velkora::Decode)),
               "^launch\n" + fatal_regex(kEntry, 126, not_dense(2)).substr(1));
}

// The two split operators with formats (gate, up, down; the bf16-down form ignores down), a
// workspace and M, in Decode.
void split_mlp(int32_t gate, int32_t up, int32_t down, void* ws, int64_t M) {
  (void)velkora_fused_mlp_kquant_split(gate, up, down, kA, kGateQuant, kGateMeta, kUpQuant,
                                       kUpMeta, kUpQuant, kUpMeta, kOut, ws, M, 1, nullptr);
}
void split_mlp_bf16_down(int32_t gate, int32_t up, void* ws, int64_t M) {
  (void)velkora_fused_mlp_kquant_split_bf16_down(gate, up, kA, kGateQuant, kGateMeta, kUpQuant,
                                                 kUpMeta, kA, kOut, ws, M, 1, nullptr);
}

// The two projections carry their names into their own reports: Prefill without a scratch stops
// in the gate projection.
TEST(MlpPairDeath, TwoProjectionsAreNamed) {
  EXPECT_DEATH((announce_launches(), cut(4, 8, 1, velkora::Prefill, nullptr)),
               fatal_regex("csrc\\mlp\\..\\gemm_core\\gemm_proj_core", 365,
                           "mlp_gate_kquant prefill needs a_scratch of proj_scratch_bytes(M) "
                           "(got null)"));
}

TEST(MlpPairDeath, SplitOperators) {
  auto needs = [](const std::string& op) {
    return fatal_regex("csrc\\mlp\\mlp_dense", op == "fused_mlp_kquant_split" ? 385 : 421,
                       op + " needs fused_mlp_workspace_bytes(M)");
  };
  EXPECT_DEATH((dense_geometry(), split_mlp(3, 8, 4, nullptr, 1)),
               needs("fused_mlp_kquant_split"));
  EXPECT_DEATH((dense_geometry(), split_mlp_bf16_down(3, 8, nullptr, 1)),
               needs("fused_mlp_kquant_split_bf16_down"));
  // M = 0 returns before the workspace test (and before the cut sees equal formats).
  dense_geometry();
  split_mlp(3, 3, 4, nullptr, 0);
  split_mlp_bf16_down(3, 3, nullptr, 0);
  vkrt::options().record_only = false;
  // Format ids from the last argument to the first, before the geometry test.
  auto bad = [](int f) {
    return fatal_regex("csrc\\capi\\velkora_capi", 56,
                       std::to_string(f) +
                           " is not a k-quant format id (see kquant_sets's FORMATS list)");
  };
  EXPECT_DEATH(split_mlp(7, 9, 11, kWs, 1), bad(11));
  EXPECT_DEATH(split_mlp(7, 9, 4, kWs, 1), bad(9));
  EXPECT_DEATH(split_mlp_bf16_down(7, 9, kWs, 1), bad(9));
  EXPECT_DEATH(split_mlp_bf16_down(7, 4, kWs, 1), bad(7));
}

// ---- the reduction ------------------------------------------------------------------------------

// splitk_reduce_kernel<bf16>: slices added in order from +0.0, rounded to nearest even; a NaN sum
// becomes the quiet NaN of its sign; sk 0 stores +0.0.
TEST(MlpPair, ReductionRounding) {
  struct Case {
    std::vector<uint32_t> partials;  // sk values of one element
    uint16_t want;
  } cases[] = {
      {{0x3F808000u}, 0x3F80},              // a tie to even, down
      {{0x3F818000u}, 0x3F82},              // a tie to even, up
      {{0xFF800001u}, 0xFFC0},              // a signalling NaN, negative
      {{0x7F7FFFFFu}, 0x7F80},              // rounds to infinity
      {{}, 0x0000},                         // sk 0
      {{0x80000000u, 0x80000000u}, 0x0000}, // -0 + -0 from +0
      {{0x4CBEBC20u, 0x3F800000u, 0xCCBEBC20u}, 0x0000},  // 1e8 + 1 - 1e8 in fp32 order
  };
  for (const Case& c : cases) {
    const int32_t sk = static_cast<int32_t>(c.partials.size());
    std::vector<float> host(sk > 0 ? sk : 1);
    for (int32_t s = 0; s < sk; ++s) std::memcpy(&host[s], &c.partials[s], 4);
    DeviceBuffer<float> partials(host);
    DeviceBuffer<uint16_t> out(2);
    out.fill(0x7fa5);
    ASSERT_EQ(vk::launch<&velkora::gemm_core::splitk_reduce_kernel<vk::bf16>>(
                  dim3(1), dim3(256), 0, nullptr, static_cast<const float*>(partials.get()),
                  reinterpret_cast<vk::bf16*>(out.get()), int64_t{1}, sk),
              hipSuccess);
    const auto got = out.host();
    EXPECT_EQ(got[0], c.want) << std::hex << (sk ? c.partials[0] : 0u);
    EXPECT_EQ(got[1], 0x7fa5);
  }
}

}  // namespace

}  // namespace mlp_pair_test
