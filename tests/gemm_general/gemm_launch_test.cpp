// The general GEMMs' launches through the launch record (nothing runs): the split rule at a given
// compute-unit count (each count in its own process), grids, records and the reduction, the
// workspace sizes, the two-arm grid, and every one of the 104 k-quant and two-arm instances.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "gemm/gemm_general.h"
#include "gemm/gemm_general_kernels.h"

namespace gemm_launch_test {

namespace {

using namespace velkora;

template <class T>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}
const vk::bf16* kA = fake<const vk::bf16>(0x10000);
const vk::bf16* kB = fake<const vk::bf16>(0x20000);
const uint32_t* kQuant = fake<const uint32_t>(0x30000);
const uint8_t* kMeta = fake<const uint8_t>(0x40000);
float* kWs = fake<float>(0x50000);

// The record of the reduction kernel.
struct ReduceArgs {
  const float* ws;
  void* out;
  int64_t count;
  int32_t sk;
};

// Runs `body` in a fresh child whose compute-unit count is `cus`; the child fails when any
// expectation in it failed.
template <class F>
void with_cus(const char* cus, F body) {
  EXPECT_EXIT(
      {
        setenv("VELKORA_NUM_CUS", cus, 1);
        vkrt::ScopedOptions o({.record = true, .record_only = true});
        body();
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "")
      << cus << " compute units";
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(GemmSplitRule, FactorsAtFortyComputeUnits) {
  struct Case {
    int64_t M, N, K, cus;
    int32_t sk;
  } cases[] = {
      {100, 1024, 4096, 40, 4},  // 8 tiles; 2 and 4 fit, 8 x 8 > 40
      {100, 1024, 64, 40, 2},   {100, 1024, 95, 40, 2},   // only 2 is tried
      {100, 1024, 63, 40, 1},                             // K below 64
      {100, 1024, 544, 40, 1},                            // K/32 = 17: no divisor in 2..16
      {768, 896, 4096, 40, 1},                            // 21 tiles: 2 x 21 > 40
      {256, 2048, 1024, 40, 2},                           // 16 tiles, K/32 = 32
      {100, 128, 4096, 40, 16}, {100, 128, 4096, 1024, 16},  // never more than 16
      {300, 256, 1024, 40, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gemm_split_factor(c.M, c.N, c.K, c.cus), c.sk) << c.M << " " << c.N << " " << c.K;
}

TEST(GemmSplitRule, SizesAtFortyComputeUnits) {
  with_cus("40", [] {
    EXPECT_EQ(gemm_bf16_a_ws_bytes(300, 4096), 9437184);
    EXPECT_EQ(gemm_kquant_a_ws_bytes(300, 4096), 4194304);
    EXPECT_EQ(gemm_splitk_ws_cap_bytes(), 5242880);
    EXPECT_EQ(gemm_bf16_splitk_ws_bytes(100, 1024, 4096), 1638400);
    EXPECT_EQ(gemm_bf16_splitk_ws_bytes(100, 1024, 544), 0);
    // More tiles than compute units never split, however large M or N.
    EXPECT_EQ(gemm_bf16_splitk_ws_bytes(INT64_MAX, 1024, 4096), 0);
    EXPECT_EQ(gemm_bf16_splitk_ws_bytes(100, INT64_MAX / 2, 4096), 0);
    EXPECT_EQ(gemm_bf16_splitk_ws_bytes(0, 1024, 4096), 0);
  });
}

// gemm_bf16<float> at (100, 1024, 4096): split 4 ways over 8 tiles, then the reduction.
TEST(GemmLaunch, SplitThenReduction) {
  with_cus("40", [] {
    EXPECT_EQ(gemm_bf16<float>(kA, kB, fake<float>(0x60000), 100, 1024, 4096, nullptr, kWs),
              hipSuccess);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(has(recs[0].kernel, "gemm_splitk_kernel<velkora::(anonymous namespace)::"
                                    "GemmBf16SplitKConfig<float>"))
        << recs[0].kernel;
    EXPECT_EQ(recs[0].grid.x, 8u);
    EXPECT_EQ(recs[0].grid.y, 4u);
    EXPECT_EQ(recs[0].block.x, 512u);
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
    using P = GemmBf16SplitKConfig<float>::Params;
    const P p = recs[0].as<P>();
    EXPECT_EQ(p.A, kA);
    EXPECT_EQ(p.B, kB);
    EXPECT_EQ(p.ws, kWs);
    EXPECT_EQ(p.M, 100);
    EXPECT_EQ(p.N, 1024);
    EXPECT_EQ(p.K, 4096);
    EXPECT_EQ(recs[1].kernel, "velkora::gemm_core::splitk_reduce_kernel<float>");
    EXPECT_EQ(recs[1].grid.x, 400u);
    EXPECT_EQ(recs[1].block.x, 256u);
    const ReduceArgs r = recs[1].as<ReduceArgs>();
    EXPECT_EQ(r.ws, kWs);
    EXPECT_EQ(r.out, fake<float>(0x60000));
    EXPECT_EQ(r.count, 102400);
    EXPECT_EQ(r.sk, 4);
  });
}

// What each chain launches at 40 compute units: (split factor, grid of the GEMM), or a plain launch.
TEST(GemmLaunch, PlainOrSplitByTheRule) {
  with_cus("40", [] {
    struct Case {
      int64_t M, N, K;
      bool ws;
      uint32_t grid, sk;  // sk 1: one plain launch
    } cases[] = {
        {100, 1024, 64, true, 8, 2},   {100, 1024, 95, true, 8, 2},
        {100, 1024, 544, true, 8, 1},  {768, 896, 4096, true, 21, 1},
        {100, 1024, 4096, false, 8, 1},  // no workspace: never splits
    };
    for (const Case& c : cases) {
      EXPECT_EQ(gemm_bf16<vk::bf16>(kA, kB, fake<vk::bf16>(0x60000), c.M, c.N, c.K, nullptr,
                                    c.ws ? kWs : nullptr),
                hipSuccess);
      auto recs = vkrt::take_launches();
      ASSERT_EQ(recs.size(), c.sk > 1 ? 2u : 1u) << c.K;
      EXPECT_EQ(recs[0].grid.x, c.grid);
      EXPECT_EQ(recs[0].grid.y, c.sk);
      EXPECT_TRUE(has(recs[0].kernel, c.sk > 1 ? "gemm_splitk_kernel<" : "gemm_kernel<"));
      if (c.sk > 1) {
        EXPECT_EQ(recs[1].kernel, "velkora::gemm_core::splitk_reduce_kernel<vk::bf16>");
      } else {
        using P = GemmBf16Config<vk::bf16>::Params;
        EXPECT_EQ(recs[0].as<P>().K, c.K);
      }
    }
    // The k-quant chain with a workspace at (256, 2048, 1024): 16 tiles, split in two.
    EXPECT_EQ(gemm_kquant<vk::bf16>(4, kA, kQuant, kMeta, fake<vk::bf16>(0x60000), 256, 2048, 1024,
                                    nullptr, kWs),
              hipSuccess);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(has(recs[0].kernel, "GemmKQuantSplitKConfig<4, vk::bf16>")) << recs[0].kernel;
    EXPECT_EQ(recs[0].grid.x, 16u);
    EXPECT_EQ(recs[0].grid.y, 2u);
    using P = GemmKQuantSplitKConfig<4, vk::bf16>::Params;
    const P p = recs[0].as<P>();
    EXPECT_EQ(p.W.quant, kQuant);
    EXPECT_EQ(p.W.meta, kMeta);
    EXPECT_EQ(p.ws, kWs);
    EXPECT_EQ(recs[1].as<ReduceArgs>().count, 256 * 2048);
    EXPECT_EQ(recs[1].as<ReduceArgs>().sk, 2);
  });
}

// The same shape splits by the count it runs on: 8 tiles of (100, 1024, 4096).
TEST(GemmLaunch, SplitFollowsTheComputeUnitCount) {
  const struct {
    const char* cus;
    uint32_t sk;
  } counts[] = {{"8", 1}, {"16", 2}, {"63", 4}, {"64", 8}};
  for (const auto& c : counts)
    with_cus(c.cus, [&] {
      EXPECT_EQ(gemm_bf16<float>(kA, kB, fake<float>(0x60000), 100, 1024, 4096, nullptr, kWs),
                hipSuccess);
      auto recs = vkrt::take_launches();
      ASSERT_EQ(recs.size(), c.sk > 1 ? 2u : 1u);
      EXPECT_EQ(recs[0].grid.y, c.sk);
      EXPECT_EQ(gemm_bf16_splitk_ws_bytes(100, 1024, 4096), c.sk > 1 ? 100 * 1024 * 4 * c.sk : 0);
    });
}

// A band that ends at the destination's last column is accepted.
TEST(GemmLaunch, Blk32BandUpToTheLastColumn) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(gemm_kquant_to_blk32(4, kA, kQuant, kMeta, fake<vk::bf16>(0x60000), 256, 1024, 4096,
                                 8192, 7168, nullptr),
            hipSuccess);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 8u);
  using B = GemmKQuantBlk32Config<4>::Params;
  EXPECT_EQ(recs[0].as<B>().dst_blocks, 256);
  EXPECT_EQ(recs[0].as<B>().col_offset, 7168);
}

// The row-major entries: one re-layout of 512 rows for M 300, then the GEMMs.
TEST(GemmLaunch, RowMajorEntries) {
  with_cus("40", [] {
    void* ws = fake<void>(0x100000);
    const int64_t a_bytes = 2 * 1024 * 512;  // 512 rows x K 1024 x 2 bytes
    EXPECT_EQ(gemm_bf16_a(kA, kB, fake<void>(0x60000), 300, 256, 1024, false, ws, nullptr),
              hipSuccess);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_TRUE(has(recs[0].kernel, "shuffle_blk32_kernel<32, 32, false, "
                                    "velkora::gemm_core::DenseALoader"));
    EXPECT_EQ(recs[0].grid.x, 512u * 1024 / 2048);
    EXPECT_EQ(recs[1].grid.x, 4u);  // 2 row tiles x 2 column tiles
    EXPECT_EQ(recs[1].grid.y, 8u);  // K/32 = 32 steps, 8 x 4 tiles <= 40
    using P = GemmBf16SplitKConfig<float>::Params;
    EXPECT_EQ(recs[1].as<P>().A, static_cast<const vk::bf16*>(ws));
    EXPECT_EQ(recs[1].as<P>().ws,
              reinterpret_cast<float*>(static_cast<char*>(ws) + a_bytes));
    EXPECT_EQ(recs[2].as<ReduceArgs>().count, 300 * 256);

    // _a2 with N1 != N2: one re-layout, each GEMM with its own factor (1 tile: 16; 8 tiles: 4).
    EXPECT_EQ(gemm_bf16_a2(kA, kB, kB, fake<void>(0x60000), fake<void>(0x70000), 100, 128, 1024,
                           4096, true, ws, nullptr),
              hipSuccess);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[1].grid.y, 16u);
    EXPECT_EQ(recs[3].grid.y, 4u);
    EXPECT_EQ(recs[4].as<ReduceArgs>().out, fake<void>(0x70000));

    // _a2 skips an arm without columns.
    EXPECT_EQ(gemm_bf16_a2(kA, kB, nullptr, fake<void>(0x60000), nullptr, 100, 128, 0, 4096, true,
                           ws, nullptr),
              hipSuccess);
    EXPECT_EQ(vkrt::take_launches().size(), 3u);

    // gemm_kquant_a never splits: the re-layout and one plain launch.
    EXPECT_EQ(gemm_kquant_a(6, kA, kQuant, kMeta, fake<void>(0x60000), 100, 128, 4096, false, ws,
                            nullptr),
              hipSuccess);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_TRUE(has(recs[1].kernel, "gemm_kernel<velkora::(anonymous namespace)::"
                                    "GemmKQuantConfig<6, float>"))
        << recs[1].kernel;
    EXPECT_EQ(recs[1].grid.y, 1u);
  });
}

// M = 0 or N = 0 launches nothing, whatever else the call holds.
TEST(GemmLaunch, EmptyOutputsLaunchNothing) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  void* ws = fake<void>(0x100000);
  EXPECT_EQ(gemm_bf16_a(kA, kB, nullptr, 0, 128, 33, true, ws, nullptr), hipSuccess);
  EXPECT_EQ(gemm_bf16_a(kA, kB, nullptr, 5, 0, 64, true, ws, nullptr), hipSuccess);
  EXPECT_EQ(gemm_bf16_a2(kA, kB, kB, nullptr, nullptr, 7, 0, 0, 64, true, ws, nullptr), hipSuccess);
  EXPECT_EQ(gemm_kquant_a(4, kA, kQuant, kMeta, nullptr, 0, 128, 64, true, ws, nullptr),
            hipSuccess);
  EXPECT_EQ(gemm_bf16<float>(kA, kB, nullptr, 0, 256, 64, nullptr, kWs), hipSuccess);
  EXPECT_EQ(gemm_kquant<float>(8, kA, kQuant, kMeta, nullptr, 0, 256, 64, nullptr, kWs),
            hipSuccess);
  EXPECT_EQ(gemm_kquant_to_blk32(8, kA, kQuant, kMeta, nullptr, 256, 0, 64, 256, 0, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// The two-arm grid: tiles0 + tiles1 blocks, arm 1 starting at tiles0.
TEST(GemmSeg2Launch, GridAndSeam) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  using P0 = GemmSegConfig<SegWKQuant<4>, float>::Params;
  using P1 = GemmSegConfig<SegWKQuant<6>, vk::bf16>::Params;
  const gemm_core::KQuantWeight w0{kQuant, kMeta}, w1{kQuant + 64, kMeta + 64};
  GemmSegArm arms[2] = {{4, w0, fake<void>(0x60000), 512}, {6, w1, fake<void>(0x70000), 1024}};
  ASSERT_EQ(gemm_seg2(kA, arms, 300, 4096, nullptr), hipSuccess);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 24u);
  EXPECT_EQ(recs[0].block.x, 512u);
  ASSERT_EQ(recs[0].params.size(), sizeof(P0) + sizeof(P1));
  P0 p0;
  P1 p1;
  std::memcpy(&p0, recs[0].params.data(), sizeof p0);
  std::memcpy(&p1, recs[0].params.data() + sizeof p0, sizeof p1);
  EXPECT_EQ(p0.first_tile, 0);
  EXPECT_EQ(p1.first_tile, 8);
  EXPECT_EQ(p0.reserved, 0);
  EXPECT_EQ(p1.reserved, 0);
  EXPECT_EQ(p0.N, 512);
  EXPECT_EQ(p1.N, 1024);
  EXPECT_EQ(p1.W.quant, w1.quant);
  EXPECT_EQ(p1.C, fake<vk::bf16>(0x70000));
  EXPECT_EQ(p0.M, 300);
  EXPECT_EQ(p1.K, 4096);

  // Arm 1 disabled (no C, a format outside the set): arm 0's tiles, the Q8_0 side for arm 1.
  arms[1] = {24, {}, nullptr, 0};
  ASSERT_EQ(gemm_seg2(kA, arms, 300, 4096, nullptr), hipSuccess);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 8u);
  EXPECT_TRUE(has(recs[0].kernel, "SegWKQuant<8>, vk::bf16>")) << recs[0].kernel;

  // M = 0, or both arms empty: nothing, whatever the formats.
  arms[0].format = 7;
  EXPECT_EQ(gemm_seg2(kA, arms, 0, 4096, nullptr), hipSuccess);
  arms[0].N = 0;
  arms[0].C = nullptr;
  EXPECT_EQ(gemm_seg2(kA, arms, 300, 4096, nullptr), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// Every instance by its format ids: 5 k-quant GEMMs per format (plain and split for both outputs,
// the blk32 band) and the 64 two-arm pairs.
TEST(GemmInstances, EveryFormatReachesItsKernels) {
  with_cus("40", [] {
    const int formats[] = {2, 3, 4, 5, 6, 8, 20, 23};
    std::vector<std::string> names;
    for (int q : formats) {
      const std::string s = std::to_string(q);
      for (float* ws : {static_cast<float*>(nullptr), kWs}) {
        EXPECT_EQ(gemm_kquant<float>(q, kA, kQuant, kMeta, fake<float>(0x60000), 256, 128, 1024,
                                     nullptr, ws),
                  hipSuccess);
        EXPECT_EQ(gemm_kquant<vk::bf16>(q, kA, kQuant, kMeta, fake<vk::bf16>(0x60000), 256, 128,
                                        1024, nullptr, ws),
                  hipSuccess);
      }
      EXPECT_EQ(gemm_kquant_to_blk32(q, kA, kQuant, kMeta, fake<vk::bf16>(0x60000), 256, 128, 1024,
                                     256, 128, nullptr),
                hipSuccess);
      auto recs = vkrt::take_launches();
      ASSERT_EQ(recs.size(), 7u);  // the two splits add their reductions
      EXPECT_TRUE(has(recs[0].kernel, "gemm_kernel<velkora::(anonymous namespace)::GemmKQuantConfig<" + s + ", float>"));
      EXPECT_TRUE(has(recs[1].kernel, "GemmKQuantConfig<" + s + ", vk::bf16>"));
      EXPECT_TRUE(has(recs[2].kernel, "gemm_splitk_kernel<velkora::(anonymous namespace)::GemmKQuantSplitKConfig<" + s + ", float>"));
      EXPECT_TRUE(has(recs[4].kernel, "GemmKQuantSplitKConfig<" + s + ", vk::bf16>"));
      EXPECT_TRUE(has(recs[6].kernel, "GemmKQuantBlk32Config<" + s + ">")) << recs[6].kernel;
      using B = GemmKQuantBlk32Config<4>::Params;
      EXPECT_EQ(recs[6].as<B>().dst_blocks, 8);
      EXPECT_EQ(recs[6].as<B>().col_offset, 128);
      for (int q1 : formats) {
        const GemmSegArm arms[2] = {{q, {kQuant, kMeta}, fake<void>(0x60000), 128},
                                    {q1, {kQuant, kMeta}, fake<void>(0x70000), 128}};
        EXPECT_EQ(gemm_seg2(kA, arms, 256, 1024, nullptr), hipSuccess);
        auto seg = vkrt::take_launches();
        ASSERT_EQ(seg.size(), 1u);
        EXPECT_TRUE(has(seg[0].kernel, "velkora::gemm_seg2_kernel<velkora::(anonymous namespace)::"
                                       "GemmSegConfig<velkora::(anonymous namespace)::SegWKQuant<" +
                                           s + ">, float>, velkora::(anonymous namespace)::"
                                               "GemmSegConfig<velkora::(anonymous namespace)::"
                                               "SegWKQuant<" +
                                           std::to_string(q1) + ">, vk::bf16> >"))
            << seg[0].kernel;
        names.push_back(seg[0].kernel);
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()) - names.begin(), 64);
  });
}

}  // namespace

}  // namespace gemm_launch_test
