// What the draft projections launch, through the exports in record-only mode: for every id and
// draft, bf16 and Q4_K, at compute-unit counts 1, 1024 and every threshold of the table (each in a
// fresh child), the decode's stream or split rung and the prefill's re-layout and GEMM, with their
// grids, blocks and records; the split-K workspace against the scratch size; the counter slot
// against the reduction pass; M = 0; PrefillShuffledA; the weight re-layouts.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dflash/draft_proj.h"
#include "dflash/draft_proj_test_util.h"
#include "gemm_core/gemm_proj_core.h"
#include "gemm_core/gemm_shuffle.h"
#include "gemm_core/gemm_shuffle_kquant.h"
#include "support/device_buffer.h"
#include "support/proj_records.h"

namespace {

using namespace velkora::test::draft;
using velkora::gemm_core::DenseALoader;
using velkora::gemm_core::KQuantDenseSrc;

// Prefix of the kernel names as the launch records print them.
const std::string kNs = "velkora::gemm_core::";

// Picks the Q4_K dense weight type, format 4 as call passes it, or the bf16 one.
std::string weight_tag(bool kq) { return kq ? kNs + "WDenseKQuant<4>" : kNs + "WDenseBf16"; }
// The decode streaming kernel's expected name for depth K and row tile S, with flag as its last
// template argument.
std::string stream_kernel(bool kq, int64_t K, int S, bool flag) {
  return kNs + "gemm_kernel<" + kNs + "ProjConfigFor<" + weight_tag(kq) + ", 0l, " +
         std::to_string(K) + ", " + kNs + "ProjDecodeStream<" + std::to_string(S) + ">, " +
         (flag ? "true" : "false") + "> >";
}
// The split-K decode kernel's expected name with sk pieces along K and row tile S.
std::string split_kernel(bool kq, int64_t K, int sk, int S) {
  return kNs + "proj_decode_splitk_kernel<" + kNs + "ProjSplitKConfigFor<" + weight_tag(kq) +
         ", 0l, " + std::to_string(K) + ", " + std::to_string(sk) + ", " + std::to_string(S) +
         "> >";
}
// The prefill GEMM always uses the LDS configuration with the flag false.
std::string prefill_kernel(bool kq, int64_t K) {
  return kNs + "gemm_kernel<" + kNs + "ProjConfigFor<" + weight_tag(kq) + ", 0l, " +
         std::to_string(K) + ", " + kNs + "ProjPrefillLds, false> >";
}
// Only a prefix: the loader's remaining template arguments are not matched, so callers test it
// with rfind at position 0.
const std::string kActShuffle =
    kNs + "shuffle_blk32_kernel<32, 32, false, " + kNs + "DenseALoader, ";
const std::string kReduce = kNs + "splitk_reduce_kernel<vk::bf16>";

using velkora::test::Checker;
using velkora::test::record_fields;
using velkora::test::RecordFields;

// Distinct fake addresses let each record field be traced back to the argument it came from.
const void* const kX = fake<void>(0x100000);
const void* const kW = fake<void>(0x200000);
const void* const kWq = fake<void>(0x300000);
const void* const kWm = fake<void>(0x400000);
void* const kScratch = fake<void>(0x500000);
void* const kOut = fake<void>(0x600000);

// One projection call through the exports.
hipError_t call(int32_t id, bool kq, void* scratch, int64_t M, int32_t decode) {
  if (kq)
    return velkora_draft_proj_kquant(id, 4, kX, kWq, kWm, scratch, kOut, M, decode, nullptr);
  else
    return velkora_draft_proj(id, kX, kW, scratch, kOut, M, decode, nullptr);
}

void check_decode(Checker& ck, const ProjRow& p, const DraftRow& d, bool kq, int32_t cus) {
  // rung_at gives the number of K pieces at this compute-unit count, 0 meaning the streaming
  // kernel without a split.
  const int sk = rung_at(d, cus);
  // T counts 128-column tiles: N = 2048 gives 16.
  const int64_t T = d.N / 128;
  for (int64_t M : {1, 16, 17}) {
    // Rows are tiled 16 at a time up to M = 16 and 32 above, so M = 17 gives S = 32 and R = 1.
    const int S = M <= 16 ? 16 : 32;
    const int64_t R = (M + S - 1) / S;
    ck.expect(call(p.id, kq, sk ? kScratch : nullptr, M, 1) == hipSuccess, "status");  // no split: no scratch needed
    const auto recs = vkrt::take_launches();
    ck.where = std::string(p.name) + (kq ? " q4" : " bf16") + " decode M " + std::to_string(M);
    ck.expect(recs.size() == 1, "one launch, got " + std::to_string(recs.size()));
    // Going on with no record would read recs[0] out of range, so that M is skipped once the count
    // is flagged.
    if (recs.empty()) continue;
    const auto& r = recs[0];
    // The streaming kernel's flag is set for k-quant weights and for draft_selector_hidden alone.
    const bool flag = kq || p.id == velkora::draft_selector_hidden;
    ck.expect(r.kernel == (sk ? split_kernel(kq, d.K, sk, S) : stream_kernel(kq, d.K, S, flag)),
              "kernel " + r.kernel);
    // The grid is column tiles by row tiles by pieces, with z = 1 when nothing splits.
    ck.expect(r.grid.x == T && r.grid.y == R && r.grid.z == static_cast<uint32_t>(sk ? sk : 1),
              "grid");
    // One block is 16 x S threads, 256 or 512.
    ck.expect(r.block.x == static_cast<uint32_t>(16 * S) && r.dynamic_lds == 0, "block");
    // The bf16 stream record is 64 bytes; a split adds 8 and k-quant another 8.
    ck.expect(r.params.size() == (sk ? 72u : 64u) + (kq ? 8u : 0u),
              "record of " + std::to_string(r.params.size()));
    const RecordFields f = record_fields(r, kq, sk != 0);
    ck.expect(f.a == kX && f.c == kOut && f.M == M && f.N == d.N && f.K == d.K && f.zero0 == 0,
              "record fields");
    ck.expect(kq ? (f.w0 == kWq && f.w1 == kWm) : f.w0 == kW, "weight");
    if (sk) {
      ck.expect(f.ws == kScratch && f.counters != nullptr, "workspace and counter slot");
      // The workspace is sk x M x N floats of 4 bytes: 8 pieces, M = 16 and N = 2048 give 1048576
      // bytes.
      ck.expect(static_cast<int64_t>(sk) * M * d.N * 4 ==
                    velkora_draft_proj_scratch_bytes(p.id, M, 1),
                "split-K workspace is the decode scratch size");
    } else {
      ck.expect(velkora_draft_proj_scratch_bytes(p.id, M, 1) == 0, "no decode scratch");
    }
  }
}

void check_prefill(Checker& ck, const ProjRow& p, const DraftRow& d, bool kq) {
  const int64_t T = d.N / 128;
  for (int64_t M : {1, 257}) {
    // Rows are padded to a multiple of 256, so M = 257 re-lays 512 rows.
    const int64_t rows = (M + 255) / 256 * 256;
    ck.expect(call(p.id, kq, kScratch, M, 0) == hipSuccess, "status");
    const auto recs = vkrt::take_launches();
    ck.where = std::string(p.name) + (kq ? " q4" : " bf16") + " prefill M " + std::to_string(M);
    ck.expect(recs.size() == 2, "re-layout and GEMM, got " + std::to_string(recs.size()));
    if (recs.size() != 2) continue;
    const auto& s = recs[0];
    ck.expect(s.kernel.rfind(kActShuffle, 0) == 0, "re-layout kernel " + s.kernel);
    // One re-layout workgroup covers 2048 elements: for draft_fc of draft 0, 256 x K / 2048 = 2048
    // at M = 1 and 4096 at M = 257.
    ck.expect(s.grid.x == rows * d.K / 2048 && s.block.x == 256, "re-layout grid");
    // The record is reinterpreted as this struct, so its size must equal sizeof(ActArgs) and its
    // fields must follow the kernel's order.
    struct ActArgs {
      DenseALoader loader;
      void* dst;
      int32_t dim, rows;
    };
    const auto a = s.as<ActArgs>();
    ck.expect(s.params.size() == sizeof(ActArgs) && a.loader.src == kX && a.loader.ld == d.K &&
                  a.dst == kScratch && a.dim == d.K / 32 && a.rows == M,
              "re-layout arguments");
    const auto& g = recs[1];
    ck.expect(g.kernel == prefill_kernel(kq, d.K), "GEMM kernel " + g.kernel);
    // The GEMM grid is row blocks of 256 times column tiles: 1 x 16 and 2 x 16 for draft_fc of
    // draft 0.
    ck.expect(g.grid.x == (M + 255) / 256 * T && g.grid.y == 1 && g.block.x == 512, "GEMM grid");
    // The prefill record has no workspace field, so only k-quant adds its 8 bytes.
    ck.expect(g.params.size() == (kq ? 72u : 64u), "GEMM record");
    const RecordFields f = record_fields(g, kq, false);
    ck.expect(f.a == kScratch && f.c == kOut && f.M == M && f.N == d.N && f.K == d.K, "GEMM fields");
    if (p.id == velkora::draft_fc && d.N == 2048)  // the table's worked case
      ck.expect(s.grid.x == (M == 1 ? 2048u : 4096u) && g.grid.x == (M == 1 ? 16u : 32u),
                "draft_fc of draft 0");
  }
}

// Everything at one compute-unit count; exits with 0 when all of it holds.
void dispatch_in_child(int32_t cus) {
  // Set inside the child, so the count stays with this child and the next count starts fresh.
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  for (int32_t d = 0; d < 2; ++d) {
    select_draft(d);
    for (const ProjRow& p : table()) {
      const DraftRow& row = p.drafts[d];
      // N = 0 marks a projection this draft does not carry.
      if (row.N == 0) continue;
      for (bool kq : {false, true}) {
        check_decode(ck, p, row, kq, cus);
        check_prefill(ck, p, row, kq);
      }
    }
  }
  // _Exit ends the child at once, skipping destructors and test teardown, and its status carries
  // the Checker's verdict to EXPECT_EXIT.
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

TEST(DraftProjDispatch, EveryRowAtEveryThreshold) {
  // The table's thresholds plus 1 and 1024, sorted and de-duplicated so each count runs in one
  // child.
  std::vector<int32_t> counts = thresholds();
  counts.push_back(1);
  counts.push_back(1024);
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int32_t c : counts)
    EXPECT_EXIT(dispatch_in_child(c), testing::ExitedWithCode(0), "") << "c " << c;
}

// With a counter slot the split completes itself; above 4096 tiles the reduction pass follows.
void slots_in_child() {
  setenv("VELKORA_NUM_CUS", "1024", 1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  const struct {
    int32_t draft;
    int64_t M, N;
    int sk;
    bool slot;
  } cases[] = {{0, 8192, 2048, 8, true}, {0, 8193, 2048, 8, false},
               {1, 3264, 5120, 20, true}, {1, 3265, 5120, 20, false}};
  for (const auto& c : cases) {
    select_draft(c.draft);
    ck.expect(velkora_draft_proj(velkora::draft_fc, kX, kW, kScratch, kOut, c.M, 1, nullptr) == hipSuccess, "status");
    const auto recs = vkrt::take_launches();
    ck.where = "draft " + std::to_string(c.draft) + " M " + std::to_string(c.M);
    ck.expect(recs.size() == (c.slot ? 1u : 2u), "launches " + std::to_string(recs.size()));
    if (recs.empty()) continue;
    // These M all exceed 16, so rows go 32 to a tile and y is ceil(M / 32); z is the number of
    // pieces.
    ck.expect(recs[0].grid.y == static_cast<uint32_t>((c.M + 31) / 32) &&
                  recs[0].grid.z == static_cast<uint32_t>(c.sk),
              "split grid");
    ck.expect((record_fields(recs[0], false, true).counters != nullptr) == c.slot, "counter slot");
    if (c.slot || recs.size() != 2) continue;
    // The reduction record is reinterpreted as this struct, so the fields must follow the kernel's
    // argument order.
    struct Reduce {
      const float* ws;
      void* out;
      int64_t count;
      int32_t sk;
    };
    const auto r = recs[1].as<Reduce>();
    ck.expect(recs[1].kernel == kReduce && recs[1].block.x == 256, "reduction kernel");
    // One reduction thread per output: 8193 x 2048 / 256 = 65544 workgroups exactly.
    ck.expect(recs[1].grid.x == static_cast<uint32_t>((c.M * c.N + 255) / 256), "reduction grid");
    ck.expect(r.ws == kScratch && r.out == kOut && r.count == c.M * c.N && r.sk == c.sk,
              "reduction arguments");
    if (c.M == 8193) ck.expect(recs[1].grid.x == 65544, "grid 65544");
  }
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

TEST(DraftProjDispatch, CounterSlotOrReductionPass) {
  EXPECT_EXIT(slots_in_child(), testing::ExitedWithCode(0), "");
}

// M = 0 launches nothing in any mode, with null buffers and scratch; PrefillShuffledA runs the
// GEMM on x as given.
void quiet_calls_in_child() {
  setenv("VELKORA_NUM_CUS", "1024", 1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  for (int32_t d = 0; d < 2; ++d) {
    select_draft(d);
    for (const ProjRow& p : table()) {
      const DraftRow& row = p.drafts[d];
      if (row.N == 0) continue;
      ck.where = std::string(p.name) + " draft " + std::to_string(d);
      // Both modes and both formats take null buffers and null scratch at M = 0; format 8 here is
      // a different k-quant from the dispatch checks.
      for (int32_t decode : {0, 1}) {
        ck.expect(velkora_draft_proj(p.id, nullptr, nullptr, nullptr, nullptr, 0, decode,
                                     nullptr) == hipSuccess,
                  "bf16 at M 0");
        ck.expect(velkora_draft_proj_kquant(p.id, 8, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            0, decode, nullptr) == hipSuccess,
                  "k-quant at M 0");
      }
      // Checked once after all four calls of the row, so any one of them launching fails it.
      ck.expect(vkrt::take_launches().empty(), "M 0 launches nothing");
      // The op table is called directly with PrefillShuffledA and no scratch; M = 300 fills 2 row
      // blocks of 256, so the grid is 2 x N / 128.
      velkora::draft_proj_ops[p.id].proj(static_cast<const vk::bf16*>(kX),
                                         static_cast<const vk::bf16*>(kW), nullptr,
                                         static_cast<vk::bf16*>(kOut), 300,
                                         velkora::PrefillShuffledA, nullptr);
      const auto recs = vkrt::take_launches();
      ck.expect(recs.size() == 1 && recs[0].kernel == prefill_kernel(false, row.K) &&
                    recs[0].grid.x == 2 * row.N / 128 && record_fields(recs[0], false, false).a == kX,
                "PrefillShuffledA runs the GEMM on x");
    }
  }
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

TEST(DraftProjDispatch, NothingAtZeroRowsAndNoReLayoutForShuffledA) {
  EXPECT_EXIT(quiet_calls_in_child(), testing::ExitedWithCode(0), "");
}

// The weight re-layouts: bf16 into the blk32 weight form (grid N x K / 2048, arguments N/32 and
// N); k-quant through the format's shuffle with the row bytes of the format.
TEST(DraftProjDispatch, WeightReLayouts) {
  select_draft(1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const ProjRow& p : table()) {
    const DraftRow& d = p.drafts[1];
    EXPECT_EQ(velkora_draft_proj_shuffle_w(p.id, kX, kScratch, nullptr), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u) << p.name;
    // The template flag is true here, where the activation re-layout uses false.
    EXPECT_EQ(recs[0].kernel.rfind(kNs + "shuffle_blk32_kernel<32, 32, true, " + kNs + "DenseALoader, ", 0), 0u);
    EXPECT_EQ(recs[0].grid.x, static_cast<uint32_t>(d.N * d.K / 2048)) << p.name;
    struct Args {
      DenseALoader loader;
      void* dst;
      int32_t dim, rows;
    };
    const auto a = recs[0].as<Args>();
    EXPECT_EQ(a.loader.src, kX);
    EXPECT_EQ(a.loader.ld, d.K);
    EXPECT_EQ(a.dst, kScratch);
    // The weight is re-laid with N as its row count and N / 32 as dim, while the loader still
    // steps K per row.
    EXPECT_EQ(a.dim, d.N / 32);
    EXPECT_EQ(a.rows, d.N);
  }
  // k-quant, on the smallest row (the pad word after the codes is written for real).
  const int64_t N = 256, K = 5120;
  const struct {
    int32_t fmt;
    int64_t row_bytes;
  } formats[] = {{4, 2880}, {6, 4200}, {8, 5440}};
  for (const auto& f : formats) {
    // The quant buffer is sized by the export for the format, N and K.
    velkora::test::DeviceBuffer<uint8_t> quant(velkora_kquant_quant_bytes(f.fmt, N, K));
    EXPECT_EQ(velkora_draft_proj_shuffle_w_kquant(velkora::draft_selector_hidden, f.fmt, kX, quant.get(),
                                                  kScratch, nullptr), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, kNs + "kquant_shuffle_kernel<" + std::to_string(f.fmt) + ", " + kNs +
                                  "KQuantDenseSrc>");
    const auto src = recs[0].as<KQuantDenseSrc>();
    EXPECT_EQ(src.src, kX);
    EXPECT_EQ(src.row_bytes, f.row_bytes);
    EXPECT_EQ(src.matrix_bytes, 0);
    // K = 5120 holds 20 blocks of 256, so a block is 2880 / 20 = 144, 4200 / 20 = 210 or 5440 / 20
    // = 272 bytes.
    EXPECT_EQ(src.block_bytes, f.row_bytes / (K / 256));
  }
}

}  // namespace
