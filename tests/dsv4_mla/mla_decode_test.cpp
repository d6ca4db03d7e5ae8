// Latent split decode of geometry 2: the path table (each compute-unit count in a child of its
// own), the queries, the fatal checks, and the split's output against the compressed prefill's and
// the float64 oracle, with a NaN workspace, reused and alternated workspaces, blocks in any order
// and a single worker, and one call more than sixteen held in flight.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attention/mla/mla_attn.h"
#include "dsv4_mla/mla_fixture.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/sanitized.h"

namespace mla_decode_test {

namespace {

using namespace velkora::test::mla;
using velkora::test::DeviceBuffer;
using velkora::test::fatal_regex;
using velkora::test::ScopedGeometry;

template <class T = void>
T* fake(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

// Runs `body` in a child whose device reports `cus` compute units; the child prints what body
// returns and exits 0. Returns the expectation on that text.
template <class Body>
void in_child(const char* cus, Body body, const std::string& want) {
  auto run = [&] {
    setenv("VELKORA_NUM_CUS", cus, 1);
    const std::string got = body();
    std::fprintf(stderr, "%s", got.c_str());
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^" + want + "$") << cus << " units";
}

// ---- launches -----------------------------------------------------------------------------------

// The 26 by-value arguments of dsv4_mla_decode_kernel, concatenated without padding.
struct DecodeParams {
  const void *q, *k_cache, *v_cache;
  void* out;
  const int32_t *block_table, *kv_lens, *q_start;
  int64_t requests, block_table_stride;
  float scale;
  const int32_t* map;
  const float* sink;
  int32_t window;
  const void *ck_cache, *cv_cache;
  const int32_t *c_table, *c_mask_rows;
  const int8_t* c_mask;
  int64_t c_table_stride, c_mask_stride;
  float *partial, *stats;
  int32_t rows;
  const int32_t *sel, *sel_cnt;
  int64_t sel_stride;
};
DecodeParams unpack_decode(const std::vector<unsigned char>& bytes) {
  DecodeParams p{};
  size_t at = 0;
  auto get = [&](auto&... fields) {
    ((std::memcpy(&fields, bytes.data() + at, sizeof fields), at += sizeof fields), ...);
  };
  if (bytes.size() != 23 * 8 + 3 * 4) return p;
  get(p.q, p.k_cache, p.v_cache, p.out, p.block_table, p.kv_lens, p.q_start, p.requests,
      p.block_table_stride, p.scale, p.map, p.sink, p.window, p.ck_cache, p.cv_cache, p.c_table,
      p.c_mask_rows, p.c_mask, p.c_table_stride, p.c_mask_stride, p.partial, p.stats, p.rows, p.sel,
      p.sel_cnt, p.sel_stride);
  return p;
}

// Every argument given at distinct fake addresses; `sel` null picks the mask form.
struct Call {
  int64_t rows = 1;
  int64_t page = 16;
  const int32_t* sel = fake<int32_t>(0x16000);
  float* ws = nullptr;
  hipError_t split() const {
    return velkora_dsv4_mla_attn_split_compressed(
        fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
        fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, rows, 0.25f, fake<int32_t>(0x8000),
        fake<float>(0x9000), 128, fake(0x10000), fake(0x11000), fake<int32_t>(0x12000),
        fake<int32_t>(0x13000), fake<int8_t>(0x14000), 21, 22, sel, fake<int32_t>(0x17000), 24,
        ws, page, nullptr);
  }
  hipError_t prefill() const {
    return velkora_dsv4_mla_attn_prefill_compressed(
        fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
        fake<int32_t>(0x6000), fake<int32_t>(0x7000), 3, 9, static_cast<int32_t>(rows), 0.25f,
        fake<int32_t>(0x8000), fake<float>(0x9000), 128, fake(0x10000), fake(0x11000),
        fake<int32_t>(0x12000), fake<int32_t>(0x13000), fake<int8_t>(0x14000), 21, 22, sel,
        fake<int32_t>(0x17000), 24, 16, nullptr);
  }
};

// What one split call launches: "split <grid> <R> <sel>" after checking the launch's shape, its
// arguments and the counters (NaN in the workspace given), or "fallback <grid>" when
// its record equals the compressed prefill's.
std::string describe_split(const Call& call) {
  velkora_select_geometry(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  if (call.split() != hipSuccess) return "status";
  auto recs = vkrt::take_launches();
  if (recs.size() != 1) return "launches " + std::to_string(recs.size());
  const vkrt::LaunchRecord rec = recs[0];
  if (rec.block.x != 512 || rec.block.y != 1 || rec.grid.y != 1 || rec.dynamic_lds != 0)
    return "shape";
  const std::string grid = std::to_string(rec.grid.x);
  if (rec.kernel.find("dsv4_mla_decode_kernel") == std::string::npos) {
    (void)call.prefill();
    recs = vkrt::take_launches();
    const bool same = recs.size() == 1 && recs[0].kernel == rec.kernel &&
                      recs[0].params == rec.params && recs[0].grid.x == rec.grid.x;
    return (same ? "fallback " : "differs ") + grid;
  }
  const std::string prefix = "velkora::dsv4_mla_decode_kernel<64, 1, 512, 16, true, ";
  const std::string tail = rec.kernel.substr(prefix.size());
  if (rec.kernel.compare(0, prefix.size(), prefix) != 0) return "name " + rec.kernel;
  const DecodeParams p = unpack_decode(rec.params);
  const bool args =
      p.q == fake(0x1000) && p.k_cache == fake(0x2000) && p.v_cache == fake(0x3000) &&
      p.out == fake(0x4000) && p.block_table == fake<int32_t>(0x5000) &&
      p.kv_lens == fake<int32_t>(0x6000) && p.q_start == fake<int32_t>(0x7000) &&
      p.requests == 3 && p.block_table_stride == 9 && p.scale == 0.25f &&
      p.map == fake<int32_t>(0x8000) && p.sink == fake<float>(0x9000) && p.window == 128 &&
      p.ck_cache == fake(0x10000) && p.cv_cache == fake(0x11000) &&
      p.c_table == fake<int32_t>(0x12000) && p.c_mask_rows == fake<int32_t>(0x13000) &&
      p.c_mask == fake<int8_t>(0x14000) && p.c_table_stride == 21 && p.c_mask_stride == 22 &&
      p.partial == call.ws && p.rows == call.rows && p.sel == call.sel &&
      p.sel_cnt == fake<int32_t>(0x17000) && p.sel_stride == 24 &&
      p.stats == call.ws + rec.grid.x * 32768u;
  if (!args) return "arguments";
  // the 64 arrival counters after the statistics, zeroed on the stream before the launch
  const float* counters = call.ws + rec.grid.x * (32768u + 128u);
  for (int i = 0; i < 64; ++i)
    if (counters[i] != 0.0f || std::signbit(counters[i])) return "counters";
  return "split " + grid + " " + tail;
}

TEST(MlaDecodeLaunch, PathByRowsAndComputeUnits) {
  const struct {
    const char* cus;
    int64_t rows;
    bool sel;
    std::string want;
  } cases[] = {
      {"1", 1, false, "split 1 false, 64>"},     {"1", 2, false, "fallback 2"},
      {"40", 40, true, "split 40 true, 128>"},   {"40", 41, true, "fallback 41"},
      {"40", 1, true, "split 40 true, 64>"},     {"64", 64, false, "split 64 false, 128>"},
      {"64", 3, true, "split 64 true, 128>"},    {"65", 1, false, "fallback 1"},
      {"65", 65, true, "fallback 65"},         {"8", 9, false, "fallback 9"},
  };
  for (const auto& c : cases)
    in_child(
        c.cus,
        [&] {
          // (a null workspace: the fallback never reads it)
          const int slots = std::max(std::atoi(c.cus), 1);
          DeviceBuffer<float> ws((slots * 131584 + 256) / 4);
          std::fill_n(ws.get() + slots * 32896, 64, NAN);  // the counters
          Call call{.rows = c.rows, .ws = c.want[0] == 'f' ? nullptr : ws.get()};
          if (!c.sel) call.sel = nullptr;
          return describe_split(call);
        },
        c.want);
  // rows = 0: no launch, whatever the workspace
  ScopedGeometry gs(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ((Call{.rows = 0, .ws = nullptr}.split()), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // a clear of the counters that fails launches nothing and is the export's status
  DeviceBuffer<float> ws(velkora_dsv4_mla_split_workspace_bytes() / 4);
  vkrt::Options fail{.record = true, .record_only = true};
  fail.fail = {"hipMemsetAsync"};
  vkrt::ScopedOptions of(fail);
  EXPECT_EQ((Call{.ws = ws.get()}.split()), hipErrorLaunchFailure);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(MlaDecodeLaunch, Queries) {
  auto queries = [] {
    velkora_select_geometry(2);
    return std::to_string(velkora_dsv4_mla_split_workspace_bytes()) + " " +
           std::to_string(velkora_dsv4_mla_split_worth(39)) +
           std::to_string(velkora_dsv4_mla_split_worth(40)) +
           std::to_string(velkora_dsv4_mla_split_worth(-1));
  };
  // slots x 131584 and the 256 bytes of the counters
  in_child("1", queries, "131840 001");
  in_child("32", queries, "4210944 001");
  in_child("40", queries, "5263616 101");
}

std::string unit_report(int line, const std::string& message) {
  return fatal_regex("csrc\\attention\\mla\\mla_attn", line, message);
}
std::string geometry_report(int line, const std::string& message) {
  return fatal_regex("csrc\\device\\geometry", line, message);
}

TEST(MlaDecodeLaunchDeathTest, PageGeometryRowsAndWorkspace) {
  {
    ScopedGeometry gs(-1);
    const std::string none = geometry_report(37, velkora::test::kNoGeometryMessage);
    EXPECT_DEATH((void)Call{.page = 32}.split(),
                 geometry_report(31, "KV page 32: this build has no paged instantiation for it "
                                     "(see velkora_kv_block_sizes)"));
    EXPECT_DEATH((void)Call{.rows = 0}.split(), none);
    EXPECT_DEATH((void)velkora_dsv4_mla_split_worth(1), none);
    EXPECT_DEATH((void)velkora_dsv4_mla_split_workspace_bytes(), none);
  }
  ScopedGeometry gs(2);
  for (int64_t rows : {int64_t{-1}, int64_t{32769}, (int64_t{1} << 32) + 1})
    EXPECT_DEATH((void)Call{.rows = rows}.split(),
                 unit_report(831, "dsv4_mla_attn_split_compressed: rows must lie in 1..32768 "
                                  "(got " + std::to_string(rows) + ")"));
  // The workspace is read on the split path only (a null one on the fallback: the path table).
  EXPECT_DEATH((void)Call{.ws = nullptr}.split(),
               unit_report(799, "dsv4_mla_attn_split_compressed: workspace is null"));
}

// ---- attention ----------------------------------------------------------------------------------

constexpr float kScale = 0.09f;

// One decode row a request (qlen 1). The long single row holds 1600 tokens and 800 entries: with
// window 256 and every entry counted, 66 tiles of keys (33 trips of 32: up to 4 key chunks, and a
// chunk of a single one spans three batches of 16 trips). Two rows: 700 tokens and 300
// entries (36 tiles: 5 key chunks of 128, so that its merge takes two batches of 4 slots where it
// has 5 slots or more) and a short one.
std::vector<Req> decode_reqs(int rows, bool long_row = false) {
  if (long_row) return rows == 1 ? std::vector<Req>{{1, 1600, 800}}
                                 : std::vector<Req>{{1, 700, 300}, {1, 40, 10}};
  if (rows == 1) return {{1, 300, 150}};
  if (rows == 3) return {{1, 200, 90}, {1, 64, 20}, {1, 150, 70}};
  std::vector<Req> r;
  for (int i = 0; i < rows; ++i) r.push_back({1, 20 + 3 * i, 4 + i});
  return r;
}

// The split export over workspace `ws` (never cleaned: each call must ignore what it holds).
MlaEntry split_entry(float* ws) {
  return [ws](const AttnCase& c, const MlaArgs& a, float scale) {
    const Fixture& f = a.f;
    const bool sel = c.comp == Comp::Select, counts = c.comp == Comp::Counts;
    return velkora_dsv4_mla_attn_split_compressed(
        a.q, a.k, nullptr, a.out, a.table, a.kv_lens, a.q_start, a.n, a.stride, f.rows, scale,
        a.map, a.sink, c.window, a.ck, nullptr, a.ctable, a.counts, counts ? nullptr : a.mask,
        a.cstride, counts ? 0 : f.stride, sel ? a.sel : nullptr, a.sel_cnt, f.stride, ws, 16,
        nullptr);
  };
}

struct DecodeCase {
  const char* name;
  int rows;
  int32_t window;
  Comp comp;
  bool sink;
  bool long_row = false;
};
const DecodeCase kDecodeCases[] = {
    {"rows 1, selection, sink", 1, 64, Comp::Select, true},
    {"rows 1, counts, long", 1, 256, Comp::Counts, false, true},
    {"rows 2, counts, long and short", 2, 256, Comp::Counts, true, true},
    {"rows 3, mask", 3, 32, Comp::Mask, false},
    {"rows 40, counts, sink", 40, 8, Comp::Counts, true},
};

// In a child of `cus` units: each case through the split export on NaN-filled workspaces (twice on
// one, then on another, then the first again), checked against the compressed prefill and the
// oracle. `mode`: the blocks' order, or one worker.
std::string split_matches(const std::string& mode) {
  if (mode == "one worker") vkrt::set_workers(1);
  std::string report;
  uint32_t seed = 21;
  for (const DecodeCase& d : kDecodeCases) {
    const AttnCase c{d.name,
                     d.comp == Comp::Select ? MlaInstance::Selection : MlaInstance::Compressed,
                     d.window, d.comp, d.sink};
    std::mt19937 rng(seed);
    const Fixture f = make_fixture(c, rng, decode_reqs(d.rows, d.long_row), 160);
    const std::vector<double> want = oracle(f, kScale);
    const std::vector<uint16_t> ref = run(c, f, seed, kScale);
    int bad = oracle_misses(want, ref);
    velkora_select_geometry(2);
    const int64_t bytes = velkora_dsv4_mla_split_workspace_bytes();
    DeviceBuffer<float> ws_a(bytes / 4), ws_b(bytes / 4);
    ws_a.fill(NAN);
    ws_b.fill(NAN);
    float* order[] = {ws_a.get(), ws_a.get(), ws_b.get(), ws_a.get()};
    for (float* ws : order) {
      std::vector<uint16_t> got;
      {
        vkrt::Options o{};
        if (mode == "random") o.order = vkrt::Order::Random, o.seed = seed;
        if (mode == "reverse") o.order = vkrt::Order::Reverse;
        vkrt::ScopedOptions so(o);
        got = run(c, f, seed, kScale, split_entry(ws));
      }
      bad += oracle_misses(want, got);
      // Each slot rounds its weights to bf16 against its own maximum: a few bf16 steps of the
      // small averages here (a key weighs about 1/300 of values of magnitude 1: a wrong one
      // moves an element by some 3e-3).
      for (size_t e = 0; e < got.size(); ++e)
        if (!(std::fabs(bf16_value(got[e]) - bf16_value(ref[e])) <=
              5e-4f + std::fabs(bf16_value(ref[e])) * 0x1p-7f) &&
            bad++ < 5)
          std::fprintf(stderr, "%s: element %zu differs from the prefill: %g, %g\n",
                       d.name, e, bf16_value(got[e]), bf16_value(ref[e]));
    }
    if (bad) report += std::string(d.name) + ": " + std::to_string(bad) + " misses; ";
    ++seed;
  }
  return report.empty() ? "ok" : report;
}

// The sanitizers' run keeps 12 units (rows 1 and 3 split, a single row in at most 3 key chunks,
// rows 40 on the fallback) and 64 (every case split, 4 key chunks, the widest grid and workspace);
// the plain run also takes 1 (one slot runs the four head groups in turn) and 40.
TEST(MlaDecodeAttention, SplitEqualsThePrefillAtEachUnitCount) {
  const std::vector<const char*> counts =
      velkora::test::kSanitized ? std::vector<const char*>{"12", "64"}
                                : std::vector<const char*>{"1", "12", "40", "64"};
  for (const char* cus : counts) in_child(cus, [] { return split_matches("default"); }, "ok");
}

// The sanitizers' run keeps the random order; the plain run also the reverse one and one worker.
TEST(MlaDecodeAttention, AnyBlockOrderAndASingleWorker) {
  const std::vector<const char*> modes =
      velkora::test::kSanitized ? std::vector<const char*>{"random"}
                                : std::vector<const char*>{"random", "reverse", "one worker"};
  for (const char* mode : modes) in_child("40", [mode] { return split_matches(mode); }, "ok");
}

// Sixteen split decodes held in flight (only their first slot has run, so none of their rows is
// merged yet) and one more on its own workspace: the last call still yields every row, equal to
// the compressed prefill's.
std::string one_more_than_sixteen_in_flight() {
  uint32_t seed = 33;
  const DecodeCase& d = kDecodeCases[0];
  const AttnCase c{d.name, MlaInstance::Selection, d.window, d.comp, d.sink};
  std::mt19937 rng(seed);
  const Fixture f = make_fixture(c, rng, decode_reqs(d.rows, d.long_row), 160);
  const std::vector<uint16_t> ref = run(c, f, seed, kScale);
  velkora_select_geometry(2);
  const int64_t floats = velkora_dsv4_mla_split_workspace_bytes() / 4;
  std::vector<std::unique_ptr<DeviceBuffer<float>>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<DeviceBuffer<float>>(floats));
    const MlaEntry first_slot_only = [ws = held.back()->get()](const AttnCase& c, const MlaArgs& a,
                                                               float scale) {
      vkrt::Options o{};
      o.block_filter = [](dim3 b) { return b.x == 0; };
      vkrt::ScopedOptions so(o);
      return split_entry(ws)(c, a, scale);
    };
    (void)run(c, f, seed, kScale, first_slot_only);
  }
  DeviceBuffer<float> ws(floats);
  ws.fill(NAN);
  const std::vector<uint16_t> got = run(c, f, seed, kScale, split_entry(ws.get()));
  int bad = 0;
  for (size_t e = 0; e < got.size(); ++e)
    bad += !(std::fabs(bf16_value(got[e]) - bf16_value(ref[e])) <=
             5e-4f + std::fabs(bf16_value(ref[e])) * 0x1p-7f);
  return bad ? std::to_string(bad) + " elements differ" : "ok";
}

TEST(MlaDecodeAttention, SeventeenthCallInFlightStillMerges) {
  in_child("8", one_more_than_sixteen_in_flight, "ok");
}

}  // namespace

}  // namespace mla_decode_test
