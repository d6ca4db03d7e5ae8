// The launches of the k-quant expert entry, record-only: the edge cases of the path table on their
// own, then one sweep over (geometry, format, mode, M, forced tile) that checks every launch
// (kernel, grid, block, the 104-byte record) against the path rule and reaches all 387 instances
// through their switches.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant.h"
#include "moe/moe_plan.h"
#include "moe/moe_sorted_layout.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/moe_expert_records.h"

namespace moe_kquant_record_test {

namespace {

using velkora::test::fake;
using velkora::test::ScopedGeometry;

struct Geo {
  int32_t id;
  int H, I;
};
constexpr Geo kGeos[] = {{0, 2048, 512}, {2, 4096, 2048}, {3, 2560, 640}};
constexpr int32_t kFormats[] = {2, 3, 4, 5, 6, 8, 20, 23};

std::string kernel_name(int role, const std::string& policy, int q, const Geo& g) {
  const int X = role == 0 && g.id == 2 ? 10000 : 0;
  return velkora::test::moe_expert_kernel(role, policy, "MoeWKQuant<" + std::to_string(q) + ">",
                                          g.H, g.I, X, 1);
}

// The record: A, quant plane, meta plane, C, output columns, the tile map.
std::vector<unsigned char> record_image(const void* a, const void* quant, const void* meta,
                                        const void* c, int64_t cols,
                                        const velkora::GroupedGemmTiles& map) {
  std::vector<unsigned char> img(104, 0);
  std::memcpy(img.data(), &a, 8);
  std::memcpy(img.data() + 8, &quant, 8);
  std::memcpy(img.data() + 16, &meta, 8);
  std::memcpy(img.data() + 24, &c, 8);
  std::memcpy(img.data() + 32, &cols, 8);
  std::memcpy(img.data() + 40, &map, 64);
  return img;
}

// What the path rule picks: policy, bn (grid.x = N / bn) and threads.
struct Pick {
  std::string policy;
  int bn;
  unsigned threads;
};
Pick expected(int q, int32_t mode, int64_t M, velkora::MoeTileConfig tc) {
  const bool shared = mode == velkora::kMoeSharedExpert && q != 2 && q != 3 && q != 4;
  const int bn = shared ? 32 : 128;
  const std::string b = std::to_string(bn);
  if (tc.lds == 0 && M <= 4) {
    const int m = M <= 1 ? 1 : M == 2 ? 2 : 4;
    return {"MoeDecodeDot2<" + std::to_string(m) + ", " + b + ">", bn, static_cast<unsigned>(bn)};
  }
  if (tc.lds == 0) return {"MoeDecodeWmmaBN<" + b + ">", bn, 2u * bn};
  if (tc.tile_rows == 64) return {"MoePrefillLds<64, 128>", 128, 512};
  return shared ? Pick{"MoePrefillLds<128, 128>", 128, 512} : Pick{"MoePrefillLds<128, 256>", 256, 512};
}

struct Operands {
  const vk::bf16* x = fake<vk::bf16>(0x10000);
  const uint32_t* gu_q = fake<uint32_t>(0x20000);
  const uint8_t* gu_m = fake<uint8_t>(0x28000);
  const uint32_t* dn_q = fake<uint32_t>(0x30000);
  const uint8_t* dn_m = fake<uint8_t>(0x38000);
  const int32_t* ids = fake<int32_t>(0x60000);
  const int32_t* te = fake<int32_t>(0x70000);
  const int32_t* meta = fake<int32_t>(0x80000);
  vk::bf16* act = fake<vk::bf16>(0x40000);
  vk::bf16* down = fake<vk::bf16>(0x50000);
};

std::vector<vkrt::LaunchRecord> run(int q_gu, int q_dn, int64_t M, int32_t mode,
                                    const vk::bf16* hidden = nullptr) {
  const Operands o;
  vkrt::ScopedOptions opt({.record = true, .record_only = true});
  velkora::grouped_expert_gemm_kquant(q_gu, q_dn, o.x, o.gu_q, o.gu_m, o.dn_q, o.dn_m, o.ids, o.te,
                                      o.meta, velkora::moe_max_tiles(M), M, o.act, o.down, hidden,
                                      nullptr, mode, mode == 2 ? 256 : 0);
  return vkrt::take_launches();
}

class KQuantRecords : public testing::Test {
 protected:
  void TearDown() override {
    velkora::moe_dispatch_force(0, 0);
    velkora::moe_kquant_narrow_force_max_m(4);
  }
};

// The edge cases of the path table, on their own.
TEST_F(KQuantRecords, EdgeCases) {
  {  // geometry 0 gate_up: grid x 8, 32 and 4 for bn 128, 32 and 256
    ScopedGeometry g(0);
    EXPECT_EQ(run(8, 8, 1, 1)[0].grid.x, 8u);
    EXPECT_EQ(run(8, 8, 1, 2)[0].grid.x, 32u);
    velkora::moe_dispatch_force(128, 1);
    EXPECT_EQ(run(8, 8, 1, 1)[0].grid.x, 4u);
    velkora::moe_dispatch_force(0, 0);
  }
  {  // geometry 2, shared Q6_K at M 1: Dot2<1, 32> on (128, 7), 32 threads
    ScopedGeometry g(2);
    const auto r = run(6, 6, 1, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kernel, kernel_name(0, "MoeDecodeDot2<1, 32>", 6, kGeos[1]));
    EXPECT_EQ(r[0].grid.x, 128u);
    EXPECT_EQ(r[0].grid.y, 7u);
    EXPECT_EQ(r[0].block.x, 32u);
  }
  {  // geometry 3, shared gate_up Q5_K at M 5: WmmaBN<32> on (40, T), 64 threads; down Q8_0
    ScopedGeometry g(3);
    const auto r = run(5, 8, 5, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kernel, kernel_name(0, "MoeDecodeWmmaBN<32>", 5, kGeos[2]));
    EXPECT_EQ(r[0].grid.x, 40u);
    EXPECT_EQ(r[0].grid.y, static_cast<unsigned>(velkora::moe_max_tiles(5)));
    EXPECT_EQ(r[0].block.x, 64u);
    EXPECT_EQ(r[1].kernel, kernel_name(1, "MoeDecodeWmmaBN<32>", 8, kGeos[2]));
    EXPECT_EQ(r[1].grid.x, 80u);
  }
  {  // the knob at 0 sends M = 1 to the wide kernels; hidden_shuffled sets the expert count
    ScopedGeometry g(0);
    velkora::moe_kquant_narrow_force_max_m(0);
    EXPECT_EQ(run(4, 4, 1, 0)[0].kernel, kernel_name(0, "MoeDecodeWmmaBN<128>", 4, kGeos[0]));
    velkora::moe_kquant_narrow_force_max_m(4);
    const auto r = run(4, 4, 1, 0, fake<vk::bf16>(0x90000));
    velkora::GroupedGemmTiles map;
    std::memcpy(&map, r[0].params.data() + 40, 64);
    EXPECT_EQ(map.experts, 256);
  }
  {  // the down role alone (after a low-bit gate_up): geometry 3, format 20, M 3 -> Dot2<4, 128>
    ScopedGeometry g(3);
    const Operands o;
    const int64_t T = velkora::moe_max_tiles(3);
    const velkora::GroupedGemmTiles map = velkora::moe_tile_map(
        o.ids, o.te, o.meta, T, 3, nullptr, velkora::kMoeRoutedExperts, 0);
    vkrt::ScopedOptions opt({.record = true, .record_only = true});
    velkora::moe_kquant_down_role(20, 3, map, o.act, o.dn_q, o.dn_m, o.down, nullptr);
    const auto r = vkrt::take_launches();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kernel, kernel_name(1, "MoeDecodeDot2<4, 128>", 20, kGeos[2]));
    EXPECT_EQ(r[0].grid.x, 20u);
    EXPECT_EQ(r[0].params, record_image(o.act, o.dn_q, o.dn_m, o.down, 2560, map));
  }
  {  // M = 0: the narrow path with T = 0, nothing launched
    ScopedGeometry g(0);
    EXPECT_TRUE(run(4, 4, 0, 0).empty());
  }
}

// Every (geometry, format, mode, M, tile) of the sweep: both launches against the path rule, the
// record image byte for byte; the kernels seen are exactly the 387 of the instance table.
TEST_F(KQuantRecords, SweepReachesEveryInstance) {
  struct Tile {
    int32_t rows, lds;
  };
  const Tile tiles[] = {{0, 0}, {64, 1}, {128, 1}};
  std::set<std::string> seen, want;
  const Operands o;
  for (const Geo& g : kGeos) {
    ScopedGeometry scope(g.id);
    for (int32_t q : kFormats) {
      // geometry 3's down has the ragged-K formats only: the others pair with Q8_0 there
      const int32_t q_dn = g.id == 3 && q != 8 && q != 20 ? 8 : q;
      for (int32_t mode : {0, 1, 2})
        for (const Tile& t : tiles)
          for (int64_t M : {1, 2, 3, 4, 5}) {
            if (t.rows != 0 && M != 5) continue;
            SCOPED_TRACE(testing::Message() << "geometry " << g.id << " q " << q << " mode "
                                            << mode << " M " << M << " tile " << t.rows);
            velkora::moe_dispatch_force(t.rows, t.lds);
            const velkora::MoeTileConfig tc = velkora::moe_tile_config(M);
            const auto recs = run(q, q_dn, M, mode);
            velkora::moe_dispatch_force(0, 0);
            ASSERT_EQ(recs.size(), 2u);
            const int64_t T = velkora::moe_max_tiles(M);
            const velkora::GroupedGemmTiles map = velkora::moe_tile_map(
                o.ids, o.te, o.meta, T, M, nullptr, static_cast<velkora::MoeExpertSet>(mode),
                mode == 2 ? 256 : 0);
            for (int role = 0; role < 2; ++role) {
              const int fmt = role == 0 ? q : q_dn;
              const Pick p = expected(fmt, mode, M, tc);
              const int64_t N = role == 0 ? 2 * g.I : g.H, cols = role == 0 ? g.I : g.H;
              const auto& r = recs[role];
              EXPECT_EQ(r.kernel, kernel_name(role, p.policy, fmt, g));
              EXPECT_EQ(r.grid.x, N / p.bn);
              EXPECT_EQ(r.grid.y, static_cast<unsigned>(T));
              EXPECT_EQ(r.grid.z, 1u);
              EXPECT_EQ(r.block.x, p.threads);
              EXPECT_EQ(r.dynamic_lds, 0u);
              EXPECT_EQ(r.params, role == 0 ? record_image(o.x, o.gu_q, o.gu_m, o.act, cols, map)
                                            : record_image(o.act, o.dn_q, o.dn_m, o.down, cols, map));
              seen.insert(r.kernel);
            }
          }
    }
    // The instance table, written out from the policy lists.
    for (int role = 0; role < 2; ++role)
      for (int32_t q : kFormats) {
        if (g.id == 3 && role == 1 && q != 8 && q != 20) continue;
        std::vector<std::string> ps = {"MoeDecodeDot2<1, 128>", "MoeDecodeDot2<2, 128>",
                                       "MoeDecodeDot2<4, 128>", "MoeDecodeWmmaBN<128>",
                                       "MoePrefillLds<64, 128>", "MoePrefillLds<128, 256>"};
        if (q != 2 && q != 3 && q != 4)
          for (const char* s : {"MoeDecodeDot2<1, 32>", "MoeDecodeDot2<2, 32>",
                                "MoeDecodeDot2<4, 32>", "MoeDecodeWmmaBN<32>",
                                "MoePrefillLds<128, 128>"})
            ps.push_back(s);
        for (const std::string& p : ps) want.insert(kernel_name(role, p, q, g));
      }
  }
  EXPECT_EQ(want.size(), 387u);
  EXPECT_EQ(seen, want);
}

}  // namespace

}  // namespace moe_kquant_record_test
