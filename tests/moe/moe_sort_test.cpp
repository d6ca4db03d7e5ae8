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

namespace {

using namespace moe_test;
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
  if (!v.empty() && hipMemcpy(p, v.data(), v.size() * sizeof(T), hipMemcpyHostToDevice) != hipSuccess)
    throw std::runtime_error("hipMemcpy");
}

// ---- routings ------------------------------------------------------------------------------------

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
  std::uniform_real_distribution<float> weight(0.05f, 1.0f);
  std::vector<int32_t> experts(g.E);
  std::iota(experts.begin(), experts.end(), 0);
  const int32_t E = static_cast<int32_t>(g.E), outside[] = {-1, E + 7, INT_MAX};
  Routing r{M, {}, {}};
  for (int64_t t = 0; t < M; ++t) {
    std::shuffle(experts.begin(), experts.end(), rng);
    for (int64_t j = 0; j <= g.k; ++j) {
      int32_t id = experts[j];
      float w = weight(rng);
      if (j == g.k) id = E;
      else if (kind == Kind::kSkewed) id = 3;
      else if (kind == Kind::kSpread) id = static_cast<int32_t>((t * g.k + j) % g.E);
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

// ---- running the sort ----------------------------------------------------------------------------

// The sorted layout as the sort left it, with the plan it was sized by.
struct Sorted {
  int64_t T, P, tile;
  std::vector<int32_t> sorted_ids, tile_expert, meta, slot_index;
  std::vector<float> sorted_weights;
  bool operator==(const Sorted& o) const {
    return T == o.T && P == o.P && tile == o.tile && sorted_ids == o.sorted_ids &&
           tile_expert == o.tile_expert && meta == o.meta && slot_index == o.slot_index &&
           std::memcmp(sorted_weights.data(), o.sorted_weights.data(), 4 * sorted_weights.size()) == 0;
  }
};

// A workspace of moe_workspace_bytes(M) whose sort and routing slabs hold 0x5a bytes (neither -1
// nor 0 nor NaN, so a row the sort should write and did not shows). The expert slabs stay untouched
// address space.
struct Workspace {
  explicit Workspace(int64_t M) {
    if (hipMalloc(&base, velkora::moe_workspace_bytes(M)) != hipSuccess) throw std::runtime_error("hipMalloc");
    slabs = velkora::moe_workspace_carve(M, base);
    auto* begin = static_cast<char*>(base);
    auto* end = begin + slabs.total;
    (void)hipMemset(begin, 0x5a, reinterpret_cast<char*>(slabs.router_logits) - begin);
    (void)hipMemset(slabs.sorted_weights, 0x5a, end - reinterpret_cast<char*>(slabs.sorted_weights));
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

// Routes and sorts on a fresh workspace; `launches` receives how many kernels the sort enqueued.
Sorted sort(const Geo& g, const Routing& r, size_t* launches = nullptr) {
  Workspace ws(r.M);
  route_into(ws, r);
  vkrt::ScopedOptions o({.record = true});
  const velkora::MoeWorkspace& w = ws.slabs;
  velkora::moe_sort(w.topk_ids, w.topk_weights, w.sorted_ids, w.tile_expert, w.sort_meta,
                    w.sorted_weights, w.slot_index, w.sort_counts, r.M, nullptr);
  const auto recs = vkrt::take_launches();
  for (const auto& rec : recs)
    if (rec.status != hipSuccess) throw std::runtime_error("sort launch failed: " + rec.kernel);
  if (launches) *launches = recs.size();
  return read_sorted(ws, r.M, g.k + 1);
}

// ---- the layout's properties ---------------------------------------------------------------------

// Checks everything the sorted-layout contract promises, with no reference layout: every slot in
// exactly one row, expert-pure tiles each bucket padded to whole tiles in bucket order, padding
// marked and weightless, slot_index the inverse of sorted_ids, the weights carried, the tile
// experts and the meta record, and slot order within a bucket.
void check_layout(Mismatches& m, const Geo& g, const Routing& r, const Sorted& s) {
  const int64_t S = g.k + 1, A = r.M * S, B = g.E + 1, t = s.tile;
  const int32_t used = s.meta[velkora::kMetaUsedTiles];
  const int32_t shared = s.meta[velkora::kMetaSharedTile];
  m.eq("meta tile rows", s.meta[velkora::kMetaTileRows], t);
  for (int i = 3; i < velkora::kMetaWords; ++i) m.eq("meta word " + std::to_string(i), s.meta[i], 0);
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
      if (e != velkora::kMoeNoTile) fail("tile " + std::to_string(i) + " past the used ones: " + std::to_string(e));
    } else if (e < 0 || e >= B || (i > 0 && e < s.tile_expert[i - 1]) || (e == g.E) != (i >= shared)) {
      fail("tile " + std::to_string(i) + " expert " + std::to_string(e));
    }
  }
  if (bad) return;

  // Rows of the used tiles.
  std::vector<int64_t> seen(A, 0);
  std::vector<int64_t> last_slot(B, -1);
  for (int64_t row = 0; row < used * t; ++row) {
    const int32_t e = s.tile_expert[row / t], id = s.sorted_ids[row];
    const std::string at = "row " + std::to_string(row) + " (tile expert " + std::to_string(e) + ")";
    if (id == velkora::kMoePadRow) {
      if (s.sorted_weights[row] != 0.0f) fail(at + ": padding weighs " + std::to_string(s.sorted_weights[row]));
      const int64_t in_bucket = row - (row / t) * t;  // padding only after the bucket's real rows
      if (row + 1 < used * t && s.tile_expert[(row + 1) / t] == e && s.sorted_ids[row + 1] != velkora::kMoePadRow)
        fail(at + ": padding before a real row (" + std::to_string(in_bucket) + ")");
      continue;
    }
    if (id < 0 || id >= A) {
      fail(at + ": slot " + std::to_string(id));
      continue;
    }
    ++seen[id];
    if (bucket_of(g, r.ids[id]) != e) fail(at + ": slot " + std::to_string(id) + " of id " + std::to_string(r.ids[id]));
    if (s.slot_index[id] != row) fail(at + ": slot_index[" + std::to_string(id) + "] = " + std::to_string(s.slot_index[id]));
    if (std::memcmp(&s.sorted_weights[row], &r.weights[id], 4) != 0)
      fail(at + ": weight " + std::to_string(s.sorted_weights[row]) + " for " + std::to_string(r.weights[id]));
    if (id <= last_slot[e]) fail(at + ": slot " + std::to_string(id) + " after slot " + std::to_string(last_slot[e]));
    last_slot[e] = id;
  }
  for (int64_t id = 0; id < A; ++id)
    if (seen[id] != 1) fail("slot " + std::to_string(id) + " appears " + std::to_string(seen[id]) + " times");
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

}  // namespace
