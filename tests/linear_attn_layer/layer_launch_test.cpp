// What the layer enqueues, through the runtime's launch record: the steps in order for prefill,
// decode and roll-forward decode (conv grids C/2048 wide, the conv's slabs and tables); the stop
// after a launch the runtime refuses, with the pools as they were; and a roll-forward decode on
// the CPU runtime, which leaves both pools alone, fills the three retained blocks and gives a plain
// decode's outputs.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstring>
#include <string>
#include <vector>

#include "attention/linear/linear_attn_workspace.h"
#include "layer_fixture.h"
#include "layer_test_util.h"

namespace {

using namespace layer_test;

// The kernel's name without its template arguments.
std::string base(const std::string& kernel) { return kernel.substr(0, kernel.find('<')); }

std::vector<std::string> bases(const std::vector<vkrt::LaunchRecord>& recs) {
  std::vector<std::string> b;
  for (const auto& r : recs) b.push_back(base(r.kernel));
  return b;
}

const std::string kGemm = "velkora::gemm_core::gemm_kernel";
const std::string kShuffleA = "velkora::gemm_core::shuffle_blk32_kernel";
const std::string kConvPrefill = "velkora::conv1d_prefill_kernel";
const std::string kConvWrite = "velkora::conv1d_state_write_kernel";
const std::string kConvCkpt = "velkora::conv1d_state_ckpt_kernel";
const std::string kConvDecode = "velkora::conv1d_decode_kernel";
const std::string kGdrPrep = "velkora::gdr_prep_kernel";
const std::string kGdrScan = "velkora::gdr_scan_kernel";
const std::string kGdrPrefill = "velkora::gdr_prefill_kernel";
const std::string kGdrDecode = "velkora::gdr_decode_kernel";
const std::string kNormGated = "velkora::rmsnorm_gated_kernel";
const std::string kNormGatedShuffled = "velkora::rmsnorm_gated_shuffled_kernel";
const std::string kNorm = "velkora::rmsnorm_kernel";
const std::string kNormShuffled = "velkora::rmsnorm_shuffled_kernel";

void expect_grid(const vkrt::LaunchRecord& r, dim3 g) {
  EXPECT_EQ(r.grid.x, g.x) << r.kernel;
  EXPECT_EQ(r.grid.y, g.y) << r.kernel;
  EXPECT_EQ(r.grid.z, g.z) << r.kernel;
}
// The conv decode's argument record (qkv, stride, weights, pool, read and write slots, out, T).
struct ConvDecodeArgs {
  const void* qkv;
  int64_t stride;
  const void *w, *state, *src, *dst;
  void* out;
  int64_t T;
};

// ---- order -------------------------------------------------------------------------------------

TEST(LayerLaunches, PrefillOneSequenceChunkedWithCheckpoints) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EntryCall c;
  c.M = 70;
  c.ckpt_max = 2;
  c.ckpt_at = fake<const int32_t>(0x14000000);
  c.ckpt_slots = fake<const int32_t>(0x14100000);
  c.conv_ckpt = fake<vk::bf16>(0x14200000);
  c.ckpt_state = fake<float>(0x14300000);
  EXPECT_EQ(c(), hipSuccess);
  const auto recs = vkrt::take_launches();
  EXPECT_EQ(bases(recs),
            (std::vector<std::string>{kShuffleA, kGemm, kConvPrefill, kConvWrite, kConvCkpt,
                                      kGdrPrep, kGdrScan, kNormGatedShuffled, kGemm}));
  if (recs.size() < 5) return;
  expect_grid(recs[2], {4, 3, 1});
  expect_grid(recs[3], {4, 1, 1});
  expect_grid(recs[4], {4, 1, 2});
}

TEST(LayerLaunches, PrefillTwoSequencesWithTheResidualNorm) {
  ASSERT_EQ(velkora_select_geometry(3), 0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EntryCall c;
  c.B = 2;
  c.M = 100;
  c.input_norm_w = fake<const vk::bf16>(0x15000000);
  c.residual = fake<vk::bf16>(0x15100000);
  EXPECT_EQ(c(), hipSuccess);
  const auto recs = vkrt::take_launches();
  EXPECT_EQ(bases(recs), (std::vector<std::string>{kNormShuffled, kGemm, kConvPrefill, kConvWrite,
                                                   kGdrPrefill, kNormGatedShuffled, kGemm}));
  if (recs.size() < 4) return;
  expect_grid(recs[2], {5, 4, 2});
  expect_grid(recs[3], {5, 2, 1});
}

// PrefillShuffledA: without an input norm x is already the blk32 operand (no re-layout); with one,
// x is normalised into the blk32 form as in Prefill.
TEST(LayerLaunches, PrefillShuffledA) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EntryCall c;
  c.B = 2;
  c.M = 40;
  c.mode = velkora::PrefillShuffledA;
  EXPECT_EQ(c(), hipSuccess);
  EXPECT_EQ(bases(vkrt::take_launches()),
            (std::vector<std::string>{kGemm, kConvPrefill, kConvWrite, kGdrPrefill,
                                      kNormGatedShuffled, kGemm}));
  c.input_norm_w = fake<const vk::bf16>(0x15000000);
  EXPECT_EQ(c(), hipSuccess);
  EXPECT_EQ(bases(vkrt::take_launches()),
            (std::vector<std::string>{kNormShuffled, kGemm, kConvPrefill, kConvWrite, kGdrPrefill,
                                      kNormGatedShuffled, kGemm}));
}

// A decode (pools written through table 3) and a roll-forward decode (the conv writes the retained
// post-conv rows, the delta rule reads them; no table 3), each after the input norm.
TEST(LayerLaunches, DecodeAndRollForwardDecode) {
  for (int32_t geometry : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << "geometry " << geometry);
    ASSERT_EQ(velkora_select_geometry(geometry), 0);
    const int64_t C = geometry == 0 ? 8192 : 10240, E = geometry == 0 ? 12416 : 16512;
    // Real buffers: a roll-forward decode copies rows out of the workspace.
    DeviceBuffer<uint8_t> ws(velkora_fused_linear_attn_workspace_bytes(4, 2));
    DeviceBuffer<uint8_t> qkv_rows(velkora_linear_attn_retain_bytes(4, 0)),
        conv_rows(velkora_linear_attn_retain_bytes(4, 1)),
        ba_rows(velkora_linear_attn_retain_bytes(4, 2));
    const LinearAttnRetain retain{qkv_rows.get(), conv_rows.get(), ba_rows.get()};
    velkora::LinearAttnWorkspacePlan plan;
    (void)velkora::linear_attn_workspace_plan(plan, 4, velkora::Decode);
    for (bool roll : {false, true}) {
      SCOPED_TRACE(roll ? "roll-forward" : "decode");
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      EntryCall c;
      c.mode = velkora::Decode;
      c.B = 2;
      c.M = 4;
      c.workspace = ws.get();
      c.input_norm_w = fake<const vk::bf16>(0x15000000);
      c.retain = roll ? &retain : nullptr;
      EXPECT_EQ(c(), hipSuccess);
      const auto recs = vkrt::take_launches();
      const auto names = bases(recs);
      ASSERT_GE(names.size(), 6u);
      EXPECT_EQ(names.front(), kNorm);
      // The input projection's launches, then the conv, the delta rule, the gated norm and the
      // output projection's launches.
      size_t at = 1;
      while (at < names.size() && names[at] != kConvDecode) ++at;
      ASSERT_LT(at + 2, names.size());
      EXPECT_GT(at, 1u);
      EXPECT_EQ(names[at + 1], kGdrDecode);
      EXPECT_EQ(names[at + 2], kNormGated);
      for (size_t i = at + 3; i < names.size(); ++i)
        EXPECT_NE(names[i].find("gemm_core"), std::string::npos) << names[i];
      const vkrt::LaunchRecord& conv = recs[at];
      expect_grid(conv, {static_cast<uint32_t>(C / 2048), 2, 1});
      EXPECT_NE(conv.kernel.find(roll ? "true>" : "false>"), std::string::npos) << conv.kernel;
      const auto args = conv.as<ConvDecodeArgs>();
      char* const w = reinterpret_cast<char*>(ws.get());
      EXPECT_EQ(args.qkv, w + plan.in_proj_out);
      EXPECT_EQ(args.stride, E);
      EXPECT_EQ(args.w, c.weights.conv_weight);
      EXPECT_EQ(args.state, c.conv_state);
      EXPECT_EQ(args.src, c.t2);
      EXPECT_EQ(args.dst, roll ? nullptr : c.t3);
      EXPECT_EQ(args.out, roll ? conv_rows.get() : static_cast<void*>(w + plan.conv_out));
      EXPECT_EQ(args.T, 2);
    }
  }
}

// ---- a refused launch --------------------------------------------------------------------------

// Whatever launch the runtime refuses, the layer returns its status and enqueues nothing after it,
// so no conv or delta-rule step writes a pool from a workspace the refused step did not fill.
TEST(LayerLaunches, StopsAtARefusedLaunch) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  struct Row {
    velkora::ProjMode mode;
    bool norm;
    std::string refused;
  };
  const Row rows[] = {
      {velkora::Decode, true, kNorm},          {velkora::Decode, false, kGemm},
      {velkora::Decode, false, kConvDecode},   {velkora::Prefill, false, kShuffleA},
      {velkora::Prefill, true, kNormShuffled}, {velkora::Prefill, false, kConvPrefill},
      {velkora::Prefill, false, kConvCkpt},    {velkora::Prefill, false, kGdrPrep},
      {velkora::Decode, false, kGdrDecode},    {velkora::Decode, false, kNormGated},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.refused + (r.mode == velkora::Decode ? " in decode" : " in prefill"));
    vkrt::ScopedOptions o({.record = true, .record_only = true, .fail = {r.refused}});
    EntryCall c;
    c.mode = r.mode;
    c.B = r.mode == velkora::Decode ? 2 : 1;
    c.M = 2;
    c.input_norm_w = r.norm ? fake<const vk::bf16>(0x15000000) : nullptr;
    c.ckpt_max = 1;
    c.ckpt_at = fake<const int32_t>(0x14000000);
    c.ckpt_slots = fake<const int32_t>(0x14100000);
    c.conv_ckpt = fake<vk::bf16>(0x14200000);
    c.ckpt_state = fake<float>(0x14300000);
    EXPECT_EQ(c(), hipErrorLaunchFailure);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(base(recs.back().kernel), r.refused);
    EXPECT_EQ(recs.back().status, hipErrorLaunchFailure);
  }
}

// ---- on the CPU runtime -------------------------------------------------------------------------

struct RollFixture {
  const Geo& g = kGeo0;
  FloatWeights fw = float_weights(g, 31);
  std::vector<uint16_t> x = la_test::random_bf16(4 * g.H, -1.0f, 1.0f, 32).bits;
  std::vector<uint16_t> conv0 = la_test::random_bf16(4 * 3 * g.C, -1.0f, 1.0f, 33).bits;
  std::vector<float> delta0 = la_test::random_f32(4 * g.HV * 128 * 128, -0.2f, 0.2f, 34);
  Call decode() const {
    Call c;
    c.x_host = x.data();
    c.mode = 2;
    c.B = 2;
    c.M = 4;
    c.t2 = {0, 1};
    c.t3 = {2, 3};
    return c;
  }
  void fresh(Pools& p) const {
    p.conv.upload(conv0);
    p.delta.upload(delta0);
  }
};

// A decode whose conv the runtime refuses (running for real otherwise) returns the failure through
// the export and leaves both pools as they were: the delta rule never runs on its stale rows.
TEST(LayerRuns, RefusedConvLeavesThePools) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const RollFixture f;
  const LayerWeights lw(f.fw, InForm::Fused, OutForm::Bf16);
  Pools pools(f.g, 4);
  f.fresh(pools);
  for (const std::string& refused : {kGemm, kConvDecode}) {
    SCOPED_TRACE(refused);
    vkrt::ScopedOptions o({.record = true, .fail = {refused}});
    const Result r = run_layer(lw, pools, f.decode(), {}, {});
    EXPECT_EQ(r.status, hipErrorLaunchFailure);
    EXPECT_EQ(pools.conv.host(), f.conv0);
    EXPECT_EQ(pools.delta.host(), f.delta0);
    for (const auto& rec : vkrt::take_launches()) EXPECT_NE(base(rec.kernel), kGdrDecode);
  }
}

// A roll-forward decode against a plain one from the same pools, in the fused form (rows of E) and
// the halves form (planes of C, V and 128): the same outputs bit for bit, both pools untouched, the
// pre-conv qkv columns and the b|a logits of every in_proj row packed into their blocks, and the
// conv's output rows in conv_rows.
TEST(LayerRuns, RollForwardDecodeKeepsThePools) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const RollFixture f;
  const Geo& g = f.g;
  const int64_t M = 4;
  velkora::LinearAttnWorkspacePlan plan;
  (void)velkora::linear_attn_workspace_plan(plan, M, velkora::Decode);
  for (InForm form : {InForm::Fused, InForm::Halves}) {
    SCOPED_TRACE(form == InForm::Fused ? "fused" : "halves");
    const LayerWeights lw(f.fw, form, OutForm::Bf16);
    Pools pools(g, 4);
    f.fresh(pools);
    std::vector<uint8_t> ws_plain, ws_roll;
    const Result plain = run_layer(lw, pools, f.decode(), {}, {}, nullptr, &ws_plain);
    ASSERT_EQ(plain.status, hipSuccess);
    f.fresh(pools);
    DeviceBuffer<uint16_t> qkv_rows(M * g.C), conv_rows(M * g.C), ba_rows(M * 2 * g.HV);
    const LinearAttnRetain retain{qkv_rows.get(), conv_rows.get(), ba_rows.get()};
    const Result roll = run_layer(lw, pools, f.decode(), {}, {}, &retain, &ws_roll);
    ASSERT_EQ(roll.status, hipSuccess);
    EXPECT_EQ(roll.out, plain.out);
    EXPECT_EQ(pools.conv.host(), f.conv0);
    EXPECT_EQ(pools.delta.host(), f.delta0);

    // The in_proj output of the roll-forward call, as its planes lie in the workspace.
    const auto in = reinterpret_cast<const uint16_t*>(ws_roll.data() + plan.in_proj_out);
    const bool fused = form == InForm::Fused;
    const int64_t qkv_stride = fused ? g.E : g.C, ba_stride = fused ? g.E : 128;
    const uint16_t* b = in + (fused ? g.qz() : M * g.qz());
    const auto qkv = qkv_rows.host(), ba = ba_rows.host(), post = conv_rows.host();
    const auto plain_post = reinterpret_cast<const uint16_t*>(ws_plain.data() + plan.conv_out);
    int bad = 0;
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t c = 0; c < g.C; ++c) {
        if (qkv[m * g.C + c] != in[m * qkv_stride + c] && bad++ < 5)
          ADD_FAILURE() << "qkv_rows[" << m << "][" << c << "]";
        if (post[m * g.C + c] != plain_post[m * g.C + c] && bad++ < 5)
          ADD_FAILURE() << "conv_rows[" << m << "][" << c << "]";
      }
      for (int64_t j = 0; j < 2 * g.HV; ++j)
        if (ba[m * 2 * g.HV + j] != b[m * ba_stride + j] && bad++ < 5)
          ADD_FAILURE() << "ba_rows[" << m << "][" << j << "]";
    }
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
