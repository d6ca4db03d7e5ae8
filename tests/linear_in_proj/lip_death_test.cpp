// Every fatal report of the input projection, its scratch query and its re-layout exports, on its
// exact text: the geometry first, then the k-quant format (the C layer's check before the entry,
// the dense-projection set inside it, also at M = 0), then the scratch and the rungs. The path of
// a chain's report is its holder's (gemm_core/proj_holders.h): this directory's, except the draft
// unit's formats 4, 6 and 8 at 12288 x 2048, 10240 x 5120 and 6144 x 5120.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "gemm_core/proj_chain_instances.h"
#include "lip_test_util.h"
#include "support/fatal_report.h"
#include "support/proj_launch_checks.h"
#include "support/proj_reports.h"

namespace {

using namespace lip_test;
using velkora::test::fatal_regex;
using namespace velkora::test::proj_reports;
using velkora::test::fatal_text;

constexpr const char* kUnit = "csrc\\attention\\linear\\linear_in_proj";

using namespace velkora::test::proj_launch;
using Death = velkora::test::DeathRow;

// The halves entry with fake weights.
void halves(int32_t qkv_fmt, int32_t z_fmt, void* scratch, int64_t M, int32_t mode) {
  velkora::linear_in_proj_qkv_z_ba_kquant(
      qkv_fmt, z_fmt, static_cast<const vk::bf16*>(kA), static_cast<const uint32_t*>(kW0),
      static_cast<const uint8_t*>(kW1), static_cast<const uint32_t*>(fake(0x600000)),
      static_cast<const uint8_t*>(fake(0x700000)), static_cast<const vk::bf16*>(fake(0x800000)),
      scratch, static_cast<vk::bf16*>(kOut), M, static_cast<velkora::ProjMode>(mode), nullptr);
}

using KqExport = hipError_t (*)(int32_t, const void*, void*, void*, hipStream_t);
const std::pair<const char*, KqExport> kKqExports[] = {
    {"qz", velkora_linear_in_proj_qz_shuffle_w_kquant},
    {"qkv", velkora_linear_in_proj_qkv_shuffle_w_kquant},
    {"z", velkora_linear_in_proj_z_shuffle_w_kquant}};

// Q2_K passes the C layer and stops at the dense-projection switch of every k-quant entry, in
// every mode and at M = 0, and of the three re-layouts; ids outside the k-quant ids stop in the
// exports.
TEST(LinearInProjDeath, KQuantFormats) {
  std::vector<Death> cases;
  for (const Shape& s : kShapes) {
    for (Proj::Kind k : {Proj::QzKQuant, Proj::QkvKQuant, Proj::ZKQuant})
      for (int32_t mode : {0, 1, 2})
        for (int64_t M : {0, 5}) {
          const Proj p{k, 2};
          cases.push_back({p.name() + " geometry " + std::to_string(s.geometry) + " mode " +
                               std::to_string(mode) + " M " + std::to_string(M),
                           s.geometry,
                           [p, mode, M] { project(p, kA, kW0, kW1, kScratch, kOut, M, mode); },
                           kLinearSet, 126, set_message(2)});
        }
    // The halves entry: the qkv format first (2, before the z format 7 is looked at), then the z
    // format.
    cases.push_back({"halves, qkv format", s.geometry, [] { halves(2, 7, kScratch, 1, 2); },
                     kLinearSet, 126, set_message(2)});
    cases.push_back({"halves, z format", s.geometry, [] { halves(4, 2, kScratch, 40, 1); },
                     kLinearSet, 126, set_message(2)});
    for (const auto& [name, fn] : kKqExports)
      cases.push_back({std::string(name) + " re-layout export", s.geometry,
                       [fn = fn] { (void)fn(2, nullptr, nullptr, nullptr, nullptr); }, kLinearSet,
                       126, set_message(2)});
  }
  cases.push_back({"re-layout entry", 1,
                   [] {
                     velkora::linear_in_proj_z_shuffle_w_kquant(2, kW0, fake<uint32_t>(0x1000),
                                                                fake<uint8_t>(0x2000), nullptr);
                   },
                   kLinearSet, 126, set_message(2)});
  for (const auto& [name, fn] : kKqExports)
    for (int32_t fmt : {7, 24})
      cases.push_back({std::string(name) + " export, format " + std::to_string(fmt), 0,
                       [fn = fn, fmt] { (void)fn(fmt, kW0, fake(0x1000), fake(0x2000), nullptr); },
                       kCapi, 56,
                       std::to_string(fmt) +
                           " is not a k-quant format id (see kquant_sets's FORMATS list)"});
  run(cases);
}

// A bad z format stops after the qkv launch is enqueued: the child counts the launches recorded
// before the stop.
void count_launches_on_abort(int) {
  std::fprintf(stderr, "launches before the stop: %zu\n", vkrt::take_launches().size());
  std::_Exit(3);
}
TEST(LinearInProjDeath, QkvLaunchedBeforeABadZFormat) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.geometry);
    EXPECT_DEATH(
        {
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          velkora_select_geometry(s.geometry);
          std::signal(SIGABRT, count_launches_on_abort);
          halves(4, 9, kScratch, 33, 2);
        },
        velkora::test::exact_regex(fatal_text(kLinearSet, 126, set_message(9)) +
                                   "launches before the stop: 1\n"));
  }
}

// Prefill (mode 0, and any mode but 1 and 2) without a scratch: each entry's name, from the holder
// of its mode switch.
TEST(LinearInProjDeath, PrefillWithoutScratch) {
  const std::string tail = " prefill needs a_scratch of proj_scratch_bytes(M) (got null)";
  const struct {
    int32_t geometry;
    Proj proj;
    int32_t mode;
    std::string path;
  } rows[] = {
      {0, {Proj::Fused}, 0, kLinearCore},          {1, {Proj::QzFp8}, 3, kLinearCore},
      {3, {Proj::Ba}, -1, kLinearCore},            {0, {Proj::QzKQuant, 3}, 0, kLinearCore},
      {0, {Proj::QzKQuant, 4}, 0, kDraftCore},     {3, {Proj::QzKQuant, 6}, 0, kLinearCore},
      {0, {Proj::QkvKQuant, 8}, 0, kLinearCore},   {1, {Proj::QkvKQuant, 4}, 0, kDraftCore},
      {1, {Proj::QkvKQuant, 6}, 7, kDraftCore},    {1, {Proj::QkvKQuant, 8}, 0, kDraftCore},
      {1, {Proj::QkvKQuant, 5}, 0, kLinearCore},   {3, {Proj::QkvKQuant, 4}, 0, kLinearCore},
      {0, {Proj::ZKQuant, 23}, 0, kLinearCore},    {1, {Proj::ZKQuant, 20}, 0, kLinearCore},
      {1, {Proj::ZKQuant, 6}, 0, kDraftCore},      {3, {Proj::ZKQuant, 4}, 0, kLinearCore},
  };
  std::vector<Death> cases;
  for (const auto& r : rows) {
    const Proj p = r.proj;
    const int32_t mode = r.mode;
    cases.push_back({p.name() + " geometry " + std::to_string(r.geometry), r.geometry,
                     [p, mode] { project(p, kA, kW0, kW1, nullptr, kOut, 300, mode); }, r.path,
                     365, p.op() + tail});
  }
  // The halves entry's first launch is the qkv half's.
  cases.push_back({"halves", 3, [] { halves(5, 6, nullptr, 300, 0); }, kLinearCore, 365,
                   "linear_in_proj_qkv_kquant" + tail});
  run(cases);
}

// The triple road (Decode, 1 <= M <= 32, different formats) needs the scratch for its partials,
// whatever the compute-unit count; the formats are checked first.
TEST(LinearInProjDeath, TripleWithoutScratch) {
  const std::string msg = "the triple's two split arms need their fp32 partials (got null)";
  std::vector<Death> cases;
  for (const Shape& s : kShapes)
    for (int64_t M : {1, 32})
      cases.push_back({"geometry " + std::to_string(s.geometry) + " M " + std::to_string(M),
                       s.geometry, [M] { halves(3, 23, nullptr, M, 2); }, kLinearCore, 932, msg});
  cases.push_back({"bad z format first", 0, [] { halves(3, 2, nullptr, 1, 2); }, kLinearSet, 126,
                   set_message(2)});
  run(cases);
}

// Decode that splits with a null scratch stops in the decode entry ("proj_gemm_decode", N) at the
// first count that splits; one count below, the same call runs (no death).
struct SplitThreshold {
  int32_t geometry;
  Proj proj;
  int32_t cus;  // the first count that splits
  std::string path;
};
const SplitThreshold kThresholds[] = {
    {0, {Proj::Ba}, 2, kLinearCore},          {1, {Proj::Ba}, 2, kLinearCore},
    {3, {Proj::Ba}, 2, kLinearCore},          {0, {Proj::QkvKQuant, 6}, 128, kLinearCore},
    {0, {Proj::ZKQuant, 4}, 64, kLinearCore}, {1, {Proj::ZKQuant, 3}, 96, kLinearCore},
    {1, {Proj::ZKQuant, 8}, 96, kDraftCore},  {3, {Proj::ZKQuant, 23}, 96, kLinearCore},
};

TEST(LinearInProjDeath, SplitDecodeWithoutScratch) {
  std::vector<Death> cases;
  for (const auto& t : kThresholds) {
    const Proj p = t.proj;
    const std::string cus = std::to_string(t.cus);
    cases.push_back({p.name() + " geometry " + std::to_string(t.geometry), t.geometry,
                     [p, cus] {
                       setenv("VELKORA_NUM_CUS", cus.c_str(), 1);
                       project(p, kA, kW0, kW1, nullptr, kOut, 1, 2);
                     },
                     t.path, 333,
                     "proj_gemm_decode decode needs splitk_ws at N=" +
                         std::to_string(p.width(kShapes[t.geometry == 0 ? 0 : t.geometry == 1 ? 1 : 2])) +
                         " (got null)"});
  }
  run(cases);
}

TEST(LinearInProjDeath, BelowTheSplitANullScratchRuns) {
  for (const auto& t : kThresholds) {
    SCOPED_TRACE(t.proj.name() + " geometry " + std::to_string(t.geometry));
    auto child = [&] {
      setenv("VELKORA_NUM_CUS", std::to_string(t.cus - 1).c_str(), 1);
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      velkora_select_geometry(t.geometry);
      project(t.proj, kA, kW0, kW1, nullptr, kOut, 1, 2);
      std::_Exit(vkrt::take_launches().size() == 1 ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  }
}

// A rung dispatcher handed an sk its depth did not compile (the chooser never makes one).
TEST(LinearInProjDeath, RungNotCompiled) {
  using namespace velkora::gemm_core;
  const auto* a = static_cast<const vk::bf16*>(kA);
  auto* ws = static_cast<float*>(kScratch);
  auto* out = static_cast<vk::bf16*>(kOut);
  const KQuantWeight kw{static_cast<const uint32_t*>(kW0), static_cast<const uint8_t*>(kW1)};
  run({
      {"b|a, K 2560, sk 8", 3,
       [=] {
         (void)dispatch_splitk_by_rung<WDenseBf16, 128, 2560, 16, AttentionLinearHolder>(
             8, a, static_cast<const vk::bf16*>(kW0), ws, out, 1, nullptr);
       },
       kLinearCore, 315, "split-K decode: sk=8 is not a compiled rung for K=2560"},
      {"z half, K 2560, sk 8", 3,
       [=] {
         (void)dispatch_splitk_by_rung<WDenseKQuant<4>, 6144, 2560, 32, AttentionLinearHolder>(
             8, a, kw, ws, out, 17, nullptr);
       },
       kLinearCore, 315, "split-K decode: sk=8 is not a compiled rung for K=2560"},
      {"z half, K 2048, sk 10", 0,
       [=] {
         (void)dispatch_splitk_by_rung<WDenseKQuant<20>, 4096, 2048, 16, AttentionLinearHolder>(
             10, a, kw, ws, out, 1, nullptr);
       },
       kLinearCore, 315, "split-K decode: sk=10 is not a compiled rung for K=2048"},
  });
}

// The re-layouts refuse null and misaligned buffers (after the geometry and the format).
TEST(LinearInProjDeath, RelayoutBuffers) {
  run({
      {"fused src", 0, [] { (void)velkora_linear_in_proj_shuffle_w(nullptr, kOut, nullptr); },
       kUnit, 177, "linear_in_proj_shuffle_w: src is null"},
      {"fused misaligned", 1,
       [] { (void)velkora_linear_in_proj_shuffle_w(kW0, fake(0x2008), nullptr); }, kUnit, 177,
       "linear_in_proj_shuffle_w: dst must be 16-byte aligned (got 0x2008)"},
      {"fp8 dst", 3, [] { (void)velkora_linear_in_proj_qz_shuffle_w_fp8(kW0, nullptr, nullptr); },
       kUnit, 185, "linear_in_proj_qz_shuffle_w_fp8: dst is null"},
      {"b|a src", 0, [] { (void)velkora_linear_in_proj_ba_shuffle_w(nullptr, kOut, nullptr); },
       kUnit, 193, "linear_in_proj_ba_shuffle_w: src is null"},
      {"qkv quant", 1,
       [] {
         (void)velkora_linear_in_proj_qkv_shuffle_w_kquant(4, kW0, nullptr, fake(0x1000), nullptr);
       },
       kUnit, 87, "linear_in_proj_qkv_shuffle_w_kquant: quant is null"},
      {"z meta", 3,
       [] {
         (void)velkora_linear_in_proj_z_shuffle_w_kquant(23, kW0, fake(0x1000), nullptr, nullptr);
       },
       kUnit, 87, "linear_in_proj_z_shuffle_w_kquant: meta is null"},
  });
}

// Every entry, the scratch query and the re-layouts read the geometry before anything else:
// geometry 2 and none stop, even at M = 0, with null buffers and with formats that would stop
// later.
TEST(LinearInProjDeath, GeometryFirst) {
  std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"halves", [] { halves(2, 2, nullptr, 0, 2); }},
      {"scratch query", [] { (void)velkora::linear_in_proj_scratch_bytes(-1); }},
      {"fused re-layout", [] { (void)velkora_linear_in_proj_shuffle_w(nullptr, nullptr, nullptr); }},
      {"fp8 re-layout",
       [] { (void)velkora_linear_in_proj_qz_shuffle_w_fp8(nullptr, nullptr, nullptr); }},
      {"b|a re-layout",
       [] { (void)velkora_linear_in_proj_ba_shuffle_w(nullptr, nullptr, nullptr); }},
  };
  for (Proj::Kind k : {Proj::Fused, Proj::QzFp8, Proj::Ba, Proj::QzKQuant, Proj::QkvKQuant,
                       Proj::ZKQuant}) {
    const Proj p{k, 2};
    calls.push_back({p.name(), [p] { project(p, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0); }});
  }
  for (const auto& [name, fn] : kKqExports)
    calls.push_back({std::string(name) + " k-quant re-layout",
                     [fn = fn] { (void)fn(4, nullptr, nullptr, nullptr, nullptr); }});
  std::vector<Death> cases;
  for (const auto& [what, call] : calls) velkora::test::add_geometry_refusals(cases, what, call);
  run(cases);
}

TEST(LinearInProjDeath, NegativeRows) {
  run({{"scratch query", 0, [] { (void)velkora::linear_in_proj_scratch_bytes(-1); }, kUnit, 218,
        "linear_in_proj_scratch_bytes: M must not be negative (got -1)"}});
}

}  // namespace
