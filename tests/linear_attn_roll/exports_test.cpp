// The layer's export as the C layer sees it: the k-quant format ids of the planes present, checked
// in the order qkv|z, qkv, z, out before anything else (an id beside an absent plane is never
// read); the mode form (2 a decode, every other value a prefill) of the layer and of its workspace
// query. Through the public C interface only.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/fatal_report.h"
#include "support/proj_reports.h"

namespace exports_test {

namespace {

using velkora::test::DeathRow;
using velkora::test::proj_reports::kCapi;

template <class T = void>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}

// Every argument of velkora_fused_linear_attn; pointers are fake addresses (no call below
// launches anything), the k-quant planes absent unless a row sets them.
struct LayerCall {
  const void* qz_quant = nullptr;
  const void* qkv_quant = nullptr;
  const void* z_quant = nullptr;
  const void* out_quant = nullptr;
  int32_t qz_fmt = 8, qkv_fmt = 8, z_fmt = 8, out_fmt = 8;
  void* workspace = fake(0x900000);
  void* pre_conv_rows = nullptr;
  int64_t B = 1, M = 1;
  int32_t mode = 2;
  hipError_t operator()() const {
    const void* w = fake(0x100000);
    const float* f = fake<const float>(0x200000);
    const int32_t* t = fake<const int32_t>(0x300000);
    return velkora_fused_linear_attn(
        fake(0x400000), nullptr, nullptr, 1e-6f, w, w, f, f, w, w, nullptr, nullptr, w, nullptr,
        qz_quant, qz_quant ? fake(0x500000) : nullptr, out_quant,
        out_quant ? fake(0x510000) : nullptr, qz_fmt, out_fmt, qkv_quant,
        qkv_quant ? fake(0x520000) : nullptr, qkv_fmt, z_quant, z_quant ? fake(0x530000) : nullptr,
        z_fmt, 0, t, t, t, t, fake(0x600000), fake<float>(0x700000), nullptr, nullptr, 0, nullptr,
        nullptr, workspace, fake(0x800000), B, M, mode, nullptr, pre_conv_rows,
        pre_conv_rows ? fake(0xa10000) : nullptr, pre_conv_rows ? fake(0xa20000) : nullptr);
  }
};
template <class F>
LayerCall with(F change) {
  LayerCall c;
  change(c);
  return c;
}

std::string format_message(int32_t fmt) {
  return std::to_string(fmt) + " is not a k-quant format id (see kquant_sets's FORMATS list)";
}

const void* const kQz = fake(0xb00000);
const void* const kQkv = fake(0xb10000);
const void* const kZ = fake(0xb20000);
const void* const kOutQ = fake(0xb30000);

// Every plane present with a bad id stops at the first in the order qkv|z, qkv, z, out; the id of
// an absent plane is never checked, whatever it holds.
TEST(FusedLinearAttnExportDeath, FormatOrder) {
  auto all = [](LayerCall& c) {
    c.qz_quant = kQz, c.qkv_quant = kQkv, c.z_quant = kZ, c.out_quant = kOutQ;
    c.qz_fmt = 99, c.qkv_fmt = 98, c.z_fmt = 97, c.out_fmt = 96;
  };
  struct Row {
    const char* what;
    LayerCall call;
    int32_t reported;
  };
  const Row table[] = {
      {"all four bad", with(all), 99},
      {"qkv|z good", with([&](LayerCall& c) { all(c), c.qz_fmt = 4; }), 98},
      {"qkv|z, qkv good", with([&](LayerCall& c) { all(c), c.qz_fmt = 4, c.qkv_fmt = 23; }), 97},
      {"only out bad",
       with([&](LayerCall& c) { all(c), c.qz_fmt = 6, c.qkv_fmt = 2, c.z_fmt = 20; }), 96},
      {"qkv|z alone, 99", with([](LayerCall& c) { c.qz_quant = kQz, c.qz_fmt = 99; }), 99},
      {"absent planes' ids skipped", with([](LayerCall& c) {
         c.qz_fmt = 1, c.qkv_fmt = 7, c.z_fmt = 9, c.out_quant = kOutQ, c.out_fmt = 24;
       }),
       24},
      {"z alone, -1", with([](LayerCall& c) { c.z_quant = kZ, c.z_fmt = -1; }), -1},
      // The formats come before the layer's own checks (a null workspace here).
      {"before the workspace check",
       with([](LayerCall& c) { c.qkv_quant = kQkv, c.qkv_fmt = 7, c.workspace = nullptr; }), 7},
  };
  std::vector<DeathRow> rows;
  for (const Row& r : table) {
    const LayerCall call = r.call;
    rows.push_back({r.what, 0, [call] { (void)call(); }, kCapi, 56, format_message(r.reported)});
  }
  velkora::test::expect_death_rows(rows, true);
}

// An id of 99 beside an absent plane passes: M = 0 returns success with nothing launched.
TEST(FusedLinearAttnExport, AbsentPlanesIdsPass) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const LayerCall call = with([](LayerCall& c) {
    c.qz_fmt = c.qkv_fmt = c.z_fmt = c.out_fmt = 99;
    c.M = 0;
  });
  EXPECT_EQ(call(), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// The mode form: with a retain record, every mode but 2 is a prefill (line 102), and 2 a decode
// that goes on to the decode's B check (line 110).
TEST(FusedLinearAttnExportDeath, ModeForm) {
  constexpr const char* kLayer = "csrc\\attention\\linear\\fused_linear_attn";
  std::vector<DeathRow> rows;
  for (int32_t mode : {0, 1, 3, -1, -2, INT_MIN, INT_MAX}) {
    const LayerCall call = with([mode](LayerCall& c) {
      c.pre_conv_rows = fake(0xa00000);
      c.mode = mode;
    });
    rows.push_back({"mode " + std::to_string(mode), 0, [call] { (void)call(); }, kLayer, 102,
                    "roll-forward is a decode scheme; a prefill has no block"});
  }
  const LayerCall decode = with([](LayerCall& c) {
    c.pre_conv_rows = fake(0xa00000);
    c.B = 4, c.M = 6;
  });
  rows.push_back({"mode 2", 0, [decode] { (void)decode(); }, kLayer, 110,
                  "decode needs M a multiple of B (M=6, B=4)"});
  velkora::test::expect_death_rows(rows, true);
}

// The workspace query's mode form: 2 sizes a decode, every other value a prefill.
TEST(FusedLinearAttnExport, WorkspaceModeForm) {
  for (int32_t g : {0, 1, 3}) {
    ASSERT_EQ(velkora_select_geometry(g), 0);
    for (int64_t M : {int64_t{1}, int64_t{300}}) {
      const int64_t decode = velkora_fused_linear_attn_workspace_bytes(M, 2);
      const int64_t prefill = velkora_fused_linear_attn_workspace_bytes(M, 0);
      EXPECT_LT(decode, prefill);  // the prefill plan also holds the chunk workspace
      for (int32_t mode : {1, 3, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(velkora_fused_linear_attn_workspace_bytes(M, mode), prefill)
            << "geometry " << g << " M " << M << " mode " << mode;
    }
  }
}

}  // namespace

}  // namespace exports_test
