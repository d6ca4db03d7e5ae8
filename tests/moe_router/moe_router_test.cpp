// The learned router and the token-id router against the routing half of the dense MoE reference,
// in both regimes; the top-k on given logits (ties, NaN, bias); the hidden copy against a reader
// written from docs/moe.md; the counter pool after decode routing; the launches through the record.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "moe/moe_sort.h"
#include "moe/moe_sorted_layout.h"
#include "moe/router_topk_softmax.h"
#include "router_fixture.h"
#include "support/uniform_real.h"

namespace moe_router_test {

namespace {

using namespace router_test;
using moe_test::kGeos;
using velkora::test::fake;
using velkora::test::ScopedGeometry;

// A forced row tile (rows 0: the choice by M).
struct Force {
  int32_t rows, lds;
};

// Restores the automatic tile after each test.
class MoeRouter : public moe_test::KnobTest {};

// Element (r, c) of the hidden copy with tile rows t, as docs/moe.md places it.
int64_t copy_index(int64_t r, int64_t c, int64_t H, int64_t t) {
  const int64_t block = ((r / t) * (H / 32) + c / 32) * (t / 32) + (r % t) / 32;
  const int64_t rr = r % 32, chunk = ((c % 32) / 8) ^ ((rr / 2) % 4);
  return block * 1024 + rr * 32 + chunk * 8 + c % 8;
}

// Runs the learned router on rows x with the tile forced to f; the copy is checked against x when
// the regime makes one.
Routed run_router(const RouterWeights& rw, const std::vector<uint16_t>& x, int64_t M, Force f) {
  const Geo& g = rw.g;
  velkora_moe_dispatch_force(f.rows, f.lds);
  DeviceBuffer<uint16_t> dx(x);
  DeviceBuffer<float> weights(M * (g.k + 1)), logits(M * g.E);
  DeviceBuffer<int32_t> ids(M * (g.k + 1));
  const int64_t copy_bytes = velkora_moe_router_shuffle_bytes(M);
  DeviceBuffer<uint16_t> copy(std::max<int64_t>(copy_bytes / 2, 1));
  velkora::moe_router(reinterpret_cast<const vk::bf16*>(dx.get()), rw.panel_ptr(), weights.get(),
                      ids.get(), logits.get(),
                      copy_bytes ? reinterpret_cast<vk::bf16*>(copy.get()) : nullptr, M, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  if (copy_bytes) {
    const int64_t t = f.rows, rows = copy_bytes / 2 / g.H;
    EXPECT_EQ(rows, (M + t - 1) / t * t);
    const std::vector<uint16_t> got = copy.host();
    int bad = 0;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t c = 0; c < g.H; ++c)
        bad += got[copy_index(r, c, g.H, t)] != (r < M ? x[r * g.H + c] : 0);
    EXPECT_EQ(bad, 0) << "hidden copy, tile " << t;
  }
  return {weights.host(), ids.host()};
}

// Rows 1 (M 1) and rows 8 (M 2, 9, 33) in the decode regime; M 8 in every regime (decode, LDS tiles
// 64 and 128), which must agree with the reference and so with each other; M 70 on both LDS tiles
// (a partial second tile of 64, a partial single tile of 128). One test per geometry.
class MoeRouterGeometry : public MoeRouter, public testing::WithParamInterface<Geo> {};

TEST_P(MoeRouterGeometry, LearnedRouterMatchesReference) {
  struct Case {
    int64_t M;
    std::vector<Force> forces;
  };
  const Case cases[] = {{1, {{0, 0}}},
                        {2, {{0, 0}}},
                        {9, {{0, 0}}},
                        {33, {{0, 0}}},
                        {8, {{0, 0}, {64, 1}, {128, 1}}},
                        {70, {{64, 1}, {128, 1}}}};
  const Geo& g = GetParam();
  ScopedGeometry scope(g.id);
  RouterWeights rw(g, 17 + g.id);
  rw.upload();
  for (const Case& c : cases) {
    const std::vector<uint16_t> x = separated_rows(rw, c.M, 100 * g.id + c.M);
    std::vector<moe_ref::Route> want;
    for (int64_t m = 0; m < c.M; ++m) want.push_back(rw.route(x.data() + m * g.H));
    for (const Force& f : c.forces) {
      const std::string what = "geometry " + std::to_string(g.id) + ", M " + std::to_string(c.M) +
                               ", tile " + std::to_string(f.rows);
      EXPECT_EQ(expect_routes(g, run_router(rw, x, c.M, f), want, what), 0) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, MoeRouterGeometry, testing::ValuesIn(kGeos),
                         [](const testing::TestParamInfo<Geo>& i) {
                           return "geometry" + std::to_string(i.param.id);
                         });

// One-hot rows make logit e the weight's column entry: on geometry 2 the bias decides which experts
// are chosen, and the weights are the chosen s alone. Experts 0..5 have the largest s but a bias of
// -10; experts 40..45 small s and a bias of +10; every other expert neither.
TEST_F(MoeRouter, BiasSelectsButDoesNotWeigh) {
  const Geo& g = kGeos[1];
  ScopedGeometry scope(g.id);
  RouterWeights rw(g, 5);
  const int64_t M = 3, cols[M] = {0, 1000, 4095};
  for (int64_t e = 0; e < g.E; ++e) {
    rw.bias[e] = e < 6 ? -10.0f : (e >= 40 && e < 46) ? 10.0f : 0.0f;
    for (int64_t m = 0; m < M; ++m)
      rw.w[e * g.H + cols[m]] = bf(e < 6 ? 4.0f + 0.25f * e : e >= 40 && e < 46 ? -1.0f + 0.125f * (e - 40) * (m + 1) : -2.0f);
  }
  rw.upload();
  std::vector<uint16_t> x(M * g.H, 0);
  for (int64_t m = 0; m < M; ++m) x[m * g.H + cols[m]] = bf(1.0f);
  std::vector<moe_ref::Route> want;
  for (int64_t m = 0; m < M; ++m) {
    // s_e from the known logits; the chosen are 40..45 by descending s (their biases are equal).
    moe_ref::Route r;
    double sum = 0;
    std::vector<double> s;
    for (int64_t e = 45; e >= 40; --e) s.push_back(std::sqrt(moe_ref::softplus(dbl(rw.w[e * g.H + cols[m]]))));
    for (double v : s) sum += v;
    for (int64_t j = 0; j < 6; ++j) {
      r.expert.push_back(static_cast<int32_t>(45 - j));
      r.weight.push_back(1.5 * s[j] / sum);
    }
    r.expert.push_back(static_cast<int32_t>(g.E));
    r.weight.push_back(1.0);
    want.push_back(r);
    // The reference agrees.
    const moe_ref::Route ref = rw.route(x.data() + m * g.H);
    ASSERT_EQ(ref.expert, r.expert);
  }
  for (const Force& f : {Force{0, 0}, Force{64, 1}})
    EXPECT_EQ(expect_routes(g, run_router(rw, x, M, f), want, "tile " + std::to_string(f.rows)), 0);
}

// The top-k kernel alone on logits with equal keys, NaN and infinities: equal keys go to the smaller
// id, NaN keys rank last (on geometry 2 a NaN logit is its expert's key alone; under softmax it makes
// every p NaN, and the ids are then 0..k-1), and the rows still hold k distinct ids.
template <class G>
void topk_on_given_logits(const Geo& g) {
  ScopedGeometry scope(g.id);
  const moe_ref::RouterRule rule = moe_ref::router_rule(g.id);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = INFINITY;
  std::mt19937 rng(g.id);
  velkora::test::UniformReal<float> u(-3.0f, 3.0f);
  std::vector<float> bias(g.E, 0.0f);
  if (!rule.softmax)
    for (auto& b : bias) b = static_cast<float>(u(rng) * 0.1f);
  std::vector<std::vector<double>> rows;
  auto random_row = [&] {
    std::vector<double> l(g.E);
    for (auto& v : l) v = u(rng);
    return l;
  };
  rows.push_back(random_row());
  std::vector<double> ties(g.E, -1.0);  // equal keys: ids 3, 7, 100, ... in id order
  for (int64_t e : {100, 7, 3, 200, 50, 9, 11, 12, 13, 14, 15}) ties[e] = 2.0;
  rows.push_back(ties);
  std::vector<double> with_nan = random_row();
  with_nan[5] = nan;
  with_nan[1] = 50.0;
  rows.push_back(with_nan);
  std::vector<double> infs = random_row();
  infs[20] = -inf;
  infs[21] = -inf;
  rows.push_back(infs);
  std::vector<double> all_equal(g.E, 0.5);
  rows.push_back(all_equal);
  const int64_t M = static_cast<int64_t>(rows.size());

  std::vector<float> flat;
  std::vector<moe_ref::Route> want;
  std::vector<double> bias_d(bias.begin(), bias.end());
  for (const auto& l : rows) {
    flat.insert(flat.end(), l.begin(), l.end());
    // The kernel's logits are these fp32 values; the shared weight is not the top-k's to write.
    std::vector<double> lf(l.begin(), l.end());
    for (auto& v : lf) v = static_cast<float>(v);
    moe_ref::Route r = moe_ref::learned_route(rule, lf, bias_d, 0.0, g.k);
    if (rule.shared_gate) r.weight[g.k] = -7.0;  // left as the test filled it
    want.push_back(r);
  }
  // In exact ties the softmax p are equal too, so the reference order holds; rows with NaN under
  // softmax have NaN weights on both sides.
  DeviceBuffer<float> logits(flat), dbias(bias), weights(std::vector<float>(M * (g.k + 1), -7.0f));
  DeviceBuffer<int32_t> ids(M * (g.k + 1));
  velkora::launch_moe_topk<G>(logits.get(), rule.softmax ? nullptr : dbias.get(), weights.get(),
                              ids.get(), static_cast<float>(rule.scale), M, nullptr);
  EXPECT_EQ(expect_routes(g, {weights.host(), ids.host()}, want,
                          "top-k, geometry " + std::to_string(g.id)),
            0);
}

TEST_F(MoeRouter, TopkOnGivenLogits) {
  topk_on_given_logits<velkora::Qwen36MoeA3B>(kGeos[0]);
  topk_on_given_logits<velkora::DeepSeekV4Flash>(kGeos[1]);
  topk_on_given_logits<velkora::Qwen38FlashNext>(kGeos[2]);
}

// The split-K counter pool, read whole: 64 slots of 16 KiB.
std::vector<int32_t> counter_pool() {
  std::set<int32_t*> slots;
  for (int i = 0; i < velkora::kSplitkSlotCount; ++i) slots.insert(velkora::splitk_counter_slot(1));
  EXPECT_EQ(slots.size(), static_cast<size_t>(velkora::kSplitkSlotCount));
  std::vector<int32_t> pool(velkora::kSplitkPoolBytes / 4);
  EXPECT_EQ(hipMemcpy(pool.data(), *slots.begin(), velkora::kSplitkPoolBytes, hipMemcpyDeviceToHost),
            hipSuccess);
  return pool;
}

// Decode routing with its workgroups in random and reverse order: the selection is still right and
// every counter it used is back at 0.
TEST_F(MoeRouter, CounterPoolReadsZeroAfterDecodeRouting) {
  const Geo& g = kGeos[0];
  ScopedGeometry scope(g.id);
  RouterWeights rw(g, 3);
  rw.upload();
  const int64_t M = 33;
  const std::vector<uint16_t> x = separated_rows(rw, M, 9);
  std::vector<moe_ref::Route> want;
  for (int64_t m = 0; m < M; ++m) want.push_back(rw.route(x.data() + m * g.H));
  const std::pair<vkrt::Order, uint64_t> orders[] = {
      {vkrt::Order::Random, 1}, {vkrt::Order::Random, 2}, {vkrt::Order::Reverse, 0}};
  for (const auto& [order, seed] : orders) {
    vkrt::ScopedOptions o({.order = order, .seed = seed});
    for (int rep = 0; rep < 2; ++rep)  // the second call reuses a slot the first one returned
      EXPECT_EQ(expect_routes(g, run_router(rw, x, M, {0, 0}), want, "order"), 0);
  }
  const std::vector<int32_t> pool = counter_pool();
  EXPECT_EQ(std::count(pool.begin(), pool.end(), 0), static_cast<int64_t>(pool.size()));
}

// The token-id router through its export: the ids are the table's, invalid entries (-1, E, 2^40)
// and every entry of a token id past the vocabulary or negative go to E with weight 0, the other
// weights follow the reference; in the LDS regime the copy is made too. Decode M 6, LDS M 70.
TEST_F(MoeRouter, TokenIdRouterMatchesReference) {
  for (const Geo& g : kGeos) {
    ScopedGeometry scope(g.id);
    VelkoraModelConfig cfg;
    velkora_model_config(&cfg);
    const int64_t V = cfg.vocab;
    RouterWeights rw(g, 40 + g.id);
    rw.upload();
    // Table rows used by the tokens below; the rest of the table is never read.
    std::mt19937 rng(g.id);
    const int64_t table_rows[] = {0, 1, 777, V - 1};
    DeviceBuffer<int64_t> table(static_cast<size_t>(V * g.k));
    std::vector<std::vector<int64_t>> entries;
    for (int64_t i = 0; i < 4; ++i) {
      std::vector<int64_t> row(g.k);
      for (int64_t j = 0; j < g.k; ++j) row[j] = static_cast<int64_t>(rng() % g.E);
      if (i == 1) {  // invalid entries among valid ones
        row[0] = -1;
        row[2] = g.E;
        row[g.k - 1] = int64_t{1} << 40;
      }
      if (i == 2) row[1] = row[3];  // a repeated expert stays as the table says
      entries.push_back(row);
      ASSERT_EQ(hipMemcpy(table.get() + table_rows[i] * g.k, row.data(), g.k * 8,
                          hipMemcpyHostToDevice),
                hipSuccess);
    }
    for (const auto& [M, f] : {std::pair<int64_t, Force>{6, {0, 0}}, {70, {64, 1}}}) {
      velkora_moe_dispatch_force(f.rows, f.lds);
      velkora::test::UniformReal<float> u(-1.0f, 1.0f);
      std::vector<uint16_t> x(M * g.H);
      for (auto& v : x) v = bf(u(rng));
      std::vector<int32_t> tokens;
      std::vector<moe_ref::Route> want;
      for (int64_t m = 0; m < M; ++m) {
        const int64_t pick = m % 6;  // 0..3 table rows, 4 past the vocabulary, 5 negative
        const int32_t token = pick < 4 ? static_cast<int32_t>(table_rows[pick]) : pick == 4 ? static_cast<int32_t>(V) : -5;
        tokens.push_back(token);
        const std::vector<int64_t> ids = pick < 4 ? entries[pick] : std::vector<int64_t>(g.k, -1);
        const uint16_t* row = x.data() + m * g.H;
        want.push_back(moe_ref::tid2eid_route(rw.rule, ids, g.E,
                                              [&](int32_t e) { return rw.logit(row, e); },
                                              rw.gate_logit(row)));
      }
      DeviceBuffer<uint16_t> dx(x);
      DeviceBuffer<int32_t> dtokens(tokens), ids(M * (g.k + 1));
      DeviceBuffer<float> weights(M * (g.k + 1));
      const int64_t copy_bytes = velkora_moe_router_shuffle_bytes(M);
      ASSERT_EQ(copy_bytes > 0, f.lds != 0);
      DeviceBuffer<uint16_t> copy(std::max<int64_t>(copy_bytes / 2, 1));
      ASSERT_EQ(velkora_moe_router_tid2eid(dx.get(), rw.panel->get(), table.get(), dtokens.get(),
                                           weights.get(), ids.get(),
                                           copy_bytes ? copy.get() : nullptr, M, nullptr),
                hipSuccess);
      const std::string what = "tid2eid, geometry " + std::to_string(g.id) + ", M " + std::to_string(M);
      EXPECT_EQ(expect_routes(g, {weights.host(), ids.host()}, want, what, false), 0) << what;
      if (copy_bytes) {
        const std::vector<uint16_t> got = copy.host();
        int bad = 0;
        for (int64_t r = 0; r < M; ++r)
          for (int64_t c = 0; c < g.H; c += 7) bad += got[copy_index(r, c, g.H, 64)] != x[r * g.H + c];
        EXPECT_EQ(bad, 0) << what;
      }
    }
  }
}

// Router then sort through the workspace: both routers' rows reach the sort's buckets as the ids
// say, the token-id router's invalid slots in bucket E (which then holds more than M rows), with
// their weights. Learned router on geometry 0, token-id router on geometry 2, decode (M 6) and
// prefill (M 70, tile 64) regimes.
TEST_F(MoeRouter, RoutingReachesTheSortBuckets) {
  for (const bool tid : {false, true}) {
    const Geo& g = tid ? kGeos[1] : kGeos[0];
    ScopedGeometry scope(g.id);
    RouterWeights rw(g, 60);
    rw.upload();
    const int64_t slots = g.k + 1;
    for (const auto& [M, f] : {std::pair<int64_t, Force>{6, {0, 0}}, {70, {64, 1}}}) {
      velkora_moe_dispatch_force(f.rows, f.lds);
      const std::vector<uint16_t> x = separated_rows(rw, M, 61);
      DeviceBuffer<uint16_t> dx(x);
      DeviceBuffer<uint8_t> ws(static_cast<size_t>(velkora_moe_workspace_bytes(M)));
      const velkora::MoeWorkspace w = velkora::moe_workspace_carve(M, ws.get());
      if (tid) {
        // Every token takes table row 3: its k ids with entry 1 invalid.
        std::vector<int64_t> row(g.k);
        for (int64_t j = 0; j < g.k; ++j) row[j] = 10 * j;
        row[1] = -1;
        DeviceBuffer<int64_t> table(4 * g.k);
        table.upload(std::vector<int64_t>(4 * g.k, 0));
        ASSERT_EQ(hipMemcpy(table.get() + 3 * g.k, row.data(), g.k * 8, hipMemcpyHostToDevice), hipSuccess);
        DeviceBuffer<int32_t> tokens(std::vector<int32_t>(M, 3));
        ASSERT_EQ(velkora_moe_router_tid2eid(dx.get(), rw.panel->get(), table.get(), tokens.get(),
                                             w.topk_weights, w.topk_ids, w.hidden_shuffled, M, nullptr),
                  hipSuccess);
      } else {
        velkora::moe_router(reinterpret_cast<const vk::bf16*>(dx.get()), rw.panel_ptr(),
                            w.topk_weights, w.topk_ids, w.router_logits, w.hidden_shuffled, M, nullptr);
      }
      velkora::moe_sort(w.topk_ids, w.topk_weights, w.sorted_ids, w.tile_expert, w.sort_meta,
                        w.sorted_weights, w.slot_index, w.sort_counts, M, nullptr);
      ASSERT_EQ(hipGetLastError(), hipSuccess);
      auto down = [](const auto* p, int64_t n) {
        std::vector<std::remove_cv_t<std::remove_pointer_t<decltype(p)>>> v(n);
        EXPECT_EQ(hipMemcpy(v.data(), p, n * sizeof v[0], hipMemcpyDeviceToHost), hipSuccess);
        return v;
      };
      const auto ids = down(w.topk_ids, M * slots);
      const auto weights = down(w.topk_weights, M * slots);
      const auto slot_index = down(w.slot_index, M * slots);
      const auto tile_expert = down(w.tile_expert, velkora::moe_max_tiles(M));
      const auto sorted_weights = down(w.sorted_weights, velkora::moe_padded_rows(M));
      const int64_t t = velkora::moe_tile_config(M).tile_rows;
      int bad = 0, shared_rows = 0;
      for (int64_t s = 0; s < M * slots; ++s) {
        const int32_t r = slot_index[s];
        bad += tile_expert[r / t] != velkora::moe_sort_bucket(ids[s], static_cast<int32_t>(g.E));
        bad += sorted_weights[r] != weights[s];
        shared_rows += ids[s] == g.E;
        if (tid) bad += (s % slots == 1) != (weights[s] == 0.0f && ids[s] == g.E) && s % slots != g.k;
      }
      EXPECT_EQ(bad, 0) << (tid ? "token-id" : "learned") << " router, M " << M;
      EXPECT_EQ(shared_rows, tid ? 2 * M : M);
    }
    velkora_moe_variant_force(-1);
  }
}

// ---- launches ------------------------------------------------------------------------------------

struct Launch {
  std::string kernel;
  uint32_t gx, gy, block;
  size_t params;
};
std::vector<Launch> launches() {
  std::vector<Launch> out;
  for (const auto& r : vkrt::take_launches()) {
    EXPECT_EQ(r.status, hipSuccess) << r.kernel;
    EXPECT_EQ(r.dynamic_lds, 0u) << r.kernel;
    EXPECT_EQ(r.grid.z * r.block.y * r.block.z, 1u) << r.kernel;
    out.push_back({r.kernel, r.grid.x, r.grid.y, r.block.x, r.params.size()});
  }
  return out;
}
template <class T>
T at(const vkrt::LaunchRecord& r, size_t offset) {
  T v;
  std::memcpy(&v, r.params.data() + offset, sizeof v);
  return v;
}

const auto* kX = fake<const vk::bf16>(0x10000);
const auto* kPanel = fake<const vk::bf16>(0x1000000);
auto* kWeights = fake<float>(0x20000000);
auto* kIds = fake<int32_t>(0x30000000);
auto* kLogits = fake<float>(0x40000000);
auto* kCopy = fake<vk::bf16>(0x50000000);

void route(int64_t M) {
  velkora::moe_router(kX, kPanel, kWeights, kIds, kLogits, kCopy, M, nullptr);
}

// Geometry 0: M 1 runs the one-row decode router on grid (33, 1) with a counter slot; M 2 the
// 8-row one; M 769 the copy (8, 13), the logits GEMM (2, 13) and the top-k (97, 1) on a copy of
// 3407872 bytes; M 0 launches nothing.
TEST_F(MoeRouter, LaunchRecordsGeometry0) {
  ScopedGeometry scope(0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const std::string decode = "velkora::moe_decode_router_kernel<2048, 256, 128, 64, ";
  const std::string tail = ", 8, 9, (velkora::MoeScoring)0, false, true, false, 256>";

  route(1);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, decode + "1" + tail);
  EXPECT_EQ(recs[0].grid.x, 33u);
  EXPECT_EQ(recs[0].grid.y, 1u);
  EXPECT_EQ(recs[0].block.x, 256u);
  ASSERT_EQ(recs[0].params.size(), 80u);
  EXPECT_EQ(at<const void*>(recs[0], 0), kX);
  EXPECT_EQ(at<const void*>(recs[0], 8), kPanel);
  EXPECT_EQ(at<const void*>(recs[0], 16), kLogits);
  EXPECT_EQ(at<const void*>(recs[0], 24), kWeights + 8);  // the shared column
  EXPECT_EQ(at<int32_t>(recs[0], 32), 9);
  EXPECT_EQ(at<const void*>(recs[0], 36), nullptr);  // no bias
  EXPECT_EQ(at<float>(recs[0], 60), 1.0f);
  EXPECT_NE(at<const void*>(recs[0], 64), nullptr);  // a counter slot
  EXPECT_EQ(at<int64_t>(recs[0], 72), 1);

  route(2);
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].kernel, decode + "8" + tail);
  EXPECT_EQ(l[0].gx, 33u);
  EXPECT_EQ(l[0].gy, 1u);

  route(0);
  EXPECT_TRUE(vkrt::take_launches().empty());

  EXPECT_EQ(velkora_moe_router_shuffle_bytes(769), 3407872);
  route(769);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].kernel,
            "velkora::gemm_core::shuffle_gathered_a_kernel<2048, false, 64, true>");
  EXPECT_EQ(recs[0].grid.x, 8u);
  EXPECT_EQ(recs[0].grid.y, 13u);
  EXPECT_EQ(recs[0].block.x, 512u);
  ASSERT_EQ(recs[0].params.size(), 100u);
  velkora::GroupedGemmTiles tiles;
  std::memcpy(&tiles, recs[0].params.data() + 8, 64);
  velkora::GroupedGemmTiles want{};
  want.M = 769;
  EXPECT_EQ(std::memcmp(&tiles, &want, 64), 0) << "tile map: M, all else zero";
  EXPECT_EQ(at<const void*>(recs[0], 72), kCopy);
  EXPECT_EQ(at<const void*>(recs[0], 80), kPanel + 256 * 2048);  // the gate row
  EXPECT_EQ(at<const void*>(recs[0], 88), kWeights + 8);
  EXPECT_EQ(at<int32_t>(recs[0], 96), 9);

  EXPECT_EQ(recs[1].kernel,
            "velkora::gemm_core::gemm_kernel<velkora::gemm_core::MoeRouterLogitsConfig<2048, 256, "
            "64> >");
  EXPECT_EQ(recs[1].grid.x, 2u);
  EXPECT_EQ(recs[1].grid.y, 13u);
  EXPECT_EQ(recs[1].block.x, 512u);
  using P = velkora::gemm_core::MoeRouterLogitsConfig<2048, 256, 64>::Params;
  ASSERT_EQ(recs[1].params.size(), 40u);
  const P p = recs[1].as<P>();
  EXPECT_EQ(p.a, kCopy);
  EXPECT_EQ(p.w, kPanel);
  EXPECT_EQ(p.c, kLogits);
  EXPECT_EQ(p.M, 769);
  EXPECT_EQ(p.N, 256);

  EXPECT_EQ(recs[2].kernel,
            "velkora::moe_topk_kernel<256, 8, 9, (velkora::MoeScoring)0, false, true, false, 8, "
            "256>");
  EXPECT_EQ(recs[2].grid.x, 97u);
  EXPECT_EQ(recs[2].grid.y, 1u);
  EXPECT_EQ(recs[2].block.x, 256u);

  // Tile 128 from M 2049.
  route(2049);
  l = launches();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].gx, 16u);
  EXPECT_EQ(l[0].gy, 17u);
  EXPECT_EQ(l[1].gy, 17u);
  EXPECT_NE(l[1].kernel.find("<2048, 256, 128>"), std::string::npos);
}

// Geometry 2 passes the bias behind the panel (byte 2097152) and no shared column; geometry 3 has
// 65 decode workgroups. Forced decode: M 32768 still gets a counter slot (4096 row groups), M 32769
// gets none and selects in a separate top-k launch.
TEST_F(MoeRouter, LaunchRecordsBiasSharedColumnAndSlots) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  {
    ScopedGeometry scope(2);
    route(5);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel,
              "velkora::moe_decode_router_kernel<4096, 256, 128, 64, 8, 6, 7, "
              "(velkora::MoeScoring)1, true, false, true, 256>");
    EXPECT_EQ(at<const void*>(recs[0], 24), nullptr);
    EXPECT_EQ(at<const char*>(recs[0], 36), reinterpret_cast<const char*>(kPanel) + 2097152);
    EXPECT_EQ(at<float>(recs[0], 60), 1.5f);
    velkora_moe_dispatch_force(64, 1);
    route(5);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].kernel, "velkora::gemm_core::shuffle_gathered_a_kernel<4096, false, 64, false>");
    EXPECT_EQ(at<const void*>(recs[0], 80), nullptr);
    EXPECT_EQ(at<const void*>(recs[0], 88), nullptr);
    EXPECT_EQ(at<int32_t>(recs[0], 96), 0);
    EXPECT_EQ(at<const char*>(recs[2], 8), reinterpret_cast<const char*>(kPanel) + 2097152);
    velkora_moe_variant_force(-1);
  }
  ScopedGeometry scope(3);
  route(1);
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].gx, 65u);

  velkora_moe_dispatch_force(64, 0);
  route(32768);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.y, 4096u);
  EXPECT_NE(at<const void*>(recs[0], 64), nullptr);
  route(32769);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].grid.y, 4097u);
  EXPECT_EQ(at<const void*>(recs[0], 64), nullptr);
  EXPECT_NE(recs[1].kernel.find("moe_topk_kernel<512, 10, 11"), std::string::npos);
  EXPECT_EQ(recs[1].grid.x, 4097u);
  EXPECT_EQ(recs[1].grid.y, 1u);
}

}  // namespace

}  // namespace moe_router_test
