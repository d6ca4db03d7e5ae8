// The output projection's scratch query and launch sequences, through the C API and the launch
// record.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attention/full/out_scale_oproj.h"
#include "device/device_config.h"
#include "device/geometry.h"
#include "oproj_test_util.h"
#include "support/proj_launch_checks.h"
#include "support/proj_records.h"
#include "support/sizes_by_cus.h"

namespace {

using namespace oproj_test;

// ---- scratch query -------------------------------------------------------------------------------

TEST(OprojScratch, FiguresByComputeUnitCount) {
  velkora::test::expect_sizes_by_cus({
      {"40",
       {{0, 0, 0},
        {0, 1, 2097152},    // the prefill need; decode needs 24576
        {0, 300, 7372800},  // the decode need, split in 2
        {1, 1, 3145728},    // no split below 80 units
        {1, 300, 6291456},
        {3, 0, 0},
        {3, 1, 3145728}}},
      {"31", {{0, 300, 4194304}}},  // below 2 x 16 column tiles: no split
      {"64", {{0, 300, 12288000}}},
      {"79", {{1, 300, 6291456}}},
      {"128", {{0, 300, 22118400}, {1, 300, 15974400}}},
      {"160", {{3, 100, 9420800}, {1, 300, 28262400}}},
      {"320", {{1, 300, 52838400}}},
  }, velkora_attn_out_scale_oproj_scratch_bytes);
}

// ---- launch sequences ----------------------------------------------------------------------------

constexpr const char* kScaledShuffle =
    "velkora::gemm_core::shuffle_blk32_kernel<32, 32, false, "
    "velkora::(anonymous namespace)::ScaledALoader<";
constexpr const char* kGemm = "velkora::gemm_core::gemm_kernel<velkora::gemm_core::ProjConfigFor<";

std::string prefill_gemm(const char* weight, int64_t nt, int64_t K) {
  return std::string(kGemm) + "velkora::gemm_core::" + weight + ", " + std::to_string(nt) + "l, " +
         std::to_string(K) + ", velkora::gemm_core::ProjPrefillLds, false> >";
}

// The re-layout's arguments: the gating loader {x, gate, gate_stride}, the destination, the width
// in blocks and the rows that exist.
struct ScaledShuffleArgs {
  const void* x;
  const void* gate;
  int64_t gate_stride;
  void* dst;
  int32_t dim, rows;
};
static_assert(sizeof(ScaledShuffleArgs) == 40);

using velkora::test::Bf16Params;
using velkora::test::Fp8Params;

struct OutScaleArgs {
  const void* x;
  const void* gate;
  int64_t gate_stride;
  void* out;
  int64_t M;
};

template <class P>
void expect_gemm(const vkrt::LaunchRecord& r, const std::string& kernel, uint32_t grid,
                 const P& want) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, grid);
  EXPECT_EQ(r.grid.y * r.grid.z, 1u);
  EXPECT_EQ(r.block.x, 512u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(P));
  EXPECT_EQ(std::memcmp(r.params.data(), &want, sizeof(P)), 0) << kernel;
}

void expect_scaled_shuffle(const vkrt::LaunchRecord& r, const Shape& s, uint32_t grid,
                           const ScaledShuffleArgs& want) {
  EXPECT_EQ(r.kernel.rfind(std::string(kScaledShuffle) + s.tag + ">, ", 0), 0u) << r.kernel;
  EXPECT_EQ(r.grid.x, grid);
  EXPECT_EQ(r.block.x, 256u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(ScaledShuffleArgs));
  const auto got = r.as<ScaledShuffleArgs>();
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.gate, want.gate);
  EXPECT_EQ(got.gate_stride, want.gate_stride);
  EXPECT_EQ(got.dst, want.dst);
  EXPECT_EQ(got.dim, want.dim);
  EXPECT_EQ(got.rows, want.rows);
}

const void* const kX = fake(0x100000);
const void* const kGate = fake(0x200100);
const void* const kW = fake(0x300000);
const void* const kScales = fake(0x380000);
void* const kScratch = fake(0x400000);
void* const kOut = fake(0x500000);
constexpr int64_t kGateStride = 9216;

// Prefill: the gating re-layout over roundup(M, 256) rows, then the GEMM on the scratch.
TEST(OprojLaunch, PrefillThroughTheCApi) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.tag);
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    EXPECT_EQ(velkora_attn_out_scale_oproj(kX, kGate, kGateStride, kW, kScratch, kOut, 300, 0,
                                           nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    expect_scaled_shuffle(recs[0], s, static_cast<uint32_t>(512 * s.K / 2048),
                          {kX, kGate, kGateStride, kScratch, static_cast<int32_t>(s.K / 32), 300});
    expect_gemm(recs[1], prefill_gemm("WDenseBf16", 0, s.K), static_cast<uint32_t>(2 * s.N / 128),
                Bf16Params{kScratch, kW, kOut, 300, s.N, s.K, 0, 0});
  }
  // Geometry 1 at M = 300 re-lays 512 rows in 1536 blocks and runs 2 x 40 GEMM blocks.
  ASSERT_EQ(velkora_select_geometry(1), 0);
  (void)velkora_attn_out_scale_oproj(kX, kGate, kGateStride, kW, kScratch, kOut, 300, 0, nullptr);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].grid.x, 1536u);
  EXPECT_EQ(recs[1].grid.x, 80u);

  // fp8, M = 1: 256 rows re-laid; the weight pair lands in the record.
  ASSERT_EQ(velkora_select_geometry(0), 0);
  EXPECT_EQ(velkora_attn_out_scale_oproj_fp8(kX, kGate, kGateStride, kW, kScales, kScratch, kOut,
                                             1, 0, nullptr),
            hipSuccess);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  expect_scaled_shuffle(recs[0], kShapes[0], 512, {kX, kGate, kGateStride, kScratch, 128, 1});
  expect_gemm(recs[1], prefill_gemm("WDenseFp8", 2048, 4096), 16,
              Fp8Params{kScratch, kW, kScales, kOut, 1, 2048, 4096, 0, 0});
}

// The gate of the decode path: M x K / 2048 blocks, the workspace right after the gated rows.
TEST(OprojLaunch, DecodeGateKernel) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const char* tags[] = {"velkora::Qwen36MoeA3B", "velkora::Qwen3627B", "velkora::Qwen38FlashNext"};
  float* ws[] = {
      velkora::launch_out_scale<velkora::Qwen36MoeA3B>(
          static_cast<const vk::bf16*>(kX), static_cast<const vk::bf16*>(kGate), kGateStride,
          kScratch, 16, nullptr),
      velkora::launch_out_scale<velkora::Qwen3627B>(static_cast<const vk::bf16*>(kX),
                                                    static_cast<const vk::bf16*>(kGate),
                                                    kGateStride, kScratch, 5, nullptr),
      velkora::launch_out_scale<velkora::Qwen38FlashNext>(static_cast<const vk::bf16*>(kX),
                                                          static_cast<const vk::bf16*>(kGate),
                                                          kGateStride, kScratch, 1, nullptr)};
  const int64_t rows[] = {16, 5, 1};
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const int64_t K = kShapes[i].K;
    EXPECT_EQ(recs[i].kernel,
              std::string("velkora::(anonymous namespace)::out_scale_kernel<") + tags[i] + ">");
    EXPECT_EQ(recs[i].grid.x, static_cast<uint32_t>(rows[i] * K / 2048));
    EXPECT_EQ(recs[i].block.x, 256u);
    EXPECT_EQ(recs[i].dynamic_lds, 0u);
    ASSERT_EQ(recs[i].params.size(), sizeof(OutScaleArgs));
    const auto a = recs[i].as<OutScaleArgs>();
    EXPECT_EQ(a.x, kX);
    EXPECT_EQ(a.gate, kGate);
    EXPECT_EQ(a.gate_stride, kGateStride);
    EXPECT_EQ(a.out, kScratch);
    EXPECT_EQ(a.M, rows[i]);
    EXPECT_EQ(reinterpret_cast<char*>(ws[i]) - static_cast<char*>(kScratch), rows[i] * K * 2);
  }
  EXPECT_EQ(recs[0].grid.x, 32u);  // 16 rows of geometry 0: the workspace at scratch + 131072
  EXPECT_EQ(reinterpret_cast<char*>(ws[0]) - static_cast<char*>(kScratch), 131072);
}

struct KqParams {  // the fp8 layout: the two planes take the place of data and scales
  const void *a, *quant, *meta;
  void* c;
  int64_t M, N, K, reserved0, reserved1;
};

// Decode through the C API: the gate into the front of the scratch, then the decode half with the
// workspace right after the gated rows. At the runtime's 40 compute units geometry 0 (16 column
// tiles) and geometry 3 (20) split K in 2, geometry 1 (40) runs the plain stream.
TEST(OprojLaunch, DecodeThroughTheCApi) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora::device_num_cus(), 40);
  struct SplitParams {
    const void *a, *w0, *w1;
    void* ws;
    void* c;
    int64_t M, N, K, reserved;
    void* counters;
  };
  struct Case {
    int32_t geometry;
    const char* weight;  // "bf16", "fp8" or a k-quant format
    int64_t M;
    std::string kernel;
    dim3 grid;
    uint32_t block;
  } cases[] = {
      {0, "bf16", 16,
       "velkora::gemm_core::proj_decode_splitk_kernel<velkora::gemm_core::ProjSplitKConfigFor<"
       "velkora::gemm_core::WDenseBf16, 0l, 4096, 2, 16> >",
       dim3(16, 1, 2), 256},
      {1, "fp8", 300,
       std::string(kGemm) +
           "velkora::gemm_core::WDenseFp8, 5120l, 6144, "
           "velkora::gemm_core::ProjDecodeStream<32>, false> >",
       dim3(40, 10, 1), 512},
      {3, "20", 1,
       "velkora::gemm_core::proj_decode_splitk_kernel<velkora::gemm_core::ProjSplitKConfigFor<"
       "velkora::gemm_core::WDenseKQuant<20>, 0l, 6144, 2, 16> >",
       dim3(20, 1, 2), 256},
      {1, "4", 17,
       std::string(kGemm) +
           "velkora::gemm_core::WDenseKQuant<4>, 0l, 6144, "
           "velkora::gemm_core::ProjDecodeStream<32>, true> >",
       dim3(40, 1, 1), 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "geometry " << c.geometry << " " << c.weight << " M=" << c.M);
    const Shape& s = kShapes[c.geometry == 0 ? 0 : c.geometry == 1 ? 1 : 2];
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    const std::string wt = c.weight;
    hipError_t status;
    if (wt == "bf16")
      status = velkora_attn_out_scale_oproj(kX, kGate, kGateStride, kW, kScratch, kOut, c.M, 1,
                                            nullptr);
    else if (wt == "fp8")
      status = velkora_attn_out_scale_oproj_fp8(kX, kGate, kGateStride, kW, kScales, kScratch,
                                                kOut, c.M, 1, nullptr);
    else
      status = velkora_attn_out_scale_oproj_kquant(
          std::stoi(wt), kX, kGate, kGateStride, static_cast<const uint32_t*>(kW),
          static_cast<const uint8_t*>(kScales), kScratch, kOut, c.M, 1, nullptr);
    EXPECT_EQ(status, hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kernel,
              std::string("velkora::(anonymous namespace)::out_scale_kernel<") + s.tag + ">");
    EXPECT_EQ(recs[0].grid.x, static_cast<uint32_t>(c.M * s.K / 2048));
    const auto g = recs[0].as<OutScaleArgs>();
    EXPECT_EQ(g.out, kScratch);
    EXPECT_EQ(g.M, c.M);
    const auto& r = recs[1];
    EXPECT_EQ(r.kernel, c.kernel);
    EXPECT_EQ(r.grid.x, c.grid.x);
    EXPECT_EQ(r.grid.y, c.grid.y);
    EXPECT_EQ(r.grid.z, c.grid.z);
    EXPECT_EQ(r.block.x, c.block);
    const bool dense = wt == "bf16";
    const void* a = *reinterpret_cast<const void* const*>(r.params.data());
    EXPECT_EQ(a, kScratch);  // the gated rows
    if (c.grid.z > 1) {
      // split-K: {a, w (8 or 16 bytes), workspace, c, M, N, K, 0, counters}
      const size_t ws_at = dense ? 16 : 24;
      void* ws;
      std::memcpy(&ws, r.params.data() + ws_at, 8);
      EXPECT_EQ(static_cast<char*>(ws) - static_cast<char*>(kScratch), c.M * s.K * 2);
      int64_t mnk[3];
      std::memcpy(mnk, r.params.data() + ws_at + 16, sizeof mnk);
      EXPECT_EQ(mnk[0], c.M);
      EXPECT_EQ(mnk[1], s.N);
      EXPECT_EQ(mnk[2], s.K);
    } else {
      ASSERT_EQ(r.params.size(), sizeof(KqParams));
      const auto p = r.as<KqParams>();
      EXPECT_EQ(p.quant, kW);
      EXPECT_EQ(p.meta, kScales);
      EXPECT_EQ(p.c, kOut);
      EXPECT_EQ(p.M, c.M);
      EXPECT_EQ(p.N, s.N);
      EXPECT_EQ(p.K, s.K);
    }
  }
}

// k-quant prefill: the format's own GEMM after the gating re-layout, for each format of the set;
// the pre-laid entry goes to the same kernels.
TEST(OprojLaunch, KQuantPrefillReachesItsFormat) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const auto* quant = static_cast<const uint32_t*>(kW);
  const auto* meta = static_cast<const uint8_t*>(kScales);
  for (int32_t q : {3, 4, 5, 6, 8, 20, 23}) {
    SCOPED_TRACE(q);
    const std::string gemm = std::string(kGemm) + "velkora::gemm_core::WDenseKQuant<" +
                             std::to_string(q) +
                             ">, 0l, 4096, velkora::gemm_core::ProjPrefillLds, false> >";
    EXPECT_EQ(velkora_attn_out_scale_oproj_kquant(q, kX, kGate, kGateStride, quant, meta, kScratch,
                                                  kOut, 300, 0, nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_attn_oproj_shuffled_a_kquant(q, kX, quant, meta, kOut, 5, nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    expect_scaled_shuffle(recs[0], kShapes[0], 1024, {kX, kGate, kGateStride, kScratch, 128, 300});
    expect_gemm(recs[1], gemm, 32, KqParams{kScratch, kW, kScales, kOut, 300, 2048, 4096, 0, 0});
    expect_gemm(recs[2], gemm, 16, KqParams{kX, kW, kScales, kOut, 5, 2048, 4096, 0, 0});
  }
  // M = 0: nothing, in either mode and for the pre-laid entry.
  for (int32_t decode : {0, 1})
    (void)velkora_attn_out_scale_oproj_kquant(4, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                              nullptr, 0, decode, nullptr);
  (void)velkora_attn_oproj_shuffled_a_kquant(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// The gate costs one pass over x and the gate rows: in Decode the gate kernel reads each once and
// writes the gated rows once; in Prefill the re-layout reads them once for the rows that exist and
// writes every row of the padded activation, with no pass of its own.
TEST(OprojLaunch, GateTraffic) {
  ASSERT_EQ(velkora_select_geometry(1), 0);
  constexpr int64_t M = 40, K = 6144, R = 256, stride = 14336;
  void *x, *fused, *scratch;
  ASSERT_EQ(hipMalloc(&x, M * K * 2), hipSuccess);
  ASSERT_EQ(hipMalloc(&fused, M * stride * 2), hipSuccess);
  ASSERT_EQ(hipMalloc(&scratch, velkora_attn_out_scale_oproj_scratch_bytes(M)), hipSuccess);
  (void)hipMemset(x, 0, M * K * 2);
  (void)hipMemset(fused, 0, M * stride * 2);
  const void* gate = static_cast<const char*>(fused) + 512;
  // The projection runs no block: only the gate's traffic is counted.
  for (int32_t decode : {1, 0}) {
    vkrt::ScopedOptions o({.record = true, .count_traffic = true,
                           .block_filter = later_launches_only(1, [](dim3) { return false; })});
    (void)velkora_attn_out_scale_oproj(x, gate, stride, kW, scratch, kOut, M, decode, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].bytes_read, static_cast<uint64_t>(2 * M * K * 2)) << decode;
    EXPECT_EQ(recs[0].bytes_written, static_cast<uint64_t>((decode ? M : R) * K * 2)) << decode;
    EXPECT_EQ(recs[1].blocks_run, 0u);
  }
  (void)hipFree(x);
  (void)hipFree(fused);
  (void)hipFree(scratch);
}

// The projection on a pre-laid activation: the GEMM alone, no scratch.
TEST(OprojLaunch, ShuffledA) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_select_geometry(3), 0);
  EXPECT_EQ(velkora_attn_oproj_shuffled_a(kX, kW, kOut, 300, nullptr), hipSuccess);
  ASSERT_EQ(velkora_select_geometry(1), 0);
  EXPECT_EQ(velkora_attn_oproj_shuffled_a_fp8(kX, kW, kScales, kOut, 5, nullptr), hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  expect_gemm(recs[0], prefill_gemm("WDenseBf16", 0, 6144), 40,
              Bf16Params{kX, kW, kOut, 300, 2560, 6144, 0, 0});
  expect_gemm(recs[1], prefill_gemm("WDenseFp8", 5120, 6144), 40,
              Fp8Params{kX, kW, kScales, kOut, 5, 5120, 6144, 0, 0});
}

// M = 0 launches nothing and checks nothing, in either mode.
TEST(OprojLaunch, NoRowsNoLaunch) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (const Shape& s : kShapes) {
    ASSERT_EQ(velkora_select_geometry(s.geometry), 0);
    for (int32_t decode : {0, 1, 7}) {
      EXPECT_EQ(velkora_attn_out_scale_oproj(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                             decode, nullptr),
                hipSuccess);
      EXPECT_EQ(velkora_attn_out_scale_oproj_fp8(nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                                 nullptr, 0, decode, nullptr),
                hipSuccess);
    }
    velkora::attn_out_scale_oproj(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                                  velkora::PrefillShuffledA, nullptr);
    EXPECT_EQ(velkora_attn_oproj_shuffled_a(nullptr, nullptr, nullptr, 0, nullptr), hipSuccess);
    EXPECT_EQ(velkora_attn_oproj_shuffled_a_fp8(nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              hipSuccess);
  }
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// Weight re-layouts at the active geometry's N x K.
TEST(OprojLaunch, WeightShuffles) {
  using velkora::test::proj_launch::expect_kquant_shuffle;
  using velkora::test::proj_launch::expect_weight_shuffle;
  using velkora::test::proj_launch::kBf16Loader;
  using velkora::test::proj_launch::kFp8Loader;
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_select_geometry(1), 0);
  EXPECT_EQ(velkora_attn_out_scale_oproj_shuffle_w(kW, kOut, nullptr), hipSuccess);
  ASSERT_EQ(velkora_select_geometry(0), 0);
  EXPECT_EQ(velkora_attn_out_scale_oproj_shuffle_w_fp8(kW, kOut, nullptr), hipSuccess);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  expect_weight_shuffle(recs[0], kBf16Loader, 5120 * 6144 / 2048, 5120, 6144, kW, kOut);
  expect_weight_shuffle(recs[1], kFp8Loader, 2048 * 4096 / 2048, 2048, 4096, kW, kOut);

  // k-quant: the format's own shuffle kernel over the geometry's N x K (here geometry 3, Q6_K).
  ASSERT_EQ(velkora_select_geometry(3), 0);
  void* quant = nullptr;
  ASSERT_EQ(hipMalloc(&quant, velkora_kquant_quant_bytes(6, 2560, 6144)), hipSuccess);
  EXPECT_EQ(velkora_attn_out_scale_oproj_shuffle_w_kquant(6, kW, static_cast<uint32_t*>(quant),
                                                          fake<uint8_t>(0x700000), nullptr),
            hipSuccess);
  recs = vkrt::take_launches();
  (void)hipFree(quant);
  expect_kquant_shuffle(recs, 6, 2560, 6144);
  EXPECT_EQ(recs[0].grid.x, 2560u * 24 / 256);
}

}  // namespace
