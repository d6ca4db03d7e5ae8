// What the input projection launches, in record-only mode with fake pointers: the split rung of
// every splitting projection at the compute-unit counts around its thresholds (each count in a
// fresh child), the reduction pass where the counter slots run out, the row streams, the prefill
// and re-layout grids and records, and the halves entry's launches and planes.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attention/full/qkv_proj.h"
#include "lip_test_util.h"
#include "support/device_buffer.h"
#include "support/proj_launch_checks.h"
#include "support/proj_records.h"

namespace {

using namespace lip_test;

using namespace velkora::test::proj_launch;

const std::string kReduce = kNs + "splitk_reduce_kernel<vk::bf16>";

// The kernels' name for projection p at shape s.
KernelWeight kernel_weight(const Proj& p, const Shape& s) {
  return {p.fp8()      ? KernelWeight::Fp8
          : p.kquant() ? KernelWeight::KQuant
                       : KernelWeight::Bf16,
          p.fmt, p.width(s), s.K};
}

using velkora::test::Checker;
using velkora::test::record_fields;
using velkora::test::RecordFields;

// One decode call of p at M rows: one launch, the stream kernel or rung sk (0: none), then a
// reduction pass when `reduce`; the record's fields and size.
void check_decode(Checker& ck, const Shape& s, const Proj& p, int64_t M, int sk, bool reduce) {
  ck.where = "geometry " + std::to_string(s.geometry) + " " + p.name() + " M " +
             std::to_string(M) + " sk " + std::to_string(sk);
  velkora_select_geometry(s.geometry);
  project(p, kA, kW0, kW1, kScratch, kOut, M, 2);
  const auto recs = vkrt::take_launches();
  ck.expect(recs.size() == (reduce ? 2u : 1u), "launches " + std::to_string(recs.size()));
  if (recs.empty()) return;
  const int64_t N = p.width(s);
  check_decode_launch(ck, recs[0], kernel_weight(p, s), p.kquant() || p.kind == Proj::Ba,
                      p.kind != Proj::Fused && p.kind != Proj::Ba, M, sk, !reduce);
  if (reduce && recs.size() == 2) {
    struct ReduceArgs {
      const float* ws;
      void* out;
      int64_t count;
      int32_t sk;
    };
    const auto& q = recs[1];
    const auto a = q.as<ReduceArgs>();
    ck.expect(q.kernel == kReduce && q.grid.x == (M * N + 255) / 256 && q.block.x == 256,
              "reduction " + q.kernel);
    ck.expect(a.ws == kScratch && a.out == kOut && a.count == M * N && a.sk == sk,
              "reduction arguments");
  }
}

struct RungCase {
  int32_t geometry;
  Proj proj;
  int64_t M;
  int sk;
  bool reduce = false;
};
struct RungCount {
  const char* cus;
  std::vector<RungCase> cases;
};

const Proj kBaP{Proj::Ba}, kQkv4{Proj::QkvKQuant, 4}, kQkv23{Proj::QkvKQuant, 23},
    kZ6{Proj::ZKQuant, 6}, kZ3{Proj::ZKQuant, 3}, kZ20{Proj::ZKQuant, 20};

// The rung tables at their boundary counts (b|a: geometry 0 1 / 2 / 7 / 8 give none / 2 / 4 / 8,
// geometry 3 9 / 10 give 4 / 10, geometry 1 9 gives 8; the qkv half of geometry 0 from 128; the z
// halves from 64 (geometry 0) and 96 (geometries 1 and 3), geometry 3 without the rung 8), and
// where the reduction pass takes over from the counter slots. Each count runs in its own child.
const RungCount kRungCounts[] = {
    {"1", {{0, kBaP, 1, 0}, {1, kBaP, 16, 0}, {3, kBaP, 33, 0}}},
    {"2", {{0, kBaP, 1, 2}, {3, kBaP, 17, 2}}},
    {"7", {{0, kBaP, 1, 4}}},
    {"8", {{0, kBaP, 1, 8}, {0, kBaP, 131072, 8}, {0, kBaP, 131073, 8, true}}},
    {"9", {{3, kBaP, 1, 4}, {1, kBaP, 1, 8}}},
    {"10", {{3, kBaP, 1, 10}}},
    {"63", {{0, kZ6, 1, 0}}},
    {"64", {{0, kZ6, 1, 2}, {0, kZ3, 4096, 2}, {0, kZ3, 4097, 2, true}}},
    {"95", {{1, kZ20, 1, 0}, {3, kZ20, 1, 0}, {0, kZ6, 1, 2}}},
    {"96", {{1, kZ20, 1, 2}, {3, kZ6, 20, 2}, {1, kZ3, 2720, 2}, {1, kZ3, 2721, 2, true},
            {3, kZ20, 2721, 2, true}}},
    {"127", {{0, kQkv4, 1, 0}, {0, kZ6, 1, 2}}},
    {"128", {{0, kQkv4, 1, 2}, {0, kZ6, 1, 4}, {0, kQkv23, 2048, 2}, {0, kQkv23, 2049, 2, true}}},
    {"191", {{1, kZ3, 1, 2}, {3, kZ3, 1, 2}}},
    {"192", {{1, kZ3, 1, 4}, {3, kZ3, 1, 4}}},
    {"255", {{0, kQkv4, 1, 2}, {0, kZ6, 1, 4}}},
    {"256", {{0, kQkv4, 1, 4}, {0, kZ6, 1, 8}}},
    {"383", {{1, kZ6, 1, 4}, {3, kZ6, 1, 4}}},
    {"384", {{1, kZ6, 1, 8}, {3, kZ6, 1, 4}}},
    {"479", {{1, kZ6, 1, 8}, {3, kZ6, 1, 4}}},
    {"480", {{1, kZ6, 1, 10}, {3, kZ6, 1, 10}}},
    {"511", {{0, kQkv4, 1, 4}}},
    {"512", {{0, kQkv4, 1, 8}}},
    {"959", {{1, kZ20, 1, 10}, {3, kZ20, 1, 10}}},
    {"960", {{1, kZ20, 1, 20}, {3, kZ20, 1, 20}, {1, kQkv23, 1, 0}, {3, kQkv4, 1, 0}}},
    {"1024", {{0, kQkv4, 17, 8}, {0, kBaP, 33, 8}, {1, kBaP, 1, 20}, {3, kBaP, 1, 20}}},
};

TEST(LinearInProjLaunch, RungsAtTheThresholds) {
  for (const RungCount& c : kRungCounts) {
    auto child = [&] {
      setenv("VELKORA_NUM_CUS", c.cus, 1);
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      Checker ck;
      for (const RungCase& r : c.cases) {
        const Shape& s = kShapes[r.geometry == 0 ? 0 : r.geometry == 1 ? 1 : 2];
        check_decode(ck, s, r.proj, r.M, r.sk, r.reduce);
      }
      std::_Exit(ck.failures == 0 ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.cus << " units";
  }
}

// The projections that never split (fused, fp8 and k-quant qkv|z; the qkv halves of geometries 1
// and 3) run the plain stream with a null scratch at any count; S and grid y follow M (16 / 17 /
// 33 rows: S 16 / 32 / 32, one / one / two row blocks).
TEST(LinearInProjLaunch, UnsplitStreamsTakeNoScratch) {
  auto child = [] {
    setenv("VELKORA_NUM_CUS", "1024", 1);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    Checker ck;
    for (const Shape& s : kShapes)
      for (const Proj& p : {Proj{Proj::Fused}, Proj{Proj::QzFp8}, Proj{Proj::QzKQuant, 5},
                            Proj{Proj::QzKQuant, 8}})
        for (int64_t M : {16, 17, 33}) {
          velkora_select_geometry(s.geometry);
          project(p, kA, kW0, kW1, nullptr, kOut, M, 2);
          ck.expect(vkrt::take_launches().size() == 1, p.name() + ": null scratch");
          check_decode(ck, s, p, M, 0, false);  // again with a scratch, record by record
        }
    std::_Exit(ck.failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Prefill: the re-layout of A into the scratch (roundup(M, 256) x K / 2048 blocks), then the LDS
// GEMM over ceil(M/256) x N/128 tiles; PrefillShuffledA the GEMM alone on A. M 300 on the fused
// bf16 of geometry 0: 194 blocks; M 1 and 257 on geometry 3's z half: 48 / 96 GEMM blocks after
// 320 / 640 re-layout blocks.
TEST(LinearInProjLaunch, PrefillGrids) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const struct {
    int32_t geometry;
    Proj proj;
    int64_t M;
    int32_t mode;
    uint32_t relay_blocks, gemm_blocks;
  } cases[] = {
      {0, {Proj::Fused}, 300, 0, 512, 194},     {0, {Proj::Ba}, 300, 1, 0, 2},
      {3, {Proj::ZKQuant, 4}, 1, 0, 320, 48},   {3, {Proj::ZKQuant, 4}, 257, 3, 640, 96},
      {1, {Proj::QzFp8}, 256, -1, 640, 128},    {1, {Proj::QkvKQuant, 23}, 5, 1, 0, 80},
      {0, {Proj::QzKQuant, 20}, 513, 0, 768, 288},
  };
  for (const auto& c : cases) {
    const Shape& s = kShapes[c.geometry == 0 ? 0 : c.geometry == 1 ? 1 : 2];
    SCOPED_TRACE(c.proj.name() + " geometry " + std::to_string(c.geometry));
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    project(c.proj, kA, kW0, kW1, kScratch, kOut, c.M, c.mode);
    const auto recs = vkrt::take_launches();
    const bool relay = c.mode != 1;
    ASSERT_EQ(recs.size(), relay ? 2u : 1u);
    if (relay) {
      struct ActArgs {
        const void* src;
        int32_t ld;
        void* dst;
        int32_t dim, rows;
      };
      const auto a = recs[0].as<ActArgs>();
      EXPECT_EQ(recs[0].kernel, kActShuffle);
      EXPECT_EQ(recs[0].grid.x, c.relay_blocks);
      EXPECT_EQ(recs[0].block.x, 256u);
      EXPECT_TRUE(a.src == kA && a.ld == s.K && a.dst == kScratch && a.dim == s.K / 32 &&
                  a.rows == c.M);
    }
    const auto& g = recs.back();
    EXPECT_EQ(g.kernel, kernel_weight(c.proj, s).prefill_kernel());
    EXPECT_EQ(g.grid.x, c.gemm_blocks);
    EXPECT_EQ(g.grid.y * g.grid.z, 1u);
    EXPECT_EQ(g.block.x, 512u);
    EXPECT_EQ(g.dynamic_lds, 0u);
    const bool pair = c.proj.kind != Proj::Fused && c.proj.kind != Proj::Ba;
    ASSERT_EQ(g.params.size(), pair ? 72u : 64u);
    const RecordFields f = record_fields(g, pair, false);
    EXPECT_TRUE(f.a == (relay ? kScratch : kA) && f.w0 == kW0 && (!pair || f.w1 == kW1) &&
                f.c == kOut && f.M == c.M && f.N == c.proj.width(s) && f.K == s.K &&
                f.zero0 == 0 && f.zero1 == 0);
  }
}

// M = 0 launches nothing in any entry or mode, scratch or not.
TEST(LinearInProjLaunch, NoRows) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Shape& s : kShapes) {
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    for (const Proj& p : {Proj{Proj::Fused}, Proj{Proj::QzFp8}, Proj{Proj::Ba},
                          Proj{Proj::QzKQuant, 3}, Proj{Proj::QkvKQuant, 4}, Proj{Proj::ZKQuant, 23}})
      for (int32_t mode : {0, 1, 2, 3}) project(p, nullptr, nullptr, nullptr, nullptr, nullptr, 0, mode);
    // The halves entry returns before it looks at the formats.
    velkora::linear_in_proj_qkv_z_ba_kquant(2, 7, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, 0, velkora::Decode, nullptr);
  }
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// The N 512 use of the K-2560 rungs: geometry 3's v half of the full attention at sk 20 runs
// grid (4, 1, 20) through the same rung launcher as the z half.
TEST(LinearInProjLaunch, NarrowUseOfTheK2560Rungs) {
  auto child = [] {
    setenv("VELKORA_NUM_CUS", "80", 1);
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    velkora_select_geometry(3);
    velkora::qkv_proj_v_kquant(4, static_cast<const vk::bf16*>(kA), static_cast<const uint32_t*>(kW0),
                               static_cast<const uint8_t*>(kW1), kScratch,
                               static_cast<vk::bf16*>(kOut), 1, velkora::Decode, nullptr);
    const auto recs = vkrt::take_launches();
    const bool ok = recs.size() == 1 &&
                    recs[0].kernel == kNs + "proj_decode_splitk_kernel<" + kNs +
                                          "ProjSplitKConfigFor<" + kNs +
                                          "WDenseKQuant<4>, 0l, 2560, 20, 16> >" &&
                    recs[0].grid.x == 4 && recs[0].grid.y == 1 && recs[0].grid.z == 20;
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The six weight re-layouts: bf16 and fp8 one launch of N x K / 2048 blocks (fused 12416 / 41280
// / 20640, fp8 12288 / 40960 / 20480, b|a 128 / 320 / 160) with the loader and (N/32, N); k-quant
// the format's shuffle kernel at the width.
TEST(LinearInProjLaunch, WeightRelayouts) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const uint32_t grids[3][3] = {{12416, 12288, 128}, {41280, 40960, 320}, {20640, 20480, 160}};
  for (int i = 0; i < 3; ++i) {
    const Shape& s = kShapes[i];
    SCOPED_TRACE(s.geometry);
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    EXPECT_EQ(velkora_linear_in_proj_shuffle_w(kW0, kOut, nullptr), hipSuccess);
    EXPECT_EQ(velkora_linear_in_proj_qz_shuffle_w_fp8(kW0, kOut, nullptr), hipSuccess);
    EXPECT_EQ(velkora_linear_in_proj_ba_shuffle_w(kW0, kOut, nullptr), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    expect_weight_shuffle(recs[0], kBf16Loader, grids[i][0], s.fused, s.K);
    expect_weight_shuffle(recs[1], kFp8Loader, grids[i][1], s.qz, s.K);
    expect_weight_shuffle(recs[2], kBf16Loader, grids[i][2], kBa, s.K);
    // k-quant: the quant plane is real (the word after it is cleared on the stream).
    using Export = hipError_t (*)(int32_t, const void*, void*, void*, hipStream_t);
    const std::pair<Export, int64_t> kq[] = {{velkora_linear_in_proj_qz_shuffle_w_kquant, s.qz},
                                             {velkora_linear_in_proj_qkv_shuffle_w_kquant, s.qkv},
                                             {velkora_linear_in_proj_z_shuffle_w_kquant, s.z}};
    for (const auto& [fn, N] : kq) {
      const int32_t fmt = N == s.z ? 23 : 5;
      velkora::test::DeviceBuffer<uint8_t> quant(velkora_kquant_quant_bytes(fmt, N, s.K));
      EXPECT_EQ(fn(fmt, kW0, quant.get(), kOut, nullptr), hipSuccess);
      expect_kquant_shuffle(vkrt::take_launches(), fmt, N, s.K);
    }
  }
}

// ---- the halves entry -----------------------------------------------------------------------------

// In Decode with 1 <= M <= 32 and different formats: one triple launch, whose stream arm writes
// the qkv plane at out, then the reduction of the z and b|a partials (from the scratch) into the
// planes at out + M C and out + M (C + V).
TEST(LinearInProjHalves, TripleUpTo32Rows) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const std::string kTriple = kNs + "proj_decode_triple_splitk_kernel<";
  for (const Shape& s : kShapes)
    for (int64_t M : {1, 16, 17, 32}) {
      SCOPED_TRACE(testing::Message() << "geometry " << s.geometry << " M " << M);
      ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
      velkora::linear_in_proj_qkv_z_ba_kquant(
          4, 6, static_cast<const vk::bf16*>(kA), static_cast<const uint32_t*>(kW0),
          static_cast<const uint8_t*>(kW1), static_cast<const uint32_t*>(fake(0x600000)),
          static_cast<const uint8_t*>(fake(0x700000)), static_cast<const vk::bf16*>(fake(0x800000)),
          kScratch, static_cast<vk::bf16*>(kOut), M, velkora::Decode, nullptr);
      const auto recs = vkrt::take_launches();
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_EQ(recs[0].kernel.rfind(kTriple, 0), 0u) << recs[0].kernel;
      EXPECT_EQ(recs[0].block.x, M <= 16 ? 256u : 512u);
      EXPECT_EQ(recs[0].grid.y, 1u);
      ASSERT_EQ(recs[0].params.size(), 224u);
      const RecordFields qkv = record_fields(recs[0], true, false);
      EXPECT_TRUE(qkv.a == kA && qkv.w0 == kW0 && qkv.w1 == kW1 && qkv.c == kOut && qkv.M == M &&
                  qkv.N == s.qkv && qkv.K == s.K);
      const auto& r = recs[1];
      EXPECT_EQ(r.kernel, kNs + "proj_splitk_reduce2_kernel<0>");
      ASSERT_EQ(r.params.size(), 48u);
      auto at = [&](size_t off, auto v) {
        std::memcpy(&v, r.params.data() + off, sizeof v);
        return v;
      };
      const auto* base = static_cast<const char*>(kOut);
      EXPECT_EQ(at(0, static_cast<const void*>(nullptr)), kScratch);
      EXPECT_EQ(at(16, static_cast<const void*>(nullptr)), base + M * s.qkv * 2);  // z, then b|a
      EXPECT_EQ(at(24, int64_t{}), M * s.z);
      EXPECT_EQ(at(32, int64_t{}), M * kBa);
    }
}

// Three launches (each the single projection's own) when the formats are equal, M > 32 or the
// mode is not Decode: the qkv half at out, the z half at out + M C, b|a at out + M (C + V), all
// with the same scratch.
TEST(LinearInProjHalves, ThreeLaunchesAndThePlanes) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const struct {
    int32_t qkv_fmt, z_fmt;
    int64_t M;
    int32_t mode;
  } cases[] = {{4, 6, 33, 2}, {4, 4, 1, 2}, {6, 4, 1, 1}, {8, 23, 300, 0}, {3, 3, 32, 2}};
  for (const Shape& s : kShapes)
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "geometry " << s.geometry << " formats " << c.qkv_fmt
                                      << "/" << c.z_fmt << " M " << c.M << " mode " << c.mode);
      ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
      const auto* a = static_cast<const vk::bf16*>(kA);
      auto* out = static_cast<vk::bf16*>(kOut);
      const auto* q = static_cast<const uint32_t*>(kW0);
      const auto* m = static_cast<const uint8_t*>(kW1);
      const auto* zq = static_cast<const uint32_t*>(fake(0x600000));
      const auto* zm = static_cast<const uint8_t*>(fake(0x700000));
      const auto* wba = static_cast<const vk::bf16*>(fake(0x800000));
      velkora::linear_in_proj_qkv_z_ba_kquant(c.qkv_fmt, c.z_fmt, a, q, m, zq, zm, wba, kScratch,
                                              out, c.M, static_cast<velkora::ProjMode>(c.mode),
                                              nullptr);
      const auto halves = vkrt::take_launches();
      // The same calls one by one.
      const auto mode = static_cast<velkora::ProjMode>(c.mode);
      velkora::linear_in_proj_qkv_kquant(c.qkv_fmt, a, q, m, kScratch, out, c.M, mode, nullptr);
      velkora::linear_in_proj_z_kquant(c.z_fmt, a, zq, zm, kScratch, out + c.M * s.qkv, c.M, mode,
                                       nullptr);
      velkora::linear_in_proj_ba(a, wba, kScratch, out + c.M * (s.qkv + s.z), c.M, mode, nullptr);
      const auto single = vkrt::take_launches();
      ASSERT_EQ(halves.size(), single.size());
      ASSERT_GE(halves.size(), 3u);
      for (size_t i = 0; i < halves.size(); ++i) {
        EXPECT_EQ(halves[i].kernel, single[i].kernel) << i;
        EXPECT_EQ(halves[i].grid.x, single[i].grid.x) << i;
        EXPECT_EQ(halves[i].grid.y, single[i].grid.y) << i;
        EXPECT_EQ(halves[i].grid.z, single[i].grid.z) << i;
        // Records equal but for the counter slot a split takes.
        EXPECT_EQ(halves[i].params.size(), single[i].params.size()) << i;
        const bool split = halves[i].kernel.find("proj_decode_splitk") != std::string::npos;
        const size_t n = halves[i].params.size() - (split ? 8 : 0);
        if (halves[i].kernel == kActShuffle) {  // a record with padding: its fields
          struct ActArgs {
            const void* src;
            int32_t ld;
            void* dst;
            int32_t dim, rows;
          };
          const auto h = halves[i].as<ActArgs>(), g = single[i].as<ActArgs>();
          EXPECT_TRUE(h.src == g.src && h.ld == g.ld && h.dst == g.dst && h.dim == g.dim &&
                      h.rows == g.rows)
              << i;
        } else {
          EXPECT_EQ(std::memcmp(halves[i].params.data(), single[i].params.data(), n), 0) << i;
        }
      }
      // The planes: the GEMM launches write out, out + M C and out + M (C + V) (bytes x 2).
      std::vector<const void*> outs;
      for (const auto& r : halves) {
        if (r.kernel == kActShuffle || r.kernel == kReduce) continue;
        const bool pair = r.kernel.find("WDenseBf16") == std::string::npos;
        const bool split = r.kernel.find("splitk") != std::string::npos;
        outs.push_back(record_fields(r, pair, split).c);
      }
      ASSERT_EQ(outs.size(), 3u);
      const auto* base = static_cast<const char*>(kOut);
      EXPECT_EQ(outs[0], base);
      EXPECT_EQ(outs[1], base + c.M * s.qkv * 2);
      EXPECT_EQ(outs[2], base + c.M * (s.qkv + s.z) * 2);
    }
}

}  // namespace
