// The dual-format k-quant decode entry's predicate and launches, record-only: the eligibility
// table, the 128-byte record of both launches byte for byte, and one sweep over (geometry, format,
// M) that reaches all 126 instances through their narrow switches.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_kquant_dual.h"
#include "moe/moe_plan.h"
#include "moe/moe_sorted_layout.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/moe_expert_records.h"

namespace {

using velkora::test::fake;
using velkora::test::ScopedGeometry;

class DualRecords : public testing::Test {
 protected:
  void TearDown() override {
    velkora::moe_dispatch_force(0, 0);
    velkora::moe_kquant_narrow_force_max_m(4);
  }
};

// Eligibility: both shared formats Q8_0, the LDS flag of M's tile config clear, M at most the
// k-quant narrow maximum (signed: M 0 passes).
TEST_F(DualRecords, Predicate) {
  struct Row {
    const char* what;
    int32_t shared_gu, shared_dn;
    int64_t M;
    int32_t knob;              // moe_kquant_narrow_max_m
    int32_t tile_rows, lds;    // forced tile (0: by M)
    bool want;
  };
  const Row rows[] = {
      {"(8, 8) M 1", 8, 8, 1, 4, 0, 0, true},
      {"(8, 8) M 4", 8, 8, 4, 4, 0, 0, true},
      {"(8, 8) M 0", 8, 8, 0, 4, 0, 0, true},
      {"(8, 8) M 5", 8, 8, 5, 4, 0, 0, false},
      {"(8, 6)", 8, 6, 1, 4, 0, 0, false},
      {"(5, 8)", 5, 8, 1, 4, 0, 0, false},
      {"(6, 6)", 6, 6, 1, 4, 0, 0, false},
      {"knob 2, M 2", 8, 8, 2, 2, 0, 0, true},
      {"knob 2, M 3", 8, 8, 3, 2, 0, 0, false},
      {"knob 0, M 1", 8, 8, 1, 0, 0, 0, false},
      {"knob 0, M 0", 8, 8, 0, 0, 0, 0, true},
      {"LDS override 64, M 1", 8, 8, 1, 4, 64, 1, false},
      {"LDS override 128, M 1", 8, 8, 1, 4, 128, 1, false},
      {"decode override 64, M 1", 8, 8, 1, 4, 64, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    velkora::moe_kquant_narrow_force_max_m(r.knob);
    velkora::moe_dispatch_force(r.tile_rows, r.lds);
    EXPECT_EQ(velkora::moe_dual_ok(r.shared_gu, r.shared_dn, r.M), r.want);
  }
}

struct Geo {
  int32_t id;
  int H, I, E;
};
constexpr Geo kGeos[] = {{0, 2048, 512, 256}, {2, 4096, 2048, 256}, {3, 2560, 640, 512}};
constexpr int32_t kFormats[] = {2, 3, 4, 5, 6, 8, 20, 23};

// The kernel of (role, m, F) on geometry g: geometry 2's gate_up carries the split path's
// activation limit (X = 10000).
std::string kernel_name(int role, int m, int q, const Geo& g) {
  const int X = role == 0 && g.id == 2 ? 10000 : 0;
  return velkora::test::moe_expert_kernel(role, "MoeDecodeDot2<" + std::to_string(m) + ", 128>",
                                          "MoeWKQuantDual<" + std::to_string(q) + ", 8>", g.H, g.I,
                                          X, 1);
}

// grid or block as (x, y, z)
std::vector<unsigned> dims(dim3 d) { return {d.x, d.y, d.z}; }
std::vector<unsigned> dims(unsigned x, unsigned y, unsigned z) { return {x, y, z}; }

struct Operands {
  const vk::bf16* x = fake<vk::bf16>(0x10000);
  const uint32_t* gu_q = fake<uint32_t>(0x20000);
  const uint8_t* gu_m = fake<uint8_t>(0x28000);
  const uint32_t* dn_q = fake<uint32_t>(0x30000);
  const uint8_t* dn_m = fake<uint8_t>(0x38000);
  const uint32_t* sgu_q = fake<uint32_t>(0x90000);
  const uint8_t* sgu_m = fake<uint8_t>(0x98000);
  const uint32_t* sdn_q = fake<uint32_t>(0xa0000);
  const uint8_t* sdn_m = fake<uint8_t>(0xa8000);
  const int32_t* ids = fake<int32_t>(0x60000);
  const int32_t* te = fake<int32_t>(0x70000);
  const int32_t* meta = fake<int32_t>(0x80000);
  vk::bf16* act = fake<vk::bf16>(0x40000);
  vk::bf16* down = fake<vk::bf16>(0x50000);
};

std::vector<vkrt::LaunchRecord> run(int q_gu, int q_dn, int64_t M,
                                    const vk::bf16* hidden = nullptr) {
  const Operands o;
  vkrt::ScopedOptions opt({.record = true, .record_only = true});
  velkora::grouped_expert_gemm_kquant_dual(q_gu, q_dn, o.x, o.gu_q, o.gu_m, o.dn_q, o.dn_m,
                                           o.sgu_q, o.sgu_m, o.sdn_q, o.sdn_m, o.ids, o.te, o.meta,
                                           velkora::moe_max_tiles(M), M, o.act, o.down, hidden,
                                           nullptr);
  return vkrt::take_launches();
}

// The 128-byte record written out field by field: A 0, routed planes 8 and 16, shared planes 24
// and 32, E 40, zero 44, C 48, output columns 56, tile map 64 (its experts 104, zero 108, hidden
// copy 112, mode 120, extra 124).
std::vector<unsigned char> record_image(const void* a, const void* q, const void* m,
                                        const void* sq, const void* sm, int32_t E, const void* c,
                                        int64_t cols, int64_t T, int64_t M, int32_t experts,
                                        const void* hidden) {
  const Operands o;
  std::vector<unsigned char> img(128, 0);
  auto put = [&](size_t at, const auto& v) { std::memcpy(img.data() + at, &v, sizeof v); };
  put(0, a), put(8, q), put(16, m), put(24, sq), put(32, sm), put(40, E), put(48, c);
  put(56, cols), put(64, o.ids), put(72, o.te), put(80, o.meta), put(88, T), put(96, M);
  put(104, experts), put(112, hidden);
  return img;
}

// Geometry 0, M 1, routed formats 4 and 6: Dot2<1, 128> on (8, 9, 1) and (16, 9, 1), 128 threads,
// no dynamic LDS, the records byte for byte (bytes 44-47 and 108-111 zero, mode and extra 0).
TEST_F(DualRecords, Geometry0Record) {
  ScopedGeometry g(0);
  const Operands o;
  const vk::bf16* const copies[] = {nullptr, fake<vk::bf16>(0xb0000)};
  for (const vk::bf16* hidden : copies) {
    const auto r = run(4, 6, 1, hidden);
    ASSERT_EQ(r.size(), 2u);
    const int32_t experts = hidden != nullptr ? 256 : -1;
    EXPECT_EQ(r[0].kernel, kernel_name(0, 1, 4, kGeos[0]));
    EXPECT_EQ(r[1].kernel, kernel_name(1, 1, 6, kGeos[0]));
    EXPECT_EQ(dims(r[0].grid), dims(8, 9, 1));
    EXPECT_EQ(dims(r[1].grid), dims(16, 9, 1));
    for (const auto& l : r) {
      EXPECT_EQ(dims(l.block), dims(128, 1, 1));
      EXPECT_EQ(l.dynamic_lds, 0u);
      ASSERT_EQ(l.params.size(), 128u);
    }
    EXPECT_EQ(r[0].params, record_image(o.x, o.gu_q, o.gu_m, o.sgu_q, o.sgu_m, 256, o.act, 512,
                                        9, 1, experts, hidden));
    EXPECT_EQ(r[1].params, record_image(o.act, o.dn_q, o.dn_m, o.sdn_q, o.sdn_m, 256, o.down,
                                        2048, 9, 1, experts, hidden));
  }
}

// M 3 runs the m = 4 kernels, M 2 the m = 2 ones; M 0 takes m = 1 with an empty grid (nothing
// launched); geometry 3's down in format 20 on (20, T, 1).
TEST_F(DualRecords, EdgeCases) {
  {
    ScopedGeometry g(0);
    EXPECT_EQ(run(4, 4, 3)[0].kernel, kernel_name(0, 4, 4, kGeos[0]));
    EXPECT_EQ(run(4, 4, 2)[1].kernel, kernel_name(1, 2, 4, kGeos[0]));
    EXPECT_TRUE(run(4, 4, 0).empty());
  }
  {
    ScopedGeometry g(3);
    const auto r = run(8, 20, 4);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].kernel, kernel_name(1, 4, 20, kGeos[2]));
    EXPECT_EQ(dims(r[1].grid), dims(20, 44, 1));
    int32_t E = 0;
    std::memcpy(&E, r[1].params.data() + 40, 4);
    EXPECT_EQ(E, 512);
  }
}

// Every (geometry, format, M 1..4): grids (N / 128, T, 1), the shared id E and the output columns
// in each record; the kernels seen are exactly the 126 of the instance table.
TEST_F(DualRecords, SweepReachesEveryInstance) {
  std::set<std::string> seen, want;
  for (const Geo& g : kGeos) {
    ScopedGeometry scope(g.id);
    for (int32_t q : kFormats) {
      const int32_t q_dn = g.id == 3 && q != 8 && q != 20 ? 8 : q;
      for (int64_t M : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << "geometry " << g.id << " q " << q << " M " << M);
        const auto r = run(q, q_dn, M);
        ASSERT_EQ(r.size(), 2u);
        const int m = M == 3 ? 4 : static_cast<int>(M);
        for (int role = 0; role < 2; ++role) {
          const int64_t N = role == 0 ? 2 * g.I : g.H, cols = role == 0 ? g.I : g.H;
          EXPECT_EQ(r[role].kernel, kernel_name(role, m, role == 0 ? q : q_dn, g));
          EXPECT_EQ(dims(r[role].grid), dims(N / 128, velkora::moe_max_tiles(M), 1));
          int32_t E = 0;
          int64_t out_cols = 0;
          std::memcpy(&E, r[role].params.data() + 40, 4);
          std::memcpy(&out_cols, r[role].params.data() + 56, 8);
          EXPECT_EQ(E, g.E);
          EXPECT_EQ(out_cols, cols);
          seen.insert(r[role].kernel);
        }
      }
    }
    for (int role = 0; role < 2; ++role)
      for (int32_t q : kFormats) {
        if (g.id == 3 && role == 1 && q != 8 && q != 20) continue;
        for (int m : {1, 2, 4}) want.insert(kernel_name(role, m, q, g));
      }
  }
  EXPECT_EQ(want.size(), 126u);
  EXPECT_EQ(seen, want);
}

}  // namespace
