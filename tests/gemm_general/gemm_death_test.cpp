// The general GEMMs' fatal reports, exact text, and the order of their checks.
#include <gtest/gtest.h>

#include <string>

#include "gemm/gemm_general.h"
#include "support/fatal_report.h"

namespace gemm_death_test {

namespace {

using namespace velkora;
using velkora::test::fatal_regex;

template <class T>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}
// None of these addresses is read: every call in this file dies on a check before it enqueues
// anything.
const vk::bf16* kA = fake<const vk::bf16>(0x10000);
const uint32_t* kQuant = fake<const uint32_t>(0x30000);
const uint8_t* kMeta = fake<const uint8_t>(0x40000);
void* kWs = fake<void>(0x50000);
vk::bf16* kC = fake<vk::bf16>(0x60000);

const std::string kShuffle = "csrc\\gemm\\..\\gemm_core\\gemm_shuffle";
// The row-major activation re-layout is the instance the draft unit holds: it reports that path.
const std::string kActShuffle = "csrc\\dflash\\..\\gemm_core\\gemm_shuffle";
const std::string kSwitch = "csrc\\gemm\\..\\gemm_core\\gemm_w_kquant";
const std::string kBf16Unit = "csrc\\gemm\\gemm_bf16";
const std::string kKQuantUnit = "csrc\\gemm\\gemm_kquant";
const std::string kSegUnit = "csrc\\gemm\\gemm_seg";

std::string not_in_set(int fmt) {
  return "k-quant format " + std::to_string(fmt) +
         " is not in this build's general-GEMM set (kquant_sets)";
}
// Builds the tile refusal every entry shares; only the op name differs.
std::string tiles(const std::string& op, long long M, long long N) {
  return op + ": [M=" + std::to_string(M) + ", N=" + std::to_string(N) +
         "] needs M >= 0 and N a multiple of 128 (whole 128-column output tiles)";
}

// The split-K partials' size refuses negative operands and a product past int64 (no whole output
// tile lets any M split).
TEST(GemmDeath, SplitKWorkspaceSize) {
  const std::string op = "gemm_bf16_splitk_ws_bytes: ";
  EXPECT_DEATH((void)gemm_bf16_splitk_ws_bytes(-1, 1024, 4096),
               fatal_regex(kBf16Unit, 75, op + "M must not be negative (got -1)"));
  EXPECT_DEATH((void)gemm_bf16_splitk_ws_bytes(100, -128, 4096),
               fatal_regex(kBf16Unit, 76, op + "N must not be negative (got -128)"));
  EXPECT_DEATH((void)gemm_bf16_splitk_ws_bytes(100, 1024, -32),
               fatal_regex(kBf16Unit, 77, op + "K must not be negative (got -32)"));
  // 2^58 x 64 = 2^64, past INT64_MAX = 2^63 - 1, so the product check fires once the three sign
  // checks have passed.
  EXPECT_DEATH((void)gemm_bf16_splitk_ws_bytes(int64_t{1} << 58, 64, 4096),
               fatal_regex(kBf16Unit, 83, op + "size overflows int64 (288230376151711744 x 64)"));
}

TEST(GemmDeath, WeightShuffleShapes) {
  // 100 rows are not a whole number of 32-row blocks.
  EXPECT_DEATH(gemm_bf16_shuffle_b(kA, kWs, 100, 64, nullptr),
               fatal_regex(kShuffle, 142, "blk32 shuffle needs [100, 64] to divide into whole blocks"));
  // 160 rows divide into blocks but leave a 32-row piece of a 128-row panel.
  EXPECT_DEATH(gemm_bf16_shuffle_b(kA, kWs, 160, 64, nullptr),
               fatal_regex(kShuffle, 151, "blk32 weight shuffle needs N=160 to fill whole 128-row panels"));
  // N = 2050 is 64 blocks of 32 plus 2 columns, so the 32-column block check fails even though K =
  // 256 is one whole super-block.
  EXPECT_DEATH((void)gemm_kquant_shuffle_b(4, kA, fake<uint32_t>(0x30000), fake<uint8_t>(0x40000), 2050,
                                     256, nullptr),
               fatal_regex(kShuffle, 530,
                           "k-quant shuffle needs [2050, 256] to divide into 32-column blocks, and K "
                           "into 256-weight super-blocks at every format but the two whose GGUF "
                           "block is 32"));
  // With a shape that divides cleanly, format 7 gets past the shuffle and dies in the format
  // switch.
  EXPECT_DEATH((void)gemm_kquant_shuffle_b(7, kA, fake<uint32_t>(0x30000), fake<uint8_t>(0x40000), 128,
                                     256, nullptr),
               fatal_regex(kSwitch, 35, not_in_set(7)));
}

TEST(GemmDeath, ActivationWithKNotAMultipleOf32) {
  // The activation re-layout reports its rows padded to a multiple of 256 (M = 1 becomes 256, M =
  // 300 becomes 512), and K = 33 and K = 40 are not multiples of 32.
  EXPECT_DEATH((void)gemm_bf16_a(kA, kA, kC, 1, 128, 33, true, kWs, nullptr),
               fatal_regex(kActShuffle, 142, "blk32 shuffle needs [256, 33] to divide into whole blocks"));
  EXPECT_DEATH((void)gemm_kquant_a(4, kA, kQuant, kMeta, kC, 300, 128, 40, true, kWs, nullptr),
               fatal_regex(kActShuffle, 142, "blk32 shuffle needs [512, 40] to divide into whole blocks"));
}

TEST(GemmDeath, FormatsOutsideTheSet) {
  // Both 7 and 24 lie outside the set.
  for (int fmt : {7, 24}) {
    EXPECT_DEATH((void)gemm_kquant<float>(fmt, kA, kQuant, kMeta, fake<float>(0x60000), 256, 128, 256,
                                    nullptr, nullptr),
                 fatal_regex(kSwitch, 35, not_in_set(fmt)));
    // Even with M = N = 0, which elsewhere launches nothing, the format refusal still fires.
    EXPECT_DEATH((void)gemm_kquant<vk::bf16>(fmt, kA, kQuant, kMeta, kC, 0, 0, 256, nullptr, nullptr),
                 fatal_regex(kSwitch, 35, not_in_set(fmt)));
    EXPECT_DEATH((void)gemm_kquant_to_blk32(fmt, kA, kQuant, kMeta, kC, 256, 128, 256, 256, 0, nullptr),
                 fatal_regex(kSwitch, 35, not_in_set(fmt)));
  }
}

TEST(GemmDeath, Blk32BandOffTheGrid) {
  auto band = [](long long n, long long at, long long width) {
    return fatal_regex(kKQuantUnit, 200,
                       "gemm_kquant_to_blk32: [" + std::to_string(n) + " columns at " +
                           std::to_string(at) +
                           "] does not sit on 32-column blocks inside a " + std::to_string(width) +
                           "-wide destination");
  };
  // Offset 16 does not sit on a 32-column boundary.
  EXPECT_DEATH((void)gemm_kquant_to_blk32(4, kA, kQuant, kMeta, kC, 256, 1024, 256, 8192, 16, nullptr),
               band(1024, 16, 8192));
  // A width of 8200 is 256 blocks plus 8 columns.
  EXPECT_DEATH((void)gemm_kquant_to_blk32(4, kA, kQuant, kMeta, kC, 256, 1024, 256, 8200, 0, nullptr),
               band(1024, 0, 8200));
  // 7200 lies on a block boundary, but 7200 + 1024 = 8224 runs past the 8192 columns.
  EXPECT_DEATH((void)gemm_kquant_to_blk32(4, kA, kQuant, kMeta, kC, 256, 1024, 256, 8192, 7200, nullptr),
               band(1024, 7200, 8192));
  // A negative offset is refused even though -128 is a multiple of 32.
  EXPECT_DEATH((void)gemm_kquant_to_blk32(4, kA, kQuant, kMeta, kC, 256, 128, 256, 8192, -128, nullptr),
               band(128, -128, 8192));
  // The band check comes before the format's.
  EXPECT_DEATH((void)gemm_kquant_to_blk32(7, kA, kQuant, kMeta, kC, 256, 1024, 256, 8192, 16, nullptr),
               band(1024, 16, 8192));
}

// N not a whole number of 128-column tiles, or M negative, stops every entry before it enqueues.
TEST(GemmDeath, OutputTiles) {
  // 200 and 64 are not multiples of 128, -128 is but is negative, and M = -1 is negative alongside
  // a valid N.
  const struct {
    long long M, N;
  } shapes[] = {{1, 200}, {1, 64}, {1, -128}, {-1, 128}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(std::to_string(s.M) + " " + std::to_string(s.N));
    const auto bf16 = fatal_regex(kBf16Unit, 88, tiles("gemm_bf16", s.M, s.N));
    const auto kq = fatal_regex(kKQuantUnit, 88, tiles("gemm_kquant", s.M, s.N));
    EXPECT_DEATH((void)gemm_bf16_a(kA, kA, kC, s.M, s.N, 64, true, kWs, nullptr), bf16);
    // Here the bad N goes to the second output of _a2.
    EXPECT_DEATH((void)gemm_bf16_a2(kA, kA, kA, kC, kC, s.M, 128, s.N, 64, true, kWs, nullptr), bf16);
    EXPECT_DEATH((void)gemm_bf16<float>(kA, kA, fake<float>(0x60000), s.M, s.N, 64, nullptr, nullptr),
                 bf16);
    EXPECT_DEATH((void)gemm_kquant_a(4, kA, kQuant, kMeta, kC, s.M, s.N, 256, true, kWs, nullptr), kq);
    EXPECT_DEATH((void)gemm_kquant<vk::bf16>(4, kA, kQuant, kMeta, kC, s.M, s.N, 256, nullptr, nullptr),
                 kq);
    // The blk32 entry reports under its own name.
    EXPECT_DEATH((void)gemm_kquant_to_blk32(4, kA, kQuant, kMeta, kC, s.M, s.N, 256, 8192, 0, nullptr),
                 fatal_regex(kKQuantUnit, 88, tiles("gemm_kquant_to_blk32", s.M, s.N)));
  }
  // The N check of _a2 holds for the first output too.
  EXPECT_DEATH((void)gemm_bf16_a2(kA, kA, kA, kC, kC, 1, 200, 128, 64, true, kWs, nullptr),
               fatal_regex(kBf16Unit, 88, tiles("gemm_bf16", 1, 200)));
}

// K first, then arm 0, then arm 1, then the formats (arm 0's first).
TEST(GemmDeath, TwoArmChecksInOrder) {
  // One weight pair serves every arm, and its pointers are never read.
  const gemm_core::KQuantWeight w{kQuant, kMeta};
  // Arm 0 has the f32 output and arm 1 the bf16 one, as the messages name them; both formats are
  // bad and arm 1 has no C, yet K = 4000 (15 x 256 + 160) is reported first.
  const GemmSegArm bad_both[2] = {{7, w, nullptr, 64}, {24, w, nullptr, 1024}};
  EXPECT_DEATH((void)gemm_seg2(kA, bad_both, 256, 4000, nullptr),
               fatal_regex(kSegUnit, 122, "gemm_seg2: K=4000 must be a multiple of 256"));
  // With K = 4096 the next refusal is arm 0's N = 64, which comes ahead of arm 1's missing C.
  EXPECT_DEATH((void)gemm_seg2(kA, bad_both, 256, 4096, nullptr),
               fatal_regex(kSegUnit, 114,
                           "gemm_seg2: arm f32 has N=64; every arm's N must be a multiple of 128, "
                           "because the seam is a count of whole column tiles"));
  // Arm 0 is now valid in shape, so arm 1's missing C is reported, and the formats are still not
  // checked.
  const GemmSegArm no_c[2] = {{7, w, kC, 128}, {24, w, nullptr, 1024}};
  EXPECT_DEATH((void)gemm_seg2(kA, no_c, 256, 4096, nullptr),
               fatal_regex(kSegUnit, 116, "gemm_seg2: arm bf16 is 1024 columns wide and has no C"));
  // Both arms pass the shape checks, so the formats are reached, and arm 0's 7 is reported before
  // arm 1's 24.
  const GemmSegArm formats[2] = {{7, w, kC, 128}, {24, w, kC, 128}};
  EXPECT_DEATH((void)gemm_seg2(kA, formats, 256, 4096, nullptr), fatal_regex(kSwitch, 35, not_in_set(7)));
  // A valid format 4 in arm 0 lets arm 1's 24 be reported.
  const GemmSegArm second[2] = {{4, w, kC, 128}, {24, w, kC, 128}};
  EXPECT_DEATH((void)gemm_seg2(kA, second, 256, 4096, nullptr), fatal_regex(kSwitch, 35, not_in_set(24)));
  // -128 is a multiple of 128 but negative, and the same N check that refuses 64 refuses it.
  const GemmSegArm negative[2] = {{4, w, kC, 128}, {4, w, kC, -128}};
  EXPECT_DEATH((void)gemm_seg2(kA, negative, 256, 4096, nullptr),
               fatal_regex(kSegUnit, 114,
                           "gemm_seg2: arm bf16 has N=-128; every arm's N must be a multiple of "
                           "128, because the seam is a count of whole column tiles"));
}

}  // namespace

}  // namespace gemm_death_test
