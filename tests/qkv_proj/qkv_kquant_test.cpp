// The QKV projection's k-quant weights: the weight re-layouts, the format gating, the mode switch
// of the fused chains and the re-layout's launch status, through the C API, the chain and the
// launch record.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gemm_core/proj_chain_instances.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace qkv_kquant_test {

namespace {

using velkora::test::DeviceBuffer;
using velkora::test::fake;
using velkora::test::fatal_regex;

const void* const kSrc = fake(0x100000);
uint32_t* const kQuant = fake<uint32_t>(0x200000);
uint8_t* const kMeta = fake<uint8_t>(0x300000);

constexpr int32_t kFormats[] = {3, 4, 5, 6, 8, 20, 23};
int32_t gguf_bytes(int32_t fmt) {
  switch (fmt) {
    case 3: return 110;
    case 4: return 144;
    case 5: return 176;
    case 6: return 210;
    case 8: return 272;
    case 20: return 144;
    default: return 136;
  }
}

using Shuffle = hipError_t (*)(int32_t, const void*, void*, void*, hipStream_t);

// The kernel's first argument, KQuantDenseSrc {src, row bytes, matrix stride, bytes per 256}.
struct SrcRecord {
  const void* src;
  int64_t row_bytes, matrix_bytes;
  int32_t block_bytes, pad;
};

// Every weight of every geometry, every format: one launch over ceil(N x K/256 / 256) blocks of
// 256 threads with the source record of the format's row bytes (then the pad word's memset).
TEST(QkvKQuantShuffle, GridsAndSourceRecords) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  struct Weight {
    const char* name;
    Shuffle run;
    uint32_t blocks[3];  // geometries 0, 1, 3
  } weights[] = {{"fused", velkora_qkv_proj_shuffle_w_kquant, {288, 1120, 520}},
                 {"qk", velkora_qkv_proj_qk_shuffle_w_kquant, {272, 1040, 500}},
                 {"v", velkora_qkv_proj_v_shuffle_w_kquant, {16, 80, 20}},
                 {"q", velkora_qkv_proj_q_shuffle_w_kquant, {256, 960, 480}}};
  const int32_t geometries[] = {0, 1, 3};
  const int64_t hidden[] = {2048, 5120, 2560};
  // The pad word's memset runs for real: a quant plane as large as the largest (Q8_0, fused,
  // geometry 1).
  DeviceBuffer<uint8_t> quant(velkora_kquant_quant_bytes(8, 14336, 5120));
  uint32_t* const q = reinterpret_cast<uint32_t*>(quant.get());
  for (int gi = 0; gi < 3; ++gi) {
    ASSERT_EQ(velkora_select_geometry(geometries[gi]), 0);
    for (const Weight& w : weights)
      for (int32_t fmt : kFormats) {
        SCOPED_TRACE(testing::Message()
                     << w.name << " geometry " << geometries[gi] << " fmt " << fmt);
        EXPECT_EQ(w.run(fmt, kSrc, q, kMeta, nullptr), hipSuccess);
        const auto recs = vkrt::take_launches();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].kernel, "velkora::gemm_core::kquant_shuffle_kernel<" +
                                      std::to_string(fmt) +
                                      ", velkora::gemm_core::KQuantDenseSrc>");
        EXPECT_EQ(recs[0].grid.x, w.blocks[gi]);
        EXPECT_EQ(recs[0].grid.y, 1u);
        EXPECT_EQ(recs[0].block.x, 256u);
        SrcRecord rec;
        std::memcpy(&rec, recs[0].params.data(), 28);
        EXPECT_EQ(rec.src, kSrc);
        EXPECT_EQ(rec.row_bytes, hidden[gi] / 256 * gguf_bytes(fmt));
        EXPECT_EQ(rec.matrix_bytes, 0);
        EXPECT_EQ(rec.block_bytes, gguf_bytes(fmt));
      }
  }
  // The row-bytes table's corners.
  ASSERT_EQ(velkora_select_geometry(0), 0);
  (void)velkora_qkv_proj_shuffle_w_kquant(3, kSrc, q, kMeta, nullptr);
  EXPECT_EQ(vkrt::take_launches().at(0).as<SrcRecord>().row_bytes, 880);
  ASSERT_EQ(velkora_select_geometry(1), 0);
  (void)velkora_qkv_proj_v_shuffle_w_kquant(8, kSrc, q, kMeta, nullptr);
  EXPECT_EQ(vkrt::take_launches().at(0).as<SrcRecord>().row_bytes, 5440);
}

// The v half of geometry 0 in Q4_K, run: 524288 bytes of codes and a zeroed word after them in a
// plane full of garbage, and 81920 bytes of meta.
TEST(QkvKQuantShuffle, VHalfPlanes) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  EXPECT_EQ(velkora_kquant_quant_bytes(4, 512, 2048), 524292);
  EXPECT_EQ(velkora_kquant_meta_bytes(4, 512, 2048), 81920);
  std::vector<uint8_t> gguf(velkora_kquant_gguf_bytes(4, 512, 2048), 0x11);
  DeviceBuffer<uint8_t> src(gguf), quant(524292 + 64), meta(81920);
  quant.fill_bytes(0xa7);
  EXPECT_EQ(velkora_qkv_proj_v_shuffle_w_kquant(4, src.get(), quant.get(), meta.get(), nullptr),
            hipSuccess);
  const auto q = quant.host();
  for (int i = 524288; i < 524292; ++i) EXPECT_EQ(q[i], 0) << i;
  for (size_t i = 524292; i < q.size(); ++i) ASSERT_EQ(q[i], 0xa7) << i;
}

// A re-layout the runtime refuses (a batch of 65536 matrices: grid y out of range) is reported by
// the launcher, and the pad word after the last matrix is still zeroed.
TEST(QkvKQuantShuffle, RefusedLaunchIsReported) {
  using namespace velkora::gemm_core;
  constexpr int32_t Q = 4;
  const int64_t N = 32, K = 256, batch = 65536;
  const int64_t words = kquant_matrix_words<Q>(N, K);
  DeviceBuffer<uint32_t> quant(batch * words + 1);
  DeviceBuffer<uint8_t> meta(16);
  std::vector<uint32_t> word{0xdeadbeefu};
  EXPECT_EQ(hipMemcpy(quant.get() + batch * words, word.data(), 4, hipMemcpyHostToDevice),
            hipSuccess);
  hipError_t st;
  {
    vkrt::ScopedOptions o({.record_only = true});
    st = launch_kquant_shuffle<Q>(KQuantDenseSrc{kSrc, 144, 144, 144}, quant.get(), meta.get(), N,
                                  K, batch, nullptr);
  }
  EXPECT_NE(st, hipSuccess);
  (void)hipGetLastError();
  EXPECT_EQ(hipMemcpy(word.data(), quant.get() + batch * words, 4, hipMemcpyDeviceToHost),
            hipSuccess);
  EXPECT_EQ(word[0], 0u);
}

// ---- format gating -------------------------------------------------------------------------------

const std::string kFull = "csrc\\attention\\full\\..\\..\\gemm_core\\gemm_entry_proj";
std::string not_in_set(const std::string& path, int fmt) {
  return fatal_regex(path, 126,
                     "k-quant format " + std::to_string(fmt) +
                         " is not in this build's dense-projection set (kquant_sets)");
}

// An unknown id stops in the C layer before the geometry is read (none selected here); Q2_K passes
// it and stops at the format switch, with the path of the unit that holds the switch.
TEST(QkvKQuantDeath, FormatGating) {
  const std::string unknown =
      fatal_regex("csrc\\capi\\velkora_capi", 56,
                  "7 is not a k-quant format id (see kquant_sets's FORMATS list)");
  EXPECT_DEATH((void)velkora_qkv_proj_kquant(7, kSrc, nullptr, nullptr, 0.0f, kQuant, kMeta,
                                             nullptr, fake(0x400000), 1, 2, nullptr, nullptr,
                                             nullptr),
               unknown);
  for (Shuffle s : {velkora_qkv_proj_shuffle_w_kquant, velkora_qkv_proj_qk_shuffle_w_kquant,
                    velkora_qkv_proj_v_shuffle_w_kquant, velkora_qkv_proj_q_shuffle_w_kquant})
    EXPECT_DEATH((void)s(7, kSrc, kQuant, kMeta, nullptr), unknown);

  for (int32_t g : {0, 1, 3}) {
    SCOPED_TRACE(g);
    // The entry: after the norm is enqueued, and at M = 0 too.
    for (int64_t M : {0, 4})
      EXPECT_DEATH(
          {
            velkora_select_geometry(g);
            vkrt::ScopedOptions o({.record_only = true});
            (void)velkora_qkv_proj_kquant(2, kSrc, nullptr, kSrc, 1e-6f, kQuant, kMeta,
                                          fake(0x500000), fake(0x400000), M, 2, nullptr, nullptr,
                                          nullptr);
          },
          not_in_set(kFull, 2));
    for (Shuffle s : {velkora_qkv_proj_shuffle_w_kquant, velkora_qkv_proj_qk_shuffle_w_kquant,
                      velkora_qkv_proj_v_shuffle_w_kquant})
      EXPECT_DEATH(
          {
            velkora_select_geometry(g);
            (void)s(2, kSrc, kQuant, kMeta, nullptr);
          },
          not_in_set(kFull, 2));
    // The q half of geometry 0 is the linear attention's shape, and its re-layout that unit's.
    EXPECT_DEATH(
        {
          velkora_select_geometry(g);
          (void)velkora_qkv_proj_q_shuffle_w_kquant(2, kSrc, kQuant, kMeta, nullptr);
        },
        not_in_set(g == 0 ? "csrc\\attention\\linear\\..\\..\\gemm_core\\gemm_entry_proj" : kFull,
                   2));
  }
}

// ---- the mode switch of a fused chain ------------------------------------------------------------

void run_chain(int32_t geometry, int32_t mode, void* scratch, int64_t M) {
  using namespace velkora::gemm_core;
  const auto* a = fake<const vk::bf16>(0x600000);
  auto* c = fake<vk::bf16>(0x700000);
  if (geometry == 0)
    dispatch_proj_by_format<9216, 2048, velkora::DENSE_PROJECTION, AttentionFullHolder>(
        5, a, kQuant, kMeta, scratch, c, M, "qkv_proj_kquant", mode, nullptr);
  else if (geometry == 1)
    dispatch_proj_by_format<14336, 5120, velkora::DENSE_PROJECTION, AttentionFullHolder>(
        5, a, kQuant, kMeta, scratch, c, M, "qkv_proj_kquant", mode, nullptr);
  else
    dispatch_proj_by_format<13312, 2560, velkora::DENSE_PROJECTION, AttentionFullHolder>(
        5, a, kQuant, kMeta, scratch, c, M, "qkv_proj_kquant", mode, nullptr);
}

TEST(QkvKQuantChain, ModeSwitch) {
  EXPECT_DEATH(run_chain(0, 0, nullptr, 1),
               fatal_regex("csrc\\attention\\full\\..\\..\\gemm_core\\gemm_proj_core", 365,
                           "qkv_proj_kquant prefill needs a_scratch of proj_scratch_bytes(M) "
                           "(got null)"));
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // PrefillShuffledA: the prefill kernel on A as given, no scratch needed.
  run_chain(0, 1, nullptr, 3);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].kernel.find("ProjPrefillLds"), std::string::npos);
  EXPECT_EQ(recs[0].grid.x, 72u);
  // Mode 5 is Prefill: the re-layout of 512 rows into the scratch, then 72, 112, 104 x 2 blocks.
  const uint32_t blocks[] = {144, 224, 208};
  const int32_t geometries[] = {0, 1, 3};
  for (int i = 0; i < 3; ++i) {
    run_chain(geometries[i], 5, fake(0x800000), 300);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_NE(recs[0].kernel.find("shuffle_blk32_kernel<32, 32, false"), std::string::npos);
    EXPECT_EQ(recs[1].grid.x, blocks[i]);
    EXPECT_EQ(recs[1].block.x, 512u);
  }
  // Decode: the 16-row stream at 16 rows, the 32-row one from 17, grid y 2 at 33.
  for (const auto& [M, y, threads] : {std::tuple{16, 1u, 256u}, {17, 1u, 512u}, {33, 2u, 512u}}) {
    run_chain(0, 2, nullptr, M);
    recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel,
              "velkora::gemm_core::gemm_kernel<velkora::gemm_core::ProjConfigFor<"
              "velkora::gemm_core::WDenseKQuant<5>, 0l, 2048, "
              "velkora::gemm_core::ProjDecodeStream<" +
                  std::to_string(threads / 16) + ">, true> >");
    EXPECT_EQ(recs[0].grid.x, 72u);
    EXPECT_EQ(recs[0].grid.y, y);
    EXPECT_EQ(recs[0].block.x, threads);
    EXPECT_EQ(recs[0].params.size(), 72u);
  }
}

// The fused widths never split: the decode launch is the same at 1 and at 1024 units.
TEST(QkvKQuantChain, DecodeIgnoresComputeUnits) {
  for (const char* cus : {"1", "1024"}) {
    auto run = [&] {
      setenv("VELKORA_NUM_CUS", cus, 1);
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      run_chain(1, 2, nullptr, 1);
      const auto recs = vkrt::take_launches();
      std::fprintf(stderr, "%zu %u %u %u", recs.size(), recs[0].grid.x, recs[0].grid.y,
                   recs[0].grid.z);
      std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^1 112 1 1$") << cus;
  }
}

}  // namespace

}  // namespace qkv_kquant_test
