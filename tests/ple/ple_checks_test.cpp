// The PLE operators' host side through the public C API: the fatal checks with their exact
// reports, the zero-count returns before them, and the launches each call records (kernels, grids,
// the state product the kernels receive).
#include <gtest/gtest.h>
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/launch_params.h"

namespace velkora::test {
namespace {

// Unit path that every PLE fatal report below is matched against.
const char* const kUnit = "csrc\\ple\\ple";

// Gate call with fixed fake pointers; only the sizes M, n and E vary between cases.
void gate(int64_t M, int32_t n, int64_t E) {
  (void)velkora_qwen4exp_ple_gate(fake(0x1000), fake(0x2000), fake(0x3000), fake<float>(0x4000),
                                  fake<float>(0x5000), M, n, E, nullptr);
}

struct Conv {
  // These defaults pass every check: C 2560 is 320 whole chunks of 8, and width 4 is within 1..4.
  int64_t B = 3, rows = 7, C = 2560, width = 4;
  int32_t state_mult = 1;
  // With a non-null cu_seqlens, B need not equal rows; the tests clear it to reach the
  // one-row-per-sequence rule.
  const int32_t* cu = fake<int32_t>(0x9000);
  void run() const {
    (void)velkora_qwen4exp_ple_conv(fake(0x1000), fake(0x2000), fake<int32_t>(0x3000), cu,
                                    fake<int32_t>(0x4000), fake<float>(0x5000), fake(0x6000),
                                    fake(0x7000), fake(uintptr_t{1} << 40), B, rows, C, width,
                                    state_mult,
                                    nullptr);
  }
};

struct Ckpt {
  int64_t B = 2, count = 3, C = 2560;
  int32_t width = 4, state_mult = 1;
  void run() const {
    (void)velkora_qwen4exp_ple_state_checkpoint(
        fake(0x1000), fake(0x2000), fake<int32_t>(0x3000), fake<int32_t>(0x4000),
        fake<int32_t>(0x5000), fake<int32_t>(0x6000), fake<int32_t>(0x7000), B, fake(0x8000),
        count, C, width, state_mult, nullptr);
  }
};

// Default-constructs a call and edits one field, so each case differs from the passing defaults in
// only the value it tests.
template <class S, class F>
S with(F edit) {
  S s;
  edit(s);
  return s;
}

TEST(PleChecks, FatalReports) {
  // C 2564 is 320.5 chunks of 8 values, so it triggers the chunk check.
  const std::string chunk = " is not a whole 8-element chunk";
  std::vector<DeathRow> rows = {
      {"gate E 4096", -1, [] { gate(5, 3, 4096); }, kUnit, 238,
       "qwen4exp_ple_gate: no instantiation for E 4096"},
      {"conv width 0", -1, [] { with<Conv>([](auto& c) { c.width = 0; }).run(); }, kUnit, 252,
       "qwen4exp_ple_conv: kernel 0 is outside 1..4"},
      {"conv width 5", -1, [] { with<Conv>([](auto& c) { c.width = 5; }).run(); }, kUnit, 252,
       "qwen4exp_ple_conv: kernel 5 is outside 1..4"},
      {"conv C 2564", -1, [] { with<Conv>([](auto& c) { c.C = 2564; }).run(); }, kUnit, 254,
       "qwen4exp_ple_conv: C 2564" + chunk},
      {"conv B 1 against 7 rows, no cu_seqlens", -1,
       [] { with<Conv>([](auto& c) { c.B = 1, c.cu = nullptr; }).run(); }, kUnit, 258,
       "qwen4exp_ple_conv: cu_seqlens is null, which makes every row its own sequence, but B is 1 "
       "against 7 rows"},
      {"checkpoint C 2564", -1, [] { with<Ckpt>([](auto& c) { c.C = 2564; }).run(); }, kUnit, 287,
       "qwen4exp_ple_state_checkpoint: C 2564" + chunk},
  };
  expect_death_rows(rows, true);
}

// The calls that return before their checks, and those that pass them: none reads the geometry.
TEST(PleChecks, QuietReturnsAndPasses) {
  // Each call either returns on a zero count before a check it would fail (width 9, C 7, E 4096),
  // or passes every check and records its launches.
  const struct {
    const char* what;
    std::function<void()> call;
    size_t launches;
  } cases[] = {
      {"gate M 0, E 4096", [] { gate(0, 3, 4096); }, 0},
      {"conv B 0, width 9", [] { with<Conv>([](auto& c) { c.B = 0, c.width = 9; }).run(); }, 0},
      {"conv rows 0, C 7", [] { with<Conv>([](auto& c) { c.rows = 0, c.C = 7; }).run(); }, 0},
      {"conv C 2568", [] { with<Conv>([](auto& c) { c.C = 2568; }).run(); }, 2},
      {"conv B = rows = 7 without cu_seqlens",
       [] { with<Conv>([](auto& c) { c.B = 7, c.cu = nullptr; }).run(); }, 2},
      {"conv B 1, 7 rows with cu_seqlens", [] { with<Conv>([](auto& c) { c.B = 1; }).run(); }, 2},
      {"checkpoint state_mult 0, C 7",
       [] { with<Ckpt>([](auto& c) { c.state_mult = 0, c.C = 7; }).run(); }, 0},
      {"checkpoint width 1, C 7", [] { with<Ckpt>([](auto& c) { c.width = 1, c.C = 7; }).run(); },
       0},
      {"checkpoint count 0, C 7", [] { with<Ckpt>([](auto& c) { c.count = 0, c.C = 7; }).run(); },
       0},
      {"checkpoint B 0, C 7", [] { with<Ckpt>([](auto& c) { c.B = 0, c.C = 7; }).run(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the geometry makes any geometry read die, which proves these calls never read it.
    velkora::select_geometry_id(-1);
    const auto l = recorded(c.call);
    ASSERT_EQ(l.size(), c.launches);
    for (const auto& r : l) EXPECT_EQ(r.status, hipSuccess);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
  }
}

TEST(PleLaunch, GateGrid) {
  const auto l = recorded([] { gate(5, 3, 2560); });
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].kernel.find("qwen4exp_ple_gate_kernel<2560, 320>"), std::string::npos);
  // One block per gate row: M x n = 5 x 3 = 15. Each block has 2560 / 8 = 320 threads.
  EXPECT_EQ(l[0].grid.x, 15u);
  EXPECT_EQ(l[0].grid.y, 1u);
  EXPECT_EQ(l[0].block.x, 320u);
  EXPECT_EQ(l[0].dynamic_lds, 0u);
  EXPECT_EQ(param<int32_t>(l[0], 40), 3);  // n, after five pointers
}

// The convolution's arguments after its nine pointers (the record packs them without padding):
// B, C, C / 8, width, state_mult, the state product, rows x C / 8.
constexpr size_t kConvB = 72, kConvC = 76, kConvC8 = 84, kConvWidth = 92, kConvMult = 96,
                 kConvS = 100, kConvItems = 104;
// The state kernel's after its five pointers: C, C / 8, the state product.
constexpr size_t kStateC = 40, kStateC8 = 48, kStateS = 56;

TEST(PleLaunch, ConvAndStateKernels) {
  const struct {
    int64_t width;
    int32_t state_mult;
    // S is (width - 1) x state_mult: width 4 and state_mult 2 give 6, while width 1 or state_mult
    // 0 give 0 and skip the state kernel.
    int32_t S;  // 0: the convolution alone
  } cases[] = {{4, 1, 3}, {4, 2, 6}, {3, 2, 4}, {1, 5, 0}, {4, 0, 0}, {2, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + ", state_mult " +
                 std::to_string(c.state_mult));
    Conv call;
    call.B = 3, call.rows = 7, call.C = 2576, call.width = c.width, call.state_mult = c.state_mult;
    const auto l = recorded([&] { call.run(); });
    ASSERT_EQ(l.size(), c.S != 0 ? 2u : 1u);
    // The convolution instance is <4> for every width, since width travels as an argument.
    EXPECT_NE(l[0].kernel.find("qwen4exp_ple_conv_kernel<4>"), std::string::npos);
    // One thread per 8-value chunk of every row: 7 x 322 = 2254 items make 9 blocks of 256.
    EXPECT_EQ(l[0].grid.x, (7u * 322 + 255) / 256);
    EXPECT_EQ(l[0].block.x, 256u);
    EXPECT_EQ(param<int32_t>(l[0], kConvB), 3);
    EXPECT_EQ(param<int64_t>(l[0], kConvC), 2576);
    EXPECT_EQ(param<int64_t>(l[0], kConvC8), 322);
    EXPECT_EQ(param<int32_t>(l[0], kConvWidth), c.width);
    EXPECT_EQ(param<int32_t>(l[0], kConvMult), c.state_mult);
    EXPECT_EQ(param<int32_t>(l[0], kConvS), c.S);
    EXPECT_EQ(param<int64_t>(l[0], kConvItems), 7 * 322);
    if (c.S == 0) continue;
    EXPECT_NE(l[1].kernel.find("qwen4exp_ple_state_kernel"), std::string::npos);
    // x covers the 322 chunks of C in blocks of 256, which gives 2; y gives one block per
    // sequence, B = 3.
    EXPECT_EQ(l[1].grid.x, 2u);
    EXPECT_EQ(l[1].grid.y, 3u);
    EXPECT_EQ(l[1].block.x, 256u);
    EXPECT_EQ(param<int64_t>(l[1], kStateC), 2576);
    EXPECT_EQ(param<int64_t>(l[1], kStateC8), 322);
    EXPECT_EQ(param<int32_t>(l[1], kStateS), c.S);
  }
}

TEST(PleLaunch, CheckpointGrid) {
  Ckpt call;
  call.B = 2, call.count = 3, call.C = 4104, call.width = 3, call.state_mult = 2;
  const auto l = recorded([&] { call.run(); });
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].kernel.find("qwen4exp_ple_ckpt_kernel"), std::string::npos);
  // grid.y is count x B = 3 x 2 = 6, and the state product is (3 - 1) x 2 = 4.
  EXPECT_EQ(l[0].grid.x, 3u);  // ceil(513 / 256)
  EXPECT_EQ(l[0].grid.y, 6u);
  EXPECT_EQ(l[0].block.x, 256u);
  EXPECT_EQ(param<int32_t>(l[0], 64), 2);     // B, after eight pointers
  EXPECT_EQ(param<int64_t>(l[0], 68), 4104);  // C
  EXPECT_EQ(param<int64_t>(l[0], 76), 513);   // C / 8
  EXPECT_EQ(param<int32_t>(l[0], 84), 4);     // the state product
}

}  // namespace
}  // namespace velkora::test
