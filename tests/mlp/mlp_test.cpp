// The dense MLP's size queries, launch sequences and weight re-layouts, through the C API (and the
// internal single-step entries) and the launch record.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "gemm_core/proj_chain_instances.h"
#include "mlp/mlp_dense.h"
#include "mlp_test_util.h"

namespace mlp_test {

namespace {

using namespace mlp_test;
using velkora::test::ScopedGeometry;

// ---- size queries -------------------------------------------------------------------------------

struct SizeCount {
  const char* cus;
  std::string want;  // "ws(1) ws(32) ws(33) ws(256) down(1) down(256) down(257) ws(0) down(0)"
};

std::string sizes() {
  std::string s;
  for (int64_t M : {1, 32, 33, 256})
    s += std::to_string(velkora_fused_mlp_workspace_bytes(M)) + " ";
  for (int64_t M : {1, 256, 257}) s += std::to_string(velkora::mlp_down_scratch_bytes(M)) + " ";
  s += std::to_string(velkora_fused_mlp_workspace_bytes(0)) + " ";
  s += std::to_string(velkora::mlp_down_scratch_bytes(0));
  return s;
}

TEST(MlpSizes, WorkspaceAndDownScratchByComputeUnitCount) {
  // M = 256 moves with the down projection's split (none, 2, 4, 8); M = 1 never does, because the
  // prefill re-layout of the activation outweighs the decode need.
  const std::string below = "8982528 20054016 20123648 35651584 8912896 8912896 17825792 0 0";
  const std::string sk2 = "8982528 20054016 20123648 37224448 8912896 19398656 19474432 0 0";
  const std::string sk4 = "8982528 20054016 20123648 47710208 8912896 29884416 30001152 0 0";
  const std::string sk8 = "8982528 20054016 20123648 68681728 8912896 50855936 51054592 0 0";
  const SizeCount counts[] = {{"1", below},   {"79", below},  {"80", sk2},    {"159", sk2},
                              {"160", sk4},   {"319", sk4},   {"320", sk8},   {"1024", sk8}};
  for (const auto& c : counts) expect_in_child(c.cus, sizes, c.want);
}

TEST(MlpSizes, GateUpScratch) {
  ScopedGeometry g(1);
  EXPECT_EQ(velkora::mlp_gate_up_scratch_bytes(0), 0);
  EXPECT_EQ(velkora::mlp_gate_up_scratch_bytes(1), 2621440);
  EXPECT_EQ(velkora::mlp_gate_up_scratch_bytes(257), 2 * 2621440);
}

// ---- launch sequences ---------------------------------------------------------------------------

constexpr const char* kProj = "velkora::gemm_core::gemm_kernel<velkora::gemm_core::ProjConfigFor<";

struct Launch {
  std::string kernel;  // a prefix of the recorded name
  uint32_t gx, gy, gz, block;
};

void expect_launches(const std::vector<vkrt::LaunchRecord>& recs, const std::vector<Launch>& want) {
  ASSERT_EQ(recs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "launch " << i << ": " << recs[i].kernel);
    EXPECT_EQ(recs[i].kernel.rfind(want[i].kernel, 0), 0u);
    EXPECT_EQ(recs[i].grid.x, want[i].gx);
    EXPECT_EQ(recs[i].grid.y, want[i].gy);
    EXPECT_EQ(recs[i].grid.z, want[i].gz);
    EXPECT_EQ(recs[i].block.x, want[i].block);
    EXPECT_EQ(recs[i].dynamic_lds, 0u);
  }
}

// The arguments of swiglu_kernel and of the SwiGLU re-layout.
struct SwigluArgs {
  const void *gate, *up;
  int64_t stride;
  void* out;
  int64_t M;
};
static_assert(sizeof(SwigluArgs) == 40);
struct SwigluRelayArgs {
  const void *gate, *up;
  int64_t stride;
  void* dst;
  int32_t dim, rows;
};
static_assert(sizeof(SwigluRelayArgs) == 40);
struct Bf16Params {
  const void *a, *w;
  void* c;
  int64_t M, N, K, reserved0, reserved1;
};
struct Bf16SplitParams {
  const void *a, *w;
  float* ws;
  void* c;
  int64_t M, N, K, reserved;
  int32_t* counters;
};

char* const kWs = fake<char>(0x10000000);
void* const kX = fake(0x1000);
void* const kWgu = fake(0x2000);
void* const kWd = fake(0x3000);
void* const kOut = fake(0x4000);

constexpr const char* kSwiglu = "velkora::(anonymous namespace)::swiglu_kernel<velkora::Qwen3627B>";
constexpr const char* kSwigluRelay =
    "velkora::gemm_core::shuffle_blk32_kernel<32, 32, false, "
    "velkora::(anonymous namespace)::SwigluALoader, ";
constexpr const char* kXRelay =
    "velkora::gemm_core::shuffle_blk32_kernel<32, 32, false, "
    "velkora::gemm_core::DenseALoader, ";

TEST(MlpLaunches, DecodeOneRow) {
  ASSERT_LT(velkora::device_num_cus(), 80);
  ScopedGeometry g(1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_fused_mlp(kX, kWgu, kWd, kOut, kWs, 1, 1, nullptr), hipSuccess);
  const auto recs = vkrt::take_launches();
  const std::string proj = std::string(kProj) + "velkora::gemm_core::WDenseBf16, 0l, ";
  expect_launches(recs, {{proj + "5120, velkora::gemm_core::ProjDecodeStream<16>", 272, 1, 1, 256},
                         {kSwiglu, 9, 1, 1, 256},
                         {proj + "17408, velkora::gemm_core::ProjDecodeStream<16>", 40, 1, 1,
                          256}});
  // gate_up: x into the workspace's front; SwiGLU: fused layout into the scratch behind it; down:
  // the activation into out.
  const auto gu = recs[0].as<Bf16Params>();
  EXPECT_EQ(gu.a, kX);
  EXPECT_EQ(gu.w, kWgu);
  EXPECT_EQ(gu.c, kWs);
  EXPECT_EQ(gu.N, kGateUp);
  const auto sw = recs[1].as<SwigluArgs>();
  EXPECT_EQ(sw.gate, kWs);
  EXPECT_EQ(sw.up, kWs + kI * 2);
  EXPECT_EQ(sw.stride, kGateUp);
  EXPECT_EQ(sw.out, kWs + kGateUp * 2);
  EXPECT_EQ(sw.M, 1);
  const auto dn = recs[2].as<Bf16Params>();
  EXPECT_EQ(dn.a, kWs + kGateUp * 2);
  EXPECT_EQ(dn.w, kWd);
  EXPECT_EQ(dn.c, kOut);
  EXPECT_EQ(dn.N, kH);
  EXPECT_EQ(dn.K, kI);
}

TEST(MlpLaunches, DecodeSplitsTheDownProjectionFrom80Units) {
  expect_in_child(
      "80",
      [] {
        vkrt::ScopedOptions o({.record = true, .record_only = true});
        (void)velkora_fused_mlp(kX, kWgu, kWd, kOut, kWs, 1, 1, nullptr);
        const auto recs = vkrt::take_launches();
        const auto& d = recs.back();
        const auto p = d.as<Bf16SplitParams>();
        return std::to_string(recs.size()) + " " + std::to_string(d.grid.x) + "," +
               std::to_string(d.grid.y) + "," + std::to_string(d.grid.z) + " " +
               (p.counters ? "slot " : "none ") +
               std::to_string(reinterpret_cast<char*>(p.ws) - kWs);
      },
      // the scratch starts at 69632 (one gate|up row); the partials behind the activation
      "3 40,1,2 slot 104448");
}

TEST(MlpLaunches, PrefillOf257Rows) {
  ScopedGeometry g(1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_fused_mlp(kX, kWgu, kWd, kOut, kWs, 257, 0, nullptr), hipSuccess);
  const auto recs = vkrt::take_launches();
  const std::string proj = std::string(kProj) + "velkora::gemm_core::WDenseBf16, 0l, ";
  expect_launches(recs, {{kXRelay, 1280, 1, 1, 256},
                         {proj + "5120, velkora::gemm_core::ProjPrefillLds", 544, 1, 1, 512},
                         {kSwigluRelay, 4352, 1, 1, 256},
                         {proj + "17408, velkora::gemm_core::ProjPrefillLds", 80, 1, 1, 512}});
  char* const scratch = kWs + 257 * kGateUp * 2;
  const auto relay = recs[2].as<SwigluRelayArgs>();
  EXPECT_EQ(relay.gate, kWs);
  EXPECT_EQ(relay.up, kWs + kI * 2);
  EXPECT_EQ(relay.stride, kGateUp);
  EXPECT_EQ(relay.dst, scratch);
  EXPECT_EQ(relay.dim, 544);
  EXPECT_EQ(relay.rows, 257);
  EXPECT_EQ(recs[1].as<Bf16Params>().a, scratch);
  EXPECT_EQ(recs[3].as<Bf16Params>().a, scratch);
  EXPECT_EQ(recs[3].as<Bf16Params>().M, 257);
}

// The down decode at each side of the split thresholds: "grid x,y,z" of its split (or stream)
// launch.
TEST(MlpLaunches, DownSplitAtComputeUnitBoundaries) {
  const struct {
    const char* cus;
    const char* want;
  } cases[] = {{"79", "40,1,1"},  {"80", "40,1,2"},  {"159", "40,1,2"},
               {"160", "40,1,4"}, {"319", "40,1,4"}, {"320", "40,1,8"}};
  for (const auto& c : cases)
    expect_in_child(
        c.cus,
        [] {
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          velkora::mlp_swiglu_down_kquant(5, static_cast<const vk::bf16*>(kWgu), kGateUp,
                                          fake<uint32_t>(0x5000), fake<uint8_t>(0x6000), kWs,
                                          static_cast<vk::bf16*>(kOut), 1, velkora::Decode,
                                          nullptr);
          const auto d = vkrt::take_launches().back();
          return std::to_string(d.grid.x) + "," + std::to_string(d.grid.y) + "," +
                 std::to_string(d.grid.z);
        },
        c.want);
}

// S = 32: 3264 rows are 102 row blocks x 40 tiles = 4080 counters, within a slot; 3265 rows need
// 4120 and fall back to the reduction pass over M x 5120 / 256 blocks.
TEST(MlpLaunches, CounterSlotOrReductionAt32Rows) {
  expect_in_child(
      "80",
      [] {
        std::string s;
        for (int64_t M : {3264, 3265}) {
          vkrt::ScopedOptions o({.record = true, .record_only = true});
          (void)velkora_fused_mlp(kX, kWgu, kWd, kOut, kWs, M, 1, nullptr);
          const auto recs = vkrt::take_launches();
          s += std::to_string(recs.size()) + ":" + std::to_string(recs.back().grid.x) + " ";
        }
        return s;
      },
      "3:40 4:65300 ");
}

// ---- the 17408 x 5120 chains --------------------------------------------------------------------

// The gate and up halves run the dense-set switch at N 17408: 136 column tiles, every format.
TEST(MlpLaunches, HalfProjectionsOfEveryFormat) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (int32_t fmt : {3, 4, 5, 6, 8, 20, 23}) {
    velkora::gemm_core::dispatch_proj_by_format<kI, kH, velkora::DENSE_PROJECTION,
                                                velkora::gemm_core::MlpHolder>(
        fmt, static_cast<const vk::bf16*>(kX), fake<uint32_t>(0x5000), fake<uint8_t>(0x6000),
        nullptr, static_cast<vk::bf16*>(kOut), 17, "mlp_gate_kquant", velkora::Decode, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].kernel.find("WDenseKQuant<" + std::to_string(fmt) +
                                  ">, 0l, 5120, velkora::gemm_core::ProjDecodeStream<32>, true"),
              std::string::npos)
        << recs[0].kernel;
    EXPECT_EQ(recs[0].grid.x, 136u);
    EXPECT_EQ(recs[0].block.x, 512u);
  }
}

// ---- weight re-layouts --------------------------------------------------------------------------

TEST(MlpShuffles, Grids) {
  ScopedGeometry g(1);
  // The pad word is zeroed even in record-only mode, so the quant plane is real (and large enough
  // for each weight).
  void* q = nullptr;
  ASSERT_EQ(hipMalloc(&q, velkora_kquant_quant_bytes(8, kGateUp, kH)), hipSuccess);
  void* const m = fake(0x6000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_mlp_gate_up_shuffle_w(kX, kWgu, nullptr), hipSuccess);
  ASSERT_EQ(velkora_mlp_down_shuffle_w(kX, kWgu, nullptr), hipSuccess);
  ASSERT_EQ(velkora_mlp_gate_up_shuffle_w_fp8(kX, kWgu, nullptr), hipSuccess);
  ASSERT_EQ(velkora_mlp_down_shuffle_w_fp8(kX, kWgu, nullptr), hipSuccess);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 4u);
  const uint32_t grids[] = {87040, 43520, 87040, 43520};
  const char* loaders[] = {"DenseALoader", "DenseALoader", "Fp8ChunkLoader", "Fp8ChunkLoader"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(recs[i].kernel.find(std::string("shuffle_blk32_kernel<32, 32, true, "
                                              "velkora::gemm_core::") +
                                  loaders[i]),
              std::string::npos)
        << recs[i].kernel;
    EXPECT_EQ(recs[i].grid.x, grids[i]);
    EXPECT_EQ(recs[i].block.x, 256u);
  }
  // k-quant: gate_up 2720, each half 1360, down 1360; the source record's row bytes.
  ASSERT_EQ(velkora_mlp_gate_up_shuffle_w_kquant(4, kX, q, m, nullptr), hipSuccess);
  ASSERT_EQ(velkora_mlp_gate_shuffle_w_kquant(23, kX, q, m, nullptr), hipSuccess);
  ASSERT_EQ(velkora_mlp_up_shuffle_w_kquant(23, kX, q, m, nullptr), hipSuccess);
  ASSERT_EQ(velkora_mlp_down_shuffle_w_kquant(8, kX, q, m, nullptr), hipSuccess);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 4u);
  struct Src {
    const void* src;
    int64_t row_bytes, matrix_bytes;
    int32_t block_bytes;
  };
  const uint32_t kq_grids[] = {2720, 1360, 1360, 1360};
  const int64_t row_bytes[] = {2880, 2720, 2720, 18496};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recs[i].grid.x, kq_grids[i]);
    const auto s = recs[i].as<Src>();
    EXPECT_EQ(s.src, kX);
    EXPECT_EQ(s.row_bytes, row_bytes[i]);
    EXPECT_EQ(s.matrix_bytes, 0);
  }
  // The gate and up halves are one operation: the same kernel with the same arguments.
  EXPECT_EQ(recs[1].kernel, recs[2].kernel);
  EXPECT_EQ(recs[1].params, recs[2].params);
  EXPECT_EQ(hipFree(q), hipSuccess);
}

// A re-layout launch the runtime refuses is reported by the k-quant shuffle export, even when a
// later call has cleared the error state; the pad word is zeroed all the same.
TEST(MlpShuffles, KQuantShuffleReportsItsRefusedLaunch) {
  ScopedGeometry g(1);
  std::vector<uint32_t> words(velkora_kquant_quant_bytes(4, kH, kI) / 4 + 1, 0xdeadbeefu);
  void* quant = nullptr;
  ASSERT_EQ(hipMalloc(&quant, words.size() * 4), hipSuccess);
  ASSERT_EQ(hipMemcpy(quant, words.data(), words.size() * 4, hipMemcpyHostToDevice), hipSuccess);
  {
    vkrt::ScopedOptions o(
        {.record_only = true, .fail = {"velkora::gemm_core::kquant_shuffle_kernel"}});
    EXPECT_EQ(velkora_mlp_down_shuffle_w_kquant(4, kX, quant, fake(0x6000), nullptr),
              hipErrorLaunchFailure);
  }
  uint32_t pad = 1;
  const int64_t at = kH * kI * 4 / 8;
  ASSERT_EQ(hipMemcpy(&pad, static_cast<char*>(quant) + at, 4, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(pad, 0u);
  EXPECT_EQ(hipFree(quant), hipSuccess);
}

}  // namespace

}  // namespace mlp_test
