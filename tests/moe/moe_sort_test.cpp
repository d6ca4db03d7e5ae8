// The token sort: the sorted layout's properties over a table of routings in both forms, its
// independence of the compute-unit count, the chain routing -> sort -> scatter-reduce read through
// the layout, the launches, and the fatal reports.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "moe/moe_plan.h"
#include "moe/moe_sort.h"
#include "moe/moe_sorted_layout.h"
#include "moe/scatter_reduce.h"
#include "moe_reference.h"
#include "moe_test_util.h"
#include "support/device_buffer.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace moe_sort_test {

namespace {

using namespace moe_test;
using velkora::MoeTileConfig;
using velkora::test::DeviceBuffer;
using velkora::test::fatal_regex;
using velkora::test::ScopedGeometry;

template <class T>
std::vector<T> download(const T* p, int64_t n) {
  std::vector<T> v(n);
  if (n > 0 && hipMemcpy(v.data(), p, n * sizeof(T), hipMemcpyDeviceToHost) != hipSuccess)
    throw std::runtime_error("hipMemcpy");
  return v;
}
template <class T>
void upload(T* p, const std::vector<T>& v) {
  if (!v.empty() &&
      hipMemcpy(p, v.data(), v.size() * sizeof(T), hipMemcpyHostToDevice) != hipSuccess)
    throw std::runtime_error("hipMemcpy");
}

// ---- routings -----------------------------------------------------------------------------------

// The router's rows for M tokens: k + 1 (id, weight) entries each, entry k the shared expert E.
struct Routing {
  int64_t M;
  std::vector<int32_t> ids;
  std::vector<float> weights;
};

enum class Kind {
  kRandom,   // k distinct random experts a token
  kSkewed,   // every routed slot of every token to expert 3
  kSpread,   // slot j of token t to expert (t k + j) mod E: every expert used
  kInvalid,  // the upper half of each row the router's invalid slots (E, weight 0), and ids
             // outside 0..E on odd tokens
};

Routing make_routing(const Geo& g, Kind kind, int64_t M, uint32_t seed) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<float> weight(0.05f, 1.0f);
  std::vector<int32_t> experts(g.E);
  std::iota(experts.begin(), experts.end(), 0);
  const int32_t E = static_cast<int32_t>(g.E), outside[] = {-1, E + 7, INT_MAX};
  Routing r{M, {}, {}};
  for (int64_t t = 0; t < M; ++t) {
    std::shuffle(experts.begin(), experts.end(), rng);
    for (int64_t j = 0; j <= g.k; ++j) {
      int32_t id = experts[j];
      float w = weight(rng);
      if (j == g.k)
        id = E;
      else if (kind == Kind::kSkewed)
        id = 3;
      else if (kind == Kind::kSpread)
        id = static_cast<int32_t>((t * g.k + j) % g.E);
      else if (kind == Kind::kInvalid && j >= g.k / 2) {
        id = t % 2 && j == g.k / 2 ? outside[t / 2 % 3] : E;
        w = 0.0f;
      }
      r.ids.push_back(id);
      r.weights.push_back(w);
    }
  }
  return r;
}

// The bucket a routing id belongs to.
int32_t bucket_of(const Geo& g, int32_t id) { return id >= 0 && id < g.E ? id : int32_t(g.E); }

// ---- running the sort ---------------------------------------------------------------------------

// The sorted layout as the sort left it, with the plan it was sized by.
struct Sorted {
  int64_t T, P, tile;
  std::vector<int32_t> sorted_ids, tile_expert, meta, slot_index;
  std::vector<float> sorted_weights;
  bool operator==(const Sorted& o) const {
    return T == o.T && P == o.P && tile == o.tile && sorted_ids == o.sorted_ids &&
           tile_expert == o.tile_expert && meta == o.meta && slot_index == o.slot_index &&
           std::memcmp(sorted_weights.data(), o.sorted_weights.data(), 4 * sorted_weights.size()) ==
               0;
  }
};

// A workspace of moe_workspace_bytes(M) whose sort and routing slabs hold 0x5a bytes (neither -1
// nor 0 nor NaN, so a row the sort should write and did not shows). The expert slabs stay untouched
// address space.
struct Workspace {
  explicit Workspace(int64_t M) {
    if (hipMalloc(&base, velkora::moe_workspace_bytes(M)) != hipSuccess)
      throw std::runtime_error("hipMalloc");
    slabs = velkora::moe_workspace_carve(M, base);
    auto* begin = static_cast<char*>(base);
    auto* end = begin + slabs.total;
    (void)hipMemset(begin, 0x5a, reinterpret_cast<char*>(slabs.router_logits) - begin);
    (void)hipMemset(slabs.sorted_weights, 0x5a,
                    end - reinterpret_cast<char*>(slabs.sorted_weights));
  }
  ~Workspace() { (void)hipFree(base); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  void* base = nullptr;
  velkora::MoeWorkspace slabs;
};

// Writes the routing where the router writes it. The chain test's routing step: moe_router, once
// it is built, takes this place.
void route_into(const Workspace& ws, const Routing& r) {
  upload(ws.slabs.topk_ids, r.ids);
  upload(ws.slabs.topk_weights, r.weights);
}

Sorted read_sorted(const Workspace& ws, int64_t M, int64_t slots) {
  const velkora::MoeWorkspace& w = ws.slabs;
  Sorted s;
  s.T = velkora::moe_max_tiles(M);
  s.P = velkora::moe_padded_rows(M);
  s.tile = velkora::moe_tile_config(M).tile_rows;
  s.sorted_ids = download(w.sorted_ids, s.P);
  s.sorted_weights = download(w.sorted_weights, s.P);
  s.tile_expert = download(w.tile_expert, s.T);
  s.meta = download(w.sort_meta, velkora::kMetaWords);
  s.slot_index = download(w.slot_index, M * slots);
  return s;
}

void run_sort(const Workspace& ws, int64_t M) {
  const velkora::MoeWorkspace& w = ws.slabs;
  velkora::moe_sort(w.topk_ids, w.topk_weights, w.sorted_ids, w.tile_expert, w.sort_meta,
                    w.sorted_weights, w.slot_index, w.sort_counts, M, nullptr);
}

// Routes and sorts on a fresh workspace, blocks in `order`; `launches` receives how many kernels
// the sort enqueued.
Sorted sort(const Geo& g, const Routing& r, size_t* launches = nullptr,
            vkrt::Order order = vkrt::default_order()) {
  Workspace ws(r.M);
  route_into(ws, r);
  vkrt::ScopedOptions o({.record = true, .order = order, .seed = 11});
  run_sort(ws, r.M);
  const auto recs = vkrt::take_launches();
  for (const auto& rec : recs)
    if (rec.status != hipSuccess) throw std::runtime_error("sort launch failed: " + rec.kernel);
  if (launches) *launches = recs.size();
  return read_sorted(ws, r.M, g.k + 1);
}

// ---- the layout's properties --------------------------------------------------------------------

// Checks everything the sorted-layout contract promises, with no reference layout: every slot in
// exactly one row, expert-pure tiles each bucket padded to whole tiles in bucket order, padding
// marked and weightless, slot_index the inverse of sorted_ids, the weights carried, the tile
// experts and the meta record, and slot order within a bucket.
void check_layout(Mismatches& m, const Geo& g, const Routing& r, const Sorted& s) {
  const int64_t S = g.k + 1, A = r.M * S, B = g.E + 1, t = s.tile;
  const int32_t used = s.meta[velkora::kMetaUsedTiles];
  const int32_t shared = s.meta[velkora::kMetaSharedTile];
  m.eq("meta tile rows", s.meta[velkora::kMetaTileRows], t);
  for (int i = 3; i < velkora::kMetaWords; ++i)
    m.eq("meta word " + std::to_string(i), s.meta[i], 0);
  m.expect("used tiles " + std::to_string(used) + " within 0..T " + std::to_string(s.T),
           used >= 0 && used <= s.T);
  if (used < 0 || used > s.T) return;

  // Bucket sizes, and the tiles they need.
  std::vector<int64_t> count(B, 0);
  for (int32_t id : r.ids) ++count[bucket_of(g, id)];
  int64_t tiles = 0, routed_tiles = 0;
  for (int64_t b = 0; b < B; ++b) {
    tiles += (count[b] + t - 1) / t;
    if (b < g.E) routed_tiles = tiles;
  }
  m.eq("used tiles", used, tiles);
  m.eq("first tile of bucket E", shared, routed_tiles);

  // Tiles: buckets in increasing order, bucket E from `shared` on, -1 past the used ones.
  int bad = 0;
  auto fail = [&](const std::string& what) {
    if (++bad <= 8) m.expect(what, false);
  };
  for (int64_t i = 0; i < s.T; ++i) {
    const int32_t e = s.tile_expert[i];
    if (i >= used) {
      if (e != velkora::kMoeNoTile)
        fail("tile " + std::to_string(i) + " past the used ones: " + std::to_string(e));
    } else if (e < 0 || e >= B || (i > 0 && e < s.tile_expert[i - 1]) ||
               (e == g.E) != (i >= shared)) {
      fail("tile " + std::to_string(i) + " expert " + std::to_string(e));
    }
  }
  if (bad) return;

  // Rows of the used tiles.
  std::vector<int64_t> seen(A, 0);
  std::vector<int64_t> last_slot(B, -1);
  for (int64_t row = 0; row < used * t; ++row) {
    const int32_t e = s.tile_expert[row / t], id = s.sorted_ids[row];
    const std::string at =
        "row " + std::to_string(row) + " (tile expert " + std::to_string(e) + ")";
    if (id == velkora::kMoePadRow) {
      if (s.sorted_weights[row] != 0.0f)
        fail(at + ": padding weighs " + std::to_string(s.sorted_weights[row]));
      const int64_t in_bucket = row - (row / t) * t;  // padding only after the bucket's real rows
      if (row + 1 < used * t && s.tile_expert[(row + 1) / t] == e &&
          s.sorted_ids[row + 1] != velkora::kMoePadRow)
        fail(at + ": padding before a real row (" + std::to_string(in_bucket) + ")");
      continue;
    }
    if (id < 0 || id >= A) {
      fail(at + ": slot " + std::to_string(id));
      continue;
    }
    ++seen[id];
    if (bucket_of(g, r.ids[id]) != e)
      fail(at + ": slot " + std::to_string(id) + " of id " + std::to_string(r.ids[id]));
    if (s.slot_index[id] != row)
      fail(at + ": slot_index[" + std::to_string(id) + "] = " + std::to_string(s.slot_index[id]));
    if (std::memcmp(&s.sorted_weights[row], &r.weights[id], 4) != 0)
      fail(at + ": weight " + std::to_string(s.sorted_weights[row]) + " for " +
           std::to_string(r.weights[id]));
    if (id <= last_slot[e])
      fail(at + ": slot " + std::to_string(id) + " after slot " + std::to_string(last_slot[e]));
    last_slot[e] = id;
  }
  for (int64_t id = 0; id < A; ++id)
    if (seen[id] != 1)
      fail("slot " + std::to_string(id) + " appears " + std::to_string(seen[id]) + " times");
}

struct Form {
  const char* name;
  int32_t tile_rows, lds;  // the forced tile; 0 rows: the automatic one (M <= 768: tile 16)
  size_t launches;
};
constexpr Form kForms[] = {{"one-stage tile 16", 0, 0, 1},
                           {"one-stage forced (64, 0)", 64, 0, 1},
                           {"three-stage tile 64", 64, 1, 3},
                           {"three-stage tile 128", 128, 1, 3}};

struct RoutingCase {
  const char* name;
  Kind kind;
  int64_t M;
};
constexpr RoutingCase kRoutings[] = {{"random", Kind::kRandom, 37},
                                     {"skewed", Kind::kSkewed, 300},
                                     {"spread", Kind::kSpread, 300},
                                     {"M = 0", Kind::kRandom, 0},
                                     {"invalid slots", Kind::kInvalid, 50}};

using MoeSort = KnobTest;

TEST_F(MoeSort, LayoutPropertiesOverRoutingsAndForms) {
  for (const Geo& g : kGeos) {
    ScopedGeometry scope(g.id);
    for (const Form& f : kForms) {
      velkora_moe_dispatch_force(f.tile_rows, f.lds);
      for (const RoutingCase& c : kRoutings) {
        SCOPED_TRACE("geometry " + std::to_string(g.id) + ", " + f.name + ", " + c.name);
        const Routing r = make_routing(g, c.kind, c.M, 7 * g.id + static_cast<uint32_t>(c.kind));
        size_t launches = 0;
        const Sorted s = sort(g, r, &launches);
        EXPECT_EQ(launches, f.launches);
        Mismatches m;
        check_layout(m, g, r, s);
        EXPECT_EQ(m.text, "");
      }
    }
  }
}

// The three-stage layout is the same bytes at every compute-unit count and block order, and the
// same as the one-stage layout of its tile (slot order within a bucket): one process per count.
TEST(MoeSortUnits, ThreeStageIndependentOfUnitCount) {
  // The sanitizers' run: the fewest and the most units, the extremes of the counts region.
  const std::vector<const char*> counts = velkora::test::kSanitized
                                              ? std::vector<const char*>{"1", "1024"}
                                              : std::vector<const char*>{"1", "7", "80", "1024"};
  for (const char* cus : counts) {
    with_cus(cus, [](Mismatches& m) {
      for (const Geo& g : kGeos) {
        velkora_select_geometry(g.id);
        for (const auto& [kind, tile] :
             {std::pair{Kind::kRandom, 64}, std::pair{Kind::kSkewed, 128}}) {
          const Routing r = make_routing(g, kind, 300, 3 + g.id);
          const std::string at =
              "geometry " + std::to_string(g.id) + " tile " + std::to_string(tile) + ": ";
          velkora_moe_dispatch_force(tile, 0);
          const Sorted one = sort(g, r);
          velkora_moe_dispatch_force(tile, 1);
          const Sorted three = sort(g, r, nullptr, vkrt::Order::Random);
          Mismatches layout;
          check_layout(layout, g, r, three);
          m.eq(at + "layout", layout.text, "");
          m.expect(at + "three-stage bytes differ from one-stage bytes", three == one);
        }
      }
    });
  }
}

// At 40 compute units the counts region is 257 x 41 x 4 and 513 x 41 x 4 bytes; the three stages
// write its last row (the bucket offsets) and nothing past it.
TEST(MoeSortUnits, CountsRegionAt40Units) {
  with_cus("40", [](Mismatches& m) {
    for (const Geo& g : kGeos) {
      velkora_select_geometry(g.id);
      const int64_t want = g.E == 256 ? 42148 : 84132;
      m.eq("geometry " + std::to_string(g.id) + " counts bytes", velkora::moe_sort_counts_bytes(),
           want);
      velkora_moe_dispatch_force(64, 1);
      const Routing r = make_routing(g, Kind::kRandom, 40, 9);
      Workspace ws(r.M);
      route_into(ws, r);
      run_sort(ws, r.M);
      const auto bytes =
          download(reinterpret_cast<const uint8_t*>(ws.slabs.sort_counts), r256(want));
      const int64_t offsets = want - 4 * (g.E + 1);
      m.expect("offsets row written", std::none_of(bytes.begin() + offsets, bytes.begin() + want,
                                                   [](uint8_t b) { return b == 0x5a; }));
      m.expect("nothing past the region",
               std::all_of(bytes.begin() + want, bytes.end(), [](uint8_t b) { return b == 0x5a; }));
    }
  });
}

// ---- the chain ----------------------------------------------------------------------------------

// The reference's routing of M tokens: k distinct experts with weights in [0.25, 1], the shared
// expert last; token 0 also carries one of the router's invalid slots (id E, weight 0).
std::vector<moe_ref::Route> reference_routing(const moe_ref::Shape& s, int64_t M, uint32_t seed) {
  std::mt19937 rng(seed);
  velkora::test::UniformReal<double> weight(0.25, 1.0);
  std::vector<int32_t> experts(s.E);
  std::iota(experts.begin(), experts.end(), 0);
  std::vector<moe_ref::Route> routes(M);
  for (int64_t t = 0; t < M; ++t) {
    std::shuffle(experts.begin(), experts.end(), rng);
    for (int64_t j = 0; j < s.slots(); ++j) {
      routes[t].expert.push_back(j < s.k ? experts[j] : static_cast<int32_t>(s.E));
      routes[t].weight.push_back(static_cast<float>(weight(rng)));
    }
  }
  if (M > 0) routes[0].expert[1] = static_cast<int32_t>(s.E), routes[0].weight[1] = 0.0;
  return routes;
}

Routing router_rows(const std::vector<moe_ref::Route>& routes) {
  Routing r{static_cast<int64_t>(routes.size()), {}, {}};
  for (const moe_ref::Route& route : routes)
    for (size_t j = 0; j < route.expert.size(); ++j) {
      r.ids.push_back(route.expert[j]);
      r.weights.push_back(static_cast<float>(route.weight[j]));
    }
  return r;
}

// Stands in for the expert FFN: a bf16-exact value per (expert, token, column).
double expert_value(int64_t expert, int64_t token, int64_t c) {
  return static_cast<double>((expert * 37 + token * 11 + c * 5) % 15 - 7) * 0.25;
}

float bf16_to_float(uint16_t b) { return vk::bits_float(static_cast<uint32_t>(b) << 16); }

// Routing, sort, then every down_out row filled as its tile's expert would compute it for its
// slot's token, then the scatter-reduce: the output is the dense layer's weighted sum with
// expert_value in place of the experts. Both forms, every geometry.
TEST_F(MoeSort, ChainRoutingSortScatterReduce) {
  const std::pair<MoeTileConfig, int64_t> forms[] = {{{0, 0}, 5}, {{64, 1}, 9}, {{128, 1}, 9}};
  for (const Geo& g : kGeos) {
    ScopedGeometry scope(g.id);
    const moe_ref::Shape shape = moe_ref::active_shape();
    for (const auto& [tile, M] : forms) {
      SCOPED_TRACE("geometry " + std::to_string(g.id) + ", tile " + std::to_string(tile.tile_rows) +
                   ", M " + std::to_string(M));
      velkora_moe_dispatch_force(tile.tile_rows, tile.lds);
      const std::vector<moe_ref::Route> routes = reference_routing(shape, M, 100 + g.id);
      Workspace ws(M);
      route_into(ws, router_rows(routes));
      run_sort(ws, M);
      const Sorted s = read_sorted(ws, M, shape.slots());

      std::vector<uint16_t> row(g.H);
      for (int64_t r = 0; r < int64_t{s.meta[velkora::kMetaUsedTiles]} * s.tile; ++r) {
        const int32_t slot = s.sorted_ids[r];
        if (slot < 0) continue;
        for (int64_t c = 0; c < g.H; ++c)
          row[c] = vk::to_bf16(static_cast<float>(expert_value(s.tile_expert[r / s.tile],
                                                               slot / shape.slots(), c)))
                       .bits;
        upload(reinterpret_cast<uint16_t*>(ws.slabs.down_out) + r * g.H, row);
      }
      DeviceBuffer<uint16_t> out(M * g.H);
      velkora::moe_scatter_reduce(ws.slabs.down_out, ws.slabs.sorted_weights, ws.slabs.slot_index,
                                  reinterpret_cast<vk::bf16*>(out.get()), M, nullptr);

      const std::vector<double> want = moe_ref::dense_moe(
          shape, M, [&](int64_t t) { return routes[t]; },
          [&](int32_t e, int64_t t) {
            std::vector<double> y(g.H);
            for (int64_t c = 0; c < g.H; ++c) y[c] = expert_value(e, t, c);
            return y;
          });
      const std::vector<uint16_t> got = out.host();
      int bad = 0;
      for (int64_t i = 0; i < M * g.H; ++i) {
        const double w = want[i], y = bf16_to_float(got[i]);
        if (!(std::fabs(y - w) <= std::ldexp(std::fabs(w), -8) + 1e-6) && ++bad <= 5)
          ADD_FAILURE() << "token " << i / g.H << " column " << i % g.H << ": " << y << " vs " << w;
      }
      EXPECT_EQ(bad, 0);
    }
  }
}

// What an expert launch over the tile map does with workgroup y, for each expert set: 7 used tiles,
// bucket E from tile 5 on.
TEST(MoeSortedLayout, LaunchTileAndWeightIndexOfEachExpertSet) {
  int32_t meta[velkora::kMetaWords] = {};
  meta[velkora::kMetaUsedTiles] = 7;
  meta[velkora::kMetaSharedTile] = 5;
  meta[velkora::kMetaTileRows] = 64;
  const int32_t E = 256;
  struct Case {
    velkora::MoeExpertSet mode;
    int32_t extra;
    std::vector<int32_t> tiles;  // of workgroups y = 0, 1, ... 8
    int32_t shared_weight;       // the weight index of a tile of bucket E
  };
  const Case cases[] = {{velkora::kMoeAllExperts, 0, {0, 1, 2, 3, 4, 5, 6, -1, -1}, E},
                        {velkora::kMoeRoutedExperts, 0, {0, 1, 2, 3, 4, -1, -1, -1, -1}, E},
                        {velkora::kMoeSharedExpert, E, {5, 6, -1, -1, -1, -1, -1, -1, -1}, 0}};
  for (const Case& c : cases) {
    const velkora::GroupedGemmTiles map =
        velkora::moe_tile_map(nullptr, nullptr, meta, 9, 3, nullptr, c.mode, c.extra);
    std::vector<int32_t> tiles;
    for (uint32_t y = 0; y < 9; ++y) tiles.push_back(velkora::moe_launch_tile(map, y));
    EXPECT_EQ(tiles, c.tiles) << "mode " << c.mode;
    EXPECT_EQ(velkora::moe_tile_weight_index(map, E), c.shared_weight) << "mode " << c.mode;
    if (c.mode != velkora::kMoeSharedExpert) EXPECT_EQ(velkora::moe_tile_weight_index(map, 3), 3);
  }
}

// ---- launches and reports -----------------------------------------------------------------------

// The by-value arguments of a launch, concatenated.
template <class... A>
std::vector<unsigned char> params(const A&... a) {
  std::vector<unsigned char> v;
  (v.insert(v.end(), reinterpret_cast<const unsigned char*>(&a),
            reinterpret_cast<const unsigned char*>(&a) + sizeof(A)),
   ...);
  return v;
}

// Every launch of the sort through the record: kernels, grids, workgroups, no dynamic LDS, and the
// arguments in order (slot count and M as int32, the offsets row C (E + 1) elements into the
// counts).
TEST_F(MoeSort, LaunchRecords) {
  struct Case {
    int32_t geo;
    int64_t M;
    MoeTileConfig force;    // {0, 0}: the automatic tile
    const char* one_stage;  // the one-stage instance, or the three stages' template arguments:
    const char* count;
    const char* cumsum;
    const char* place;
    int32_t tile;
  };
  const Case cases[] = {
      {0, 768, {0, 0}, "<257, 9>", nullptr, nullptr, nullptr, 16},
      {0, 0, {0, 0}, "<257, 9>", nullptr, nullptr, nullptr, 16},
      {0, 769, {0, 0}, nullptr, "<257>", "<257, 64>", "<257, 8, 9, 64>", 64},
      {0, 2049, {0, 0}, nullptr, "<257>", "<257, 128>", "<257, 8, 9, 128>", 128},
      {0, 5, {64, 0}, "<257, 9>", nullptr, nullptr, nullptr, 64},
      {0, 5, {128, 1}, nullptr, "<257>", "<257, 128>", "<257, 8, 9, 128>", 128},
      {2, 1, {0, 0}, "<257, 7>", nullptr, nullptr, nullptr, 16},
      {2, 769, {0, 0}, nullptr, "<257>", "<257, 64>", "<257, 6, 7, 64>", 64},
      {3, 768, {0, 0}, "<513, 11>", nullptr, nullptr, nullptr, 16},
      {3, 2049, {0, 0}, nullptr, "<513>", "<513, 128>", "<513, 10, 11, 128>", 128},
  };
  const int32_t C = velkora::device_num_cus();
  const auto* ids = fake<const int32_t>(0x10000);
  const auto* weights = fake<const float>(0x20000);
  auto* sorted_ids = fake<int32_t>(0x30000);
  auto* tile_expert = fake<int32_t>(0x40000);
  auto* meta = fake<int32_t>(0x50000);
  auto* sorted_weights = fake<float>(0x60000);
  auto* slot_index = fake<int32_t>(0x70000);
  auto* counts = fake<int32_t>(0x80000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Case& c : cases) {
    SCOPED_TRACE("geometry " + std::to_string(c.geo) + ", M " + std::to_string(c.M));
    ScopedGeometry scope(c.geo);
    velkora_moe_dispatch_force(c.force.tile_rows, c.force.lds);
    const int32_t B = c.geo == 3 ? 513 : 257, S = c.geo == 0 ? 9 : c.geo == 2 ? 7 : 11;
    const int32_t slots = static_cast<int32_t>(c.M * S), M = static_cast<int32_t>(c.M);
    velkora::moe_sort(ids, weights, sorted_ids, tile_expert, meta, sorted_weights, slot_index,
                      counts, c.M, nullptr);
    const auto recs = vkrt::take_launches();
    struct Want {
      std::string kernel;
      uint32_t grid;
      std::vector<unsigned char> params;
    };
    std::vector<Want> want;
    if (c.one_stage) {
      want.push_back(
          {std::string("velkora::(anonymous namespace)::moe_sort_one_stage_kernel") + c.one_stage,
           1,
           params(ids, weights, sorted_ids, tile_expert, meta, sorted_weights, slot_index, slots, M,
                  c.tile)});
    } else {
      const int32_t* offsets = counts + int64_t{C} * B;
      want.push_back({std::string("velkora::moe_sort_count_kernel") + c.count,
                      static_cast<uint32_t>(C), params(ids, counts, slots, C)});
      want.push_back({std::string("velkora::moe_sort_cumsum_kernel") + c.cumsum, 1,
                      params(counts, offsets, tile_expert, meta, C)});
      want.push_back({std::string("velkora::moe_sort_place_pad_kernel") + c.place,
                      static_cast<uint32_t>(C),
                      params(ids, weights, counts, offsets, meta, sorted_ids, sorted_weights,
                             slot_index, slots, M, C)});
    }
    ASSERT_EQ(recs.size(), want.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].kernel, want[i].kernel);
      EXPECT_EQ(recs[i].grid.x, want[i].grid);
      EXPECT_EQ(recs[i].grid.y * recs[i].grid.z, 1u);
      EXPECT_EQ(recs[i].block.x, c.geo == 3 ? 544u : 288u);
      EXPECT_EQ(recs[i].block.y * recs[i].block.z, 1u);
      EXPECT_EQ(recs[i].dynamic_lds, 0u);
      EXPECT_EQ(recs[i].status, hipSuccess);
      EXPECT_EQ(recs[i].params, want[i].params) << want[i].kernel;
    }
  }
}

// A prefill tile without compiled stages stops at the variant table, naming the tile rows.
TEST(MoeSortDeath, ForcedTileWithoutStages) {
  EXPECT_DEATH(
      {
        velkora_select_geometry(0);
        velkora_moe_dispatch_force(16, 1);
        velkora::moe_sort(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5,
                          nullptr);
      },
      fatal_regex("include\\velkora\\dispatch", 52, "no compiled variant for 16"));
}

}  // namespace

}  // namespace moe_sort_test
