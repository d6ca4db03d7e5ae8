// The size queries: the output projection's scratch at each compute-unit count, the layer's
// workspace plan and the retained row blocks of a roll-forward decode.
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attention/linear/fused_linear_attn.h"
#include "attention/linear/linear_attn_workspace.h"
#include "attention/linear/linear_out_proj.h"
#include "device/device_config.h"
#include "support/sizes_by_cus.h"

namespace {

// ---- the output projection's scratch -----------------------------------------------------------

// The scratch at each compute-unit count (each count in a child).
TEST(LinearOutProjScratch, FiguresByComputeUnitCount) {
  velkora::test::expect_sizes_by_cus(
      {
          {"20",
           {{0, 0, 0},
            {0, 1, 2097152},  // a_scratch only: no split below 32 units
            {0, 256, 2097152},
            {0, 257, 4194304},
            {1, 0, 0},
            {3, 0, 0}}},
          {"39", {{3, 1000, 12582912}}},  // below 40 units geometry 3 does not split
          {"40",
           {{0, 256, 4194304},  // split workspace 256 x 2 x 2048 x 4 against a_scratch 256 x 8192
            {3, 1000, 20480000}}},
          {"80", {{1, 1, 3145728}}},  // the a_scratch wins over 1 x 2 x 5120 x 4
          {"128", {{0, 300, 19660800}, {0, 1024, 67108864}}},
          {"159", {{1, 300, 12288000}}},  // sk 2
          {"160", {{1, 300, 24576000}, {3, 256, 20971520}}},  // sk 4 and sk 8
          {"320", {{1, 32, 5242880}, {1, 0, 0}, {0, 0, 0}}},  // sk 8 wins; M = 0 is 0 at any count
      },
      velkora::linear_out_proj_scratch_bytes);
}

// ---- the workspace plan --------------------------------------------------------------------------

velkora::LinearAttnWorkspacePlan plan_of(int64_t M, int32_t path) {
  velkora::LinearAttnWorkspacePlan p;
  const int64_t total = velkora::linear_attn_workspace_plan(p, M, static_cast<velkora::ProjMode>(path));
  EXPECT_EQ(total, p.total);
  EXPECT_EQ(velkora_fused_linear_attn_workspace_bytes(M, path), p.total) << "M " << M << " path " << path;
  return p;
}

// The slab offsets at M = 4 (the widths E, C, V: 12416, 8192, 4096 on geometry 0, 16512, 10240,
// 6144 on geometries 1 and 3); M = 0; the prefill plan for every path but 2.
TEST(LinearAttnWorkspace, Offsets) {
  const struct {
    int32_t geometry;
    int64_t conv_out, core_out, scratch, chunk;
  } shapes[] = {{0, 99328, 164864, 197632, 7405568},
                {1, 132096, 214016, 263168, 11108352},
                {3, 132096, 214016, 263168, 11108352}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.geometry);
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    for (int32_t path : {0, 1, 2, 3, -1}) {
      const auto p = plan_of(4, path);
      EXPECT_EQ(p.in_proj_out, 0);
      EXPECT_EQ(p.conv_out, s.conv_out);
      EXPECT_EQ(p.core_out, s.core_out);
      EXPECT_EQ(p.scratch, s.scratch);
      EXPECT_GT(p.chunk_ws, p.scratch);
      // Only prefill plans reserve the chunk workspace, behind the scratch.
      EXPECT_EQ(p.total - p.chunk_ws, path == 2 ? 0 : s.chunk) << path;
      const auto d = plan_of(4, 2), q = plan_of(4, 0);
      EXPECT_EQ(p.total, path == 2 ? d.total : q.total) << path;
    }
    const auto d = plan_of(0, 2), q = plan_of(0, 0);
    EXPECT_EQ(d.total, 0);
    EXPECT_EQ(d.chunk_ws, 0);
    EXPECT_EQ(d.scratch, 0);
    EXPECT_EQ(q.scratch, 0);
    EXPECT_EQ(q.chunk_ws, 0);
    EXPECT_EQ(q.total, s.chunk);
    EXPECT_EQ(plan_of(0, 1).total, s.chunk);
  }
}

// The scratch slab at the runtime's 40 compute units, from the two projections' needs (figures
// worked by hand): geometry 0 at M = 4 takes the output projection's a_scratch 256 x 4096 x 2 on
// both paths; geometry 1 at M = 256 takes, in decode, the normalised input 2 x 256 x 5120 in front
// of the input projection's triple partials 32 x 200704, and in prefill those partials alone.
TEST(LinearAttnWorkspace, ScratchAndTotals) {
  ASSERT_EQ(velkora::device_num_cus(), 40);
  ASSERT_EQ(velkora_select_geometry(0), 0);
  EXPECT_EQ(velkora::linear_out_proj_scratch_bytes(4), 2097152);
  EXPECT_EQ(plan_of(4, 2).total, 197632 + 2097152);
  EXPECT_EQ(plan_of(4, 0).total, 197632 + 2097152 + 7405568);
  ASSERT_EQ(velkora_select_geometry(1), 0);
  const int64_t scratch = 2 * 256 * (16512 + 10240 + 6144);
  EXPECT_EQ(plan_of(256, 2).scratch, scratch);
  EXPECT_EQ(plan_of(256, 2).total, scratch + 2 * 256 * 5120 + 32 * 200704);
  EXPECT_EQ(plan_of(256, 0).total, scratch + 32 * 200704 + 11108352);
}

// ---- retained row blocks -------------------------------------------------------------------------

TEST(LinearAttnRetain, BlockSizes) {
  const struct {
    int32_t geometry;
    int64_t rows, ba;
    int32_t hv;
  } cases[] = {{0, 49152, 384, 32}, {1, 61440, 576, 48}, {3, 61440, 576, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.geometry);
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    EXPECT_EQ(velkora_linear_attn_retain_bytes(3, 0), c.rows);
    EXPECT_EQ(velkora_linear_attn_retain_bytes(3, 1), c.rows);
    EXPECT_EQ(velkora_linear_attn_retain_bytes(3, 2), c.ba);
    for (int32_t which : {3, -1, 1000}) EXPECT_EQ(velkora_linear_attn_retain_bytes(3, which), -1);
    for (int32_t which : {0, 1, 2}) EXPECT_EQ(velkora_linear_attn_retain_bytes(0, which), 0);
    int64_t qkv = -5, ba = -5;
    EXPECT_EQ(velkora::linear_attn_retain_bytes(3, &qkv, nullptr, &ba), c.hv);
    EXPECT_EQ(qkv, c.rows);
    EXPECT_EQ(ba, c.ba);
    EXPECT_EQ(velkora::linear_attn_retain_bytes(3, nullptr, nullptr, nullptr), c.hv);
  }
}

}  // namespace
