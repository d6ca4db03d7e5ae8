// The projection chain's prefill half: records, launch sequences, the LDS GEMM against a double
// reference (bf16 and fp8 weights, small shapes and chosen tiles of real shapes), pad rows, and the
// entry's report.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blk32_test_support.h"
#include "gemm_core/gemm_entry_proj.h"
#include "gemm_core/gemm_proj_core.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace {

using namespace velkora::gemm_core;
using velkora::Decode;
using velkora::Prefill;
using velkora::PrefillShuffledA;
using velkora::ProjMode;
using velkora::test::bf16_bits;
using velkora::test::bf16_value;
using velkora::test::DeviceBuffer;

template <class T>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}

// ---- records -------------------------------------------------------------------------------------

TEST(ProjRecords, SizesAndFieldOffsets) {
  using B = ProjConfigFor<WDenseBf16, 0, 4096, ProjPrefillLds, false>::Params;
  using F = ProjConfigFor<WDenseFp8, 2048, 4096, ProjPrefillLds, false>::Params;
  using Q = ProjConfigFor<WDenseKQuant<6>, 0, 4096, ProjDecodeStream<16>, true>::Params;
  using SB = ProjSplitKConfigFor<WDenseBf16, 0, 4096, 4, 32>::Params;
  using SF = ProjSplitKConfigFor<WDenseFp8, 2048, 4096, 4, 32>::Params;
  EXPECT_EQ(sizeof(B), 64u);
  EXPECT_EQ(sizeof(F), 72u);
  EXPECT_EQ(sizeof(Q), 72u);
  EXPECT_EQ(sizeof(SB), 72u);
  EXPECT_EQ(sizeof(SF), 80u);
  const size_t b[] = {offsetof(B, a), offsetof(B, w), offsetof(B, c), offsetof(B, M),
                      offsetof(B, N), offsetof(B, K), offsetof(B, first_block), offsetof(B, reserved)};
  const size_t f[] = {offsetof(F, a), offsetof(F, w), offsetof(F, c), offsetof(F, M),
                      offsetof(F, N), offsetof(F, K), offsetof(F, first_block), offsetof(F, reserved)};
  const size_t sb[] = {offsetof(SB, a), offsetof(SB, w), offsetof(SB, splitk_ws),
                       offsetof(SB, c), offsetof(SB, M), offsetof(SB, N),
                       offsetof(SB, K), offsetof(SB, reserved), offsetof(SB, counters)};
  const size_t sf[] = {offsetof(SF, a), offsetof(SF, w), offsetof(SF, splitk_ws),
                       offsetof(SF, c), offsetof(SF, M), offsetof(SF, N),
                       offsetof(SF, K), offsetof(SF, reserved), offsetof(SF, counters)};
  EXPECT_EQ(std::vector<size_t>(std::begin(b), std::end(b)),
            (std::vector<size_t>{0, 8, 16, 24, 32, 40, 48, 52}));
  EXPECT_EQ(std::vector<size_t>(std::begin(f), std::end(f)),
            (std::vector<size_t>{0, 8, 24, 32, 40, 48, 56, 60}));
  EXPECT_EQ(std::vector<size_t>(std::begin(sb), std::end(sb)),
            (std::vector<size_t>{0, 8, 16, 24, 32, 40, 48, 56, 64}));
  EXPECT_EQ(std::vector<size_t>(std::begin(sf), std::end(sf)),
            (std::vector<size_t>{0, 8, 24, 32, 40, 48, 56, 64, 72}));
}

// ---- launch sequences ----------------------------------------------------------------------------

constexpr const char* kBf16Gemm4096 =
    "velkora::gemm_core::gemm_kernel<velkora::gemm_core::ProjConfigFor<velkora::gemm_core::"
    "WDenseBf16, 0l, 4096, velkora::gemm_core::ProjPrefillLds, false> >";
constexpr const char* kBf16Gemm6144 =
    "velkora::gemm_core::gemm_kernel<velkora::gemm_core::ProjConfigFor<velkora::gemm_core::"
    "WDenseBf16, 0l, 6144, velkora::gemm_core::ProjPrefillLds, false> >";
constexpr const char* kFp8Gemm2048 =
    "velkora::gemm_core::gemm_kernel<velkora::gemm_core::ProjConfigFor<velkora::gemm_core::"
    "WDenseFp8, 2048l, 4096, velkora::gemm_core::ProjPrefillLds, false> >";
constexpr const char* kActShuffle =
    "velkora::gemm_core::shuffle_blk32_kernel<32, 32, false, velkora::gemm_core::DenseALoader, ";

struct ShuffleArgs {
  DenseALoader loader;
  void* dst;
  int32_t dim, rows;
};
static_assert(sizeof(ShuffleArgs) == 32);

template <class P>
void expect_record(const vkrt::LaunchRecord& r, const char* kernel, uint32_t grid, const P& want) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, grid);
  EXPECT_EQ(r.grid.y, 1u);
  EXPECT_EQ(r.grid.z, 1u);
  EXPECT_EQ(r.block.x, 512u);
  EXPECT_EQ(r.block.y, 1u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(P));
  EXPECT_EQ(std::memcmp(r.params.data(), &want, sizeof(P)), 0) << kernel;
}

void expect_shuffle(const vkrt::LaunchRecord& r, uint32_t grid, const ShuffleArgs& want) {
  EXPECT_EQ(r.kernel.rfind(kActShuffle, 0), 0u) << r.kernel;
  EXPECT_EQ(r.grid.x, grid);
  EXPECT_EQ(r.block.x, 256u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(ShuffleArgs));
  const auto got = r.as<ShuffleArgs>();
  EXPECT_EQ(got.loader.src, want.loader.src);
  EXPECT_EQ(got.loader.ld, want.loader.ld);
  EXPECT_EQ(got.dst, want.dst);
  EXPECT_EQ(got.dim, want.dim);
  EXPECT_EQ(got.rows, want.rows);
}

TEST(ProjLaunch, PrefillSequences) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  using P = ProjConfigFor<WDenseBf16, 0, 4096, ProjPrefillLds, false>::Params;
  auto* a = fake<const vk::bf16>(0x100000);
  auto* w = fake<const vk::bf16>(0x200000);
  auto* c = fake<vk::bf16>(0x300000);
  void* scratch = fake<void>(0x400000);

  // M = 0: nothing, whatever the mode and even without scratch.
  for (ProjMode mode : {Prefill, PrefillShuffledA, Decode, static_cast<ProjMode>(7)})
    proj_gemm<WDenseBf16, 2048, 4096>("t", a, w, c, 0, mode, nullptr, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());

  struct Case {
    int64_t M;
    ProjMode mode;
    uint32_t shuffle_grid, gemm_grid;
  } cases[] = {{1, Prefill, 256 * 4096 / 2048, 16},
               {256, Prefill, 256 * 4096 / 2048, 16},
               {257, Prefill, 512 * 4096 / 2048, 32},
               {300, static_cast<ProjMode>(-3), 512 * 4096 / 2048, 32}};  // other modes: Prefill
  for (const auto& cs : cases) {
    proj_gemm<WDenseBf16, 2048, 4096>("t", a, w, c, cs.M, cs.mode, scratch, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 2u) << cs.M;
    expect_shuffle(recs[0], cs.shuffle_grid,
                   {{a, 4096}, scratch, 128, static_cast<int32_t>(cs.M)});
    expect_record(recs[1], kBf16Gemm4096, cs.gemm_grid,
                  P{static_cast<const vk::bf16*>(scratch), w, c, cs.M, 2048, 4096, 0, 0});
  }

  // PrefillShuffledA runs the GEMM alone on A as given; the scratch is not needed.
  proj_gemm<WDenseBf16, 2048, 4096>("t", a, w, c, 257, PrefillShuffledA, nullptr, nullptr);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  expect_record(recs[0], kBf16Gemm4096, 32, P{a, w, c, 257, 2048, 4096, 0, 0});
}

// bf16 launchers at one K share a kernel and differ in N and the grid; fp8 launchers carry N in the
// kernel too.
TEST(ProjLaunch, PrefillLaunchersAtOutputProjectionShapes) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  using P6 = ProjConfigFor<WDenseBf16, 0, 6144, ProjPrefillLds, false>::Params;
  using PF = ProjConfigFor<WDenseFp8, 2048, 4096, ProjPrefillLds, false>::Params;
  auto* a = fake<const vk::bf16>(0x100000);
  auto* w = fake<const vk::bf16>(0x200000);
  auto* c = fake<vk::bf16>(0x300000);
  const Fp8Weight w8{fake<const uint8_t>(0x500000), fake<const vk::bf16>(0x600000)};

  (void)launch_proj_prefill<WDenseBf16, 5120, 6144>(a, w, c, 257, nullptr);
  (void)launch_proj_prefill<WDenseBf16, 2560, 6144>(a, w, c, 257, nullptr);
  (void)launch_proj_prefill<WDenseFp8, 2048, 4096>(a, w8, c, 1, nullptr);
  (void)launch_proj_prefill<WDenseFp8, 5120, 6144>(a, w8, c, 1, nullptr);
  (void)launch_proj_prefill<WDenseFp8, 2560, 6144>(a, w8, c, 513, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 5u);
  expect_record(recs[0], kBf16Gemm6144, 2 * 40, P6{a, w, c, 257, 5120, 6144, 0, 0});
  expect_record(recs[1], kBf16Gemm6144, 2 * 20, P6{a, w, c, 257, 2560, 6144, 0, 0});
  expect_record(recs[2], kFp8Gemm2048, 16, PF{a, w8, c, 1, 2048, 4096, 0, 0});
  EXPECT_NE(recs[3].kernel.find("WDenseFp8, 5120l, 6144"), std::string::npos) << recs[3].kernel;
  EXPECT_EQ(recs[3].grid.x, 40u);
  EXPECT_NE(recs[4].kernel.find("WDenseFp8, 2560l, 6144"), std::string::npos) << recs[4].kernel;
  EXPECT_EQ(recs[4].grid.x, 3u * 20u);
  EXPECT_EQ(recs[4].params.size(), 72u);
  EXPECT_EQ(recs[4].as<PF>().N, 2560);
}

TEST(ProjLaunchDeath, PrefillWithoutScratch) {
  auto run = [] {
    proj_gemm<WDenseBf16, 2048, 4096>("qkv_proj", fake<const vk::bf16>(0x1000),
                                      fake<const vk::bf16>(0x2000), fake<vk::bf16>(0x3000), 5,
                                      Prefill, nullptr, nullptr);
  };
  EXPECT_DEATH(run(), velkora::test::fatal_regex(
                         "csrc\\gemm_core\\gemm_proj_core", 365,
                         "qkv_proj prefill needs a_scratch of proj_scratch_bytes(M) (got null)"));
}

// The entries' own row bound, proj_rows.h's (the one the operators' checks take theirs from): a
// row count past it stops before the first step, in each mode; the bound itself launches. 2048 x
// 4096: decode 65535 row blocks of 32; prefill the re-layout's 2^31 - 1 blocks of 2048 values,
// 1073741823 rows, in whole 256-row tiles.
TEST(ProjLaunchDeath, RowsPastTheChainsBound) {
  constexpr int64_t kDecode = 65535 * 32, kPrefill = 1073741823 / 256 * 256;
  static_assert(proj_max_rows(2048, 4096, Decode) == kDecode);
  static_assert(proj_max_rows(2048, 4096, Prefill) == kPrefill);
  auto run = [](int64_t M, ProjMode mode) {
    return [=] {
      proj_gemm<WDenseBf16, 2048, 4096>("qkv_proj", fake<const vk::bf16>(0x1000),
                                        fake<const vk::bf16>(0x2000), fake<vk::bf16>(0x3000), M,
                                        mode, fake<void>(0x4000), nullptr);
    };
  };
  auto report = [](const char* name, int64_t max, int64_t M) {
    return velkora::test::fatal_regex("csrc\\gemm_core\\gemm_proj_core", 827,
                                      std::string(name) + ": M must lie in 0.." +
                                          std::to_string(max) + " (got " + std::to_string(M) + ")");
  };
  EXPECT_DEATH(run(kDecode + 1, Decode)(), report("qkv_proj", kDecode, kDecode + 1));
  EXPECT_DEATH(run(kPrefill + 1, Prefill)(), report("qkv_proj", kPrefill, kPrefill + 1));
  EXPECT_DEATH(run(kPrefill + 1, PrefillShuffledA)(), report("qkv_proj", kPrefill, kPrefill + 1));
  EXPECT_DEATH(run(-1, Decode)(), report("qkv_proj", kDecode, -1));
  auto decode_half = [] {
    (void)proj_gemm_decode<WDenseBf16, 2048, 4096>(fake<const vk::bf16>(0x1000),
                                                   fake<const vk::bf16>(0x2000),
                                                   fake<vk::bf16>(0x3000), kDecode + 1, nullptr,
                                                   fake<float>(0x4000));
  };
  EXPECT_DEATH(decode_half(), report("proj_gemm_decode", kDecode, kDecode + 1));
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  run(kDecode, Decode)();
  run(kPrefill, Prefill)();
  const auto recs = vkrt::take_launches();
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0].grid.y, 65535u);
  for (const auto& r : recs) EXPECT_EQ(r.status, hipSuccess) << r.kernel;
}

// ---- numerics ------------------------------------------------------------------------------------

TEST(Fp8Decode, BranchFreeDecodeMatchesTheDeviceLayer) {
  for (uint32_t v = 0; v < 256; ++v) {
    const float want = vk::fp8_e4m3_to_float(static_cast<uint8_t>(v));
    const float got = fp8_e4m3_decode(v);
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got)) << v;
    else
      EXPECT_EQ(vk::float_bits(got), vk::float_bits(want)) << v;
  }
  EXPECT_EQ(fp8_e4m3_decode(0x7e), 448.0f);
  EXPECT_EQ(fp8_e4m3_decode(0x01), std::ldexp(1.0f, -9));
}

// What the fp8 stager writes to LDS: bf16(value x scale), the fp32 product rounded to nearest even,
// for every code in every one of a thread's 8 columns, over scales that take the fp16 path (normal,
// subnormal, just below 2^120) and those that must not (2^120 and up, infinities, NaN); a NaN code
// anywhere in a thread's 8 bytes gives NaN at its column and leaves the other columns exact.
TEST(Fp8Decode, StagerWritesBf16OfValueTimesScale) {
  using Stage = PrefillWeightStage<WDenseFp8>;
  const uint16_t scales[] = {0x3f80, 0x3bc1, 0xbe55, 0x0001, 0x807f, 0x0080, 0x4b3f,
                             0x7b7f, 0xfb7f, 0x7b80, 0x7f7f, 0x7f80, 0xff80, 0x7fc0,
                             0x0000, 0x8000};
  std::mt19937 rng(7);
  for (const uint16_t sb : scales) {
    const float scale = bf16_value(sb);
    for (uint32_t code = 0; code < 256; ++code) {
      for (int col = 0; col < 8; ++col) {
        uint8_t bytes[8];
        for (auto& b : bytes) do b = static_cast<uint8_t>(rng()); while ((b & 0x7f) == 0x7f);
        bytes[col] = static_cast<uint8_t>(code);
        Stage::Regs r;
        std::memcpy(&r.b, bytes, 8);
        r.scale = scale;
        const vk::u32x4 out = Stage::value(r, 0, 0);
        for (int c = 0; c < 8; ++c) {
          const uint16_t got = static_cast<uint16_t>(out[c / 2] >> (16 * (c % 2)));
          const float want = vk::fp8_e4m3_to_float(bytes[c]) * scale;
          if (std::isnan(want)) {
            EXPECT_EQ(got & 0x7fff, 0x7fc0) << std::hex << "scale " << sb << " code " << +bytes[c];
          } else {
            ASSERT_EQ(got, vk::bf16::from_float(want).bits)
                << std::hex << "scale " << sb << " code " << +bytes[c] << " column " << std::dec << c;
          }
        }
      }
    }
  }
}

// Inputs of one projection: A (M x K, bf16), a bf16 or fp8 weight (N x K) with its dequantized
// values, and the double reference.
struct Problem {
  int64_t M, N, K;
  std::vector<uint16_t> a;      // row-major bf16 bits
  std::vector<uint16_t> w16;    // bf16 weight bits
  std::vector<uint8_t> w8;      // fp8 weight bytes
  std::vector<uint16_t> scales; // (N/128) x (K/128) bf16 bits
  velkora::test::Reference ref;

  Problem(int64_t m, int64_t n, int64_t k, bool fp8, uint32_t seed) : M(m), N(n), K(k) {
    std::mt19937 rng(seed);
    velkora::test::UniformReal<float> u(-1.0f, 1.0f);
    a.resize(M * K);
    std::vector<double> ad(M * K), wd(N * K);
    for (int64_t i = 0; i < M * K; ++i) {
      a[i] = bf16_bits(u(rng));
      ad[i] = bf16_value(a[i]);
    }
    if (fp8) {
      const int64_t kb = K / 128;
      scales.resize((N / 128) * kb);
      for (auto& s : scales) s = bf16_bits(std::ldexp(0.5f + 0.75f * (u(rng) + 1.0f), -8));
      w8.resize(N * K);
      for (int64_t n = 0; n < N; ++n)
        for (int64_t k = 0; k < K; ++k) {
          uint8_t b;
          do b = static_cast<uint8_t>(rng()); while ((b & 0x7f) == 0x7f);  // no NaN codes
          w8[n * K + k] = b;
          wd[n * K + k] = static_cast<double>(vk::fp8_e4m3_to_float(b)) *
                          bf16_value(scales[(n / 128) * kb + k / 128]);
        }
    } else {
      w16.resize(N * K);
      for (int64_t i = 0; i < N * K; ++i) {
        w16[i] = bf16_bits(u(rng));
        wd[i] = bf16_value(w16[i]);
      }
    }
    ref = velkora::test::reference_gemm(ad, wd, M, N, K);
  }
};

constexpr uint16_t kSentinel = 0x7fa5;  // a NaN the kernel never produces

// Compares C (R x N with rows past M expected untouched) against the reference, over the tiles for
// which `checked(row, col)` holds.
template <class Pred>
void expect_output(const Problem& p, const std::vector<uint16_t>& c, int64_t rows, Pred checked) {
  int64_t bad = 0;
  for (int64_t m = 0; m < rows; ++m)
    for (int64_t n = 0; n < p.N; ++n) {
      const uint16_t got = c[m * p.N + n];
      if (m >= p.M || !checked(m, n)) {
        if (got != kSentinel && bad++ < 5) ADD_FAILURE() << "written outside: " << m << "," << n;
        continue;
      }
      const double ref = p.ref.c[m * p.N + n];
      const double tol = velkora::test::tolerance(ref, p.ref.spread[m * p.N + n]);
      if (!(std::fabs(bf16_value(got) - ref) <= tol) && bad++ < 5)
        ADD_FAILURE() << "C[" << m << "," << n << "] = " << bf16_value(got) << ", want " << ref
                      << " +- " << tol;
    }
  EXPECT_EQ(bad, 0);
}

// Re-lays the weight through the library's launchers and returns what the GEMM takes.
template <class W>
struct DeviceWeight;
template <>
struct DeviceWeight<WDenseBf16> {
  DeviceBuffer<uint16_t> src, dst;
  explicit DeviceWeight(const Problem& p) : src(p.w16), dst(p.w16.size()) {
    launch_shuffle_blk32_w<DenseALoader, 0, 0>(
        DenseALoader{reinterpret_cast<const vk::bf16*>(src.get()), static_cast<int32_t>(p.K)},
        dst.get(), p.N, p.K, nullptr, 0);
  }
  const vk::bf16* arg() const { return reinterpret_cast<const vk::bf16*>(dst.get()); }
};
template <>
struct DeviceWeight<WDenseFp8> {
  DeviceBuffer<uint8_t> src, dst;
  DeviceBuffer<uint16_t> scales_src, scales;
  explicit DeviceWeight(const Problem& p)
      : src(p.w8), dst(p.w8.size()), scales_src(p.scales), scales(p.scales.size()) {
    launch_shuffle_blk32_w<Fp8ChunkLoader, 0, 0>(
        Fp8ChunkLoader{src.get(), static_cast<int32_t>(p.K)}, dst.get(), p.N, p.K, nullptr, 0);
    velkora::proj_scale_shuffle_fp8(scales_src.get(), scales.get(), p.N, p.K, nullptr);
  }
  Fp8Weight arg() const {
    return Fp8Weight{dst.get(), reinterpret_cast<const vk::bf16*>(scales.get())};
  }
};

// Prefill through the entry: the activation re-layout into the scratch, then the GEMM.
template <class W, int64_t N, int64_t K>
void run_prefill_case(int64_t M, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << (__is_same(W, WDenseFp8) ? "fp8" : "bf16") << " M=" << M
                                  << " N=" << N << " K=" << K);
  const Problem p(M, N, K, __is_same(W, WDenseFp8), seed);
  const int64_t R = (M + 255) / 256 * 256;
  DeviceWeight<W> w(p);
  DeviceBuffer<uint16_t> a(p.a), scratch(R * K), c(R * N);
  scratch.fill(0x7fc0);  // NaN: every pad row the GEMM reads must come from the re-layout
  c.fill(kSentinel);
  proj_gemm<W, N, K>("test", reinterpret_cast<const vk::bf16*>(a.get()), w.arg(),
                     reinterpret_cast<vk::bf16*>(c.get()), M, Prefill, scratch.get(), nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  expect_output(p, c.host(), R, [](int64_t, int64_t) { return true; });
}

TEST(ProjPrefillGemm, Bf16SmallShapes) {
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 7});
  run_prefill_case<WDenseBf16, 256, 256>(300, 1);
  run_prefill_case<WDenseBf16, 256, 256>(1, 2);
  run_prefill_case<WDenseBf16, 128, 128>(255, 3);
}

TEST(ProjPrefillGemm, Fp8SmallShapes) {
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 11});
  run_prefill_case<WDenseFp8, 256, 256>(300, 4);  // two scale blocks along N and along K
  run_prefill_case<WDenseFp8, 128, 384>(17, 5);
}

// Waves that finish the last K step early go on to stage their output in LDS the other waves may
// still be reading: with the last waves of each block running first, the result stays exact.
TEST(ProjPrefillGemm, LaterWavesRunningAhead) {
  vkrt::ScopedOptions o({.order = vkrt::Order::Reverse});
  run_prefill_case<WDenseBf16, 256, 256>(300, 12);
  run_prefill_case<WDenseFp8, 128, 384>(17, 13);
}

// One block reads its A panel and its weight panel once, with 16-byte (A, bf16 W) or 8-byte (fp8 W)
// loads, and writes only its rows below M.
TEST(ProjPrefillGemm, EachBlockReadsItsPanelsOnce) {
  constexpr int64_t M = 300, N = 256, K = 256, R = 512;
  const Problem pb(M, N, K, false, 31), pf(M, N, K, true, 32);
  DeviceWeight<WDenseBf16> wb(pb);
  DeviceWeight<WDenseFp8> wf(pf);
  DeviceBuffer<uint16_t> a(velkora::test::to_blk32<uint16_t>(pb.a, M, R, K, 256, 0)), c(R * N);
  vkrt::ScopedOptions o({.record = true, .count_traffic = true,
                         .block_filter = [](dim3 b) { return b.x == 3; }});  // rows 256..511
  (void)launch_proj_prefill<WDenseBf16, N, K>(reinterpret_cast<const vk::bf16*>(a.get()), wb.arg(),
                                              reinterpret_cast<vk::bf16*>(c.get()), M, nullptr);
  (void)launch_proj_prefill<WDenseFp8, N, K>(reinterpret_cast<const vk::bf16*>(a.get()), wf.arg(),
                                             reinterpret_cast<vk::bf16*>(c.get()), M, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].blocks_run, 1u);
  EXPECT_EQ(recs[0].bytes_read, static_cast<uint64_t>(256 * K * 2 + 128 * K * 2));
  EXPECT_EQ(recs[1].bytes_read, static_cast<uint64_t>(256 * K * 2 + 128 * K));
  for (const auto& r : recs) EXPECT_EQ(r.bytes_written, static_cast<uint64_t>((M - 256) * 128 * 2));
}

// A already in the activation form with NaN in every pad row: rows below M are exact, rows at and
// past M are never written.
TEST(ProjPrefillGemm, NanPadRowsNeverReachTheOutput) {
  constexpr int64_t M = 200, N = 256, K = 128, R = 256;
  const Problem p(M, N, K, false, 9);
  DeviceWeight<WDenseBf16> w(p);
  DeviceBuffer<uint16_t> a(velkora::test::to_blk32<uint16_t>(p.a, M, R, K, 256, 0xffc0));
  DeviceBuffer<uint16_t> c(R * N);
  c.fill(kSentinel);
  proj_gemm<WDenseBf16, N, K>("test", reinterpret_cast<const vk::bf16*>(a.get()), w.arg(),
                              reinterpret_cast<vk::bf16*>(c.get()), M, PrefillShuffledA, nullptr,
                              nullptr);
  expect_output(p, c.host(), R, [](int64_t, int64_t) { return true; });
}

// Real shapes on chosen tiles: the compiled instances over the full K, with A and the weight laid
// out by the test's own writer; only the chosen blocks run, every other tile stays unwritten.
template <class W, int64_t N, int64_t K>
void run_real_shape(int64_t M, std::vector<uint32_t> blocks, uint32_t seed) {
  const bool fp8 = __is_same(W, WDenseFp8);
  const Problem p(M, 0, K, fp8, seed);  // A only; the weight is built for the chosen tiles below
  const int64_t R = (M + 255) / 256 * 256, tiles_n = N / 128;
  // Weight: random in the chosen column tiles' panels, zero elsewhere (never read there).
  std::mt19937 rng(seed + 1);
  velkora::test::UniformReal<float> u(-1.0f, 1.0f);
  std::vector<uint16_t> w16(fp8 ? 0 : N * K, 0);
  std::vector<uint8_t> w8(fp8 ? N * K : 0, 0);
  std::vector<uint16_t> scales(fp8 ? (N / 128) * (K / 128) : 0, bf16_bits(1.0f));
  std::vector<double> ad(M * K), wd;
  for (int64_t i = 0; i < M * K; ++i) ad[i] = bf16_value(p.a[i]);
  std::vector<int64_t> cols;
  for (uint32_t b : blocks) cols.push_back(b % tiles_n);
  for (auto& s : scales) s = bf16_bits(std::ldexp(0.5f + 0.75f * (u(rng) + 1.0f), -7));
  for (int64_t bn : cols)
    for (int64_t n = bn * 128; n < bn * 128 + 128; ++n)
      for (int64_t k = 0; k < K; ++k) {
        if (fp8) {
          uint8_t b;
          do b = static_cast<uint8_t>(rng()); while ((b & 0x7f) == 0x7f);
          w8[n * K + k] = b;
        } else {
          w16[n * K + k] = bf16_bits(u(rng));
        }
      }
  DeviceBuffer<uint16_t> a(velkora::test::to_blk32<uint16_t>(p.a, M, R, K, 256, 0x7fc0));
  DeviceBuffer<uint16_t> c(R * N);
  c.fill(kSentinel);
  DeviceBuffer<uint16_t> dw16(fp8 ? std::vector<uint16_t>{0}
                                  : velkora::test::to_blk32<uint16_t>(w16, N, N, K, 128, 0));
  DeviceBuffer<uint8_t> dw8(fp8 ? velkora::test::to_blk32<uint8_t>(w8, N, N, K, 128, 0)
                                : std::vector<uint8_t>{0});
  DeviceBuffer<uint16_t> dscales(fp8 ? scales : std::vector<uint16_t>{0});
  {
    vkrt::ScopedOptions o({.block_filter = [blocks](dim3 b) {
      for (uint32_t x : blocks)
        if (b.x == x) return true;
      return false;
    }});
    if constexpr (__is_same(W, WDenseFp8))
      (void)launch_proj_prefill<W, N, K>(
          reinterpret_cast<const vk::bf16*>(a.get()),
          Fp8Weight{dw8.get(), reinterpret_cast<const vk::bf16*>(dscales.get())},
          reinterpret_cast<vk::bf16*>(c.get()), M, nullptr);
    else
      (void)launch_proj_prefill<W, N, K>(reinterpret_cast<const vk::bf16*>(a.get()),
                                         reinterpret_cast<const vk::bf16*>(dw16.get()),
                                         reinterpret_cast<vk::bf16*>(c.get()), M, nullptr);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
  }
  const auto out = c.host();
  // Reference over the chosen tiles only.
  int64_t bad = 0;
  for (int64_t m = 0; m < R; ++m)
    for (int64_t n = 0; n < N; ++n) {
      const uint16_t got = out[m * N + n];
      bool chosen = false;
      for (uint32_t b : blocks)
        chosen |= (m / 256 == b / tiles_n) && (n / 128 == b % tiles_n);
      if (!chosen || m >= M) {
        if (got != kSentinel && bad++ < 5) ADD_FAILURE() << "written outside: " << m << "," << n;
        continue;
      }
      double s = 0, q = 0;
      for (int64_t k = 0; k < K; ++k) {
        const double wv =
            fp8 ? static_cast<double>(vk::fp8_e4m3_to_float(w8[n * K + k])) *
                      bf16_value(scales[(n / 128) * (K / 128) + k / 128])
                : bf16_value(w16[n * K + k]);
        const double pr = ad[m * K + k] * wv;
        s += pr;
        q += pr * pr;
      }
      const double tol = velkora::test::tolerance(s, std::sqrt(q));
      if (!(std::fabs(bf16_value(got) - s) <= tol) && bad++ < 5)
        ADD_FAILURE() << "C[" << m << "," << n << "] = " << bf16_value(got) << ", want " << s;
    }
  EXPECT_EQ(bad, 0);
}

TEST(ProjPrefillGemm, RealShapesOnChosenTiles) {
  // Under the sanitizers each shape runs its last tile alone: the partial row tile at the end of
  // the width, where the bounds are; a full tile runs the same code at a smaller offset.
  using velkora::test::kSanitized;
  // (2048, 4096) bf16, M = 300: tile (0, 0) and the last tile of the partial second row tile.
  run_real_shape<WDenseBf16, 2048, 4096>(
      300, kSanitized ? std::vector<uint32_t>{16 + 15} : std::vector<uint32_t>{0, 16 + 15}, 21);
  // (2560, 6144) fp8, M = 260: a middle column tile of row tile 0, the last of row tile 1.
  run_real_shape<WDenseFp8, 2560, 6144>(
      260, kSanitized ? std::vector<uint32_t>{20 + 19} : std::vector<uint32_t>{7, 20 + 19}, 22);
}

}  // namespace
