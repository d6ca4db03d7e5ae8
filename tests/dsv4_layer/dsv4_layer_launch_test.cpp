// What each layer entry launches, recorded and not run: the export's launches equal those of its
// steps called one by one in the documented order, on the documented scratch offsets and outputs
// (fan-out, q projection, both norm projections, output projection, in both modes, with and
// without the optional outputs); a few records pinned by value (the norm's padded rows, the
// two-arm GEMM's seam, the narrow partials, the grouped output); M = 0 launches nothing.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attention/mla/dsv4_narrow_proj.h"
#include "attention/mla/dsv4_proj.h"
#include "dsv4_layer_test_util.h"
#include "gemm/gemm_general.h"
#include "norm/rmsnorm_dsv4.h"
#include "rope/rope_tail.h"
#include "support/fatal_report.h"
#include "support/proj_records.h"

namespace {

// 40 compute units for the whole binary (death-test children re-execute it and set it again), so
// that the decode projections split: Kv512 by 8, QDown by 4, Kv1536 by 2, the narrow indexer by 16
// at M 1, the prefill indexer GEMM by 16.
[[maybe_unused]] const int kUnits = setenv("VELKORA_NUM_CUS", "40", 1);

using namespace dsv4_layer_test;
using velkora::Decode;
using velkora::Prefill;
using velkora::test::field;
using velkora::test::ScopedGeometry;

// Casts from the opaque fake pointers to the typed pointers the step functions take, so the
// hand-written step calls pass the same addresses the export passes.
const vk::bf16* bf(const void* p) { return static_cast<const vk::bf16*>(p); }
vk::bf16* bfo(void* p) { return static_cast<vk::bf16*>(p); }
const uint32_t* qp(const void* p) { return static_cast<const uint32_t*>(p); }
const uint8_t* mp(const void* p) { return static_cast<const uint8_t*>(p); }

// ---- fan-out ---------------------------------------------------------------------------------

hipError_t fanout(int32_t which, bool indexer, int64_t M, int32_t mode) {
  // The `which` weight is passed with format 4 and the q weight with format 6. With indexer false,
  // all three indexer pointers are null, and the export must then launch no indexer step.
  return velkora_dsv4_attn_fanout(kX, kNormW, kEps, which, 4, kWq, kWm, kOut, 6, kQq, kQm, kQOut,
                                  indexer ? kIdxPrefill : nullptr, indexer ? kIdxDecode : nullptr,
                                  indexer ? kIdxOut : nullptr, kScratch, M, mode, nullptr);
}

TEST(Dsv4LayerLaunches, FanoutDecode) {
  ScopedGeometry geo(2);
  for (int32_t which : {2, 10, 0})
    for (bool indexer : {false, true})
      for (int64_t M : {1, 17}) {
        SCOPED_TRACE(testing::Message()
                     << "which " << which << " indexer " << indexer << " M " << M);
        // Mode 2 drives the decode path; the launches are recorded, not run.
        const auto got = launches_of([&] { EXPECT_EQ(fanout(which, indexer, M, 2), hipSuccess); });
        // The normalised rows take 4096 bf16, or 8192 bytes, per row, so the shared workspace
        // starts right after them; at M 17 that is 139264 bytes into the scratch.
        char* const ws = kScratch + M * 8192;
        const auto want = launches_of([&] {
          // The plain norm over 4096 columns writes its M rows at the start of the scratch, and
          // every later step reads them from there.
          velkora::dsv4_rmsnorm(kX, bf(kNormW), bfo(kScratch), 4096, M, kEps, 0, false, nullptr);
          // The projections run one after the other, so the `which` projection and the q latent
          // reuse the same workspace offset.
          velkora::dsv4_proj_kquant(which, 4, bf(kScratch), qp(kWq), mp(kWm), ws, bfo(kOut), M,
                                    Decode, nullptr);
          // The q latent step takes projection 0 with format 6 and writes to kQOut.
          velkora::dsv4_proj_kquant(0, 6, bf(kScratch), qp(kQq), mp(kQm), ws, bfo(kQOut), M, Decode,
                                    nullptr);
          // The decode indexer uses projection 9 through the narrow kernels, on the decode weight,
          // with its float partials in the shared workspace.
          if (indexer)
            (void)velkora::dsv4_narrow_proj_bf16(9, bf(kScratch), bf(kIdxDecode),
                                                 reinterpret_cast<float*>(ws), bfo(kIdxOut), M,
                                                 nullptr);
        });
        // The export's recorded launches must match the step sequence record for record.
        expect_same_launches(got, want);
        // find_launch yields a negative index when no launch of that kernel was recorded.
        const int narrow = find_launch(got, "dsv4_narrow_proj_kernel");
        EXPECT_EQ(narrow >= 0, indexer);
        // the narrow pair's partials after the normalised rows
        if (narrow >= 0) EXPECT_EQ(field<void*>(got[narrow].params, 16), ws);
      }
}

TEST(Dsv4LayerLaunches, FanoutPrefill) {
  ScopedGeometry geo(2);
  for (int32_t which : {2, 11})
    for (bool indexer : {false, true})
      for (int64_t M : {1, 300}) {
        SCOPED_TRACE(testing::Message()
                     << "which " << which << " indexer " << indexer << " M " << M);
        // In prefill the norm pads the rows to Mp. Kv512 (which 2) has 512 columns and Kv1536 has
        // 1536.
        const int64_t Mp = padded(M), N = which == 2 ? 512 : 1536;
        const auto got = launches_of([&] { EXPECT_EQ(fanout(which, indexer, M, 0), hipSuccess); });
        const auto want = launches_of([&] {
          // The shuffled norm writes the blk32 operand of Mp rows that the following GEMMs read.
          velkora::dsv4_rmsnorm_shuffled(bf(kX), bf(kNormW), bfo(kScratch), 4096, M, Mp, kEps,
                                         nullptr);
          // Both arms read the same normalised rows. Arm 0 is the `which` weight in format 4 with
          // N columns, and arm 1 is the q weight in format 6 with 1024 columns.
          const velkora::GemmSegArm arms[2] = {{4, {qp(kWq), mp(kWm)}, kOut, N},
                                               {6, {qp(kQq), mp(kQm)}, kQOut, 1024}};
          (void)velkora::gemm_seg2(bf(kScratch), arms, M, 4096, nullptr);
          // The prefill indexer runs the general bf16 GEMM on the prefill weight into fp32, 128
          // columns. Its workspace sits after the Mp padded rows rather than the M real ones.
          if (indexer)
            (void)velkora::gemm_bf16<float>(bf(kScratch), bf(kIdxPrefill),
                                            static_cast<float*>(kIdxOut), M, 128, 4096, nullptr,
                                            reinterpret_cast<float*>(kScratch + Mp * 8192));
        });
        expect_same_launches(got, want);
        // the norm writes all Mp rows of the blk32 operand, one block a row
        EXPECT_EQ(got[0].grid.x, static_cast<uint32_t>(Mp));
        // One launch of both arms: arm 1's tiles start after arm 0's ceil(M / 256) x N / 128.
        const int seg = find_launch(got, "gemm_seg2_kernel");
        ASSERT_EQ(seg, 1);
        // Arm 0's tile count is the 256-row bands times N / 128 column tiles. For example, M 300
        // with N 1536 gives 2 x 12 = 24 tiles, and the whole grid is 24 + 2 x 8 = 40.
        const uint32_t tiles0 = static_cast<uint32_t>((M + 255) / 256 * (N / 128));
        EXPECT_EQ(got[seg].grid.x, tiles0 + (M + 255) / 256 * 8);
        // Half the parameter block's size is taken per arm, so the uint32 read sits eight bytes
        // before the end of the block. There the first tile of arm 1 (the seam) is expected.
        const size_t arm = got[seg].params.size() / 2;
        EXPECT_EQ(field<uint32_t>(got[seg].params, 2 * arm - 8), tiles0);
        // The first parameter is the A operand, which must be the normalised rows at the start of
        // the scratch.
        EXPECT_EQ(field<void*>(got[seg].params, 0), kScratch);
      }
}

// ---- q projection ----------------------------------------------------------------------------

hipError_t q_proj(bool indexer, int64_t M, int32_t mode) {
  // The q weight uses format 8 and the indexer weight format 23. Only the indexer output is nulled
  // to switch the indexer off; its weights are always passed.
  return velkora_dsv4_q_proj_kquant(kX, kNormW, kEps, 8, kWq, kWm, kOut, 23, kQq, kQm,
                                    indexer ? kQOut : nullptr, kScratch, M, mode, nullptr);
}

TEST(Dsv4LayerLaunches, QProjection) {
  ScopedGeometry geo(2);
  for (int32_t mode : {2, 0})
    for (bool indexer : {false, true})
      for (int64_t M : {1, 300}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " indexer " << indexer << " M " << M);
        const auto got = launches_of([&] { EXPECT_EQ(q_proj(indexer, M, mode), hipSuccess); });
        const auto want = launches_of([&] {
          if (mode == 2) {
            // The hidden width here is 1024, so the normalised rows take 2048 bytes per row before
            // the workspace.
            char* const ws = kScratch + M * 2048;
            velkora::dsv4_rmsnorm(kX, bf(kNormW), bfo(kScratch), 1024, M, kEps, 0, false, nullptr);
            // The decode q heads take projection 1 with format 8.
            velkora::dsv4_proj_kquant(1, 8, bf(kScratch), qp(kWq), mp(kWm), ws, bfo(kOut), M,
                                      Decode, nullptr);
            // The indexer q heads take projection 6 with format 23 and share the same workspace.
            if (indexer)
              velkora::dsv4_proj_kquant(6, 23, bf(kScratch), qp(kQq), mp(kQm), ws, bfo(kQOut), M,
                                        Decode, nullptr);
            return;
          }
          // Prefill pads the norm to padded(M) rows, then runs general k-quant GEMMs over the real
          // M rows with no workspace: 32768 columns for the q heads and 8192 for the indexer.
          velkora::dsv4_rmsnorm_shuffled(bf(kX), bf(kNormW), bfo(kScratch), 1024, M, padded(M),
                                         kEps, nullptr);
          (void)velkora::gemm_kquant<vk::bf16>(8, bf(kScratch), qp(kWq), mp(kWm), bfo(kOut), M,
                                               32768, 1024, nullptr, nullptr);
          if (indexer)
            (void)velkora::gemm_kquant<vk::bf16>(23, bf(kScratch), qp(kQq), mp(kQm), bfo(kQOut), M,
                                                 8192, 1024, nullptr, nullptr);
        });
        expect_same_launches(got, want);
      }
}

// ---- norm projections ------------------------------------------------------------------------

TEST(Dsv4LayerLaunches, KQuantNormProjection) {
  ScopedGeometry geo(2);
  for (int32_t which : {11, 5})
    for (int32_t mode : {2, 0})
      for (int64_t M : {1, 40}) {
        SCOPED_TRACE(testing::Message() << "which " << which << " mode " << mode << " M " << M);
        // Kv1536 (which 11) is 1536 x 4096, while which 5 is 4096 x 8192.
        const int64_t K = which == 11 ? 4096 : 8192, N = which == 11 ? 1536 : 4096;
        const auto got = launches_of([&] {
          EXPECT_EQ(velkora_dsv4_norm_proj_kquant(which, kX, kNormW, kEps, 5, kWq, kWm, kOut,
                                                  kScratch, M, mode, nullptr),
                    hipSuccess);
        });
        const auto want = launches_of([&] {
          if (mode == 2) {
            velkora::dsv4_rmsnorm(kX, bf(kNormW), bfo(kScratch), K, M, kEps, 0, false, nullptr);
            // The workspace follows the M x K bf16 normalised rows. For example, which 5 at M 40
            // puts it 40 x 8192 x 2 = 655360 bytes in.
            velkora::dsv4_proj_kquant(which, 5, bf(kScratch), qp(kWq), mp(kWm),
                                      kScratch + M * K * 2, bfo(kOut), M, Decode, nullptr);
            return;
          }
          velkora::dsv4_rmsnorm_shuffled(bf(kX), bf(kNormW), bfo(kScratch), K, M, padded(M), kEps,
                                         nullptr);
          (void)velkora::gemm_kquant<float>(5, bf(kScratch), qp(kWq), mp(kWm),
                                            static_cast<float*>(kOut), M, N, K, nullptr, nullptr);
        });
        expect_same_launches(got, want);
      }
}

// HcFn in decode: with a narrow weight the narrow pair (24 rows), without one the bf16 chain of
// width 128; in prefill the general bf16 GEMM with its workspace after the blk32 rows, the narrow
// weight unread.
TEST(Dsv4LayerLaunches, Bf16NormProjection) {
  ScopedGeometry geo(2);
  for (int32_t which : {8, 9, 2})
    for (int32_t mode : {2, 0})
      for (bool narrow : {false, true}) {
        // Which 2 is tested only without a narrow weight.
        if (narrow && which == 2) continue;
        const int64_t M = 3;
        SCOPED_TRACE(testing::Message()
                     << "which " << which << " mode " << mode << " narrow " << narrow);
        // HcFn (which 8) reads 16384 columns and the others 4096. Which 2 produces 512 columns and
        // the others 128.
        const int64_t K = which == 8 ? 16384 : 4096, N = which == 2 ? 512 : 128;
        const auto got = launches_of([&] {
          EXPECT_EQ(velkora_dsv4_norm_proj_bf16(which, kX, kNormW, kEps, kWq,
                                                narrow ? kIdxDecode : nullptr, kOut, kScratch, M,
                                                mode, nullptr),
                    hipSuccess);
        });
        const auto want = launches_of([&] {
          if (mode == 2) {
            // The workspace sits after the M x K bf16 rows. For HcFn at M 3 that is 3 x 16384 x 2
            // = 98304 bytes.
            char* const ws = kScratch + M * K * 2;
            velkora::dsv4_rmsnorm(kX, bf(kNormW), bfo(kScratch), K, M, kEps, 0, false, nullptr);
            if (narrow)
              (void)velkora::dsv4_narrow_proj_bf16(which, bf(kScratch), bf(kIdxDecode),
                                                   reinterpret_cast<float*>(ws), bfo(kOut), M,
                                                   nullptr);
            else
              velkora::dsv4_proj_bf16(which, bf(kScratch), bf(kWq), ws, bfo(kOut), M, Decode,
                                      nullptr);
            return;
          }
          // The prefill norm pads the 3 rows to 256, so the GEMM workspace starts after 256 x K
          // bf16. For HcFn that is 8388608 bytes.
          velkora::dsv4_rmsnorm_shuffled(bf(kX), bf(kNormW), bfo(kScratch), K, M, 256, kEps,
                                         nullptr);
          (void)velkora::gemm_bf16<float>(bf(kScratch), bf(kWq), static_cast<float*>(kOut), M, N, K,
                                          nullptr,
                                          reinterpret_cast<float*>(kScratch + 256 * K * 2));
        });
        expect_same_launches(got, want);
        if (mode == 2 && which == 8) {
          // M x 24 through the narrow kernels, M x 128 through the chain's record
          const int n = find_launch(got, "dsv4_narrow_proj_kernel<24, 16384>");
          EXPECT_EQ(n >= 0, narrow);
          if (!narrow) {
            const auto& r = got.back();  // the split stream at 40 units
            // Without the narrow weight, the last launch must be the split-K decode kernel, whose
            // record decodes differently.
            const bool split = r.kernel.find("proj_decode_splitk_kernel") != std::string::npos;
            EXPECT_TRUE(split) << r.kernel;
            // The chain's record must carry the padded width 128, not the 24 real rows.
            EXPECT_EQ(velkora::test::record_fields(r, false, split).N, 128);
          }
        }
      }
}

// ---- output projection -----------------------------------------------------------------------

hipError_t o_proj(int64_t M, int32_t mode, int32_t group_fmt = 4) {
  // Eight fake group weight and meta addresses, 0x1000000 apart. The group format defaults to 4
  // and the output weight uses format 6.
  static const void* const q[8] = {fake(0x20000000), fake(0x21000000), fake(0x22000000),
                                   fake(0x23000000), fake(0x24000000), fake(0x25000000),
                                   fake(0x26000000), fake(0x27000000)};
  static const void* const m[8] = {fake(0x30000000), fake(0x31000000), fake(0x32000000),
                                   fake(0x33000000), fake(0x34000000), fake(0x35000000),
                                   fake(0x36000000), fake(0x37000000)};
  return velkora_dsv4_o_proj_kquant(kX, static_cast<const float*>(kCos),
                                    static_cast<const float*>(kSin), group_fmt, q, m, 6, kWq, kWm,
                                    kOut, kScratch, M, mode, nullptr);
}
// Rebuilds the same per-group addresses that o_proj passes, so the expected step calls match
// pointer for pointer.
const uint32_t* group_quant(int g) { return fake<const uint32_t>(0x20000000 + g * 0x1000000); }
const uint8_t* group_meta(int g) { return fake<const uint8_t>(0x30000000 + g * 0x1000000); }

TEST(Dsv4LayerLaunches, OutputProjectionDecode) {
  ScopedGeometry geo(2);
  for (int64_t M : {1, 17}) {
    SCOPED_TRACE(testing::Message() << "M " << M);
    const auto got = launches_of([&] { EXPECT_EQ(o_proj(M, 2), hipSuccess); });
    const auto want = launches_of([&] {
      const uint32_t* q[8];
      const uint8_t* m[8];
      for (int g = 0; g < 8; ++g) q[g] = group_quant(g), m[g] = group_meta(g);
      // In decode a single rotation call covers all 8 groups from column 0, writing the turned
      // rows to the start of the scratch.
      velkora::dsv4_rope_tail_group(bfo(kScratch), bf(kX), static_cast<const float*>(kCos),
                                    static_cast<const float*>(kSin), 512, 32768, 0, 4096, 8, M, M,
                                    true, false, nullptr);
      (void)velkora::dsv4_proj_kquant_grouped(4, bf(kScratch), q, m, bfo(kScratch + M * 65536), M,
                                              nullptr);
      // The output projection reads the joined group results. Its workspace follows them at 65536
      // + 16384 bytes per row, which is 1392640 bytes at M 17.
      velkora::dsv4_proj_kquant(5, 6, bf(kScratch + M * 65536), qp(kWq), mp(kWm),
                                kScratch + M * 81920, bfo(kOut), M, Decode, nullptr);
    });
    expect_same_launches(got, want);
    // The grouped launch must come second, right after the rotation.
    const int grouped = find_launch(got, "proj_decode_grouped_kernel");
    ASSERT_EQ(grouped, 1);
  }
}

TEST(Dsv4LayerLaunches, OutputProjectionPrefill) {
  ScopedGeometry geo(2);
  for (int64_t M : {1, 300}) {
    SCOPED_TRACE(testing::Message() << "M " << M);
    const int64_t Mp = padded(M);
    const auto got = launches_of([&] { EXPECT_EQ(o_proj(M, 0), hipSuccess); });
    // The joined operand sits after the Mp rotated rows of one group (4096 bf16, or 8192 bytes,
    // per row).
    vk::bf16* const joined = bfo(kScratch + Mp * 8192);
    const auto want = launches_of([&] {
      // In prefill, each group gets its own rotation starting at column g x 4096. Its GEMM writes
      // a 1024-column slice of the joined rows at column g x 1024, with row width 8192, over all
      // Mp rows.
      for (int g = 0; g < 8; ++g) {
        velkora::dsv4_rope_tail_group(bfo(kScratch), bf(kX), static_cast<const float*>(kCos),
                                      static_cast<const float*>(kSin), 512, 32768, g * 4096, 4096,
                                      1, M, Mp, true, true, nullptr);
        (void)velkora::gemm_kquant_to_blk32(4, bf(kScratch), group_quant(g), group_meta(g), joined,
                                            Mp, 1024, 4096, 8192, g * 1024, nullptr);
      }
      (void)velkora::gemm_kquant<vk::bf16>(6, joined, qp(kWq), mp(kWm), bfo(kOut), M, 4096, 8192,
                                           nullptr, nullptr);
    });
    expect_same_launches(got, want);
    // The expected 17 launches are two per group for eight groups, plus the output GEMM.
    ASSERT_EQ(got.size(), 17u);
  }
}

// ---- M = 0 -----------------------------------------------------------------------------------

// Every entry in both modes, with and without its optional outputs: nothing launched, hipSuccess,
// with every buffer null but the scratch.
TEST(Dsv4LayerLaunches, NoRowsLaunchNothing) {
  ScopedGeometry geo(2);
  const auto none = launches_of([] {
    // Mode 1 is exercised here as well, alongside decode and prefill.
    for (int32_t mode : {2, 0, 1}) {
      for (bool indexer : {false, true}) {
        // The indexer flag toggles the optional output and narrow weight for the entries that take
        // them.
        void* idx = indexer ? kIdxOut : nullptr;
        const void* iw = indexer ? kIdxDecode : nullptr;
        EXPECT_EQ(velkora_dsv4_attn_fanout(nullptr, nullptr, kEps, 2, 4, nullptr, nullptr, nullptr,
                                           4, nullptr, nullptr, nullptr, iw, iw, idx, kScratch, 0,
                                           mode, nullptr),
                  hipSuccess);
        EXPECT_EQ(velkora_dsv4_q_proj_kquant(nullptr, nullptr, kEps, 4, nullptr, nullptr, nullptr,
                                             4, nullptr, nullptr, idx, kScratch, 0, mode, nullptr),
                  hipSuccess);
        EXPECT_EQ(velkora_dsv4_norm_proj_bf16(8, nullptr, nullptr, kEps, nullptr, iw, nullptr,
                                              kScratch, 0, mode, nullptr),
                  hipSuccess);
      }
      EXPECT_EQ(velkora_dsv4_norm_proj_kquant(11, nullptr, nullptr, kEps, 4, nullptr, nullptr,
                                              nullptr, kScratch, 0, mode, nullptr),
                hipSuccess);
      EXPECT_EQ(velkora_dsv4_o_proj_kquant(nullptr, nullptr, nullptr, 4, nullptr, nullptr, 4,
                                           nullptr, nullptr, nullptr, kScratch, 0, mode, nullptr),
                hipSuccess);
    }
  });
  // Every call above ran inside the recorder, and none of them may have recorded a launch.
  EXPECT_TRUE(none.empty());
  // For M 0 each scratch-size query returns zero in both decode and prefill.
  for (int32_t mode : {2, 0}) {
    EXPECT_EQ(velkora_dsv4_attn_fanout_scratch_bytes(0, mode), 0);
    EXPECT_EQ(velkora_dsv4_q_proj_scratch_bytes(0, mode), 0);
    EXPECT_EQ(velkora_dsv4_o_proj_scratch_bytes(0, mode), 0);
    EXPECT_EQ(velkora_dsv4_norm_proj_kquant_scratch_bytes(1, 0, mode), 0);
    EXPECT_EQ(velkora_dsv4_norm_proj_scratch_bytes(9, 0, mode), 0);
  }
}

}  // namespace
