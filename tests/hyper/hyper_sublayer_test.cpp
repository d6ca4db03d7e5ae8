// The hyper-connection sublayer entries of geometry 3 and the seven mix and sublayer exports: the
// size queries (each compute-unit count in a child of its own), the recorded hand-over from the mix
// to the sublayer, the QKV sublayer against the mix and the QKV export run one after the other,
// the exports' format checks, and the exact reports.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "attention/full/qkv_proj.h"
#include "attention/linear/linear_attn_workspace.h"
#include "gemm/gemm_general.h"
#include "hyper/hyper_qwen4exp_mix.h"
#include "hyper/hyper_qwen4exp_proj.h"
#include "linear_attn_layer/layer_fixture.h"
#include "hyper/hc_child.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"

namespace velkora::test {
namespace {

constexpr int64_t kE = 2560, kRow = 4 * kE, kDown = 384, kLr = 320, kQkvN = 13312;
const std::string kProj = "csrc\\hyper\\hyper_qwen4exp_proj";


std::string n(int64_t v) { return std::to_string(v) + ";"; }

TEST(HyperSublayer, WorkspaceSizes) {
  // geometries 0 and 1: 0 for any M
  for (int32_t g : {0, 1})
    in_child("40", g, [] {
      return n(velkora_qwen4exp_hc_qkv_ws_bytes(0)) + n(velkora_qwen4exp_hc_qkv_ws_bytes(77)) +
             n(velkora_qwen4exp_hc_linear_ws_bytes(1)) + n(velkora_qwen4exp_hc_linear_ws_bytes(300));
    }, "0;0;0;0;");
  // geometry 3, 40 units: M 1 of the QKV sublayer is 1310720 of mixed rows + the mix's 10485760;
  // every size is recomputed from its component queries
  in_child("40", 3, [] {
    std::string s = n(velkora_qwen4exp_hc_qkv_ws_bytes(1) == 11796480);
    for (int64_t M : {int64_t{0}, int64_t{1}, int64_t{33}, int64_t{300}}) {
      const int64_t mixed = gemm_kquant_a_ws_bytes(M, kE);
      const int64_t mix = qwen4exp_hc_mix_ws_bytes(M, 4, kE, kLr);
      const int64_t qkv = std::max(qkv_proj_scratch_bytes(M), mix);
      const int64_t la = std::max({fused_linear_attn_workspace_bytes(M, Decode),
                                   fused_linear_attn_workspace_bytes(M, Prefill), mix});
      auto up = [](int64_t b) { return (b + 255) / 256 * 256; };
      s += n(velkora_qwen4exp_hc_qkv_ws_bytes(M) == mixed + up(qkv));
      s += n(velkora_qwen4exp_hc_linear_ws_bytes(M) == mixed + up(la));
    }
    // M 0: the QKV size is the mix's prefill split-K cap, roundup(40 x 131072, 256)
    s += n(velkora_qwen4exp_hc_qkv_ws_bytes(0));
    return s;
  }, "1;1;1;1;1;1;1;1;1;5242880;");
}

// ---- the recorded hand-over ------------------------------------------------------------------------

// The launches of one record-only call: the mix's stages by name, then the sublayer's kernels
// ("qkv-decode", "qkv-prefill", "relayout" for an A re-layout).
std::string hand_over() {
  std::string s;
  for (const auto& r : vkrt::take_launches()) {
    const std::string& k = r.kernel;
    std::string name;
    if (k.find("HcUpFoldCfgT") != std::string::npos)
      name = k.find("TileShape<32, 128") != std::string::npos ? "fold-decode"
             : k.find("true, true>") != std::string::npos   ? "fold-blk32"
                                                              : "fold-rows";
    else if (k.find("qwen4exp_hc_norm_shuffled_kernel") != std::string::npos)
      name = "norm-blk32";
    else if (k.find("qwen4exp_hc_norm_kernel") != std::string::npos)
      name = "norm";
    else if (k.find("qwen4exp_hc_act_shuffled_kernel") != std::string::npos)
      name = "act";
    else if (k.find("shuffle_blk32") != std::string::npos)
      name = "relayout";
    else if (k.find("2560") != std::string::npos && k.find("ProjDecode") != std::string::npos)
      name = "qkv-decode";
    else if (k.find("2560") != std::string::npos && k.find("ProjPrefillLds") != std::string::npos)
      name = "qkv-prefill";
    else
      name = "other";
    if (s.size() >= name.size() + 1 && s.compare(s.size() - name.size() - 1, name.size(), name) == 0)
      continue;  // one name for a run of launches of one stage
    s += name + ";";
  }
  return s;
}

std::string qkv_call(int64_t M, int32_t mode, bool kquant_mix, int32_t mix_fmt) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  (void)velkora_qwen4exp_hc_qkv_proj_kquant(
      fake(0x100000), fake(0x200000), fake(0x300000), kquant_mix ? fake(0x310000) : nullptr,
      fake(0x400000), fake(0x410000), mix_fmt, kDown, kLr, 1e-6f, fake(0x500000), nullptr, 8,
      fake(0x600000), fake(0x610000), nullptr, nullptr, fake(0x1000000), fake(0x700000), M, mode,
      nullptr);
  return hand_over();
}

TEST(HyperSublayer, HandOver) {
  in_child("40", 3, [] { return qkv_call(1, 0, true, 8); },
           "norm-blk32;other;act;fold-blk32;qkv-prefill;");
  in_child("40", 3, [] { return qkv_call(8, 2, true, 20); },
           "norm;other;fold-decode;qkv-decode;");
  in_child("40", 3, [] { return qkv_call(40, 2, true, 8); },
           "norm-blk32;other;act;fold-rows;qkv-decode;");
  // a bf16 record runs the bf16 mix whatever its format field holds
  in_child("40", 3, [] { return qkv_call(8, 2, false, 99); },
           "norm;other;fold-decode;qkv-decode;");
  in_child("40", 3, [] { return qkv_call(0, 2, true, 8); }, "");
}

// ---- end to end -------------------------------------------------------------------------------------

// The QKV sublayer equals the mix export followed by the QKV export (no norm weight) on its
// output, bit for bit (k-quant mix): a decode of 8 tokens, and a prefill of 33, one past the mix's
// decode arm, which hands the mixed rows over in the blk32 form.
TEST(HyperSublayer, QkvEqualsMixThenProjection) {
  ScopedGeometry g(3);
  constexpr int64_t kMaxM = 33;
  std::mt19937 rng(21);
  const auto streams = proj::random_bf16(kMaxM * kRow, rng, 2.0f);
  const auto norm_w = proj::random_bf16(kRow, rng, 1.5f);
  const auto down = proj::make_kquant<8>(kDown, kRow, rng);
  const auto up = proj::make_kquant<8>(kRow, kLr, rng);
  const auto qkv = proj::make_kquant<8>(kQkvN, kE, rng);
  DeviceBuffer<uint16_t> ds(streams), dw(norm_w);
  for (const auto& [M, mode] : {std::pair<int64_t, int32_t>{8, 2}, {kMaxM, 0}}) {
    // The prefill arm runs its kernels on geometry-3 widths, minutes of CPU under the sanitizers:
    // the plain build compares it, the sanitizer build the decode arm.
    if (kSanitized && mode == 0) continue;
    SCOPED_TRACE(testing::Message() << "M " << M << " mode " << mode);
    DeviceBuffer<uint16_t> lo(M * kDown), mixed(M * kE), out1(M * kQkvN), out2(M * kQkvN);
    DeviceBuffer<uint8_t> ws(velkora_qwen4exp_hc_qkv_ws_bytes(M)),
        mix_ws(velkora_qwen4exp_hc_mix_ws_bytes(M, 4, kE, kLr)),
        scratch(qkv_proj_scratch_bytes(M));
    ASSERT_EQ(velkora_qwen4exp_hc_qkv_proj_kquant(
                  ds.get(), dw.get(), down.data->get(), down.extra->get(), up.data->get(),
                  up.extra->get(), 8, kDown, kLr, 1e-6f, lo.get(), nullptr, 8, qkv.data->get(),
                  qkv.extra->get(), nullptr, nullptr, ws.get(), out1.get(), M, mode, nullptr),
              hipSuccess);
    ASSERT_EQ(velkora_qwen4exp_hc_mix_kquant(8, ds.get(), dw.get(), down.data->get(),
                                             down.extra->get(), up.data->get(), up.extra->get(),
                                             lo.get(), mixed.get(), M, 4, kE, kDown, kLr, 1e-6f,
                                             mix_ws.get(), nullptr, nullptr),
              hipSuccess);
    ASSERT_EQ(velkora_qkv_proj_kquant(8, mixed.get(), nullptr, nullptr, 0.0f, qkv.data->get(),
                                      qkv.extra->get(), scratch.get(), out2.get(), M, mode,
                                      nullptr, nullptr, nullptr),
              hipSuccess);
    EXPECT_TRUE(out1.host() == out2.host());
  }
}

// The linear-attention sublayer equals the mix export followed by the layer export (no norm
// weight) on its output, bit for bit, outputs and states, from zero states (bf16 mix, the layer's
// fused bf16 weights): a decode of two sequences of one token, and a prefill of two sequences of
// 16 and 17 rows (33, past the mix's decode arm: the blk32 hand-over).
TEST(HyperSublayer, LinearEqualsMixThenLayer) {
  using namespace ::layer_test;
  ScopedGeometry geometry(3);
  const Geo& g = kGeo3;
  constexpr int64_t kMaxM = 33;
  std::mt19937 rng(31);
  const auto streams = proj::random_bf16(kMaxM * kRow, rng, 2.0f);
  const auto norm_w = proj::random_bf16(kRow, rng, 1.5f);
  const auto down = proj::make_bf16(kDown, kRow, rng);
  const auto up = proj::make_bf16(kRow, kLr, rng);
  const FloatWeights fw = float_weights(g, 32);
  const LayerWeights lw(fw, InForm::Fused, OutForm::Bf16);
  const LinearAttnWeights w = lw.record();
  DeviceBuffer<uint16_t> ds(streams), dw(norm_w);
  for (const auto& [M, mode] : {std::pair<int64_t, int32_t>{2, 2}, {kMaxM, 0}}) {
    // The prefill arm runs its kernels on geometry-3 widths, minutes of CPU under the sanitizers:
    // the plain build compares it, the sanitizer build the decode arm.
    if (kSanitized && mode == 0) continue;
    SCOPED_TRACE(testing::Message() << "M " << M << " mode " << mode);
    Call c;
    c.mode = mode;
    c.B = 2;
    c.M = M;
    if (mode == 2)
      c.t2 = {0, 1}, c.t3 = {0, 1};
    else
      c.t0 = {0, 16, 33}, c.t1 = {0, 1}, c.t2 = {0, 1};
    const auto table = [](const std::vector<int32_t>& t) {
      return t.empty() ? nullptr : std::make_unique<DeviceBuffer<int32_t>>(t);
    };
    const auto t0 = table(c.t0), t1 = table(c.t1), t2 = table(c.t2), t3 = table(c.t3);
    const auto at = [](const std::unique_ptr<DeviceBuffer<int32_t>>& t) {
      return t ? t->get() : nullptr;
    };
    Pools pools(g, 2), pools2(g, 2);
    DeviceBuffer<uint16_t> lo(M * kDown), out(M * g.H), mixed(M * kE);
    DeviceBuffer<uint8_t> ws(velkora_qwen4exp_hc_linear_ws_bytes(M)),
        mix_ws(velkora_qwen4exp_hc_mix_ws_bytes(M, 4, kE, kLr));
    ASSERT_EQ(velkora_qwen4exp_hc_linear_attn(
                  ds.get(), dw.get(), down.data->get(), nullptr, up.data->get(), nullptr, 0,
                  kDown, kLr, 1e-6f, lo.get(), nullptr, w.in_proj, w.conv_weight, w.head_decay,
                  w.head_bias, w.norm_weight, w.out_proj, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, 8, 8, nullptr, nullptr, 8, nullptr, nullptr,
                  8, 0, at(t0), at(t1), at(t2), at(t3), pools.conv.get(), pools.delta.get(),
                  nullptr, nullptr, 0, nullptr, nullptr, ws.get(), out.get(), 2, M, mode, nullptr,
                  nullptr, nullptr, nullptr),
              hipSuccess);
    ASSERT_EQ(velkora_qwen4exp_hc_mix(ds.get(), dw.get(), down.data->get(), up.data->get(),
                                      lo.get(), mixed.get(), M, 4, kE, kDown, kLr, 1e-6f,
                                      mix_ws.get(), nullptr, nullptr),
              hipSuccess);
    const auto mixed_host = mixed.host();
    c.x_host = mixed_host.data();
    const Result r = run_layer(lw, pools2, c, {}, {});
    ASSERT_EQ(r.status, hipSuccess);
    EXPECT_TRUE(out.host() == r.out);
    EXPECT_TRUE(pools.delta.host() == pools2.delta.host());
    EXPECT_TRUE(pools.conv.host() == pools2.conv.host());
  }
}

// ---- exports and reports -----------------------------------------------------------------------------

void qkv_export(int32_t qkv_fmt, const void* down_meta, int32_t mix_fmt, int64_t lr,
                void* workspace, int64_t M = 1, int32_t mode = 2) {
  (void)velkora_qwen4exp_hc_qkv_proj_kquant(
      fake(0x100000), fake(0x200000), fake(0x300000), down_meta, fake(0x400000), fake(0x410000),
      mix_fmt, kDown, lr, 1e-6f, fake(0x500000), nullptr, qkv_fmt, fake(0x600000), fake(0x610000),
      nullptr, nullptr, workspace, fake(0x700000), M, mode, nullptr);
}
void linear_export(int32_t qkv_fmt, const void* down_meta, int32_t mix_fmt, int64_t lr,
                   void* workspace, int64_t M = 1) {
  (void)velkora_qwen4exp_hc_linear_attn(
      fake(0x100000), fake(0x200000), fake(0x300000), down_meta, fake(0x400000), fake(0x410000),
      mix_fmt, kDown, lr, 1e-6f, fake(0x500000), nullptr, fake(0x800000), fake(0x800000),
      fake<float>(0x800000), fake<float>(0x800000), fake(0x800000), fake(0x800000), nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
      qkv_fmt == 0 ? nullptr : fake(0x800000), fake(0x800000), qkv_fmt, nullptr, nullptr, 0, 0,
      fake<int32_t>(0x800000), fake<int32_t>(0x800000), fake<int32_t>(0x800000),
      fake<int32_t>(0x800000), fake(0x800000), fake<float>(0x800000), nullptr, nullptr, 0, nullptr,
      nullptr, workspace, fake(0x900000), 1, M, 2, nullptr, nullptr, nullptr, nullptr);
}

TEST(HyperSublayerDeathTest, Reports) {
  const std::string capi = "csrc\\capi\\velkora_capi";
  const std::string bad7 = "7 is not a k-quant format id (see kquant_sets's FORMATS list)";
  const std::string bad9 = "9 is not a k-quant format id (see kquant_sets's FORMATS list)";
  auto* meta = fake(0x310000);
  auto* ws = fake(0x1000000);
  std::vector<DeathRow> rows = {
      // the sublayer's format first, then the mix's
      {"qkv formats", 3, [=] { qkv_export(7, meta, 9, kLr, ws); }, capi, 56, bad7},
      {"qkv mix format", 3, [=] { qkv_export(8, meta, 9, kLr, ws); }, capi, 56, bad9},
      {"linear formats", 3, [=] { linear_export(7, meta, 9, kLr, ws); }, capi, 56, bad7},
      {"linear mix format", 3, [=] { linear_export(8, meta, 9, kLr, ws); }, capi, 56, bad9},
      {"geometry 1, M 0", 1, [=] { qkv_export(8, meta, 8, kLr, ws, 0); }, kProj, 91,
       "qwen4exp_hc_qkv_proj_kquant: this geometry has no hyper-connections"},
      {"geometry 0", 0, [=] { linear_export(8, meta, 8, kLr, ws); }, kProj, 114,
       "qwen4exp_hc_linear_attn: this geometry has no hyper-connections"},
      {"geometry 0, M 0", 0, [=] { linear_export(8, meta, 8, kLr, ws, 0); }, kProj, 114,
       "qwen4exp_hc_linear_attn: this geometry has no hyper-connections"},
      {"PrefillShuffledA", 3,
       [=] {
         HcMixWeights m{};
         qwen4exp_hc_qkv_proj_kquant(fake<vk::bf16>(0x100000), &m, nullptr, nullptr, 8, nullptr,
                                     nullptr, nullptr, nullptr, ws, nullptr, 1, PrefillShuffledA,
                                     nullptr);
       },
       kProj, 55, "qwen4exp_hc_*: PrefillShuffledA describes a buffer this entry makes itself"},
      {"qkv, null workspace", 3, [=] { qkv_export(8, meta, 8, kLr, nullptr); }, kProj, 56,
       "qwen4exp_hc_qkv_proj_kquant needs workspace of qwen4exp_hc_qkv_ws_bytes(M, lr) (got null)"},
      {"linear, null workspace", 3, [=] { linear_export(8, meta, 8, kLr, nullptr); }, kProj, 56,
       "qwen4exp_hc_linear_attn needs workspace of qwen4exp_hc_linear_ws_bytes(M, lr) (got null)"},
      {"qkv, lr 352", 3, [=] { qkv_export(8, meta, 8, 352, ws); }, kProj, 57,
       "qwen4exp_hc_qkv_proj_kquant: the mix record's lr 352 is above 320, the low rank "
       "velkora_qwen4exp_hc_qkv_ws_bytes sizes the workspace for"},
      {"linear, lr 352", 3, [=] { linear_export(8, meta, 8, 352, ws); }, kProj, 57,
       "qwen4exp_hc_linear_attn: the mix record's lr 352 is above 320, the low rank "
       "velkora_qwen4exp_hc_linear_ws_bytes sizes the workspace for"},
  };
  add_geometry_refusals(rows, "qkv entry", [=] { qkv_export(8, meta, 8, kLr, ws); });
  add_geometry_refusals(rows, "linear entry", [=] { linear_export(8, meta, 8, kLr, ws); });
  add_geometry_refusals(rows, "qkv query", [] { (void)velkora_qwen4exp_hc_qkv_ws_bytes(1); });
  add_geometry_refusals(rows, "linear query", [] { (void)velkora_qwen4exp_hc_linear_ws_bytes(1); });
  expect_death_rows(rows, true);
}

// A null down meta plane (bf16 mix) accepts any mix format: the record-only call runs through.
TEST(HyperSublayer, Bf16MixTakesAnyFormat) {
  ScopedGeometry g(3);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  qkv_export(8, nullptr, 12345, kLr, fake(0x1000000), 8);
  EXPECT_FALSE(vkrt::take_launches().empty());
}

}  // namespace
}  // namespace velkora::test
