// Every fatal report of the output projection, its size queries and its exports, on its exact
// text: the geometry first, then the k-quant format (the C layer's FORMATS check before the entry,
// the dense-projection set inside it, also at M = 0), then the scratch. The path of a chain's
// report is its holder's (gemm_core/proj_holders.h): the draft unit for the 2048 x 4096 bf16 and
// formats 4, 6, 8 mode switches, the linear attention's for its own switches, the projection
// core's (attention/full) for every decode entry of these shapes.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "attention/linear/fused_linear_attn.h"
#include "attention/linear/linear_attn_workspace.h"
#include "lop_test_util.h"
#include "support/fatal_report.h"
#include "support/proj_launch_checks.h"
#include "support/proj_reports.h"

namespace {

using namespace lop_test;
using velkora::test::fatal_regex;
using namespace velkora::test::proj_reports;

constexpr const char* kUnit = "csrc\\attention\\linear\\linear_out_proj";

using namespace velkora::test::proj_launch;
using Death = velkora::test::DeathRow;

// Q2_K passes the C layer and stops at the dense-projection switch, in every mode and at M = 0,
// in the projection, the re-layout entry and its export; ids outside FORMATS stop in the export.
TEST(LinearOutProjDeath, KQuantFormats) {
  std::vector<Death> cases;
  for (const Shape& s : kShapes)
    for (int32_t mode : {0, 1, 2})
      for (int64_t M : {0, 5})
        cases.push_back({"projection, geometry " + std::to_string(s.geometry) + " mode " +
                             std::to_string(mode) + " M " + std::to_string(M),
                         s.geometry,
                         [mode, M] {
                           project({Form::KQuant, 2}, kA, kW0, kW1, kScratch, kOut, M, mode);
                         },
                         kLinearSet, 126, set_message(2)});
  cases.push_back({"re-layout entry", 3,
                   [] {
                     velkora::linear_out_proj_shuffle_w_kquant(2, kW0, fake<uint32_t>(0x1000),
                                                               fake<uint8_t>(0x2000), nullptr);
                   },
                   kLinearSet, 126, set_message(2)});
  cases.push_back({"re-layout export", 0,
                   [] {
                     (void)velkora_linear_out_proj_shuffle_w_kquant(2, nullptr, nullptr, nullptr,
                                                                    nullptr);
                   },
                   kLinearSet, 126, set_message(2)});
  for (int32_t fmt : {7, 1, 24})
    cases.push_back({"export, format " + std::to_string(fmt), 0,
                     [fmt] {
                       (void)velkora_linear_out_proj_shuffle_w_kquant(fmt, kW0, fake(0x1000),
                                                                      fake(0x2000), nullptr);
                     },
                     kCapi, 56,
                     std::to_string(fmt) +
                         " is not a k-quant format id (see kquant_sets's FORMATS list)"});
  run(cases);
}

// Prefill (mode 0, and any mode but 1 and 2) without a scratch: each entry's name, from the holder
// of its mode switch.
TEST(LinearOutProjDeath, PrefillWithoutScratch) {
  const std::string tail = " prefill needs a_scratch of proj_scratch_bytes(M) (got null)";
  const struct {
    int32_t geometry;
    Form form;
    int32_t mode;
    std::string path, name;
  } rows[] = {
      {0, {Form::Bf16}, 0, kDraftCore, "linear_out_proj"},
      {0, {Form::Fp8}, 3, kLinearCore, "linear_out_proj_fp8"},
      {0, {Form::KQuant, 4}, 0, kDraftCore, "linear_out_proj_kquant"},
      {0, {Form::KQuant, 8}, -1, kDraftCore, "linear_out_proj_kquant"},
      {0, {Form::KQuant, 3}, 0, kLinearCore, "linear_out_proj_kquant"},
      {1, {Form::Bf16}, 0, kLinearCore, "linear_out_proj"},
      {1, {Form::KQuant, 6}, 7, kLinearCore, "linear_out_proj_kquant"},
      {3, {Form::Fp8}, 0, kLinearCore, "linear_out_proj_fp8"},
      {3, {Form::KQuant, 20}, 0, kLinearCore, "linear_out_proj_kquant"},
  };
  std::vector<Death> cases;
  for (const auto& r : rows) {
    const Form f = r.form;
    const int32_t mode = r.mode;
    cases.push_back({r.name + " geometry " + std::to_string(r.geometry) + " " + f.name(),
                     r.geometry,
                     [f, mode] { project(f, kA, kW0, kW1, nullptr, kOut, 300, mode); }, r.path,
                     365, r.name + tail});
  }
  run(cases);
}

// Decode without a scratch once the compute-unit count (the runtime's 40) reaches N/64: geometry
// 0 (32) and geometry 3 (40) split and stop in the decode entry; geometry 1 (80) runs the plain
// stream (NoRowsAndNoScratch in the launch tests).
TEST(LinearOutProjDeath, SplitDecodeWithoutScratch) {
  std::vector<Death> cases;
  for (const Form& f : {Form{Form::Bf16}, Form{Form::Fp8}, Form{Form::KQuant, 6},
                        Form{Form::KQuant, 23}})
    for (int32_t g : {0, 3})
      cases.push_back({f.name() + " geometry " + std::to_string(g), g,
                       [f] { project(f, kA, kW0, kW1, nullptr, kOut, 1, 2); }, kOprojCore, 333,
                       "proj_gemm_decode decode needs splitk_ws at N=" +
                           std::string(g == 0 ? "2048" : "2560") + " (got null)"});
  run(cases);
}

// The re-layouts refuse null and misaligned buffers (after the geometry and the format).
TEST(LinearOutProjDeath, RelayoutBuffers) {
  run({
      {"bf16 src", 0, [] { (void)velkora_linear_out_proj_shuffle_w(nullptr, kOut, nullptr); },
       kUnit, 59, "linear_out_proj_shuffle_w: src is null"},
      {"bf16 dst", 1, [] { (void)velkora_linear_out_proj_shuffle_w(kW0, nullptr, nullptr); },
       kUnit, 59, "linear_out_proj_shuffle_w: dst is null"},
      {"bf16 misaligned", 3,
       [] { (void)velkora_linear_out_proj_shuffle_w(fake(0x2008), kOut, nullptr); }, kUnit, 59,
       "linear_out_proj_shuffle_w: src must be 16-byte aligned (got 0x2008)"},
      {"fp8 dst", 0, [] { (void)velkora_linear_out_proj_shuffle_w_fp8(kW0, nullptr, nullptr); },
       kUnit, 67, "linear_out_proj_shuffle_w_fp8: dst is null"},
      {"k-quant meta", 1,
       [] {
         (void)velkora_linear_out_proj_shuffle_w_kquant(4, kW0, fake(0x1000), nullptr, nullptr);
       },
       kUnit, 76, "linear_out_proj_shuffle_w_kquant: meta is null"},
  });
}

// Every entry, the scratch query, the re-layouts, the workspace plan and the retained-row sizes
// read the geometry before anything else: geometry 2 and none stop, even at M = 0, with null
// buffers and with formats or `which` values that would stop later.
TEST(LinearOutProjDeath, GeometryFirst) {
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"bf16", [] { project({Form::Bf16}, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0); }},
      {"fp8", [] { project({Form::Fp8}, kA, kW0, kW1, nullptr, kOut, 5, 2); }},
      {"k-quant", [] { project({Form::KQuant, 2}, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1); }},
      {"scratch query", [] { (void)velkora::linear_out_proj_scratch_bytes(-1); }},
      {"bf16 re-layout", [] { (void)velkora_linear_out_proj_shuffle_w(nullptr, nullptr, nullptr); }},
      {"fp8 re-layout",
       [] { (void)velkora_linear_out_proj_shuffle_w_fp8(nullptr, nullptr, nullptr); }},
      {"k-quant re-layout",
       [] { (void)velkora_linear_out_proj_shuffle_w_kquant(4, nullptr, nullptr, nullptr, nullptr); }},
      {"workspace export", [] { (void)velkora_fused_linear_attn_workspace_bytes(0, 2); }},
      {"workspace plan, PrefillShuffledA",
       [] { (void)velkora::fused_linear_attn_workspace_bytes(4, velkora::PrefillShuffledA); }},
      {"retain export, which 3", [] { (void)velkora_linear_attn_retain_bytes(3, 3); }},
      {"retain sizes", [] { (void)velkora::linear_attn_retain_bytes(0, nullptr, nullptr, nullptr); }},
  };
  std::vector<Death> cases;
  for (const auto& [what, call] : calls) velkora::test::add_geometry_refusals(cases, what, call);
  run(cases);
}

// The size queries refuse a negative M.
TEST(LinearOutProjDeath, NegativeRows) {
  const std::string tail = ": M must not be negative (got -1)";
  auto where = [](const char* file) { return std::string("csrc\\attention\\linear\\") + file; };
  run({
      {"scratch query", 0, [] { (void)velkora::linear_out_proj_scratch_bytes(-1); },
       where("linear_out_proj"), 87, "linear_out_proj_scratch_bytes" + tail},
      {"workspace", 1, [] { (void)velkora_fused_linear_attn_workspace_bytes(-1, 0); },
       where("linear_attn_workspace"), 18, "linear_attn_workspace_plan" + tail},
      {"retain", 3, [] { (void)velkora_linear_attn_retain_bytes(-1, 0); },
       where("linear_attn_retain"), 14, "linear_attn_retain_bytes" + tail},
  });
}

}  // namespace
