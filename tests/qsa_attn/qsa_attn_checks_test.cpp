// The QSA attention's host side through the public C API: the launch (grid, block, the instance
// and the gate's three arguments), the order of its checks (zero tiles, page, geometry) with their
// exact reports, and the q-tile query.
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attention/full/qsa_attn.h"
#include "support/export_launch.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/launch_params.h"

namespace velkora::test::qsa_attn_checks_test {
namespace {

// The kernel's arguments after q, k_cache, v_cache, out, in0, in1 (packed): s0, scale, in2, mask,
// mask_stride, in3, in4, s1, aux, aux_s0, aux_s1.
constexpr size_t kS0 = 48, kScale = 56, kMaskStride = 76, kS1 = 100, kAux = 108, kAuxS0 = 116,
                 kAuxS1 = 124;

// Call fixes every argument but the tile count, page size and gate record; each run passes the
// same fake addresses and a null stream. An aux of 0 stands for no gate, and the "no aux" cases
// expect 0 in the recorded aux slot.
struct Call {
  int64_t n = 3, page = 16;
  uintptr_t aux = 0;
  int64_t aux_s0 = 0, aux_s1 = 0;
  hipError_t run() const {
    return velkora_qwen4exp_qsa_attn_prefill(
        fake(0x1000), fake(0x2000), fake(0x3000), fake(0x4000), fake<int32_t>(0x5000),
        fake<int32_t>(0x6000), fake(0x7000), 40, n, 0.0625f, fake<int32_t>(0x8000),
        fake<int8_t>(0x9000), 64, fake<int32_t>(0xa000), fake<int32_t>(0xb000), 48, page,
        fake(aux), aux_s0, aux_s1, nullptr);
  }
};

// The three cases differ only in aux and its strides, so the instance, the grid and the fixed
// scalars must come out the same each time.
TEST(QsaAttnLaunch, GridInstanceAndGate) {
  ScopedGeometry g(3);
  const struct {
    const char* what;
    Call call;
    bool gated;
  } cases[] = {
      {"no aux", Call{}, false},
      {"no aux, strides set", Call{.aux_s0 = 6144, .aux_s1 = 512}, false},
      {"aux", Call{.aux = 0xc000, .aux_s0 = 6144, .aux_s1 = 512}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto l = recorded([&] { EXPECT_EQ(c.call.run(), hipSuccess); });
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].status, hipSuccess);
    // The final template flag is the gate: true only when aux is non-null.
    const std::string want = std::string("qsa_prefill_attn_kernel<24l, 2l, 256l, 16l, 16, ") +
                             (c.gated ? "true" : "false") + ">";
    EXPECT_NE(l[0].kernel.find(want), std::string::npos) << l[0].kernel;
    EXPECT_EQ(l[0].grid.x, 12u);
    EXPECT_EQ(l[0].grid.y, 2u);
    EXPECT_EQ(l[0].grid.z, 1u);
    EXPECT_EQ(l[0].block.x, 256u);
    EXPECT_EQ(l[0].dynamic_lds, 0u);
    // Each param reads the packed argument bytes at the offsets above, so a change in the kernel's
    // argument order shows up here.
    EXPECT_EQ(param<int64_t>(l[0], kS0), 40);
    EXPECT_EQ(param<float>(l[0], kScale), 0.0625f);
    EXPECT_EQ(param<int64_t>(l[0], kMaskStride), 64);
    EXPECT_EQ(param<int64_t>(l[0], kS1), 48);
    // The strides reach the kernel only with the gate: a null aux zeroes them, even in "no aux,
    // strides set".
    EXPECT_EQ(param<uintptr_t>(l[0], kAux), c.gated ? 0xc000u : 0u);
    EXPECT_EQ(param<int64_t>(l[0], kAuxS0), c.gated ? 6144 : 0);
    EXPECT_EQ(param<int64_t>(l[0], kAuxS1), c.gated ? 512 : 0);
  }
  // The export hands the entry a null record for a null aux.
  expect_export_launches_as_entry([] { return Call{.aux_s0 = 7, .aux_s1 = 9}.run(); },
                                  [] {
                                    // The export with aux 0 and strides 7 and 9 must record the
                                    // same launch as this direct entry call, which takes nullptr
                                    // for the aux record.
                                    qwen4exp_qsa_attn_prefill(
                                        fake<vk::bf16>(0x1000), fake<vk::bf16>(0x2000),
                                        fake<vk::bf16>(0x3000), fake<vk::bf16>(0x4000),
                                        fake<int32_t>(0x5000), fake<int32_t>(0x6000), nullptr, 40,
                                        3, 0.0625f, fake<int32_t>(0x8000), fake<int8_t>(0x9000),
                                        64, fake<int32_t>(0xa000), fake<int32_t>(0xb000), 48, 16,
                                        nullptr, nullptr);
                                  });
}

// With zero tiles the call returns success before any other check, so even page 32 (which fails
// below) and no geometry at all launch nothing.
TEST(QsaAttnChecks, ZeroTilesReturnFirst) {
  for (int32_t geometry : {-1, 2, 3}) {
    ScopedGeometry g(geometry);
    const auto l = recorded([] { EXPECT_EQ((Call{.n = 0, .page = 32}.run()), hipSuccess); });
    EXPECT_TRUE(l.empty());
  }
}

// The checks run in order: the page first, reported by the geometry unit, then whether the
// geometry carries the op, then geometry 2's own head-shape check in the attention unit.
TEST(QsaAttnChecks, PageThenGeometry) {
  const std::string unit = "csrc\\attention\\full\\qsa_attn", geo = "csrc\\device\\geometry";
  const std::string page32 =
      "KV page 32: this build has no paged instantiation for it (see velkora_kv_block_sizes)";
  const auto other = [](int id) {
    return "geometry " + std::to_string(id) +
           " does not carry this op; it belongs to a model family this build instantiates for "
           "other ids (see velkora_geometry_name)";
  };
  const auto attn = [] { (void)Call{}.run(); };
  const auto page = [] { (void)Call{.page = 32}.run(); };
  // Each row names the case, the geometry set before it, the call, the reporting unit, a number
  // and the exact report.
  std::vector<DeathRow> rows = {
      {"page 32, no geometry", -1, page, geo, 31, page32},
      {"page 32, geometry 2", 2, page, geo, 31, page32},
      {"geometry 2", 2, attn, unit, 49, "qwen4exp_qsa_attn_prefill: no QSA tile for this head shape"},
      {"geometry 0", 0, attn, geo, 41, other(0)},
      {"geometry 1", 1, attn, geo, 41, other(1)},
      {"no geometry", -1, attn, geo, 37, kNoGeometryMessage},
      {"q tile, no geometry", -1, [] { (void)velkora_qwen4exp_qsa_q_tile(); }, geo, 37,
       kNoGeometryMessage},
  };
  expect_death_rows(rows, true);
}

// The q-tile query gives 4 on every geometry that has one; with none set it dies like the
// attention (see PageThenGeometry).
TEST(QsaAttnChecks, QTile) {
  for (int32_t geometry : {0, 1, 2, 3}) {
    ScopedGeometry g(geometry);
    EXPECT_EQ(velkora_qwen4exp_qsa_q_tile(), 4) << geometry;
  }
}

}  // namespace
}  // namespace velkora::test::qsa_attn_checks_test
