// The bf16 expert GEMMs through their entry (grouped_expert_gemm_bf16): every path against the
// expert FFN in double and against each other on the sorted layouts of one routing, the gate_up
// limit of geometry 2, the expert-set modes, and the launches of the path table.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "expert_fixture.h"
#include "moe/grouped_expert_gemm.h"
#include "moe/moe_experts_bf16.h"
#include "moe/moe_sorted_layout.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/moe_expert_records.h"

namespace {

using namespace moe_expert_test;
using velkora::test::fake;
using velkora::test::ScopedGeometry;

constexpr uint16_t kSentinel = 0x7e5a;  // a finite bf16 no kernel result here takes

// Forces a tile config for a scope ({0, 0}: the choice by M).
struct ScopedTile {
  ScopedTile(int32_t rows, int32_t lds) { velkora::moe_dispatch_force(rows, lds); }
  ~ScopedTile() { velkora::moe_dispatch_force(0, 0); }
};

// The layer input, the experts' weights and their double FFN per (expert, token).
struct Experts {
  // shared_only: the shared expert alone, in a one-expert tensor (for mode 2 calls).
  Experts(int32_t geometry, int64_t tokens, double w_scale, double x_scale, bool shared_only = false)
      : geo(geometry), s(active_shape()), M(tokens), tensors(s, shared_only ? 1 : s.E + 1) {
    std::mt19937 rng(7 + geometry);
    x = random_bf16(M * s.H, x_scale, rng);
    x_dev = std::make_unique<DeviceBuffer<uint16_t>>(x);
    std::vector<int32_t> used;
    for (int32_t e = 0; e < kRouted && !shared_only; ++e) used.push_back(e);
    used.push_back(static_cast<int32_t>(s.E));
    for (int32_t e : used) {
      ExpertWeights w{random_bf16(s.I * s.H, w_scale, rng), random_bf16(s.I * s.H, w_scale, rng),
                      random_bf16(s.H * s.I, 1.0 / std::sqrt(double(s.I)), rng)};
      shuffle_into(s, w, tensors, shared_only ? 0 : e);
      weights[e] = std::move(w);
    }
    std::vector<float> unused;
    make_routing(s, M, ids, unused);
  }
  int32_t routing_id(int64_t slot) const { return ids.at(slot); }
  // act (double, before rounding) of expert e on token t, cached.
  const std::vector<double>& act(int32_t e, int64_t t) {
    auto key = std::make_pair(e, t);
    auto it = acts.find(key);
    if (it == acts.end())
      it = acts.emplace(key, ref_act(s, weights.at(e), x.data() + t * s.H, geo == 2)).first;
    return it->second;
  }
  int32_t geo;
  ScopedGeometry scoped_geo{geo};
  Shape s;
  int64_t M;
  std::vector<uint16_t> x;
  std::unique_ptr<DeviceBuffer<uint16_t>> x_dev;
  ExpertTensors tensors;
  std::map<int32_t, ExpertWeights> weights;
  std::vector<int32_t> ids;  // the router's ids, slot by slot
  std::map<std::pair<int32_t, int64_t>, std::vector<double>> acts;
};

// One run of the entry: act and down_out as the kernels left them.
struct Result {
  std::vector<uint16_t> act, down;
};

Result run_entry(Experts& ex, const SortedWorkspace& sw, int64_t M_arg, bool shuffled_a,
                 int32_t mode = 0, const ExpertTensors* own = nullptr) {
  const Shape& s = ex.s;
  DeviceBuffer<uint16_t> act(sw.P * s.I), down(sw.P * s.H);
  act.fill(kSentinel);
  down.fill(kSentinel);
  const vk::bf16* hidden = nullptr;
  std::unique_ptr<DeviceBuffer<uint16_t>> copy;
  if (shuffled_a) {
    // The router's tile-layout copy (docs/moe.md): panels of t rows, rows M.. zero.
    const int64_t t = sw.tile_rows(), rows = (ex.M + t - 1) / t * t;
    std::vector<uint16_t> h(rows * s.H, 0);
    for (int64_t r = 0; r < ex.M; ++r)
      for (int64_t c = 0; c < s.H; ++c) {
        const int64_t block = ((r / t) * (s.H / 32) + c / 32) * (t / 32) + (r % t) / 32;
        const int64_t off = 1024 * block + 32 * (r % 32) + 8 * (((c % 32) / 8) ^ ((r % 32) / 2 % 4)) +
                            c % 8;
        h[off] = ex.x[r * s.H + c];
      }
    copy = std::make_unique<DeviceBuffer<uint16_t>>(h);
    hidden = reinterpret_cast<const vk::bf16*>(copy->get());
  }
  const ExpertTensors& w = own != nullptr ? *own : ex.tensors;
  velkora::grouped_expert_gemm_bf16(
      reinterpret_cast<const vk::bf16*>(ex.x_dev->get()),
      reinterpret_cast<const vk::bf16*>(w.gu.get()), reinterpret_cast<const vk::bf16*>(w.dn.get()),
      sw.ws.sorted_ids, sw.ws.tile_expert, sw.ws.sort_meta, sw.T, M_arg,
      reinterpret_cast<vk::bf16*>(act.get()), reinterpret_cast<vk::bf16*>(down.get()), hidden,
      nullptr, mode, mode == velkora::kMoeSharedExpert ? static_cast<int32_t>(s.E) : 0);
  EXPECT_EQ(hipGetLastError(), hipSuccess);  // the entry leaves its launches' status there
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
  return {act.host(), down.host()};
}

// Per slot: the act and down_out row of the slot, from a run on layout `sw`.
struct SlotRows {
  std::vector<std::vector<uint16_t>> act, down;
};
SlotRows by_slot(const Experts& ex, const SortedWorkspace& sw, const Result& r) {
  const int64_t slots = ex.M * ex.s.slots();
  SlotRows out{std::vector<std::vector<uint16_t>>(slots), std::vector<std::vector<uint16_t>>(slots)};
  for (int64_t row = 0; row < sw.P; ++row) {
    const int32_t slot = sw.sorted_ids[row];
    if (row / sw.tile_rows() >= sw.meta[0] || slot < 0) continue;
    out.act[slot].assign(r.act.begin() + row * ex.s.I, r.act.begin() + (row + 1) * ex.s.I);
    out.down[slot].assign(r.down.begin() + row * ex.s.H, r.down.begin() + (row + 1) * ex.s.H);
  }
  return out;
}

double rms(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

// got (bf16) against want (double): each value within a bf16 rounding of itself plus a share of
// the row's scale, and the row's normalised squared error at most 1e-4.
::testing::AssertionResult near_row(const std::vector<uint16_t>& got,
                                    const std::vector<double>& want, double row_share) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "row missing";
  const double scale = rms(want);
  double err = 0, ref = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = bf16_value(got[i]), d = g - want[i];
    err += d * d;
    ref += want[i] * want[i];
    if (!(std::fabs(d) <= std::fabs(want[i]) / 128 + row_share * scale))
      return ::testing::AssertionFailure() << "column " << i << ": " << g << " vs " << want[i];
  }
  if (!(err <= 1e-4 * ref)) return ::testing::AssertionFailure() << "normalised error " << err / ref;
  return ::testing::AssertionSuccess();
}

// Two paths' bf16 rows agree within a bf16 rounding (plus, for down, what one act rounding moves).
::testing::AssertionResult agree(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b,
                                 double row_share) {
  std::vector<double> bd(b.size());
  for (size_t i = 0; i < b.size(); ++i) bd[i] = bf16_value(b[i]);
  const double scale = rms(bd);
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = bf16_value(a[i]), y = bd[i];
    if (!(std::fabs(x - y) <= std::fabs(y) / 128 + row_share * scale))
      return ::testing::AssertionFailure() << "column " << i << ": " << x << " vs " << y;
  }
  return ::testing::AssertionSuccess();
}

// Every row outside `written` keeps the sentinel.
void expect_untouched(const SortedWorkspace& sw, const Result& r, int64_t I, int64_t H,
                      const std::function<bool(int64_t row)>& written, const std::string& what) {
  int64_t bad = 0;
  for (int64_t row = 0; row < sw.P; ++row) {
    if (written(row)) continue;
    for (int64_t c = 0; c < I; ++c) bad += r.act[row * I + c] != kSentinel;
    for (int64_t c = 0; c < H; ++c) bad += r.down[row * H + c] != kSentinel;
  }
  EXPECT_EQ(bad, 0) << what << ": values written outside the call's rows";
}

// One path of the table: the tile config the layout is sorted under, the M the entry is told (it
// picks the path) and whether gate_up reads the tile-layout copy.
struct PathCase {
  const char* name;
  int32_t tile_rows, lds;
  int64_t M_arg;
  bool shuffled_a;
};

// Geometry 0, 6 tokens: experts 0 and 1 get 20 and 23 rows and bucket E 11 (more than M), so
// 16-row tiles hold up to 16 real rows and the forced 64- and 128-row tiles all of a bucket. Every
// path computes every real row: against the double FFN (act from the bf16 inputs, down from the act
// row the kernel wrote) and against the narrow m = 1 kernel on the 16-row layout, slot by slot;
// padding rows and unused tiles keep the sentinel. One case a test, so they run in parallel.
class PathsAgree : public testing::TestWithParam<PathCase> {};

SlotRows run_path(Experts& ex, const PathCase& c) {
  ScopedTile tile(c.tile_rows, c.lds);
  const SortedWorkspace sw(ex.s, ex.M);
  const Result r = run_entry(ex, sw, c.M_arg, c.shuffled_a);
  expect_untouched(
      sw, r, ex.s.I, ex.s.H,
      [&](int64_t row) { return sw.bucket_of_row(row) >= 0 && sw.sorted_ids[row] >= 0; }, c.name);
  return by_slot(ex, sw, r);
}

TEST_P(PathsAgree, WithTheFfnAndTheNarrowKernel) {
  const PathCase& c = GetParam();
  Experts ex(0, 6, 2.0 / std::sqrt(2048.0), 1.0);
  const Shape& s = ex.s;
  const SlotRows rows = run_path(ex, c);
  const SlotRows first = run_path(ex, PathCase{"Dot2<1>", 0, 0, 1, false});
  for (int64_t slot = 0; slot < ex.M * s.slots(); ++slot) {
    const int32_t id = ex.routing_id(slot);
    const int32_t e = id >= 0 && id < s.E ? id : static_cast<int32_t>(s.E);
    const std::vector<double>& act = ex.act(e, slot / s.slots());
    ASSERT_TRUE(near_row(rows.act[slot], act, 1.0 / 1024)) << "act of slot " << slot;
    // down in double from the act row the kernel wrote
    std::vector<double> act_bf16(s.I);
    for (int64_t i = 0; i < s.I; ++i) act_bf16[i] = bf16_value(rows.act[slot][i]);
    ASSERT_TRUE(near_row(rows.down[slot], ref_down(s, ex.weights.at(e), act_bf16), 1.0 / 4096))
        << "down_out of slot " << slot;
    ASSERT_TRUE(agree(rows.act[slot], first.act[slot], 1.0 / 4096)) << "act of slot " << slot;
    ASSERT_TRUE(agree(rows.down[slot], first.down[slot], 1.0 / 128)) << "down of slot " << slot;
  }
}

INSTANTIATE_TEST_SUITE_P(
    MoeExpertsBf16, PathsAgree,
    testing::Values(PathCase{"Dot2_2", 0, 0, 2, false}, PathCase{"Dot2_3", 0, 0, 3, false},
                    PathCase{"Dot2_4", 0, 0, 4, false}, PathCase{"WmmaBN", 0, 0, 6, false},
                    PathCase{"WmmaBN_tile64", 64, 0, 6, false},
                    PathCase{"WmmaBN_tile128", 128, 0, 6, false},
                    PathCase{"Dot2_3_tile128", 128, 0, 3, false},
                    PathCase{"Lds64", 64, 1, 6, false},
                    PathCase{"Lds128_shuffled_a", 128, 1, 6, true}),
    [](const testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// With and without the tile-layout copy, gate_up gives the same bits on every path that reads A.
TEST(MoeExpertsBf16, TileLayoutCopyGivesTheSameBits) {
  Experts ex(0, 6, 2.0 / std::sqrt(2048.0), 1.0);
  for (const auto& [rows, lds, M_arg] :
       {std::tuple{64, 1, 6}, std::tuple{64, 0, 6}, std::tuple{128, 0, 1}}) {
    ScopedTile tile(rows, lds);
    const SortedWorkspace sw(ex.s, ex.M);
    const Result plain = run_entry(ex, sw, M_arg, false), copy = run_entry(ex, sw, M_arg, true);
    EXPECT_EQ(plain.act, copy.act) << rows << " " << lds << " " << M_arg;
    EXPECT_EQ(plain.down, copy.down) << rows << " " << lds << " " << M_arg;
  }
}

// Mode 1 writes the routed buckets' rows only, mode 2 (extra E, the shared expert's own one-expert
// tensors) bucket E's only; both give the bits of the plain call there, and every other row keeps
// the sentinel. On a narrow, a wide and an LDS path.
TEST(MoeExpertsBf16, ExpertSetsWriteOnlyTheirRows) {
  Experts ex(0, 6, 2.0 / std::sqrt(2048.0), 1.0);
  const Shape& s = ex.s;
  ExpertTensors shared(s, 1);
  shuffle_into(s, ex.weights.at(static_cast<int32_t>(s.E)), shared, 0);
  for (const auto& [rows, lds, M_arg] :
       {std::tuple{0, 0, 2}, std::tuple{0, 0, 6}, std::tuple{64, 1, 6}}) {
    SCOPED_TRACE(testing::Message() << rows << " " << lds << " " << M_arg);
    ScopedTile tile(rows, lds);
    const SortedWorkspace sw(s, ex.M);
    const Result all = run_entry(ex, sw, M_arg, false);
    const Result routed = run_entry(ex, sw, M_arg, false, velkora::kMoeRoutedExperts);
    const Result own = run_entry(ex, sw, M_arg, false, velkora::kMoeSharedExpert, &shared);
    auto real = [&](int64_t row) { return sw.bucket_of_row(row) >= 0 && sw.sorted_ids[row] >= 0; };
    auto is_routed = [&](int64_t row) { return real(row) && sw.bucket_of_row(row) < s.E; };
    auto is_shared = [&](int64_t row) { return real(row) && sw.bucket_of_row(row) == s.E; };
    expect_untouched(sw, routed, s.I, s.H, is_routed, "mode 1");
    expect_untouched(sw, own, s.I, s.H, is_shared, "mode 2");
    int64_t routed_rows = 0, shared_rows = 0;
    for (int64_t row = 0; row < sw.P; ++row) {
      const Result* r = is_routed(row) ? &routed : is_shared(row) ? &own : nullptr;
      if (r == nullptr) continue;
      (is_routed(row) ? routed_rows : shared_rows)++;
      ASSERT_TRUE(std::equal(all.act.begin() + row * s.I, all.act.begin() + (row + 1) * s.I,
                             r->act.begin() + row * s.I))
          << "act row " << row;
      ASSERT_TRUE(std::equal(all.down.begin() + row * s.H, all.down.begin() + (row + 1) * s.H,
                             r->down.begin() + row * s.H))
          << "down row " << row;
    }
    EXPECT_GT(shared_rows, ex.M);  // bucket E holds the invalid slots too
    EXPECT_EQ(routed_rows + shared_rows, ex.M * s.slots());
  }
}

// Geometry 2's gate_up limits g to 10 and u to [-10, 10] before silu(g) u: with inputs that drive
// g and u far past them, the rows follow the limited FFN, on a narrow and a wide path (the shared
// expert's rows, through a mode-2 call with its own tensors).
TEST(MoeExpertsBf16, Geometry2GateUpLimit) {
  Experts ex(2, 5, 8.0 / std::sqrt(4096.0), 4.0, true);
  const Shape& s = ex.s;
  const int32_t E = static_cast<int32_t>(s.E);
  int64_t beyond = 0, checked = 0;
  for (int64_t M_arg : {1, 5}) {
    const SortedWorkspace sw(s, ex.M);
    const SlotRows rows = by_slot(
        ex, sw, run_entry(ex, sw, M_arg, false, velkora::kMoeSharedExpert, &ex.tensors));
    for (int64_t slot = 0; slot < ex.M * s.slots(); ++slot) {
      const int32_t id = sw.routing[slot];
      if (id >= 0 && id < E) continue;
      const int64_t t = slot / s.slots();
      const std::vector<double>& act = ex.act(E, t);
      ASSERT_TRUE(near_row(rows.act[slot], act, 1.0 / 1024)) << "slot " << slot << " M " << M_arg;
      const std::vector<double> unlimited = ref_act(s, ex.weights.at(E), ex.x.data() + t * s.H, false);
      for (int64_t i = 0; i < s.I; ++i) beyond += std::fabs(unlimited[i] - act[i]) > 1.0;
      ++checked;
    }
  }
  EXPECT_GT(checked, 10);
  EXPECT_GT(beyond, 100);  // the limit changed many values: the inputs do reach past it
}

// ---- launches ---------------------------------------------------------------------------------------

// The registered name of a bf16 expert kernel (role as the name spells it: (MoeRole)0 or 1).
std::string kernel_name(int role, const std::string& policy, int H, int I, int X) {
  return velkora::test::moe_expert_kernel(role, policy, "MoeWBf16", H, I, X, 1);
}

// The 96-byte record: A, W, C, output columns, then the tile map.
std::vector<unsigned char> record_image(const void* a, const void* w, const void* c, int64_t cols,
                                        const velkora::GroupedGemmTiles& map) {
  std::vector<unsigned char> img(96, 0);
  std::memcpy(img.data(), &a, 8);
  std::memcpy(img.data() + 8, &w, 8);
  std::memcpy(img.data() + 16, &c, 8);
  std::memcpy(img.data() + 24, &cols, 8);
  std::memcpy(img.data() + 32, &map, 64);
  return img;
}

// The path table of the entry on every MoE geometry, record-only: the policy of each M, grid
// (N / 128, T), block and the record image of both launches, gate_up first.
TEST(MoeExpertsBf16, PathTableLaunches) {
  struct Geo {
    int32_t id;
    int H, I, X;
  };
  const Geo geos[] = {{0, 2048, 512, 0}, {2, 4096, 2048, 10000}, {3, 2560, 640, 0}};
  struct Row {
    int64_t M;
    const char* policy;
    unsigned block;
  };
  const Row rows[] = {{1, "MoeDecodeDot2<1, 128>", 128},   {2, "MoeDecodeDot2<2, 128>", 128},
                      {3, "MoeDecodeDot2<3, 128>", 128},   {4, "MoeDecodeDot2<4, 128>", 128},
                      {5, "MoeDecodeWmmaBN<128>", 256},    {768, "MoeDecodeWmmaBN<128>", 256},
                      {769, "MoePrefillLds<64, 128>", 512}, {2048, "MoePrefillLds<64, 128>", 512},
                      {2049, "MoePrefillLds<128, 128>", 512}};
  auto* x = fake<vk::bf16>(0x10000), *gu = fake<vk::bf16>(0x20000), *dn = fake<vk::bf16>(0x30000);
  auto* act = fake<vk::bf16>(0x40000), *down = fake<vk::bf16>(0x50000);
  auto* ids = fake<int32_t>(0x60000), *te = fake<int32_t>(0x70000), *meta = fake<int32_t>(0x80000);
  for (const Geo& g : geos) {
    ScopedGeometry geometry(g.id);
    for (const Row& r : rows) {
      for (const vk::bf16* hidden : {static_cast<const vk::bf16*>(nullptr), fake<const vk::bf16>(0x90000)}) {
        SCOPED_TRACE(testing::Message() << "geometry " << g.id << " M " << r.M);
        vkrt::ScopedOptions o({.record = true, .record_only = true});
        const int64_t T = velkora::moe_max_tiles(r.M);
        velkora::grouped_expert_gemm_bf16(x, gu, dn, ids, te, meta, T, r.M, act, down, hidden,
                                          nullptr, 0, 0);
        const auto recs = vkrt::take_launches();
        ASSERT_EQ(recs.size(), 2u);
        const velkora::GroupedGemmTiles map = velkora::moe_tile_map(
            ids, te, meta, T, r.M, hidden, velkora::kMoeAllExperts, 0);
        EXPECT_EQ(map.experts, hidden != nullptr ? (g.id == 3 ? 512 : 256) : -1);
        for (int role = 0; role < 2; ++role) {
          const auto& rec = recs[role];
          const int64_t N = role == 0 ? 2 * g.I : g.H, cols = role == 0 ? g.I : g.H;
          EXPECT_EQ(rec.kernel, kernel_name(role, r.policy, g.H, g.I, role == 0 ? g.X : 0));
          EXPECT_EQ(rec.grid.x, N / 128);
          EXPECT_EQ(rec.grid.y, static_cast<unsigned>(T));
          EXPECT_EQ(rec.grid.z, 1u);
          EXPECT_EQ(rec.block.x, r.block);
          EXPECT_EQ(rec.dynamic_lds, 0u);
          EXPECT_EQ(rec.status, hipSuccess);
          EXPECT_EQ(rec.params, role == 0 ? record_image(x, gu, act, cols, map)
                                          : record_image(act, dn, down, cols, map));
        }
      }
    }
  }
}

// M = 0 (T = 0) takes the narrow path with an empty grid: nothing is launched.
TEST(MoeExpertsBf16, NoRowsLaunchNothing) {
  ScopedGeometry geometry(0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  velkora::grouped_expert_gemm_bf16(fake<vk::bf16>(0x10), fake<vk::bf16>(0x20),
                                    fake<vk::bf16>(0x30), fake<int32_t>(0x40),
                                    fake<int32_t>(0x50), fake<int32_t>(0x60), 0, 0,
                                    fake<vk::bf16>(0x70), fake<vk::bf16>(0x80), nullptr, nullptr,
                                    0, 0);
  velkora::moe_experts_bf16(fake<vk::bf16>(0x10), fake<vk::bf16>(0x20), fake<vk::bf16>(0x30),
                            fake<vk::bf16>(0x90), nullptr, 0, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// The expert half: sort, both expert GEMMs on one path, scatter-reduce, in that order.
TEST(MoeExpertsBf16, ExpertHalfLaunchOrder) {
  ScopedGeometry geometry(0);
  for (int64_t M : {1, 1000}) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    velkora::moe_experts_bf16(fake<vk::bf16>(0x10000), fake<vk::bf16>(0x20000),
                              fake<vk::bf16>(0x30000), fake<vk::bf16>(0x40000),
                              fake(0x1000000), M, nullptr);
    std::vector<std::string> names;  // unqualified, without template arguments
    for (const auto& r : vkrt::take_launches()) {
      const std::string n = r.kernel.substr(0, r.kernel.find('<'));
      names.push_back(n.substr(n.rfind("::") + 2));
    }
    std::vector<std::string> want =
        M == 1 ? std::vector<std::string>{"moe_sort_one_stage_kernel"}
               : std::vector<std::string>{"moe_sort_count_kernel", "moe_sort_cumsum_kernel",
                                          "moe_sort_place_pad_kernel"};
    want.insert(want.end(), {"gemm_kernel", "gemm_kernel", "moe_scatter_reduce_kernel"});
    EXPECT_EQ(names, want) << "M " << M;
  }
}

}  // namespace
