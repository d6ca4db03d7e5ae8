// Every way the split-layer exports stop, on the exact report and with the launches the child had
// enqueued when it stopped (record-only mode, made-up addresses): the format checks in their order,
// the geometry and the format checks at M = 0, one shared meta plane without the other (after the
// sort), a null workspace (before the router), geometry 3's shared down format on the merged and
// on the separate path (after the gate_up launch), and the token-id export's routed format (after
// its router).
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "launch_labels.h"
#include "moe/moe_experts_merged.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace split_test::moe_split_death_test {
namespace {

using velkora::test::fake;
using velkora::test::fatal_text;

void* const kP = fake(0x10000000);  // any 16-byte aligned operand, never read
const int64_t* const kTid = velkora::test::fake<int64_t>(0x20000000);
const int32_t* const kTok = velkora::test::fake<int32_t>(0x30000000);

// The shared operands of one call: formats and the four pointers (metas null or not).
struct Shared {
  int32_t gu_fmt = 8, dn_fmt = 8;
  const void* gu_meta = kP;
  const void* dn_meta = kP;
};

hipError_t kquant(int32_t gu, int32_t dn, const Shared& s, int64_t M, void* ws = kP) {
  return velkora_fused_moe_kquant_split(gu, dn, s.gu_fmt, s.dn_fmt, kP, kP, kP, kP, kP, kP, kP,
                                        s.gu_meta, kP, s.dn_meta, kP, ws, M, nullptr);
}
hipError_t lowbit(int32_t gu, int32_t dn, const Shared& s, int64_t M, void* ws = kP) {
  return velkora_fused_moe_lowbit_split(gu, dn, s.gu_fmt, s.dn_fmt, kP, kP, kP, kP, kP, kP, kP,
                                        kP, kP, s.gu_meta, kP, s.dn_meta, kP, ws, M, nullptr);
}
hipError_t lowbit_kquant_down(int32_t gu, int32_t dn, const Shared& s, int64_t M, void* ws = kP) {
  return velkora_fused_moe_lowbit_kquant_down_split(gu, dn, s.gu_fmt, s.dn_fmt, kP, kP, kP, kP,
                                                    kP, kP, kP, kP, s.gu_meta, kP, s.dn_meta, kP,
                                                    ws, M, nullptr);
}
hipError_t tid2eid(int32_t gu, int32_t dn, const Shared& s, int64_t M, void* ws = kP) {
  return velkora_moe_experts_lowbit_split_tid2eid(gu, dn, s.gu_fmt, s.dn_fmt, kP, kP, kTid, kTok,
                                                  kP, kP, kP, kP, kP, kP, kP, s.gu_meta, kP,
                                                  s.dn_meta, kP, ws, M, nullptr);
}

const std::string kCapi = "csrc\\capi\\velkora_capi";
const std::string kLayer = "csrc\\moe\\fused_moe";
const std::string kKQuantSwitch = "csrc\\moe\\..\\gemm_core\\gemm_w_kquant";
std::string not_kquant(int fmt) {
  return std::to_string(fmt) + " is not a k-quant format id (see kquant_sets's FORMATS list)";
}
std::string not_expert(int fmt) {
  return "expert quant format must be 0 (IQ2_XXS), 1 (IQ3_XXS), 2 (MXFP4), 3 (IQ2_S) or 4 "
         "(IQ3_S), got " +
         std::to_string(fmt);
}
const std::string kMetaMessage = "the shared expert needs metadata for both slabs or for neither";

// The launches of the routing steps: decode (M up to 768), and the prefill regime.
const std::vector<std::string> kDecodeRoute = {"moe_decode_router_kernel",
                                               "moe_sort_one_stage_kernel"};
const std::vector<std::string> kPrefillRoute = {
    "shuffle_gathered_a_kernel", "gemm_kernel",           "moe_topk_kernel",
    "moe_sort_count_kernel",     "moe_sort_cumsum_kernel", "moe_sort_place_pad_kernel"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void on_abort(int) {
  print_launches();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// One row: on `geometry`, with the tile forced to {tile_rows, lds} and the low-bit split knob
// `force_split`, `call` stops with exactly the report and after exactly the launches listed.
struct Row {
  std::string what;
  int32_t geometry;
  std::function<hipError_t()> call;
  std::string report;
  std::vector<std::string> launches;
  int32_t tile_rows = 0, lds = 0;
  bool force_split = false;
};

void expect_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string text = r.report + "launches:\n";
    for (const std::string& l : r.launches) text += "  " + l + "\n";
    EXPECT_DEATH(
        {
          velkora::select_geometry_id(r.geometry);
          velkora_moe_dispatch_force(r.tile_rows, r.lds);
          velkora_moe_lowbit_force_split(r.force_split);
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          std::signal(SIGABRT, on_abort);
          (void)r.call();
        },
        velkora::test::exact_regex(text));
  }
}

// The formats in the exports' order: the shared ones (gate_up, then down; only with their meta
// plane), then the routed ones (down, then gate_up), before the geometry and anything else; the
// token-id export checks its routed formats only after its router call.
TEST(MoeSplitDeath, FormatOrder) {
  const Shared bad_shared{99, 98};
  const Shared bad_down{8, 98};
  std::vector<Row> rows = {
      {"k-quant: shared gate_up", 0, [&] { return kquant(96, 97, bad_shared, 1); },
       fatal_text(kCapi, 56, not_kquant(99)), {}},
      {"k-quant: shared down", 0, [&] { return kquant(96, 97, bad_down, 1); },
       fatal_text(kCapi, 56, not_kquant(98)), {}},
      {"k-quant: routed down", 0, [&] { return kquant(96, 97, Shared{}, 1); },
       fatal_text(kCapi, 56, not_kquant(97)), {}},
      {"k-quant: routed gate_up", 0, [&] { return kquant(96, 4, Shared{}, 1); },
       fatal_text(kCapi, 56, not_kquant(96)), {}},
      {"low-bit: shared first", 0, [&] { return lowbit(5, 6, bad_down, 1); },
       fatal_text(kCapi, 56, not_kquant(98)), {}},
      {"low-bit: down before gate_up", 0, [&] { return lowbit(5, 6, Shared{}, 1); },
       fatal_text(kCapi, 646, not_expert(6)), {}},
      {"low-bit: gate_up", 0, [&] { return lowbit(-1, 2, Shared{}, 1); },
       fatal_text(kCapi, 646, not_expert(-1)), {}},
      {"low-bit + k-quant down: k-quant down first", 0,
       [&] { return lowbit_kquant_down(5, 7, Shared{}, 1); }, fatal_text(kCapi, 56, not_kquant(7)),
       {}},
      {"low-bit + k-quant down: gate_up", 0, [&] { return lowbit_kquant_down(5, 8, Shared{}, 1); },
       fatal_text(kCapi, 646, not_expert(5)), {}},
      {"token-id: shared first", 0, [&] { return tid2eid(7, 7, bad_shared, 1); },
       fatal_text(kCapi, 56, not_kquant(99)), {}},
      // The formats come before the geometry, and M = 0 checks them.
      {"k-quant, no geometry, M = 0", -1, [&] { return kquant(4, 97, Shared{}, 0); },
       fatal_text(kCapi, 56, not_kquant(97)), {}},
      {"low-bit, M = 0", 0, [&] { return lowbit(0, 5, Shared{}, 0); },
       fatal_text(kCapi, 646, not_expert(5)), {}},
      {"token-id, M = 0", 0, [&] { return tid2eid(0, 5, Shared{}, 0); },
       fatal_text(kCapi, 646, not_expert(5)), {}},
  };
  // A shared format whose meta plane is null is not checked: 99 passes (8 is handed on), and the
  // call goes on to the sort and the shared-meta check.
  const Shared no_down_meta{8, 99, kP, nullptr};
  rows.push_back({"k-quant: shared down 99 without its meta", 0,
                  [&] { return kquant(4, 4, no_down_meta, 1); },
                  fatal_text(kLayer, 231, kMetaMessage), kDecodeRoute});
  expect_rows(rows);
}

// The exports' own refusals, after the formats and the geometry, before anything is enqueued.
TEST(MoeSplitDeath, ExportRefusals) {
  const std::string unit = "csrc\\capi\\moe_split_exports";
  void* const odd = fake(0x10000008);
  const std::string kq = "velkora_fused_moe_kquant_split: ", lb = "velkora_fused_moe_lowbit_split: ";
  expect_rows({
      {"M -1", 0, [] { return kquant(4, 4, Shared{}, -1); },
       fatal_text(unit, 43, kq + "M must lie in 0..2147483647 (got -1)"), {}},
      {"k-quant routed meta", 0,
       [] {
         return velkora_fused_moe_kquant_split(4, 4, 8, 8, kP, kP, kP, nullptr, kP, kP, kP, kP, kP,
                                               kP, kP, kP, 1, nullptr);
       },
       fatal_text(unit, 72, kq + "gate_up_meta is null"), {}},
      {"i-quant p2", 0,
       [] {
         return velkora_fused_moe_lowbit_split(1, 2, 8, 8, kP, kP, kP, kP, nullptr, kP, kP,
                                               nullptr, kP, kP, kP, kP, kP, kP, 1, nullptr);
       },
       fatal_text(unit, 81, lb + "gate_up_p2 is null"), {}},
      {"k-quant down of the low-bit form", 0,
       [] {
         return velkora_fused_moe_lowbit_kquant_down_split(0, 4, 8, 8, kP, kP, kP, kP, kP, nullptr,
                                                           kP, kP, kP, kP, kP, kP, kP, 1, nullptr);
       },
       fatal_text(unit, 71, "velkora_fused_moe_lowbit_kquant_down_split: down_quant is null"), {}},
      {"x", 0,
       [] {
         return velkora_fused_moe_lowbit_split(0, 0, 8, 8, nullptr, kP, kP, kP, kP, kP, kP, kP, kP,
                                               kP, kP, kP, kP, kP, 1, nullptr);
       },
       fatal_text(unit, 54, lb + "x is null"), {}},
      {"bf16 shared gate_up alignment", 0,
       [&] {
         return velkora_fused_moe_kquant_split(4, 4, 8, 8, kP, kP, kP, kP, kP, kP, odd, nullptr,
                                               kP, nullptr, kP, kP, 1, nullptr);
       },
       fatal_text(unit, 61, kq + "shared_gate_up must be 16-byte aligned (got 0x10000008)"), {}},
      {"token ids", 0,
       [] {
         return velkora_moe_experts_lowbit_split_tid2eid(0, 0, 8, 8, kP, kP, kTid, nullptr, kP, kP,
                                                         kP, kP, kP, kP, kP, kP, kP, kP, kP, kP, 1,
                                                         nullptr);
       },
       fatal_text(unit, 183, "velkora_moe_experts_lowbit_split_tid2eid: token_ids is null"), {}},
  });
}

// The geometry comes after the formats, also at M = 0.
TEST(MoeSplitDeath, Geometry) {
  const std::string geometry1 =
      "geometry 1 does not carry this op; it belongs to a model family this build instantiates for "
      "other ids (see velkora_geometry_name)";
  const std::vector<std::function<hipError_t()>> calls = {
      [] { return kquant(4, 4, Shared{}, 0); }, [] { return lowbit(0, 0, Shared{}, 0); },
      [] { return lowbit_kquant_down(0, 4, Shared{}, 0); },
      [] { return tid2eid(0, 0, Shared{}, 0); }};
  std::vector<Row> rows;
  for (size_t i = 0; i < calls.size(); ++i)
    rows.push_back({"export " + std::to_string(i), 1, calls[i],
                    fatal_text("csrc\\device\\geometry", 41, geometry1), {}});
  expect_rows(rows);
}

// One shared meta plane without the other: each form's line, after the sort, before any expert.
TEST(MoeSplitDeath, OneSharedMeta) {
  const Shared no_gu{8, 8, nullptr, kP}, no_dn{8, 8, kP, nullptr};
  expect_rows({
      {"k-quant", 0, [&] { return kquant(4, 4, no_gu, 1); }, fatal_text(kLayer, 231, kMetaMessage),
       kDecodeRoute},
      {"low-bit", 2, [&] { return lowbit(0, 0, no_dn, 4); }, fatal_text(kLayer, 324, kMetaMessage),
       kDecodeRoute},
      {"low-bit + k-quant down", 3, [&] { return lowbit_kquant_down(1, 8, no_gu, 5); },
       fatal_text(kLayer, 395, kMetaMessage), kDecodeRoute},
      {"token-id", 0, [&] { return tid2eid(0, 0, no_dn, 1); }, fatal_text(kLayer, 324, kMetaMessage),
       {"moe_tid2eid_router_kernel", "moe_sort_one_stage_kernel"}},
      {"low-bit, prefill", 0, [&] { return lowbit(0, 0, no_gu, 2049); },
       fatal_text(kLayer, 324, kMetaMessage), kPrefillRoute},
  });
}

// A null workspace stops every export before its router, naming the body (or the token-id export).
TEST(MoeSplitDeath, NullWorkspace) {
  auto needs = [](const std::string& name) {
    return fatal_text(kLayer, 61, name + " needs moe_workspace_bytes(M)");
  };
  expect_rows({
      {"k-quant", 0, [] { return kquant(4, 4, Shared{}, 1, nullptr); },
       needs("fused_moe_kquant_split"), {}},
      {"low-bit", 0, [] { return lowbit(0, 0, Shared{}, 3000, nullptr); },
       needs("fused_moe_lowbit_split"), {}},
      {"low-bit + k-quant down", 3, [] { return lowbit_kquant_down(0, 8, Shared{}, 1, nullptr); },
       needs("fused_moe_lowbit_kquant_down_split"), {}},
      {"token-id", 0, [] { return tid2eid(0, 0, Shared{}, 1, nullptr); },
       needs("velkora_moe_experts_lowbit_split_tid2eid"), {}},
  });
}

// Geometry 3's down projection (K = 640) takes no Q5_K: a shared down format 5 stops at the
// ragged-K check after the gate_up launch, on the merged path (one merged gate_up launch) and on
// the separate one (the routed gate_up and down, then the shared gate_up).
TEST(MoeSplitDeath, Geometry3SharedDownQ5K) {
  const Shared q5{5, 5};
  const std::string report =
      fatal_text(kKQuantSwitch, 52, "k-quant format 5 is not in this build's ragged-K set (kquant_sets)");
  const std::vector<std::string> separate = {
      "gate_up MoePrefillLds<128, 256> MoeWIQuant<(velkora::IQuant)0>",
      "down MoePrefillLds<128, 256> MoeWIQuant<(velkora::IQuant)0>",
      "gate_up MoePrefillLds<128, 128> MoeWKQuant<5>"};
  std::vector<Row> rows;
  for (bool force_split : {false, true}) {
    velkora::test::ScopedGeometry scope(3);
    velkora_moe_dispatch_force(128, 1);
    velkora_moe_lowbit_force_split(force_split);
    const bool merged = velkora::moe_merged_ok(0, 0, 5, 5, 5);
    velkora_moe_lowbit_force_split(0);
    velkora_moe_dispatch_force(0, 0);
    rows.push_back({force_split ? "separate" : merged ? "merged" : "separate (no merged launch)", 3,
                    [&] { return lowbit(0, 0, q5, 5); }, report,
                    kPrefillRoute + (merged ? std::vector<std::string>{"moe_expert_merged_kernel"}
                                            : separate),
                    128, 1, force_split});
  }
  // The k-quant split layer's separate path, decode.
  rows.push_back({"k-quant split", 3, [&] { return kquant(4, 8, q5, 5); }, report,
                  kDecodeRoute + std::vector<std::string>{"gate_up MoeDecodeWmmaBN<128> MoeWKQuant<4>",
                                                          "down MoeDecodeWmmaBN<128> MoeWKQuant<8>",
                                                          "gate_up MoeDecodeWmmaBN<32> MoeWKQuant<5>"}});
  expect_rows(rows);
}

// The token-id export enqueues its router, then checks the routed formats.
TEST(MoeSplitDeath, TokenIdRoutedFormat) {
  expect_rows({
      {"down 7", 0, [] { return tid2eid(0, 7, Shared{}, 1); }, fatal_text(kCapi, 646, not_expert(7)),
       {"moe_tid2eid_router_kernel"}},
      {"gate_up 7", 2, [] { return tid2eid(7, 2, Shared{}, 5); },
       fatal_text(kCapi, 646, not_expert(7)), {"moe_tid2eid_router_kernel"}},
  });
}

}  // namespace
}  // namespace split_test::moe_split_death_test
