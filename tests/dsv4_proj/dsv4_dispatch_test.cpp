// What the k-quant and bf16 exports launch, in record-only mode: every id in decode and prefill at
// each compute-unit count where some id's rung changes (each count in a fresh child), with kernel
// names, grids, blocks and records (the bf16 decode streams' flag set for ids 2, 7, 8 and 9
// only; the wide rungs of ids 8 and 9 up to 32 rows, 7 up to 16); the counter slot against the
// reduction
// pass; ids 0, 3 and 4 alike; M = 0.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsv4_test_util.h"
#include "support/proj_launch_checks.h"
#include "support/proj_records.h"

namespace dsv4_dispatch_test {

namespace {

using namespace dsv4_test;
using namespace velkora::test::proj_launch;
using velkora::test::Checker;
using velkora::test::record_fields;

constexpr int32_t kFormats[] = {3, 4, 5, 6, 8, 20, 23};
constexpr int32_t kBf16 = 0;  // a form below: the bf16 export

// The k-quant export in format fmt, or the bf16 export for kBf16.
void call(int32_t which, int32_t fmt, void* scratch, int64_t M, int32_t mode) {
  if (fmt == kBf16)
    (void)velkora_dsv4_proj_bf16(which, kA, kW0, scratch, kOut, M, mode, nullptr);
  else
    (void)velkora_dsv4_proj_kquant(which, fmt, kA, kW0, kW1, scratch, kOut, M, mode, nullptr);
}

// A format for each id, so that every format's kernels are named somewhere.
int32_t format_of(const Id& p) { return kFormats[p.id % 7]; }

// The kernels' weight, whether the decode stream's flag is set (k-quant always; bf16 for the ids
// of at most 512 outputs: Kv512, Hidden256, HcFn, IndexProj) and whether the record holds two
// weight pointers.
struct Form {
  KernelWeight w;
  bool flag, pair;
};
Form form_of(const Id& p, int32_t fmt) {
  if (fmt == kBf16)
    return {{KernelWeight::Bf16, 0, p.N, p.K}, p.id == 2 || p.id == 7 || p.id == 8 || p.id == 9,
            false};
  return {{KernelWeight::KQuant, fmt, p.N, p.K}, true, true};
}
std::string form_name(int32_t fmt) { return fmt == kBf16 ? "bf16" : "q" + std::to_string(fmt); }

// Hidden256 at 16 slices and up to 16 rows: the band split, one block of 16 waves a 16-column band
// and row block, the split record with no counter slot (its workspace pointer unused).
void check_band_launch(Checker& ck, const vkrt::LaunchRecord& r, const KernelWeight& w, bool pair,
                       int64_t M) {
  ck.expect(r.kernel == w.band_kernel(16), "kernel " + r.kernel);
  ck.expect(r.grid.x == w.N / 16 && r.grid.y == (M + 15) / 16 && r.grid.z == 1, "band grid");
  ck.expect(r.block.x == 512 && r.dynamic_lds == 0, "block");
  ck.expect(r.params.size() == (pair ? 80u : 72u), "record size");
  const auto f = record_fields(r, pair, true);
  ck.expect(f.a == kA && f.w0 == kW0 && (!pair || f.w1 == kW1) && f.c == kOut && f.M == M &&
                f.N == w.N && f.K == w.K && f.zero0 == 0 && f.ws == kScratch &&
                f.counters == nullptr,
            "record fields");
}

void check_decode(Checker& ck, const Id& p, int32_t fmt, int64_t cus) {
  const Form f = form_of(p, fmt);
  for (int64_t M : {1, 16, 17, 33}) {
    const int sk = decode_rung(p, cus, M);
    ck.where = std::string(p.name) + " " + form_name(fmt) + " decode M " + std::to_string(M) +
               " at " + std::to_string(cus);
    // Without a split the scratch is not read: null is valid.
    call(p.id, fmt, sk ? kScratch : nullptr, M, 2);
    const auto recs = vkrt::take_launches();
    ck.expect(recs.size() == 1, "one launch, got " + std::to_string(recs.size()));
    if (recs.size() != 1) continue;
    if (p.id == 7 && sk == 16 && M <= 16) {
      check_band_launch(ck, recs[0], f.w, f.pair, M);
      continue;
    }
    check_decode_launch(ck, recs[0], f.w, f.flag, f.pair, M, sk, true);
    ck.expect((M <= 16 ? 256u : 512u) == recs[0].block.x, "S 16 up to M 16, else 32");
  }
}

// The re-layout of Mp rows into the scratch, then ceil(M/256) x N/128 GEMM blocks on it.
void check_prefill(Checker& ck, const Id& p, int32_t fmt) {
  const Form form = form_of(p, fmt);
  const size_t bytes = form.pair ? 72 : 64;
  for (int64_t M : {1, 257}) {
    ck.where = std::string(p.name) + " " + form_name(fmt) + " prefill M " + std::to_string(M);
    for (int32_t mode : {0, 1, 3, 7}) {  // every mode but 2 is Prefill
      call(p.id, fmt, kScratch, M, mode);
      const auto recs = vkrt::take_launches();
      ck.expect(recs.size() == 2, "re-layout and GEMM, got " + std::to_string(recs.size()));
      if (recs.size() != 2) continue;
      const auto& s = recs[0];
      check_act_shuffle(ck, s, M, p.K);
      const auto& g = recs[1];
      ck.expect(g.kernel == form.w.prefill_kernel(), "GEMM kernel " + g.kernel);
      ck.expect(g.grid.x == (M + 255) / 256 * (p.N / 128) && g.grid.y == 1 && g.grid.z == 1 &&
                    g.block.x == 512 && g.dynamic_lds == 0,
                "GEMM grid");
      ck.expect(g.params.size() == bytes, "GEMM record of " + std::to_string(bytes) + " bytes");
      if (g.params.size() != bytes) continue;
      const auto f = record_fields(g, form.pair, false);
      ck.expect(f.a == kScratch && f.w0 == kW0 && (!form.pair || f.w1 == kW1) && f.c == kOut &&
                    f.M == M && f.N == p.N && f.K == p.K && f.zero0 == 0 && f.zero1 == 0,
                "GEMM fields");
      if (p.id == 7)  // Hidden256's worked figures
        ck.expect(s.grid.x == (M == 1 ? 512u : 1024u) && g.grid.x == (M == 1 ? 2u : 4u),
                  "Hidden256: 512 and 2 blocks at M 1, 1024 and 4 at M 257");
    }
  }
}

// Ids 0, 3 and 4 launch identical records (a split's counter slot aside: each launch takes the
// next one).
void check_shared_chain(Checker& ck) {
  struct Case {
    int32_t fmt, mode;
    int64_t M;
  };
  std::vector<Case> cases;
  for (int32_t fmt : {6, kBf16})
    for (int32_t mode : {0, 2})
      for (int64_t M : {5, 40}) cases.push_back({fmt, mode, M});
  for (const auto& [fmt, mode, M] : cases) {
    std::vector<std::vector<vkrt::LaunchRecord>> by_id;
    for (int32_t id : {0, 3, 4}) {
      call(id, fmt, kScratch, M, mode);
      by_id.push_back(vkrt::take_launches());
    }
    ck.where = "ids 0, 3, 4 " + form_name(fmt) + " mode " + std::to_string(mode) + " M " +
               std::to_string(M);
    for (size_t i = 1; i < 3; ++i) {
      bool same = by_id[i].size() == by_id[0].size();
      for (size_t j = 0; same && j < by_id[0].size(); ++j) {
        const auto& r = by_id[i][j];
        const auto& r0 = by_id[0][j];
        const bool split = r0.kernel.find("splitk_kernel") != std::string::npos;
        const size_t n = r0.params.size() - (split ? 8 : 0);
        same = r.kernel == r0.kernel && r.params.size() == r0.params.size() &&
               std::equal(r0.params.begin(), r0.params.begin() + n, r.params.begin()) &&
               r.grid.x == r0.grid.x && r.grid.y == r0.grid.y && r.grid.z == r0.grid.z &&
               r.block.x == r0.block.x;
      }
      ck.expect(same && !by_id[0].empty(), "identical records");
    }
  }
}

// M = 0 launches nothing in either mode, with null buffers and scratch.
void check_empty(Checker& ck) {
  for (const Id& p : ids())
    for (int32_t mode : {0, 2}) {
      ck.where = std::string(p.name) + " M 0 mode " + std::to_string(mode);
      ck.expect(velkora_dsv4_proj_kquant(p.id, format_of(p), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0, mode, nullptr) == hipSuccess &&
                    velkora_dsv4_proj_bf16(p.id, nullptr, nullptr, nullptr, nullptr, 0, mode,
                                           nullptr) == hipSuccess,
                "succeeds");
      ck.expect(vkrt::take_launches().empty(), "launches nothing");
    }
}

void dispatch_in_child(int64_t cus) {
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  velkora_select_geometry(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  for (const Id& p : ids())
    for (int32_t fmt : {format_of(p), kBf16}) {
      check_decode(ck, p, fmt, cus);
      check_prefill(ck, p, fmt);
    }
  // HcFn in the formats whose depth-16384 kernels are the draft projection's.
  for (int32_t fmt : {4, 6, 8}) check_decode(ck, id(8), fmt, cus);
  check_shared_chain(ck);
  check_empty(ck);
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

// The counts at which a rung starts (the ladders of Kv3072, IndexQUp, OOut and the narrow ids
// among them, with the narrow ids' wide rungs), one below each, and 1024.
TEST(Dsv4ProjDispatch, EveryIdAtEveryRungStep) {
  std::vector<int64_t> counts = {1, 1024};
  for (const Id& p : ids())
    for (int r : {2, 4, 8, 16, 32})
      if (p.N <= 8192 && (r <= 8 || p.N <= 256)) {
        counts.push_back(r * p.N / 128);
        counts.push_back(r * p.N / 128 - 1);
      }
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int64_t c : counts)
    EXPECT_EXIT(dispatch_in_child(c), testing::ExitedWithCode(0), "") << c << " units";
}

// At S 32 a split takes a counter slot up to 4096 tiles and completes itself; one row block more
// and it leaves its partials to the reduction pass.
void slots_in_child() {
  setenv("VELKORA_NUM_CUS", "1024", 1);
  velkora_select_geometry(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  const struct {
    int32_t id;
    int64_t M;
    uint32_t reduce_blocks;  // 0: a counter slot
  } cases[] = {{10, 5440, 0},     {10, 5441, 65292},  {6, 2048, 0},      {6, 2049, 65568},
               {5, 4096, 0},      {5, 4097, 65552},   {8, 131072, 0},    {8, 131073, 65537},
               {9, 131072, 0},    {9, 131073, 65537}};
  for (const auto& c : cases)
    for (int32_t fmt : {4, kBf16}) {
      if (fmt == kBf16 && c.id != 5 && c.id != 6) continue;  // the bf16 chains' own depths
      const Id& p = id(c.id);
      const int sk = rung(p, 1024);
      const Form f = form_of(p, fmt);
      ck.where = std::string(p.name) + " " + form_name(fmt) + " M " + std::to_string(c.M);
      call(p.id, fmt, kScratch, c.M, 2);
      const auto recs = vkrt::take_launches();
      ck.expect(recs.size() == (c.reduce_blocks ? 2u : 1u),
                "launches " + std::to_string(recs.size()));
      if (recs.empty()) continue;
      check_decode_launch(ck, recs[0], f.w, f.flag, f.pair, c.M, sk, c.reduce_blocks == 0);
      if (recs.size() != 2) continue;
      const auto r = recs[1].as<ReduceArgs>();
      ck.expect(recs[1].kernel == kReduce && recs[1].block.x == 256 &&
                    recs[1].grid.x == c.reduce_blocks,
                "reduction grid " + std::to_string(recs[1].grid.x));
      ck.expect(r.ws == kScratch && r.out == kOut && r.count == c.M * p.N && r.sk == sk,
                "reduction arguments");
    }
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

TEST(Dsv4ProjDispatch, CounterSlotOrReductionPass) {
  EXPECT_EXIT(slots_in_child(), testing::ExitedWithCode(0), "");
}

// The grouped projection: one launch of 64 column tiles by ceil(M/S) row blocks, S 16 up to
// M 16, else 32; its 576-byte argument is eight 72-byte stream records, group g's reading block g
// of x and planes g, writing columns 1024 g of 8192-wide rows, its first block 8 g.
TEST(Dsv4ProjDispatch, GroupedRecords) {
  velkora_select_geometry(2);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const void* quant[8];
  const void* meta[8];
  for (uintptr_t g = 0; g < 8; ++g) {
    quant[g] = static_cast<const char*>(kW0) + 0x1000 * g;
    meta[g] = static_cast<const char*>(kW1) + 0x1000 * g;
  }
  const struct {
    int64_t M;
    uint32_t rows, threads;
    int32_t fmt;
  } cases[] = {{16, 1, 256, 4}, {17, 1, 512, 20}, {40, 2, 512, 3}, {1, 1, 256, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE("M " + std::to_string(c.M) + " q" + std::to_string(c.fmt));
    ASSERT_EQ(velkora_dsv4_proj_kquant_grouped(c.fmt, kA, quant, meta, kOut, c.M, nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    const int S = c.M <= 16 ? 16 : 32;
    EXPECT_EQ(r.kernel, kNs + "proj_decode_grouped_kernel<" + kNs + "ProjConfigFor<" + kNs +
                            "WDenseKQuantShifted<" + std::to_string(c.fmt) + ">, 0l, 4096, " +
                            kNs + "ProjDecodeGroupedStream<" + std::to_string(S) +
                            ">, true>, 8, 8>");
    EXPECT_TRUE(r.grid.x == 64 && r.grid.y == c.rows && r.grid.z == 1);
    EXPECT_TRUE(r.block.x == c.threads && r.block.y == 1 && r.dynamic_lds == 0);
    ASSERT_EQ(r.params.size(), 576u);
    for (int64_t g : {0, 5}) {  // field by field
      const unsigned char* rec = r.params.data() + 72 * g;
      auto word = [&](size_t off) {
        int64_t v;
        std::memcpy(&v, rec + off, 8);
        return v;
      };
      int32_t first, reserved;
      std::memcpy(&first, rec + 56, 4);
      std::memcpy(&reserved, rec + 60, 4);
      EXPECT_EQ(word(0), reinterpret_cast<intptr_t>(kA) + 2 * g * c.M * 4096) << g;
      EXPECT_EQ(word(8), reinterpret_cast<intptr_t>(quant[g])) << g;
      EXPECT_EQ(word(16), reinterpret_cast<intptr_t>(meta[g])) << g;
      EXPECT_EQ(word(24), reinterpret_cast<intptr_t>(kOut) + 2 * 1024 * g) << g;
      EXPECT_TRUE(word(32) == c.M && word(40) == 1024 && word(48) == 4096) << g;
      EXPECT_TRUE(first == 8 * g && reserved == 0 && word(64) == 8192) << g;
    }
  }
}

}  // namespace

}  // namespace dsv4_dispatch_test
