// The advance of the roll-forward scheme: its two launches as the runtime records them (through the
// operation and through the export, whose weights record carries only the two gate vectors), the
// counts that launch nothing, the stop after a refused launch, and its fatal reports in their order
// (the retained blocks before the geometry, then the export's own checks).
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "attention/linear/gated_delta_rule_recurrent.h"
#include "attention/linear/linear_attn_advance.h"
#include "linear_attention/la_test_util.h"

namespace advance_test {

namespace {

using namespace la_test;
using velkora::test::DeathRow;
using velkora::test::ScopedGeometry;

void* const kQkvRows = fake(0x100000);
void* const kConvRows = fake(0x200000);
void* const kBaRows = fake(0x300000);
const float* const kDecay = fake<const float>(0x400000);
const float* const kBias = fake<const float>(0x401000);
const int32_t* const kSrc = fake<const int32_t>(0x500000);
const int32_t* const kDst = fake<const int32_t>(0x510000);
vk::bf16* const kConvPool = fake<vk::bf16>(0x600000);
float* const kDeltaPool = fake<float>(0x700000);

// The conv advance kernel's argument record.
struct ConvAdvanceArgs {
  const void* qkv;
  int64_t stride;
  const void *src, *dst, *state;
  int64_t T;
};
static_assert(sizeof(ConvAdvanceArgs) == 48);

template <class A>
void expect_launch(const vkrt::LaunchRecord& r, const std::string& kernel, dim3 grid,
                   const A& args) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, grid.x);
  EXPECT_EQ(r.grid.y, grid.y);
  EXPECT_EQ(r.grid.z, grid.z);
  EXPECT_EQ(r.block.x, 256u);
  EXPECT_EQ(r.block.y * r.block.z, 1u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(A)) << kernel;
  EXPECT_EQ(std::memcmp(r.params.data(), &args, sizeof(A)), 0) << kernel;
}

// The two launches of an advance of B sequences of T rows on geometry g: the conv state from the
// pre-conv rows at row stride C, then the delta-rule state from the post-conv rows with b and a
// interleaved in the b|a rows (a HV values behind b, row stride 2 HV).
void expect_advance(const std::vector<vkrt::LaunchRecord>& recs, const Geometry& g, uint32_t B,
                    int64_t T) {
  ASSERT_EQ(recs.size(), 2u);
  const std::string C = std::to_string(g.C), HV = std::to_string(g.HV);
  expect_launch(recs[0], "velkora::conv1d_advance_kernel<" + C + "l, 4l, 256l>",
                dim3(static_cast<uint32_t>(g.C / 2048), B, 1),
                ConvAdvanceArgs{kQkvRows, g.C, kSrc, kDst, kConvPool, T});
  const auto* ba = static_cast<const uint16_t*>(kBaRows);
  expect_launch(recs[1],
                "velkora::gdr_decode_kernel<" + HV + "l, 16l, 128l, 128l, " + C +
                    "l, 256l, false, true, false>",
                dim3(static_cast<uint32_t>(g.HV), B, 1),
                velkora::GdrArgs{static_cast<const uint16_t*>(kConvRows), ba, ba + g.HV, 2 * g.HV,
                                 kDecay, kBias, kSrc, kDst, kDeltaPool, nullptr, T});
}

TEST(LinearAttnAdvance, LaunchesBothStateSteps) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const LinearAttnRetain retain{kQkvRows, kConvRows, kBaRows};
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.id);
    ScopedGeometry sg(g.id);
    // The operation reads only the gate vectors of its weights record.
    LinearAttnWeights w{};
    std::memset(&w, 0xa5, sizeof(w));
    w.head_decay = kDecay;
    w.head_bias = kBias;
    EXPECT_EQ(
        velkora::linear_attn_advance(&retain, &w, kSrc, kDst, kConvPool, kDeltaPool, 3, 2, nullptr),
        hipSuccess);
    expect_advance(vkrt::take_launches(), g, 3, 2);

    // The export builds the same record from its gate arguments.
    EXPECT_EQ(velkora_linear_attn_advance(kQkvRows, kConvRows, kBaRows, kDecay, kBias, kSrc, kDst,
                                          kConvPool, kDeltaPool, 5, 1, nullptr),
              hipSuccess);
    expect_advance(vkrt::take_launches(), g, 5, 1);
  }
}

// B = 0 or T = 0: nothing is launched, and the export needs no pointer but the three blocks.
TEST(LinearAttnAdvance, NothingForZeroCounts) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const LinearAttnRetain retain{kQkvRows, kConvRows, kBaRows};
  const LinearAttnWeights w{};
  for (const Geometry& g : kGeometries) {
    ScopedGeometry sg(g.id);
    for (auto [B, T] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
      EXPECT_EQ(velkora::linear_attn_advance(&retain, &w, kSrc, kDst, kConvPool, kDeltaPool, B, T,
                                             nullptr),
                hipSuccess);
      EXPECT_EQ(velkora_linear_attn_advance(kQkvRows, kConvRows, kBaRows, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, B, T, nullptr),
                hipSuccess);
    }
  }
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// A conv step the runtime refuses stops the advance before the delta-rule step, so neither pool's
// write slots change; the export returns the failure. A refused delta-rule step is returned too.
TEST(LinearAttnAdvance, RefusedConvStopsBeforeTheDeltaRule) {
  ScopedGeometry sg(0);
  for (const char* refused : {"velkora::conv1d_advance_kernel", "velkora::gdr_decode_kernel"}) {
    SCOPED_TRACE(refused);
    vkrt::ScopedOptions o({.record = true, .record_only = true, .fail = {refused}});
    EXPECT_EQ(velkora_linear_attn_advance(kQkvRows, kConvRows, kBaRows, kDecay, kBias, kSrc, kDst,
                                          kConvPool, kDeltaPool, 2, 3, nullptr),
              hipErrorLaunchFailure);
    const auto recs = vkrt::take_launches();
    const bool conv_refused = std::string(refused).find("conv") != std::string::npos;
    ASSERT_EQ(recs.size(), conv_refused ? 1u : 2u);
    EXPECT_EQ(recs.back().kernel.substr(0, recs.back().kernel.find('<')), refused);
    EXPECT_EQ(recs.back().status, hipErrorLaunchFailure);
    EXPECT_EQ(hipGetLastError(), hipSuccess);  // returned, and so cleared
  }
}

// ---- fatal reports ------------------------------------------------------------------------------

constexpr const char* kLayer = "csrc\\attention\\linear\\fused_linear_attn";
constexpr const char* kExports = "csrc\\capi\\linear_attn_exports";
const std::string kRetained = "linear_attn_advance needs the rows the roll-forward decode retained";

// The export with the three blocks given (each may be replaced) and everything else valid.
struct ExportCall {
  void *qkv = kQkvRows, *conv = kConvRows, *ba = kBaRows;
  const float *decay = kDecay, *bias = kBias;
  const int32_t *src = kSrc, *dst = kDst;
  void* conv_pool = kConvPool;
  float* delta_pool = kDeltaPool;
  int64_t B = 2, T = 1;
  void operator()() const {
    (void)velkora_linear_attn_advance(qkv, conv, ba, decay, bias, src, dst, conv_pool, delta_pool,
                                      B, T, nullptr);
  }
};
template <class F>
ExportCall with(F change) {
  ExportCall c;
  change(c);
  return c;
}

TEST(LinearAttnAdvanceDeath, MissingBlockBeforeTheGeometry) {
  std::vector<DeathRow> rows;
  const LinearAttnWeights w{};
  const LinearAttnRetain full{kQkvRows, kConvRows, kBaRows};
  for (int missing = 0; missing < 3; ++missing) {
    LinearAttnRetain r = full;
    (missing == 0 ? r.qkv_rows : missing == 1 ? r.conv_rows : r.ba_rows) = nullptr;
    const std::string what = "block " + std::to_string(missing);
    // No geometry selected, and nothing to launch: the block is still refused first.
    rows.push_back({what + ", operation", -1,
                    [r, w] {
                      (void)velkora::linear_attn_advance(&r, &w, nullptr, nullptr, nullptr, nullptr,
                                                         0, 0, nullptr);
                    },
                    kLayer, 306, kRetained});
    rows.push_back({what + ", export", -1,
                    [r] {
                      (void)velkora_linear_attn_advance(r.qkv_rows, r.conv_rows, r.ba_rows, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        -1, 0, nullptr);
                    },
                    kLayer, 306, kRetained});
  }
  rows.push_back({"no record", 0,
                  [w] {
                    (void)velkora::linear_attn_advance(nullptr, &w, kSrc, kDst, kConvPool,
                                                       kDeltaPool, 1, 1, nullptr);
                  },
                  kLayer, 306, kRetained});
  velkora::test::expect_death_rows(rows);
}

TEST(LinearAttnAdvanceDeath, GeometryThenTheExportsChecks) {
  std::vector<DeathRow> rows;
  const LinearAttnWeights w{};
  const LinearAttnRetain full{kQkvRows, kConvRows, kBaRows};
  velkora::test::add_geometry_refusals(rows, "operation", [full, w] {
    (void)velkora::linear_attn_advance(&full, &w, kSrc, kDst, kConvPool, kDeltaPool, 0, 0, nullptr);
  });
  // The geometry comes before the export's own checks (B = -1 here).
  velkora::test::add_geometry_refusals(rows, "export", with([](ExportCall& c) { c.B = -1; }));

  const std::string fn = "velkora_linear_attn_advance: ";
  struct Row {
    const char* what;
    ExportCall call;
    int line;
    std::string message;
  };
  const std::string count = " must lie in 0..";
  const Row table[] = {
      {"negative B", with([](ExportCall& c) { c.B = -1; }), 24,
       fn + "B" + count + "65535 (got -1)"},
      {"B past a grid", with([](ExportCall& c) { c.B = int64_t{1} << 31; }), 24,
       fn + "B" + count + "65535 (got 2147483648)"},
      {"negative T", with([](ExportCall& c) { c.T = -2; }), 24,
       fn + "T" + count + "9223372036854775807 (got -2)"},
      {"head_decay", with([](ExportCall& c) { c.decay = nullptr; }), 25, fn + "head_decay is null"},
      {"head_bias", with([](ExportCall& c) { c.bias = nullptr; }), 25, fn + "head_bias is null"},
      {"read_slots", with([](ExportCall& c) { c.src = nullptr; }), 25, fn + "read_slots is null"},
      {"write_slots", with([](ExportCall& c) { c.dst = nullptr; }), 25, fn + "write_slots is null"},
      {"conv_state", with([](ExportCall& c) { c.conv_pool = nullptr; }), 25,
       fn + "conv_state is null"},
      {"ssm_state", with([](ExportCall& c) { c.delta_pool = nullptr; }), 25,
       fn + "ssm_state is null"},
      {"pre_conv_rows", with([](ExportCall& c) { c.qkv = fake(0x100008); }), 26,
       fn + "pre_conv_rows must be 16-byte aligned (got 0x100008)"},
      {"post_conv_rows", with([](ExportCall& c) { c.conv = fake(0x200002); }), 26,
       fn + "post_conv_rows must be 16-byte aligned (got 0x200002)"},
      {"conv_state aligned", with([](ExportCall& c) { c.conv_pool = fake(0x600004); }), 26,
       fn + "conv_state must be 16-byte aligned (got 0x600004)"},
      {"ssm_state aligned", with([](ExportCall& c) { c.delta_pool = fake<float>(0x700004); }), 26,
       fn + "ssm_state must be 16-byte aligned (got 0x700004)"},
  };
  for (const Row& r : table) rows.push_back({r.what, 0, r.call, kExports, r.line, r.message});
  velkora::test::expect_death_rows(rows);
}

}  // namespace

}  // namespace advance_test
