// The QKV projection's scratch query, launch sequences and weight re-layouts, through the C API and
// the launch record.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "gemm_core/blk32_test_support.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/proj_records.h"
#include "support/sizes_by_cus.h"

namespace qkv_test {

namespace {

using velkora::test::DeviceBuffer;
using velkora::test::fake;

// ---- scratch query -------------------------------------------------------------------------------

// The split factor of a decode projection by the compute-unit count: the first count of each rung
// (none below the first).
struct Rungs {
  int64_t from[5], sk[5];
};
int64_t split_at(const Rungs& r, int64_t cus) {
  int64_t sk = 0;
  for (int i = 0; i < 5; ++i)
    if (r.from[i] != 0 && cus >= r.from[i]) sk = r.sk[i];
  return sk;
}

// The closed form: Mp x K x 2 plus the largest of the pair partials (min(M, 32) rows), the
// geometry-3 indexer's partials and, above 32 rows, the half projections' partials.
int64_t closed_form(int32_t geometry, int64_t M, int64_t cus) {
  if (M == 0) return 0;
  struct Half {
    int64_t N;
    Rungs rungs;
  };
  const int64_t K = geometry == 0 ? 2048 : geometry == 1 ? 5120 : 2560;
  const int64_t pair = geometry == 0 ? 32768 : geometry == 1 ? 65536 : 16384;
  std::vector<Half> halves;
  if (geometry == 0)
    halves = {{512, {{8, 16, 32}, {2, 4, 8}}},
              {1024, {{16, 32, 64}, {2, 4, 8}}},
              {8192, {{128, 256, 512}, {2, 4, 8}}}};
  else if (geometry == 1)
    halves = {{1024, {{16, 32, 64, 80, 160}, {2, 4, 8, 10, 20}}},
              {2048, {{32, 64, 128, 160, 320}, {2, 4, 8, 10, 20}}}};
  else
    halves = {{512, {{8, 16, 40, 80}, {2, 4, 10, 20}}},
              {1024, {{16, 32, 80, 160}, {2, 4, 10, 20}}}};
  int64_t f = std::min<int64_t>(M, 32) * pair;
  if (geometry == 3) f = std::max(f, M * split_at({{10, 20, 50, 100}, {2, 4, 10, 20}}, cus) * 2560);
  if (M > 32)
    for (const Half& h : halves) f = std::max(f, M * split_at(h.rungs, cus) * h.N * 4);
  return (M + 255) / 256 * 256 * K * 2 + f;
}

// The compute-unit count is read once per process: each count runs in a child that prints what it
// gets.
TEST(QkvScratch, ClosedFormByComputeUnitCount) {
  struct Case {
    int32_t geometry;
    int64_t M;
  };
  struct Count {
    const char* cus;
    std::vector<Case> cases;
  };
  const Count counts[] = {
      {"40", {{0, 0}, {1, 0}, {3, 0}, {0, 1}, {1, 1}, {3, 1}, {1, 33}, {3, 300}}},
      {"80", {{0, 33}, {3, 1}, {1, 100}, {3, 40}}},
      {"7", {{3, 1}, {3, 40}, {3, 300}}},
      {"64", {{0, 33}, {0, 100}, {0, 200}, {0, 1000}}},
      {"9", {{3, 5}}},
      {"10", {{3, 5}}},
      {"100", {{3, 5}, {3, 33}}},
      {"512", {{0, 64}, {1, 64}, {3, 64}}},
  };
  std::vector<velkora::test::SizeCount> sizes;
  for (const Count& c : counts) {
    sizes.push_back({c.cus, {}});
    for (const Case& s : c.cases)
      sizes.back().cases.push_back({s.geometry, s.M, closed_form(s.geometry, s.M, std::atoi(c.cus))});
  }
  velkora::test::expect_sizes_by_cus(sizes, velkora_qkv_proj_scratch_bytes);
}

// The worked figures, and the shapes of the closed form they come from.
TEST(QkvScratch, WorkedFigures) {
  EXPECT_EQ(closed_form(0, 1, 40), 1081344);
  EXPECT_EQ(closed_form(0, 33, 80), 2129920);
  EXPECT_EQ(closed_form(1, 1, 40), 2686976);
  EXPECT_EQ(closed_form(3, 1, 40), 1327104);
  EXPECT_EQ(closed_form(3, 1, 80), 1336320);
  // Geometry 3 below 8 units: the A region and the pair term alone.
  EXPECT_EQ(closed_form(3, 300, 7), 512 * 5120 + 32 * 16384);
  // Geometry 0 from 33 rows at 64 units: the kv half's partials, M x 32768, outgrow the pair.
  EXPECT_EQ(closed_form(0, 200, 64) - closed_form(0, 100, 64), 100 * 32768);
  // At the runtime's 40 units the query agrees in this process too.
  ASSERT_EQ(velkora::device_num_cus(), 40);
  ASSERT_EQ(velkora_select_geometry(3), 0);
  EXPECT_EQ(velkora_qkv_proj_scratch_bytes(1), 1327104);
}

// ---- launch sequences ----------------------------------------------------------------------------

const std::string kCore = "velkora::gemm_core::";

std::string stream_kernel(const std::string& w, int64_t nt, int64_t K, int S) {
  return kCore + "gemm_kernel<" + kCore + "ProjConfigFor<" + kCore + w + ", " +
         std::to_string(nt) + "l, " + std::to_string(K) + ", " + kCore + "ProjDecodeStream<" +
         std::to_string(S) + ">, false> >";
}
std::string prefill_kernel(const std::string& w, int64_t nt, int64_t K) {
  return kCore + "gemm_kernel<" + kCore + "ProjConfigFor<" + kCore + w + ", " +
         std::to_string(nt) + "l, " + std::to_string(K) + ", " + kCore + "ProjPrefillLds, false> >";
}
std::string split_kernel(int sk, int S) {
  return kCore + "proj_decode_splitk_kernel<" + kCore + "ProjSplitKConfigFor<" + kCore +
         "WDenseBf16, 0l, 2560, " + std::to_string(sk) + ", " + std::to_string(S) + "> >";
}
// The re-layout kernel of the activation (false) or weight (true) form.
std::string shuffle_kernel(bool weight, bool fp8) {
  return kCore + "shuffle_blk32_kernel<32, 32, " + (weight ? "true, " : "false, ") + kCore +
         (fp8 ? "Fp8ChunkLoader, unsigned int __vector(2)>" : "DenseALoader, float __vector(4)>");
}

using velkora::test::Bf16Params;
using velkora::test::Fp8Params;
struct SplitParams {
  const void *a, *w;
  void *ws, *c;
  int64_t M, N, K, reserved;
  const void* counters;
};
// The re-layout kernel's arguments: the loader {src, ld}, the destination and two int32.
struct ShuffleArgs {
  const void* src;
  int32_t ld, pad;
  void* dst;
  int32_t dim, rows;
};
static_assert(sizeof(ShuffleArgs) == 32);

template <class P>
bool same_bytes(const vkrt::LaunchRecord& r, const P& want) {
  return r.params.size() == sizeof(P) && std::memcmp(r.params.data(), &want, sizeof(P)) == 0;
}

void expect_launch(const vkrt::LaunchRecord& r, const std::string& kernel, dim3 grid,
                   uint32_t block) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, grid.x) << kernel;
  EXPECT_EQ(r.grid.y, grid.y) << kernel;
  EXPECT_EQ(r.grid.z, grid.z) << kernel;
  EXPECT_EQ(r.block.x, block) << kernel;
  EXPECT_EQ(r.dynamic_lds, 0u) << kernel;
}

const void* const kX = fake(0x100000);
void* const kResidual = fake(0x180000);
const void* const kNorm = fake(0x1c0000);
const void* const kW = fake(0x200000);
const void* const kScales = fake(0x280000);
char* const kScratch = static_cast<char*>(fake(0x400000));
void* const kOut = fake(0x500000);
const void* const kWIndex = fake(0x600000);
void* const kOutIndex = fake(0x700000);

// The three worked sequences (geometry 3 with bf16 weights), at the runtime's 40 units.
TEST(QkvLaunch, WorkedSequences) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora::device_num_cus(), 40);

  // Geometry 1, bf16, Decode, 4 rows, norm and residual: the residual norm, then one 16-row stream.
  ASSERT_EQ(velkora_select_geometry(1), 0);
  EXPECT_EQ(velkora_qkv_proj(kX, kResidual, kNorm, 1e-6f, kW, kScratch, kOut, 4, 2, nullptr,
                             kOutIndex, nullptr),
            hipSuccess);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel.rfind("velkora::rmsnorm_kernel<5120, true, 640, true, false", 0), 0u)
      << recs[0].kernel;
  EXPECT_EQ(recs[0].grid.x, 4u);
  expect_launch(recs[1], stream_kernel("WDenseBf16", 0, 5120, 16), dim3(112, 1, 1), 256);
  EXPECT_TRUE(same_bytes(recs[1], Bf16Params{kScratch, kW, kOut, 4, 14336, 5120, 0, 0}));

  // Geometry 3, bf16, Decode, 4 rows, norm, indexer: the norm, the 16-row stream, then the
  // indexer split by 4 with its partials after the A region and a counter slot (no reduction).
  ASSERT_EQ(velkora_select_geometry(3), 0);
  EXPECT_EQ(velkora_qkv_proj(kX, nullptr, kNorm, 1e-6f, kW, kScratch, kOut, 4, 2, kWIndex,
                             kOutIndex, nullptr),
            hipSuccess);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].kernel.rfind("velkora::rmsnorm_kernel<2560, false, 320, true, false", 0), 0u)
      << recs[0].kernel;
  expect_launch(recs[1], stream_kernel("WDenseBf16", 0, 2560, 16), dim3(104, 1, 1), 256);
  EXPECT_TRUE(same_bytes(recs[1], Bf16Params{kScratch, kW, kOut, 4, 13312, 2560, 0, 0}));
  expect_launch(recs[2], split_kernel(4, 16), dim3(5, 1, 4), 256);
  ASSERT_EQ(recs[2].params.size(), sizeof(SplitParams));
  const auto sp = recs[2].as<SplitParams>();
  EXPECT_EQ(sp.a, kScratch);
  EXPECT_EQ(sp.w, kWIndex);
  EXPECT_EQ(sp.ws, kScratch + 1310720);
  EXPECT_EQ(sp.c, kOutIndex);
  EXPECT_EQ(sp.M, 4);
  EXPECT_EQ(sp.N, 640);
  EXPECT_EQ(sp.K, 2560);
  EXPECT_EQ(sp.reserved, 0);
  EXPECT_NE(sp.counters, nullptr);

  // Geometry 0, fp8, Prefill, 300 rows, no norm: x re-laid into 512 rows, one prefill launch.
  ASSERT_EQ(velkora_select_geometry(0), 0);
  EXPECT_EQ(velkora_qkv_proj_fp8(kX, kResidual, nullptr, 1e-6f, kW, kScales, kScratch, kOut, 300,
                                 0, nullptr, nullptr, nullptr),
            hipSuccess);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  expect_launch(recs[0], shuffle_kernel(false, false), dim3(512, 1, 1), 256);
  const auto sh = recs[0].as<ShuffleArgs>();
  EXPECT_EQ(sh.src, kX);
  EXPECT_EQ(sh.ld, 2048);
  EXPECT_EQ(sh.dst, kScratch);
  EXPECT_EQ(sh.dim, 64);
  EXPECT_EQ(sh.rows, 300);
  expect_launch(recs[1], prefill_kernel("WDenseFp8", 9216, 2048), dim3(144, 1, 1), 512);
  EXPECT_TRUE(same_bytes(recs[1], Fp8Params{kScratch, kW, kScales, kOut, 300, 9216, 2048, 0, 0}));
}

// Rows a block: 16 up to 16 rows, 32 from 17; the fused widths never split (40 units), the
// indexer does.
TEST(QkvLaunch, RowBlocks) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_select_geometry(3), 0);
  for (int64_t M : {16, 17, 33}) {
    SCOPED_TRACE(M);
    const int S = M <= 16 ? 16 : 32;
    EXPECT_EQ(velkora_qkv_proj(kX, nullptr, nullptr, 0.0f, kW, kScratch, kOut, M, 2, kWIndex,
                               kOutIndex, nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u);
    const uint32_t R = static_cast<uint32_t>((M + S - 1) / S);
    expect_launch(recs[0], stream_kernel("WDenseBf16", 0, 2560, S), dim3(104, R, 1), 16 * S);
    // No norm: x is the operand and the whole scratch the indexer's workspace.
    EXPECT_TRUE(same_bytes(recs[0], Bf16Params{kX, kW, kOut, M, 13312, 2560, 0, 0}));
    expect_launch(recs[1], split_kernel(4, S), dim3(5, R, 4), 16 * S);
    EXPECT_EQ(recs[1].as<SplitParams>().ws, kScratch);
  }
  // fp8 of geometry 1, 17 rows: the 32-row stream of its own shape.
  ASSERT_EQ(velkora_select_geometry(1), 0);
  EXPECT_EQ(velkora_qkv_proj_fp8(kX, nullptr, nullptr, 0.0f, kW, kScales, nullptr, kOut, 17, 2,
                                 nullptr, nullptr, nullptr),
            hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  expect_launch(recs[0], stream_kernel("WDenseFp8", 14336, 5120, 32), dim3(112, 1, 1), 512);
  EXPECT_TRUE(same_bytes(recs[0], Fp8Params{kX, kW, kScales, kOut, 17, 14336, 5120, 0, 0}));
}

// Prefill with a norm: one shuffled norm into the scratch, then both projections read it in
// place (PrefillShuffledA: no second re-layout); mode 1 at the export is Prefill too.
TEST(QkvLaunch, PrefillRunsShuffledA) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  ASSERT_EQ(velkora_select_geometry(3), 0);
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(velkora_qkv_proj(kX, kResidual, kNorm, 1e-6f, kW, kScratch, kOut, 257, mode, kWIndex,
                               kOutIndex, nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].kernel.rfind("velkora::rmsnorm_shuffled_kernel<2560, true,", 0), 0u)
        << recs[0].kernel;
    expect_launch(recs[1], prefill_kernel("WDenseBf16", 0, 2560), dim3(208, 1, 1), 512);
    EXPECT_TRUE(same_bytes(recs[1], Bf16Params{kScratch, kW, kOut, 257, 13312, 2560, 0, 0}));
    expect_launch(recs[2], prefill_kernel("WDenseBf16", 0, 2560), dim3(10, 1, 1), 512);
    EXPECT_TRUE(
        same_bytes(recs[2], Bf16Params{kScratch, kWIndex, kOutIndex, 257, 640, 2560, 0, 0}));
  }
}

// M = 0 launches nothing and takes a null scratch; geometry 3 without w_index runs one projection
// and leaves out_index alone; geometries 0 and 1 ignore out_index without w_index.
TEST(QkvLaunch, EdgeCalls) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (int32_t g : {0, 1, 3}) {
    ASSERT_EQ(velkora_select_geometry(g), 0);
    EXPECT_EQ(velkora_qkv_proj(kX, kResidual, kNorm, 1e-6f, kW, nullptr, kOut, 0, 0, nullptr,
                               kOutIndex, nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_qkv_proj_fp8(kX, nullptr, kNorm, 1e-6f, kW, kScales, nullptr, kOut, 0, 2,
                                   nullptr, nullptr, nullptr),
              hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty());
    // Decode without a norm: no scratch needed where nothing splits; the residual is ignored.
    EXPECT_EQ(velkora_qkv_proj(kX, kResidual, nullptr, 1e-6f, kW, nullptr, kOut, 3, 2, nullptr,
                               kOutIndex, nullptr),
              hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].as<Bf16Params>().a, kX);
    EXPECT_EQ(recs[0].as<Bf16Params>().c, kOut);
  }
}

// The indexer's split by the compute-unit count (each count in a child of its own): none below
// 10, then the largest rung of {2, 4, 10, 20} whose five-tile grid fits. The fused width never
// splits, at any count.
TEST(QkvLaunch, IndexerSplitByComputeUnits) {
  const std::pair<const char*, int> counts[] = {{"9", 0},   {"10", 2},  {"19", 2},  {"20", 4},
                                                {"49", 4},  {"50", 10}, {"99", 10}, {"100", 20},
                                                {"1024", 20}};
  for (const auto& [cus, sk] : counts) {
    auto run = [&, cus = cus] {
      setenv("VELKORA_NUM_CUS", cus, 1);
      vkrt::ScopedOptions o({.record = true, .record_only = true});
      velkora_select_geometry(3);
      (void)velkora_qkv_proj(kX, nullptr, nullptr, 0.0f, kW, kScratch, kOut, 1, 2, kWIndex,
                             kOutIndex, nullptr);
      const auto recs = vkrt::take_launches();
      // The fused stream never splits; the indexer's launch shows its split (z) or none.
      std::fprintf(stderr, "%zu %u %s", recs.size(), recs[0].grid.z,
                   recs.back().kernel.find("splitk") != std::string::npos
                       ? std::to_string(recs.back().grid.z).c_str()
                       : "none");
      std::exit(0);
    };
    const std::string want = std::string("^2 1 ") + (sk ? std::to_string(sk) : "none") + "$";
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), want) << cus << " units";
  }
}

// ---- weight re-layouts ---------------------------------------------------------------------------

// One launch of the weight re-layout of N x K: N x K / 2048 blocks of 256 threads, the loader
// {src, K}, the destination, N/32 and N; the destination spans exactly the source's bytes.
TEST(QkvShuffle, Grids) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  struct Case {
    int32_t geometry;
    const char* which;
    int64_t N, K;
    uint32_t grid;
  } cases[] = {
      {0, "w", 9216, 2048, 9216},        {1, "w", 14336, 5120, 35840},
      {3, "w", 13312, 2560, 16640},      {3, "index", 640, 2560, 800},
      {0, "kv", 1024, 2048, 1024},       {1, "kv", 2048, 5120, 5120},
      {3, "kv", 1024, 2560, 1280},       {0, "fp8", 9216, 2048, 9216},
      {1, "fp8", 14336, 5120, 35840},    {3, "fp8", 13312, 2560, 16640},
  };
  void* const dst = fake(0x800000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "geometry " << c.geometry << " " << c.which);
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    const std::string w = c.which;
    const bool fp8 = w == "fp8";
    const hipError_t st = w == "w"       ? velkora_qkv_proj_shuffle_w(kW, dst, nullptr)
                          : w == "index" ? velkora_qkv_proj_index_shuffle_w(kW, dst, nullptr)
                          : w == "kv"    ? velkora_qkv_proj_kv_shuffle_w(kW, dst, nullptr)
                                         : velkora_qkv_proj_shuffle_w_fp8(kW, dst, nullptr);
    EXPECT_EQ(st, hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    expect_launch(recs[0], shuffle_kernel(true, fp8), dim3(c.grid, 1, 1), 256);
    const auto a = recs[0].as<ShuffleArgs>();
    EXPECT_EQ(a.src, kW);
    EXPECT_EQ(a.ld, c.K);
    EXPECT_EQ(a.dst, dst);
    EXPECT_EQ(a.dim, c.N / 32);
    EXPECT_EQ(a.rows, c.N);
    const int64_t bytes = int64_t{c.grid} * 2048 * (fp8 ? 1 : 2);
    EXPECT_EQ(bytes, velkora_shuffle_bytes(c.N * c.K * (fp8 ? 1 : 2)));
    if (c.geometry == 1 && w == "w") EXPECT_EQ(bytes, 146800640);
  }
}

// The re-laid indexer and kv-half weights hold each element where the blk32 layout puts it
// (the test's own reader), and nothing is written past the source's size.
TEST(QkvShuffle, RoundTrip) {
  struct Case {
    int32_t geometry;
    bool index;
    int64_t N, K;
  } cases[] = {{3, true, 640, 2560}, {0, false, 1024, 2048}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.geometry);
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    std::vector<uint16_t> w(c.N * c.K);
    for (auto& v : w) v = static_cast<uint16_t>(rng());
    DeviceBuffer<uint16_t> src(w), dst(c.N * c.K + 8);
    dst.fill(0x5a5a);
    EXPECT_EQ(c.index ? velkora_qkv_proj_index_shuffle_w(src.get(), dst.get(), nullptr)
                      : velkora_qkv_proj_kv_shuffle_w(src.get(), dst.get(), nullptr),
              hipSuccess);
    const auto got = dst.host();
    const auto want = velkora::test::to_blk32<uint16_t>(w, c.N, c.N, c.K, 128, 0);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    for (size_t i = want.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 0x5a5a) << i;
  }
}

}  // namespace

}  // namespace qkv_test
