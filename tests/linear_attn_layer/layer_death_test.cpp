// What the layer refuses, each as the exact report: its own checks in their order (M = 0 first,
// then the workspace, the retained blocks, the decode's rows, the geometry, the operands), the
// weight forms (two input forms; a weight the chosen forms read left null), and the failing copy
// of a roll-forward decode.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdio>
#include <string>
#include <vector>

#include "layer_test_util.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace {

using namespace layer_test;
using velkora::test::DeathRow;
using velkora::test::DeviceBuffer;

const std::string kUnit = "csrc\\attention\\linear\\fused_linear_attn";

EntryCall decode(int64_t M, int64_t B) {
  EntryCall c;
  c.mode = velkora::Decode;
  c.M = M;
  c.B = B;
  return c;
}

const LinearAttnRetain kNoBlocks{nullptr, nullptr, nullptr};
const LinearAttnRetain kNoConvRows{fake(0x40000000), nullptr, fake(0x41000000)};

TEST(LayerDeath, SetUpChecksInOrder) {
  std::vector<DeathRow> rows;
  const auto add = [&](const std::string& what, EntryCall c, int line, const std::string& msg) {
    rows.push_back({what, 0, [c] { (void)c(); }, kUnit, line, msg});
  };
  const std::string ws = "fused_linear_attn needs fused_linear_attn_workspace_bytes(M, path)";
  const std::string prefill_block = "roll-forward is a decode scheme; a prefill has no block";
  EntryCall c;
  c.workspace = nullptr;
  add("no workspace", c, 100, ws);
  c.retain = &kNoBlocks;
  add("no workspace before the retained blocks", c, 100, ws);
  c = {};
  c.retain = &kNoBlocks;
  add("a retain record in prefill, before its blocks", c, 102, prefill_block);
  c.mode = velkora::PrefillShuffledA;
  add("a retain record in PrefillShuffledA", c, 102, prefill_block);
  c = decode(2, 1);
  c.retain = &kNoConvRows;
  c.B = 0;
  add("a retained block missing, before B", c, 104,
      "LinearAttnRetain needs all three row-blocks (see linear_attn_retain_bytes)");
  add("decode M 6, B 4", decode(6, 4), 110, "decode needs M a multiple of B (M=6, B=4)");
  add("decode B 0", decode(2, 0), 110, "decode needs M a multiple of B (M=2, B=0)");
  add("decode B -1", decode(3, -1), 110, "decode needs M a multiple of B (M=3, B=-1)");
  // The operands the steps read, after the geometry.
  const auto operand = [&](const std::string& name, EntryCall e) {
    add(name + " null", e, 120, "fused_linear_attn: " + name + " is null");
  };
  c = {};
  c.x = nullptr;
  operand("x", c);
  c = {};
  c.t0 = nullptr;
  operand("table0", c);
  c = decode(2, 2);
  c.t3 = nullptr;
  operand("table3", c);
  c = decode(2, 2);
  c.delta_state = nullptr;
  operand("delta_state", c);
  velkora::test::add_geometry_refusals(rows, "geometry before the operands", [] {
    EntryCall e;
    e.x = nullptr;
    (void)e();
  });
  velkora::test::expect_death_rows(rows, true);
}

// M = 0 returns before any check, even without a workspace, and launches nothing; a prefill does
// not look at B, nor a decode at tables 0 and 1.
TEST(LayerDeath, WhatIsNotChecked) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EntryCall c;
  c.B = 0;
  c.M = 0;
  c.workspace = nullptr;
  c.x = nullptr;
  c.retain = &kNoBlocks;
  EXPECT_EQ(c(), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // A prefill of rows without sequences goes as far as the conv, whose launch of no sequences
  // fails; the layer returns that failure and runs no delta rule.
  c = {};
  c.B = 0;
  c.M = 3;
  EXPECT_NE(c(), hipSuccess);
  for (const auto& r : vkrt::take_launches()) EXPECT_EQ(r.kernel.find("gdr"), std::string::npos);
  c = decode(2, 2);
  c.t0 = c.t1 = nullptr;
  EXPECT_EQ(c(), hipSuccess);
  EXPECT_FALSE(vkrt::take_launches().empty());
}

// Two input forms stop at line 185 once the input norm was enqueued: the child runs the norm on
// real buffers and its block filter prints a line for the norm's block before the report.
TEST(LayerDeath, TwoInputFormsAfterTheNorm) {
  const std::string two = "fused_linear_attn takes one quantized in_proj form, not several";
  const auto run = [](LinearAttnWeights w) {
    velkora::select_geometry_id(0);
    DeviceBuffer<uint16_t> x(2048), norm_w(2048);
    x.fill(0x3f80);
    norm_w.fill(0x3f80);
    DeviceBuffer<uint8_t> ws(velkora_fused_linear_attn_workspace_bytes(1, 2));
    vkrt::ScopedOptions o({.block_filter = [](dim3) {
      std::fputs("norm launched\n", stderr);
      return false;
    }});
    EntryCall c = decode(1, 1);
    c.weights = w;
    c.x = reinterpret_cast<const vk::bf16*>(x.get());
    c.input_norm_w = reinterpret_cast<const vk::bf16*>(norm_w.get());
    c.workspace = ws.get();
    (void)c();
  };
  const std::string want =
      velkora::test::exact_regex("norm launched\n" + velkora::test::fatal_text(kUnit, 185, two));
  LinearAttnWeights w = fake_weights();
  w.qz_fp8_scales = fake(0x5000000);
  w.qkv_quant = fake(0x5100000);
  EXPECT_DEATH(run(w), want);
  w = fake_weights();
  w.qz_quant = fake(0x5200000);
  w.qz_fp8_scales = fake(0x5000000);
  EXPECT_DEATH(run(w), want);
}

// A weight the chosen forms read, left null: the first such field in record order is named.
TEST(LayerDeath, MissingWeights) {
  struct Row {
    std::string form;
    void (*set)(LinearAttnWeights&);
    std::string field;
  };
  const Row table[] = {
      {"fused: in_proj", [](LinearAttnWeights& w) { w.in_proj = nullptr; }, "in_proj"},
      {"fused: head_bias and norm_weight",
       [](LinearAttnWeights& w) { w.head_bias = nullptr, w.norm_weight = nullptr; }, "head_bias"},
      {"fused: out_proj", [](LinearAttnWeights& w) { w.out_proj = nullptr; }, "out_proj"},
      {"fp8: qz_fp8, out_proj_scales",
       [](LinearAttnWeights& w) { w.in_proj = nullptr, w.qz_fp8_scales = fake(0x5000000); },
       "qz_fp8"},
      {"fp8: ba_proj, out_proj_scales",
       [](LinearAttnWeights& w) { w.qz_fp8 = fake(0x5300000), w.qz_fp8_scales = fake(0x5000000); },
       "ba_proj"},
      {"fp8 with a k-quant output: out_proj_scales",
       [](LinearAttnWeights& w) {
         w.qz_fp8 = fake(0x5300000), w.qz_fp8_scales = fake(0x5000000), w.ba_proj = fake(0x5400000),
         w.out_quant = fake(0x5500000), w.out_meta = fake(0x5600000);
       },
       "out_proj_scales"},
      {"k-quant qkv|z: qz_meta",
       [](LinearAttnWeights& w) { w.qz_quant = fake(0x5200000), w.ba_proj = fake(0x5400000); },
       "qz_meta"},
      {"k-quant qkv|z: ba_proj before qz_meta",
       [](LinearAttnWeights& w) { w.qz_quant = fake(0x5200000); }, "ba_proj"},
      {"halves: conv_weight",
       [](LinearAttnWeights& w) {
         w.in_proj = nullptr, w.conv_weight = nullptr, w.qkv_quant = fake(0x5100000);
       },
       "conv_weight"},
      {"halves: z_quant",
       [](LinearAttnWeights& w) {
         w.qkv_quant = fake(0x5100000), w.qkv_meta = fake(0x5110000), w.ba_proj = fake(0x5400000);
       },
       "z_quant"},
      {"halves: z_meta",
       [](LinearAttnWeights& w) {
         w.qkv_quant = fake(0x5100000), w.qkv_meta = fake(0x5110000), w.ba_proj = fake(0x5400000),
         w.z_quant = fake(0x5120000);
       },
       "z_meta"},
      {"k-quant output: out_meta, out_proj not read",
       [](LinearAttnWeights& w) { w.out_proj = nullptr, w.out_quant = fake(0x5500000); },
       "out_meta"},
  };
  std::vector<DeathRow> rows;
  for (const Row& r : table) {
    EntryCall c;
    r.set(c.weights);
    rows.push_back(
        {r.form, 0, [c] { (void)c(); }, kUnit, 186,
         "fused_linear_attn: " + r.field + " is required by the chosen weight forms (got null)"});
  }
  // Through the export, after the format checks.
  rows.push_back({"export: conv_weight", 3,
                  [] {
                    (void)velkora_fused_linear_attn(
                        fake(0x10000000), nullptr, nullptr, 1e-6f, fake(0x1000000), nullptr,
                        fake<const float>(0x2100000), fake<const float>(0x2200000), fake(0x2300000),
                        fake(0x3000000), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, 99, 99, nullptr, nullptr, 99, nullptr, nullptr, 99, 0,
                        fake<const int32_t>(0x11000000), fake<const int32_t>(0x11100000),
                        fake<const int32_t>(0x11200000), nullptr, fake(0x12000000),
                        fake<float>(0x13000000), nullptr, nullptr, 0, nullptr, nullptr,
                        fake(0x20000000), fake(0x30000000), 1, 4, 0, nullptr, nullptr, nullptr,
                        nullptr);
                  },
                  kUnit, 186,
                  "fused_linear_attn: conv_weight is required by the chosen weight forms (got "
                  "null)"});
  velkora::test::expect_death_rows(rows, true);
}

// A roll-forward decode whose first copy fails reports the HIP error from line 229 and exits 1.
TEST(LayerDeath, FailedRetainCopy) {
  const auto run = [] {
    velkora::select_geometry_id(0);
    vkrt::ScopedOptions o({.record_only = true, .fail = {"hipMemcpy2DAsync"}});
    EntryCall c = decode(2, 2);
    const LinearAttnRetain blocks{fake(0x40000000), fake(0x41000000), fake(0x42000000)};
    c.retain = &blocks;
    (void)c();
  };
  const std::string want =
      "[HIP] " + kUnit + ":229: " + std::string(hipGetErrorString(hipErrorLaunchFailure)) + "\n";
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), velkora::test::exact_regex(want));
}

}  // namespace
