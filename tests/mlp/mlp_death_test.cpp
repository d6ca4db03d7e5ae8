// The dense MLP's fatal reports, on the exact text.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <string>

#include "mlp/mlp_dense.h"
#include "mlp_test_util.h"

namespace mlp_death_test {

namespace {

using namespace mlp_test;

// The unit names each fatal report is expected to carry. The two other files whose unit they hold
// are reported under their own paths further down: gemm_entry_proj, gemm_shuffle and the two
// gemm_proj_core holders.
const std::string kUnit = "csrc\\mlp\\mlp_dense";
const std::string kCapi = "csrc\\capi\\velkora_capi";
const std::string kGeometry = "csrc\\device\\geometry";

// Fake addresses that are never read. Each death statement dies in an argument check, or runs in
// record-only mode, before anything would touch them. kA's 0x1000 is 16-byte aligned, which keeps
// the alignment check quiet except where `skewed` is passed.
void* const kWs = fake(0x10000000);
const vk::bf16* const kA = fake<vk::bf16>(0x1000);
vk::bf16* const kOut = fake<vk::bf16>(0x4000);
const uint32_t* const kQuant = fake<uint32_t>(0x5000);
const uint8_t* const kMeta = fake<uint8_t>(0x6000);

// Geometry 1 in record-only mode (a child runs nothing, so fake pointers serve).
void dense_geometry() {
  // Each test calls this inside its death statement through the comma operator, so the selected
  // geometry and record_only change only in the child the death test spawns.
  velkora_select_geometry(1);
  vkrt::options().record_only = true;
}

// The k-quant ids are validated first, starting from the last format argument, before the
// geometry, the workspace or M is looked at. Neither the first two statements nor the last two
// select a geometry.
TEST(MlpDeath, FormatChecksFromTheLastFormatArgument) {
  const std::string not_a_format = " is not a k-quant format id (see kquant_sets's FORMATS list)";
  // Both ids bad: the down format is reported, before the geometry is read.
  EXPECT_DEATH((void)velkora_fused_mlp_kquant(7, 9, kA, kQuant, kMeta, kQuant, kMeta, kOut, kWs, 1,
                                              1, nullptr),
               fatal_regex(kCapi, 56, "9" + not_a_format));
  // Only the gate id is bad here, and M is 0. The format check still fires, so the M = 0 return
  // comes after it.
  EXPECT_DEATH((void)velkora_fused_mlp_kquant(7, 4, kA, kQuant, kMeta, kQuant, kMeta, kOut, kWs, 0,
                                              1, nullptr),
               fatal_regex(kCapi, 56, "7" + not_a_format));
  // A negative id goes through the same check and is printed signed.
  EXPECT_DEATH(
      (void)velkora_fused_mlp_kquant_bf16_down(-1, kA, kQuant, kMeta, kA, kOut, kWs, 1, 0, nullptr),
      fatal_regex(kCapi, 56, "-1" + not_a_format));
  // The weight export checks its format before looking at its null destination and extra planes.
  EXPECT_DEATH((void)velkora_mlp_gate_shuffle_w_kquant(7, kA, nullptr, nullptr, nullptr),
               fatal_regex(kCapi, 56, "7" + not_a_format));
}

// Each fused entry at M = 1 with a null workspace reports from mlp_dense, naming itself and the
// size query to use.
TEST(MlpDeath, NullWorkspace) {
  auto needs = [](const std::string& op) { return op + " needs fused_mlp_workspace_bytes(M)"; };
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_fused_mlp(kA, kA, kA, kOut, nullptr, 1, 1, nullptr)),
      fatal_regex(kUnit, 338, needs("fused_mlp")));
  EXPECT_DEATH((dense_geometry(),
                (void)velkora_fused_mlp_fp8(kA, kA, kA, kA, kA, kOut, nullptr, 1, 0, nullptr)),
               fatal_regex(kUnit, 351, needs("fused_mlp_fp8")));
  // Format 4 is accepted for both halves, so the call gets as far as the workspace check.
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_fused_mlp_kquant(4, 4, kA, kQuant, kMeta, kQuant, kMeta,
                                                        kOut, nullptr, 1, 1, nullptr)),
      fatal_regex(kUnit, 365, needs("fused_mlp_kquant")));
  EXPECT_DEATH((dense_geometry(), (void)velkora_fused_mlp_kquant_bf16_down(
                                      3, kA, kQuant, kMeta, kA, kOut, nullptr, 1, 0, nullptr)),
               fatal_regex(kUnit, 405, needs("fused_mlp_kquant_bf16_down")));
}

// These checks run in the SwiGLU/down step. Scratch is required in both Decode and Prefill, and
// the pre-shuffled-A mode is refused.
TEST(MlpDeath, SwigluDownScratchAndMode) {
  auto no_scratch = [](const std::string& op) {
    return fatal_regex(kUnit, 213,
                       op + " needs scratch of mlp_down_scratch_bytes(M) on both paths (got null)");
  };
  auto shuffled = [](const std::string& op) {
    return fatal_regex(kUnit, 215, op + " takes no pre-shuffled A; pass Prefill or Decode");
  };
  using velkora::Decode;
  using velkora::PrefillShuffledA;
  EXPECT_DEATH((dense_geometry(), velkora::mlp_swiglu_down(kA, kGateUp, kA, nullptr, kOut, 1,
                                                           Decode, nullptr)),
               no_scratch("mlp_swiglu_down"));
  // Here the scratch is present, so only the mode is at fault. The fp8 variant reports under its
  // own name.
  EXPECT_DEATH((dense_geometry(), velkora::mlp_swiglu_down_fp8(kA, kGateUp, kMeta, kA, kWs, kOut,
                                                               1, PrefillShuffledA, nullptr)),
               shuffled("mlp_swiglu_down_fp8"));
  EXPECT_DEATH((dense_geometry(), velkora::mlp_swiglu_down_kquant(4, kA, kGateUp, kQuant, kMeta,
                                                                  nullptr, kOut, 1, Decode,
                                                                  nullptr)),
               no_scratch("mlp_swiglu_down_kquant"));
  // A fused entry given mode 1 runs its gate/up step on x as a blk32 activation, then stops.
  EXPECT_DEATH((dense_geometry(),
                velkora::fused_mlp_kquant_bf16_down(4, kA, kQuant, kMeta, kA, kOut, kWs, 1,
                                                    PrefillShuffledA, nullptr)),
               shuffled("mlp_swiglu_down"));
  // M = 0 returns before both tests.
  dense_geometry();
  // M = 0 returns before both checks, so this call runs in the test process itself. That is why
  // the next line resets record_only afterwards, since dense_geometry set it here.
  velkora::mlp_swiglu_down(kA, kGateUp, kA, nullptr, kOut, 0, PrefillShuffledA, nullptr);
  vkrt::options().record_only = false;
}

// Format 2 passes the id check but is outside the dense-projection set. It is reported from
// gemm_entry_proj, in both decode and prefill, and by the down weight's export.
TEST(MlpDeath, DownFormatOutsideTheDenseSet) {
  const std::string msg =
      "k-quant format 2 is not in this build's dense-projection set (kquant_sets)";
  const std::string path = "csrc\\mlp\\..\\gemm_core\\gemm_entry_proj";
  for (int32_t decode : {0, 1})
    EXPECT_DEATH(
        (dense_geometry(), (void)velkora_fused_mlp_kquant(4, 2, kA, kQuant, kMeta, kQuant, kMeta,
                                                          kOut, kWs, 1, decode, nullptr)),
        fatal_regex(path, 126, msg))
        << decode;
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_mlp_down_shuffle_w_kquant(2, kA, nullptr, nullptr, nullptr)),
      fatal_regex(path, 126, msg));
}

TEST(MlpDeath, SwigluRelayoutOfRowsThatAreNoWholeBlocks) {
  // 48 rows do not divide into whole blk32 blocks (the numerics test pads rows to multiples of
  // 256). The report comes from the shared shuffle unit, and no geometry is selected first.
  EXPECT_DEATH(velkora::launch_swiglu_relayout({kA, kA, kGateUp}, kWs, 48, nullptr, 48),
               fatal_regex("csrc\\mlp\\..\\gemm_core\\gemm_shuffle", 142,
                           "blk32 shuffle needs [48, 17408] to divide into whole blocks"));
}

// The geometry gate has two reports: one when nothing is selected and one when the selection does
// not carry the MLP.
TEST(MlpDeath, GeometryOtherThanOne) {
  const std::string other =
      "geometry 0 does not carry this op; it belongs to a model family this build instantiates "
      "for other ids (see velkora_geometry_name)";
  const std::string none =
      "no model geometry is selected; call velkora_select_geometry(id) once before any other "
      "entry point";
  // The size query alone, with no geometry selected, already dies.
  EXPECT_DEATH(velkora_fused_mlp_workspace_bytes(0), fatal_regex(kGeometry, 37, none));
  // Geometry 0 is refused even at M = 0, so the geometry check comes before the M = 0 return.
  EXPECT_DEATH((velkora_select_geometry(0),
                (void)velkora_fused_mlp(kA, kA, kA, kOut, nullptr, 0, 1, nullptr)),
               fatal_regex(kGeometry, 41, other));
  EXPECT_DEATH((velkora_select_geometry(0), velkora_fused_mlp_workspace_bytes(0)),
               fatal_regex(kGeometry, 41, other));
  EXPECT_DEATH((velkora_select_geometry(0), (void)velkora_mlp_gate_up_shuffle_w(kA, kOut, nullptr)),
               fatal_regex(kGeometry, 41, other));
  EXPECT_DEATH((velkora_select_geometry(0), velkora::mlp_down_scratch_bytes(0)),
               fatal_regex(kGeometry, 41, other));
}

// The gate/up chain of each weight form is the one its holder compiles: the draft unit's for bf16
// and formats 4, 6, 8 (the draft model has the same shape), the MLP's own for fp8 and 3, 5, 20,
// 23. Prefill without a_scratch reports from the holder's path.
TEST(MlpDeath, GateUpHolders) {
  // The same chain source is reported under two include paths. The path in the report shows which
  // unit compiled the chain that ran.
  const std::string dflash = "csrc\\dflash\\..\\gemm_core\\gemm_proj_core";
  const std::string mlp = "csrc\\mlp\\..\\gemm_core\\gemm_proj_core";
  // A null a_scratch in Prefill at M = 1 is reported by the chain itself, not by mlp_dense.
  auto no_scratch = [](const std::string& op) {
    return op + " prefill needs a_scratch of proj_scratch_bytes(M) (got null)";
  };
  using velkora::Prefill;
  EXPECT_DEATH((dense_geometry(),
                velkora::mlp_gate_up(kA, kA, nullptr, kOut, 1, Prefill, nullptr)),
               fatal_regex(dflash, 365, no_scratch("mlp_gate_up")));
  EXPECT_DEATH((dense_geometry(),
                velkora::mlp_gate_up_fp8(kA, kMeta, kA, nullptr, kOut, 1, Prefill, nullptr)),
               fatal_regex(mlp, 365, no_scratch("mlp_gate_up_fp8")));
  // These are the k-quant holders by format, as listed in the comment above the test. `path`
  // refers to the two strings above, which outlive the loop.
  const struct {
    int32_t fmt;
    const std::string& path;
  } kquant[] = {{3, mlp}, {4, dflash}, {5, mlp}, {6, dflash}, {8, dflash}, {20, mlp}, {23, mlp}};
  for (const auto& c : kquant)
    EXPECT_DEATH((dense_geometry(), velkora::mlp_gate_up_kquant(c.fmt, kA, kQuant, kMeta, nullptr,
                                                                kOut, 1, Prefill, nullptr)),
                 fatal_regex(c.path, 365, no_scratch("mlp_gate_up_kquant")))
        << c.fmt;
}


// What the operators refuse before they enqueue anything (reported from the unit's own checks).
TEST(MlpDeath, RefusedArguments) {
  // These checks are matched with an anchored regex built here rather than with fatal_regex. Any
  // reporting line number is accepted, and the report must be the whole output.
  auto refused = [](const std::string& message) {
    return "^\\[velkora\\] csrc\\\\mlp\\\\mlp_dense:[0-9]+: " + message + "\n$";
  };
  // 0x1002 is 2 bytes past a 16-byte boundary, so only the alignment check can reject it. Its
  // address is printed in hex.
  const vk::bf16* skewed = fake<vk::bf16>(0x1002);
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_fused_mlp(nullptr, kA, kA, kOut, kWs, 1, 1, nullptr)),
      refused("fused_mlp: x is null"));
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_fused_mlp(skewed, kA, kA, kOut, kWs, 1, 1, nullptr)),
      refused("fused_mlp: x must be 16-byte aligned \\(got 0x1002\\)"));
  // The down weight's null check runs on the prefill path too (decode = 0).
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_fused_mlp(kA, kA, nullptr, kOut, kWs, 1, 0, nullptr)),
      refused("fused_mlp: w_down is null"));
  EXPECT_DEATH((dense_geometry(),
                (void)velkora_fused_mlp_fp8(kA, kA, kA, kA, nullptr, kOut, kWs, 1, 1, nullptr)),
               refused("fused_mlp_fp8: down_scales is null"));
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_fused_mlp_kquant(4, 4, kA, kQuant, kMeta, kQuant, nullptr,
                                                        kOut, kWs, 1, 1, nullptr)),
      refused("fused_mlp_kquant: down_meta is null"));
  EXPECT_DEATH((dense_geometry(), (void)velkora_fused_mlp_kquant_bf16_down(
                                      4, kA, kQuant, kMeta, kA, nullptr, kWs, 1, 1, nullptr)),
               refused("fused_mlp_kquant_bf16_down: out is null"));
  // M is bounded above as well. The regex accepts any upper limit and checks only that -1 is
  // echoed.
  EXPECT_DEATH((dense_geometry(), (void)velkora_fused_mlp(kA, kA, kA, kOut, kWs, -1, 1, nullptr)),
               refused("fused_mlp: M must lie in 1\\.\\.[0-9]+ \\(got -1\\)"));
  // The size query accepts M = 0 but rejects negatives.
  EXPECT_DEATH((dense_geometry(), velkora_fused_mlp_workspace_bytes(-1)),
               refused("fused_mlp_workspace_bytes: M must not be negative \\(got -1\\)"));
  // Passing kH as the gate|up stride is rejected: the stride must be at least 17408, and the
  // reported value is 5120.
  EXPECT_DEATH((dense_geometry(), velkora::mlp_swiglu_down(kA, kH, kA, kWs, kOut, 1,
                                                           velkora::Decode, nullptr)),
               refused("mlp_swiglu_down: stride must lie in 17408\\.\\.[0-9]+ \\(got 5120\\)"));
  EXPECT_DEATH((dense_geometry(), (void)velkora_mlp_down_shuffle_w(kA, nullptr, nullptr)),
               refused("mlp_down_shuffle_w: dst is null"));
  // The gate and up exports share one message, whose braces are escaped for the regex.
  EXPECT_DEATH(
      (dense_geometry(), (void)velkora_mlp_up_shuffle_w_kquant(4, kA, nullptr, nullptr, nullptr)),
      refused("mlp_\\{gate,up\\}_shuffle_w_kquant: quant is null"));
}

}  // namespace

}  // namespace mlp_death_test
