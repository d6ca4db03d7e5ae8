// The layer entries' fatal checks on their exact reports: the exports' id and format checks in
// their order, the geometry, the null scratch (the norm projections' before the geometry), the
// fan-out's indexer pointers and its `which` width, and format 2, which prefill runs and the
// decode projections refuse.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsv4_layer_test_util.h"
#include "support/fatal_report.h"
#include "support/proj_reports.h"

namespace {

using namespace dsv4_layer_test;
using velkora::test::DeathRow;
using velkora::test::expect_death_rows;
using velkora::test::proj_reports::kCapi;
using velkora::test::proj_reports::kMlaSet;
using velkora::test::proj_reports::set_message;

// Units and message named by the expected reports.
const std::string kFanout = "csrc\\attention\\mla\\dsv4_fanout";
const std::string kOProj = "csrc\\attention\\mla\\dsv4_o_proj";
const std::string kGeometry = "csrc\\device\\geometry";
const std::string kOtherGeometry =
    "geometry 0 does not carry this op; it belongs to a model family this build instantiates for "
    "other ids (see velkora_geometry_name)";

struct Fanout {
  // The defaults give a call that no check refuses, so each row's designated initializers change
  // only what that row breaks. By the rows' names, mode 2 is decode and mode 0 is prefill.
  int32_t which = 2, fmt = 4, q_down_fmt = 4;
  const void *idx_prefill = nullptr, *idx_decode = nullptr;
  void *out = kOut, *idx_out = nullptr, *scratch = kScratch;
  int64_t M = 1;
  int32_t mode = 2;
  void operator()() const {
    (void)velkora_dsv4_attn_fanout(kX, kNormW, kEps, which, fmt, kWq, kWm, out, q_down_fmt, kQq,
                                   kQm, kQOut, idx_prefill, idx_decode, idx_out, scratch, M, mode,
                                   nullptr);
  }
};
struct QProj {
  int32_t q_fmt = 4, index_fmt = 4;
  void *index_out = nullptr, *scratch = kScratch;
  void operator()() const {
    (void)velkora_dsv4_q_proj_kquant(kX, kNormW, kEps, q_fmt, kWq, kWm, kOut, index_fmt, kQq, kQm,
                                     index_out, scratch, 1, 2, nullptr);
  }
};
struct OProj {
  int32_t group_fmt = 4, out_fmt = 4;
  void* scratch = kScratch;
  int32_t mode = 2;
  void operator()() const {
    // Four kWq planes followed by four kWm planes, passed as both plane arguments.
    static const void* const planes[8] = {kWq, kWq, kWq, kWq, kWm, kWm, kWm, kWm};
    (void)velkora_dsv4_o_proj_kquant(kX, static_cast<const float*>(kCos),
                                     static_cast<const float*>(kSin), group_fmt, planes, planes,
                                     out_fmt, kQq, kQm, kOut, scratch, 1, mode, nullptr);
  }
};
void norm_kquant(int32_t which, int32_t fmt, void* scratch) {
  (void)velkora_dsv4_norm_proj_kquant(which, kX, kNormW, kEps, fmt, kWq, kWm, kOut, scratch, 5, 2,
                                      nullptr);
}
void norm_bf16(int32_t which, void* scratch) {
  (void)velkora_dsv4_norm_proj_bf16(which, kX, kNormW, kEps, kWq, nullptr, kOut, scratch, 5, 0,
                                    nullptr);
}

std::string format_message(int32_t fmt) {
  return std::to_string(fmt) + " is not a k-quant format id (see kquant_sets's FORMATS list)";
}
std::string which_message(int32_t which) {
  return "dsv4_proj: `which` must be one of VELKORA_DSV4_PROJ_* (0..11), got " +
         std::to_string(which);
}
std::string width_message(int32_t which, int64_t K) {
  return "dsv4_attn_fanout: projection " + std::to_string(which) + " reads " + std::to_string(K) +
         " input columns; the fan-out feeds it the 4096 normalised ones";
}

// Rows are ordered as the checks run. In the fan-out, which is checked before fmt and fmt before
// q_down_fmt. In the q projection, q_fmt is checked before index_fmt, and index_fmt is checked
// even with no indexer output. In the k-quant norm projection, fmt is checked before which. The
// scratch-size queries check which as well.
TEST(Dsv4LayerDeathTest, ExportOrder) {
  expect_death_rows(
      {
          // fan-out: which, then fmt, then q_down_fmt
          {"fanout which 12, fmt 99", 2, Fanout{.which = 12, .fmt = 99}, kCapi, 1424,
           which_message(12)},
          {"fanout which 3, fmt 99", 2, Fanout{.which = 3, .fmt = 99, .q_down_fmt = 98}, kCapi, 56,
           format_message(99)},
          {"fanout q_down_fmt 98", 2, Fanout{.q_down_fmt = 98}, kCapi, 56, format_message(98)},
          // q projection: both formats, the second without an indexer output too
          {"q fmt 7 first", 2, QProj{.q_fmt = 7, .index_fmt = 99}, kCapi, 56, format_message(7)},
          {"q index fmt, no indexer", 2, QProj{.index_fmt = 99}, kCapi, 56, format_message(99)},
          // output projection: group_fmt, then out_fmt
          {"o group fmt first", 2, OProj{.group_fmt = 1, .out_fmt = 99}, kCapi, 56,
           format_message(1)},
          {"o out fmt", 2, OProj{.out_fmt = 99}, kCapi, 56, format_message(99)},
          // k-quant norm projection: fmt, then which; bf16 and the queries: which
          {"norm kquant (12, 7)", 2, [] { norm_kquant(12, 7, kScratch); }, kCapi, 56,
           format_message(7)},
          {"norm kquant (12, 4)", 2, [] { norm_kquant(12, 4, kScratch); }, kCapi, 1424,
           which_message(12)},
          {"norm bf16 -1", 2, [] { norm_bf16(-1, kScratch); }, kCapi, 1424, which_message(-1)},
          {"norm size 12", 2, [] { velkora_dsv4_norm_proj_scratch_bytes(12, 1, 0); }, kCapi, 1424,
           which_message(12)},
          {"norm kquant size 12", 2, [] { velkora_dsv4_norm_proj_kquant_scratch_bytes(12, 1, 2); },
           kCapi, 1424, which_message(12)},
      },
      true);
}

TEST(Dsv4LayerDeathTest, GeometryScratchAndIndexer) {
  // The indexer rows show that its two weights and its output are required together. The width
  // rows show that which is refused by the input columns it reads, even at M = 0. The norm rows
  // show the scratch check coming before the geometry.
  std::vector<DeathRow> rows = {
      {"fanout, geometry 0", 0, Fanout{}, kGeometry, 41, kOtherGeometry},
      {"fanout query, none", -1, [] { velkora_dsv4_attn_fanout_scratch_bytes(1, 2); }, kGeometry,
       37, velkora::test::kNoGeometryMessage},
      {"q query, geometry 0", 0, [] { velkora_dsv4_q_proj_scratch_bytes(1, 0); }, kGeometry, 41,
       kOtherGeometry},
      {"o, geometry 0", 0, OProj{}, kGeometry, 41, kOtherGeometry},
      {"fanout scratch", 2, Fanout{.scratch = nullptr, .M = 7}, kFanout, 55,
       "dsv4_attn_fanout needs scratch of dsv4_attn_fanout_scratch_bytes(7) (got null)"},
      // Decode reads only index_w_decode, yet the three go together
      {"fanout indexer, decode weight and output only", 2,
       Fanout{.idx_decode = kIdxDecode, .idx_out = kIdxOut}, kFanout, 58,
       "dsv4_attn_fanout: indexer.proj needs both of its weights and its output, or none of them"},
      {"fanout indexer, weights only", 2,
       Fanout{.idx_prefill = kIdxPrefill, .idx_decode = kIdxDecode, .mode = 0}, kFanout, 58,
       "dsv4_attn_fanout: indexer.proj needs both of its weights and its output, or none of them"},
      {"fanout which QUp", 2, Fanout{.which = 1}, kFanout, 60, width_message(1, 1024)},
      {"fanout which HcFn", 2, Fanout{.which = 8, .mode = 0}, kFanout, 60, width_message(8, 16384)},
      {"fanout which OOut at M 0", 2, Fanout{.which = 5, .M = 0}, kFanout, 60,
       width_message(5, 8192)},
      {"q scratch", 2, QProj{.scratch = nullptr}, kFanout, 99,
       "dsv4_q_proj_kquant needs scratch of dsv4_q_proj_scratch_bytes(1) (got null)"},
      {"o scratch", 2, OProj{.scratch = nullptr, .mode = 0}, kOProj, 54,
       "dsv4_o_proj_kquant needs scratch of dsv4_o_proj_scratch_bytes(1) (got null)"},
      // the norm projections: the scratch before the geometry and the id
      {"norm bf16 scratch, geometry 0", 0, [] { norm_bf16(9, nullptr); }, kFanout, 142,
       "dsv4_norm_proj_bf16 needs scratch of dsv4_norm_proj_scratch_bytes(9, 5) (got null)"},
      {"norm kquant scratch, no geometry", -1, [] { norm_kquant(11, 4, nullptr); }, kFanout, 177,
       "dsv4_norm_proj_kquant needs scratch of dsv4_norm_proj_kquant_scratch_bytes(11, 5) (got "
       "null)"},
      {"norm kquant, geometry 0", 0, [] { norm_kquant(11, 4, kScratch); }, kGeometry, 41,
       kOtherGeometry},
      // prefill: a missing output stops in the two-arm GEMM's own check
      {"fanout prefill, no out", 2, Fanout{.out = nullptr, .mode = 0}, "csrc\\gemm\\gemm_seg", 116,
       "gemm_seg2: arm f32 is 512 columns wide and has no C"},
  };
  expect_death_rows(rows, true);
}

// Format 2 passes the exports: the decode projections stop in their format switch, prefill's
// general GEMMs take it (the prefill calls are recorded and return).
TEST(Dsv4LayerDeathTest, FormatTwoRunsInPrefillOnly) {
  expect_death_rows(
      {
          {"fanout fmt 2, decode", 2, Fanout{.fmt = 2}, kMlaSet, 126, set_message(2)},
          {"fanout q_down_fmt 2, decode", 2, Fanout{.q_down_fmt = 2}, kMlaSet, 126, set_message(2)},
          {"o group_fmt 2, decode", 2, OProj{.group_fmt = 2}, kMlaSet, 126, set_message(2)},
      },
      true);
  // In prefill, format 2 passes every check and its launches are recorded.
  velkora::test::ScopedGeometry geo(2);
  const auto fanout = launches_of([] { Fanout{.fmt = 2, .q_down_fmt = 2, .mode = 0}(); });
  // The fan-out's record must show the SegWKQuant<2> GEMM.
  EXPECT_EQ(find_launch(fanout, "SegWKQuant<2>"), 1);
  const auto o = launches_of([] { OProj{.group_fmt = 2, .out_fmt = 2, .mode = 0}(); });
  // The output projection's prefill records 17 launches, each with success status.
  ASSERT_EQ(o.size(), 17u);
  for (const auto& r : o) EXPECT_EQ(r.status, hipSuccess) << r.kernel;
}

}  // namespace
