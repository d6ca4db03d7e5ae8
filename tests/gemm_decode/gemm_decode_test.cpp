// The decode half of the projection chain: the split rule and its launches (through the launch
// record), the results of every weight form and format against a double reference, the agreement
// of the plain stream with every split rung (counter slot and reduction pass), the counter pool
// after each launch, and the fatal reports.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "gemm_core/gemm_entry_proj_decode.h"
#include "gemm_core/gemm_proj_kquant.h"
#include "kquant/kquant_reference.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/kquant_params.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace {

using namespace velkora::gemm_core;
using velkora::test::DeviceBuffer;
using velkora::test::fatal_regex;
using namespace velkora::test::proj;
using velkora::test::kSanitized;

template <class T>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}

// ---- the split rule ------------------------------------------------------------------------------

TEST(DecodeSplitRule, RungsByComputeUnits) {
  struct Case {
    int64_t N, K, cus;
    int sk;
  } cases[] = {
      {2048, 4096, 31, 0},   {2048, 4096, 32, 2},   {2048, 4096, 63, 2},  {2048, 4096, 64, 4},
      {2048, 4096, 127, 4},  {2048, 4096, 128, 8},  {2048, 4096, 1024, 8},
      {5120, 6144, 79, 0},   {5120, 6144, 80, 2},   {5120, 6144, 159, 2}, {5120, 6144, 160, 4},
      {5120, 6144, 319, 4},  {5120, 6144, 320, 8},
      {2560, 6144, 39, 0},   {2560, 6144, 40, 2},   {2560, 6144, 80, 4},  {2560, 6144, 160, 8},
      // K 2560: {2, 4, 10, 20}; T = 48
      {6144, 2560, 95, 0},   {6144, 2560, 96, 2},   {6144, 2560, 192, 4}, {6144, 2560, 479, 4},
      {6144, 2560, 480, 10}, {6144, 2560, 960, 20},
      // K 5120: {2, 4, 8, 10, 20}
      {6144, 5120, 384, 8},  {6144, 5120, 479, 8},  {6144, 5120, 480, 10}, {6144, 5120, 960, 20},
      // wider than 8192: never
      {9216, 4096, 1024, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(select_splitk_rung(c.N, c.K, c.cus), c.sk) << c.N << " " << c.K << " " << c.cus;
  const int k2560[] = {2, 4, 10, 20}, k5120[] = {2, 4, 8, 10, 20};
  std::vector<int> got2560, got5120;
  for (int r : kSplitkRungCandidates) {
    if (splitk_rung_compiled(2560, r)) got2560.push_back(r);
    if (splitk_rung_compiled(5120, r)) got5120.push_back(r);
  }
  EXPECT_EQ(got2560, std::vector<int>(std::begin(k2560), std::end(k2560)));
  EXPECT_EQ(got5120, std::vector<int>(std::begin(k5120), std::end(k5120)));
}

// In a fresh child with VELKORA_NUM_CUS set: the launches of one decode projection (N 2048, K 4096,
// M 1). Exits 0 when they are `want_kernel` with grid z = sk (or the plain stream for sk 0).
void run_with_cus(const char* cus, int sk) {
  setenv("VELKORA_NUM_CUS", cus, 1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  (void)proj_gemm_decode<WDenseBf16, 2048, 4096>(fake<vk::bf16>(0x1000), fake<vk::bf16>(0x2000),
                                                 fake<vk::bf16>(0x3000), 1, nullptr,
                                                 fake<float>(0x4000));
  auto recs = vkrt::take_launches();
  bool ok = recs.size() == 1 && recs[0].grid.x == 16 && recs[0].grid.y == 1 &&
            recs[0].block.x == 256;
  if (sk == 0) {
    ok = ok && recs[0].kernel.rfind("velkora::gemm_core::gemm_kernel<", 0) == 0 &&
         recs[0].kernel.find("WDenseBf16, 0l, 4096, velkora::gemm_core::ProjDecodeStream<16>, "
                             "false>") != std::string::npos;
  } else {
    ok = ok && recs[0].grid.z == static_cast<uint32_t>(sk) &&
         recs[0].kernel.find("proj_decode_splitk_kernel") != std::string::npos &&
         recs[0].kernel.find(", 4096, " + std::to_string(sk) + ", 16>") != std::string::npos;
    const auto p = recs[0].as<ProjSplitKConfigFor<WDenseBf16, 0, 4096, 2, 16>::Params>();
    ok = ok && p.counters != nullptr && p.N == 2048 && p.K == 4096 && p.M == 1 && p.reserved == 0;
  }
  if (!ok) fprintf(stderr, "unexpected launches for %s CUs\n", cus);
  std::_Exit(ok ? 0 : 1);
}

TEST(DecodeSplitRule, LaunchesByComputeUnitCount) {
  const struct {
    const char* cus;
    int sk;
  } cases[] = {{"31", 0}, {"32", 2}, {"64", 4}, {"128", 8}, {"1024", 8}};
  for (const auto& c : cases)
    EXPECT_EXIT(run_with_cus(c.cus, c.sk), testing::ExitedWithCode(0), "") << c.cus;
}

// ---- launch records ------------------------------------------------------------------------------

TEST(DecodeLaunch, RowsPerBlockAndRecord) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // N above 8192 never splits, whatever the count: the plain stream.
  for (int64_t M : {16, 17, 33}) {
    (void)launch_proj_decode_stream<WDenseBf16, 9216, 4096, 16>(
        "x", nullptr, fake<vk::bf16>(0x1000), fake<vk::bf16>(0x2000), fake<vk::bf16>(0x3000), M,
        nullptr);
  }
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].block.x, 256u);
  EXPECT_EQ(recs[0].grid.x, 72u);
  EXPECT_EQ(recs[0].grid.y, 1u);
  const auto p = recs[0].as<ProjConfigFor<WDenseBf16, 0, 4096, ProjDecodeStream<16>, false>::Params>();
  EXPECT_EQ(p.M, 16);
  EXPECT_EQ(p.N, 9216);
  EXPECT_EQ(p.K, 4096);
  EXPECT_EQ(p.first_block, 0);
  EXPECT_EQ(p.reserved, 0);
  EXPECT_EQ(p.row_stride, 0);  // a single projection's
  EXPECT_EQ(recs[1].grid.y, 2u);  // S 16 over 17 rows: ceil(17/16)
  EXPECT_EQ(recs[2].grid.y, 3u);
}

TEST(DecodeLaunch, EntryPicksSixteenOrThirtyTwoRows) {
  // The stream launcher's S follows M through proj_gemm_decode: 16 rows up to M 16, then 32.
  setenv("VELKORA_NUM_CUS", "20", 1);  // fewer than 2 x 40 column tiles: N 5120 stays plain
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const int32_t cus = velkora::device_num_cus();
  ASSERT_LT(cus, 2 * 20 + 1);
  for (int64_t M : {16, 17}) {
    (void)proj_gemm_decode<WDenseBf16, 5120, 6144>(fake<vk::bf16>(0x1000), fake<vk::bf16>(0x2000),
                                                   fake<vk::bf16>(0x3000), M, nullptr, nullptr);
  }
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].block.x, 256u);
  EXPECT_NE(recs[0].kernel.find("ProjDecodeStream<16>"), std::string::npos);
  EXPECT_EQ(recs[1].block.x, 512u);
  EXPECT_EQ(recs[1].grid.y, 1u);
  EXPECT_NE(recs[1].kernel.find("ProjDecodeStream<32>"), std::string::npos);
}

TEST(DecodeLaunch, CounterSlotUpTo4096TilesThenReductionPass) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  for (int64_t M : {3264, 3265})
    (void)dispatch_splitk_by_rung<WDenseBf16, 5120, 6144, 32>(
        2, fake<vk::bf16>(0x1000), fake<vk::bf16>(0x2000), fake<float>(0x4000),
        fake<vk::bf16>(0x3000), M, nullptr);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 3u);
  using P = ProjSplitKConfigFor<WDenseBf16, 0, 6144, 2, 32>::Params;
  EXPECT_EQ(recs[0].grid.x * recs[0].grid.y, 4080u);
  EXPECT_EQ(recs[0].grid.z, 2u);
  EXPECT_EQ(recs[0].block.x, 512u);
  EXPECT_NE(recs[0].as<P>().counters, nullptr);
  EXPECT_EQ(recs[1].grid.y, 103u);
  EXPECT_EQ(recs[1].as<P>().counters, nullptr);
  EXPECT_EQ(recs[2].kernel, "velkora::gemm_core::splitk_reduce_kernel<vk::bf16>");
  const int64_t count = 3265LL * 5120;
  EXPECT_EQ(recs[2].grid.x, static_cast<uint32_t>((count + 255) / 256));
  EXPECT_EQ(recs[2].block.x, 256u);
  struct R {
    const float* partials;
    vk::bf16* out;
    int64_t count;
    int32_t sk;
  };
  const R r = recs[2].as<R>();
  EXPECT_EQ(r.partials, fake<float>(0x4000));
  EXPECT_EQ(r.count, count);
  EXPECT_EQ(r.sk, 2);
}

// ---- the stream's own conversions ---------------------------------------------------------------

TEST(DecodeConversions, Fp8AndBf16MatchTheDeviceLayer) {
  using Core = DecodeCore<WDenseFp8, 2048, 4096, 16>;
  for (float scale : {1.0f, 0.0078125f, 3.0f})
    for (uint32_t v = 0; v < 256; ++v) {
      const float want = vk::fp8_e4m3_to_float(static_cast<uint8_t>(v)) * scale;
      const float got = Core::fp8_scaled(v, scale);
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << v;
      else
        EXPECT_EQ(vk::float_bits(got), vk::float_bits(want)) << v << " " << scale;
    }
  std::mt19937 rng(5);
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.5f, 3.3895314e38f, -3.4028235e38f, 1e-40f,
                           INFINITY, -INFINITY, NAN, -NAN, vk::bits_float(0x7fffffffu),
                           vk::bits_float(0x3f808000u), vk::bits_float(0x3f818000u)};
  for (int i = 0; i < 100000; ++i) xs.push_back(vk::bits_float(static_cast<uint32_t>(rng())));
  for (float x : xs) {
    // Every weight the streams round comes out of a float operation, so its NaNs are quiet.
    if (std::isnan(x)) x = vk::bits_float(vk::float_bits(x) | 0x00400000u);
    const uint32_t got = Core::bf16_bits(x) & 0xffffu, want = vk::bf16::from_float(x).bits;
    if (std::isnan(x))
      EXPECT_TRUE(std::isnan(vk::bf16::from_bits(static_cast<uint16_t>(got)).to_float()));
    else
      ASSERT_EQ(got, want) << vk::float_bits(x);
    // The unguarded rounding: the same bits for every value but NaN.
    if (!std::isnan(x)) {
      const uint32_t pair = Core::pack_quiet(x, -x);
      ASSERT_EQ(pair & 0xffffu, want) << vk::float_bits(x);
      ASSERT_EQ(pair >> 16, vk::bf16::from_float(-x).bits) << vk::float_bits(x);
    }
  }
  // ... and the NaNs the decoders make stay NaN: the canonical one and a bf16 scale's (payload in
  // the high 16 bits only), either sign.
  for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7fff0000u, 0xffff0000u, 0x7f810000u}) {
    const uint32_t pair = Core::pack_quiet(vk::bits_float(nan), vk::bits_float(nan));
    EXPECT_TRUE(std::isnan(vk::bf16::from_bits(static_cast<uint16_t>(pair)).to_float())) << nan;
    EXPECT_EQ(pair & 0xffffu, pair >> 16);
    EXPECT_EQ(pair & 0x8000u, (nan >> 16) & 0x8000u);
  }
  for (float s : {INFINITY, NAN, 1.0f})
    for (uint32_t v : {0x7fu, 0xffu})
      EXPECT_EQ(vk::float_bits(Core::fp8_scaled(v, s)), 0x7fc00000u) << v;
  EXPECT_EQ(vk::float_bits(Core::canonical_nan(vk::bits_float(0xfffe0000u))), 0x7fc00000u);
}

// Q3_K's values come from a table of the part's 8 possible values: the same bits as the product
// a x (u - 4) rounded to bf16 value by value, for every code, over scales a = d x s with the fp16
// d at its extremes (largest, smallest subnormal, zeros, infinities, NaN) and random, and every
// 6-bit s. Both parts of a lane take their own a.
TEST(DecodeConversions, Q3KTableMatchesTheRoundedProducts) {
  using Core = DecodeCore<WDenseKQuant<velkora::kQ3_K>, 0, 4096, 16>;
  std::mt19937 rng(9);
  std::vector<uint16_t> ds = {0x3c00, 0x7bff, 0xfbff, 0x0001, 0x8001, 0x0000, 0x8000,
                              0x7c00, 0xfc00, 0x7e00, 0x3555};
  for (int i = 0; i < 24; ++i) ds.push_back(static_cast<uint16_t>(rng()) & 0x7bffu);
  for (uint16_t d : ds)
    for (int sc = -32; sc < 32; ++sc) {
      const float a0 = vk::half_bits_to_float(d) * static_cast<float>(sc);
      const float a1 = vk::half_bits_to_float(d) * static_cast<float>(-1 - sc);
      const KQuantGroupScales s{{a0, a1}, {0.0f, 0.0f}};
      Core::Raw raw{};
      for (auto& c : raw.c0)
        for (int w = 0; w < 4; ++w) c[w] = static_cast<uint32_t>(rng());
      for (auto& c : raw.c1)
        for (int w = 0; w < 4; ++w) c[w] = static_cast<uint32_t>(rng());
      for (int gi = 0; gi < 4; ++gi)
        for (uint32_t p = 0; p < 2; ++p) {
          uint32_t uw[4], v[8];
          Core::part_bytes(raw, gi, p, uw);
          Core::part_group(raw, s, gi, p, v);
          for (int t = 0; t < 16; ++t) {
            const uint32_t u = (uw[t / 4] >> (8 * (t % 4))) & 0xffu;
            ASSERT_LT(u, 8u);
            const float want = (p ? a1 : a0) * static_cast<float>(static_cast<int>(u) - 4);
            const uint16_t got = static_cast<uint16_t>(v[t / 2] >> (16 * (t % 2)));
            if (std::isnan(want))
              ASSERT_TRUE(std::isnan(vk::bf16::from_bits(got).to_float())) << d << " " << sc;
            else
              ASSERT_EQ(got, vk::bf16::from_float(want).bits)
                  << "d " << d << " s " << sc << " part " << p << " code " << u;
          }
        }
    }
}

// ---- numerics ------------------------------------------------------------------------------------

// The reference values of the first `value_rows` rows (the ones a test checks).
TestWeight make_fp8(int64_t N, int64_t K, std::mt19937& rng, int64_t value_rows) {
  TestWeight t;
  std::vector<uint8_t> w(N * K);
  for (auto& b : w) {
    b = static_cast<uint8_t>(rng());
    if ((b & 0x7f) == 0x7f) b ^= 1;  // no NaN codes
  }
  std::vector<uint16_t> s((N / 128) * (K / 128));
  velkora::test::UniformReal<float> d(0.25f, 2.0f);
  for (auto& x : s) x = vk::bf16::from_float(d(rng) / 64).bits;
  t.value.reserve(value_rows * K);
  for (int64_t n = 0; n < value_rows; ++n)
    for (int64_t k = 0; k < K; ++k)
      t.value.push_back(vk::round_bf16(vk::fp8_e4m3_to_float(w[n * K + k]) *
                                       static_cast<float>(bfv(s[(n / 128) * (K / 128) + k / 128]))));
  DeviceBuffer<uint8_t> src(w);
  t.data = std::make_unique<DeviceBuffer<uint8_t>>(N * K);
  launch_shuffle_blk32_w<Fp8ChunkLoader, 2048, 4096>(src.get(), t.data->get(), nullptr);
  t.extra = std::make_unique<DeviceBuffer<uint8_t>>(s.size() * 2);
  (void)hipMemcpy(t.extra->get(), s.data(), s.size() * 2, hipMemcpyHostToDevice);
  return t;
}

constexpr int64_t kK = 4096;

// The split kernel of Cfg over the record's N / 128 column tiles, then the reduction pass into
// rec.c: the no-slot path of a split launch.
template <class Cfg>
void split_then_reduce(const typename Cfg::Params& rec) {
  constexpr int S = Cfg::kRows, SK = Cfg::kSplit;
  const int64_t M = rec.M, N = rec.N;
  (void)vk::launch<&proj_decode_splitk_kernel<Cfg>>(
      dim3(static_cast<uint32_t>(N / 128), static_cast<uint32_t>((M + S - 1) / S), SK),
      dim3(16 * S), 0, nullptr, rec);
  (void)vk::launch<&splitk_reduce_kernel<vk::bf16>>(
      dim3(static_cast<uint32_t>((M * N + 255) / 256)), dim3(256), 0, nullptr,
      static_cast<const float*>(rec.splitk_ws), rec.c, M * N, static_cast<int32_t>(SK));
}

// Plain stream at S 16 and 32, then every rung (with a counter slot and with the reduction pass),
// for one weight at M 1, 5 and 19 (or the rows given); N = Nt when the form fixes it (then only the
// first 2 column tiles run).
template <class W, int64_t Nt>
void check_weight(const TestWeight& t, int64_t N, const char* what, uint64_t seed,
                  std::vector<int64_t> rows = {1, 5, 19}) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  const int64_t cols = Nt != 0 ? 256 : N;
  for (int64_t M : rows) {
    auto a = random_bf16(M * kK, rng, 1.0f);
    std::vector<uint16_t> a_cut;
    // The reference of the checked columns (the weight's first `cols` rows), laid M x N.
    std::vector<double> want(M * N), mag(M * N);
    {
      const auto w = reference(a, t.value, M, cols, kK), g = magnitude(a, t.value, M, cols, kK);
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < cols; ++n)
          want[m * N + n] = w[m * cols + n], mag[m * N + n] = g[m * cols + n];
    }
    DeviceBuffer<uint16_t> da(a);
    DeviceBuffer<uint16_t> dc(M * N);
    DeviceBuffer<float> ws(20 * M * N);
    const auto* A = reinterpret_cast<const vk::bf16*>(da.get());
    auto* C = reinterpret_cast<vk::bf16*>(dc.get());
    const WeightArgT<W> w = weight_arg<W>(t);
    vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = seed + M,
                           .block_filter = [](dim3 b) { return b.x < 2 || Nt == 0; }});
    auto plain = [&](auto s_tag) {
      constexpr int S = decltype(s_tag)::value;
      dc.fill_bytes(0xff);
      const typename ProjConfigFor<W, Nt, kK, ProjDecodeStream<S>, false>::Params p{A, w, C, M, N,
                                                                                   kK, 0, 0};
      (void)launch_proj_decode_plain<W, Nt, kK, S, false>(p, nullptr);
      EXPECT_EQ(hipGetLastError(), hipSuccess);
      return dc.host();
    };
    const auto c16 = plain(std::integral_constant<int, 16>{});
    expect_close(c16, want, M, N, cols, mag, what);
    const auto c32 = plain(std::integral_constant<int, 32>{});
    EXPECT_EQ(c32, c16) << what << " M=" << M;  // the same sums in the same order

    auto rung = [&](auto sk_tag, bool slot) {
      constexpr int SK = decltype(sk_tag)::value;
      using Cfg = ProjSplitKConfigFor<W, Nt, kK, SK, 16>;
      dc.fill_bytes(0xff);
      const typename Cfg::Params rec{A, w, ws.get(), C, M, N, kK, 0, nullptr};
      if (slot) {
        (void)launch_proj_decode_splitk<W, Nt, kK, SK, 16>(rec, N, nullptr);
      } else {  // the no-slot path: the split kernel, then the reduction pass
        split_then_reduce<Cfg>(rec);
      }
      EXPECT_EQ(hipGetLastError(), hipSuccess);
      expect_pool_clear();
      return dc.host();
    };
    auto rungs = [&](auto sk_tag) {
      const auto with_slot = rung(sk_tag, true);
      if (Nt == 0) {
        const auto reduced = rung(sk_tag, false);
        EXPECT_EQ(with_slot, reduced) << what << " sk=" << decltype(sk_tag)::value;
      }
      expect_close(with_slot, want, M, N, cols, mag, what);
    };
    rungs(std::integral_constant<int, 2>{});
    rungs(std::integral_constant<int, 4>{});
    rungs(std::integral_constant<int, 8>{});
  }
}

TEST(DecodeNumerics, Bf16Weights) {
  std::mt19937 rng(11);
  const auto t = make_bf16(256, kK, rng);
  check_weight<WDenseBf16, 0>(t, 256, "bf16", 1);
}

TEST(DecodeNumerics, Fp8WeightsOnChosenTiles) {
  std::mt19937 rng(12);
  const auto t = make_fp8(2048, kK, rng, 256);  // the first 2 column tiles run
  check_weight<WDenseFp8, 2048>(t, 2048, "fp8", 2);
}

// One test per dense-projection format (ctest runs them side by side). Under the sanitizers each
// format runs M 19 alone (two row blocks, the second partial): M 1 and 5 take the same stream and
// rungs, which the bf16 weight runs there at every M.
class DecodeKQuant : public testing::TestWithParam<int32_t> {};

TEST_P(DecodeKQuant, EveryStreamAndRung) {
  velkora::test::with_format(GetParam(), [](auto q) {
    constexpr int Q = decltype(q)::value;
    const std::string what = velkora::test::format_name(Q);
    std::mt19937 rng(100 + Q);
    const auto t = make_kquant<Q>(128, kK, rng);
    check_weight<WDenseKQuant<Q>, 0>(t, 128, what.c_str(), 3 + Q,
                                     kSanitized ? std::vector<int64_t>{19}
                                                : std::vector<int64_t>{1, 5, 19});
  });
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, DecodeKQuant,
                         testing::ValuesIn(velkora::test::kDenseProjectionFormats),
                         velkora::test::format_param_name);

// Q3_K and Q5_K load a unit's scale bytes and super-block scales with its chunks, a trip ahead of
// its decode, from the half of the 256-column block the unit lies in: split kernels whose slices
// start in the second half of a block (K 6144 in 16 slices of three 128-column units) or are one
// unit each (K 4096 in 32 slices), at S 16 (two row blocks) and 32, through the reduction pass,
// against the reference.
template <int Q, int64_t K, int SK, int S>
void check_slices(const TestWeight& t, const std::vector<uint16_t>& a, int64_t M,
                  const std::vector<double>& want, const std::vector<double>& mag) {
  using W = WDenseKQuant<Q>;
  using Cfg = ProjSplitKConfigFor<W, 0, static_cast<int>(K), SK, S>;
  constexpr int64_t N = 128;
  DeviceBuffer<uint16_t> da(a), dc(M * N);
  DeviceBuffer<float> ws(SK * M * N);
  dc.fill_bytes(0xff);
  auto* C = reinterpret_cast<vk::bf16*>(dc.get());
  const typename Cfg::Params rec{reinterpret_cast<const vk::bf16*>(da.get()),
                                 weight_arg<W>(t), ws.get(), C, M, N, K, 0, nullptr};
  split_then_reduce<Cfg>(rec);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  const std::string what = velkora::test::format_name(Q) + " K=" + std::to_string(K) +
                           " sk=" + std::to_string(SK) + " S=" + std::to_string(S);
  expect_close(dc.host(), want, M, N, N, mag, what.c_str());
}

template <int Q>
void check_slices_inside_blocks() {
  std::mt19937 rng(300 + Q);
  auto depth = [&](auto k_tag, auto sk_tag) {
    constexpr int64_t K = decltype(k_tag)::value, M = 19;
    constexpr int SK = decltype(sk_tag)::value;
    const auto t = make_kquant<Q>(128, K, rng);
    const auto a = random_bf16(M * K, rng, 1.0f);
    const auto want = reference(a, t.value, M, 128, K), mag = magnitude(a, t.value, M, 128, K);
    check_slices<Q, K, SK, 16>(t, a, M, want, mag);
    check_slices<Q, K, SK, 32>(t, a, M, want, mag);
  };
  depth(std::integral_constant<int64_t, 6144>{}, std::integral_constant<int, 16>{});
  depth(std::integral_constant<int64_t, 4096>{}, std::integral_constant<int, 32>{});
}

TEST(DecodeKQuantAhead, SlicesStartingInsideABlock) {
  check_slices_inside_blocks<velkora::kQ3_K>();
  check_slices_inside_blocks<velkora::kQ5_K>();
}

// The other formats load a block's meta row and the row's super-block scales (4, 2 or no bytes
// a row: Q4_K, IQ4_XS, IQ4_NL) at the top of a slice's first trip, from the half of the block the
// slice starts in, and again at each block's first unit: the same slices.
TEST(DecodeKQuantMeta, SlicesStartingInsideABlock) {
  check_slices_inside_blocks<velkora::kQ4_K>();
  check_slices_inside_blocks<velkora::kIQ4_XS>();
  check_slices_inside_blocks<velkora::kIQ4_NL>();
}

// The band split (Hidden256's wide rung at 16 slices and up to 16 rows) against the split kernel
// of the same factor through the reduction pass, on a 256 x 4096 weight of every form: bit for
// bit at 1, 5 and 16 rows, blocks in random order, and no byte of the workspace written.
template <class W>
void check_band(const TestWeight& t, uint64_t seed, const std::string& what) {
  constexpr int SK = 16;
  constexpr int64_t N = 256;
  using Cfg = ProjSplitKConfigFor<W, 0, kK, SK, 16>;
  std::mt19937 rng(static_cast<uint32_t>(seed));
  for (int64_t M : {1, 5, 16}) {
    DeviceBuffer<uint16_t> da(random_bf16(M * kK, rng, 1.0f)), split(M * N), band(M * N);
    DeviceBuffer<float> ws(SK * M * N);
    const auto* A = reinterpret_cast<const vk::bf16*>(da.get());
    const WeightArgT<W> w = weight_arg<W>(t);
    vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = seed + M});
    const typename Cfg::Params rec{A, w, ws.get(), reinterpret_cast<vk::bf16*>(split.get()),
                                   M, N, kK, 0, nullptr};
    split_then_reduce<Cfg>(rec);
    ws.fill_bytes(0xa5);
    typename Cfg::Params rb = rec;
    rb.c = reinterpret_cast<vk::bf16*>(band.get());
    (void)launch_proj_decode_band<W, 0, kK, SK>(rb, N, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    EXPECT_EQ(band.host(), split.host()) << what << " M=" << M;
    const auto left = ws.host();
    std::vector<uint8_t> bytes(left.size() * 4);
    std::memcpy(bytes.data(), left.data(), bytes.size());
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xa5; }))
        << what << " M=" << M << ": the band split wrote the workspace";
  }
}

TEST(DecodeBand, SameBitsAsTheSplitKernel) {
  std::mt19937 rng(21);
  check_band<WDenseBf16>(make_bf16(256, kK, rng), 31, "bf16");
  for (int32_t fmt : velkora::test::kDenseProjectionFormats)
    velkora::test::with_format(fmt, [&](auto q) {
      constexpr int Q = decltype(q)::value;
      check_band<WDenseKQuant<Q>>(make_kquant<Q>(256, kK, rng), 40 + Q,
                                  velkora::test::format_name(Q));
    });
}

// The k-quant prefill GEMM (the stager decodes the planes into the LDS tiles), through the format
// switch, on the first 128-column tile of the (2048, 4096) instance, at M 3 (one row tile) and 260
// (a full one and a partial one), one test per format. A row tile stages the same 256 rows of the
// re-laid activation whatever M is, so under the sanitizers M 3 alone shows each format's stager.
class KQuantPrefill : public testing::TestWithParam<int32_t> {};

TEST_P(KQuantPrefill, FirstColumnTile) {
  velkora::test::with_format(GetParam(), [](auto q) {
    constexpr int Q = decltype(q)::value;
    const std::string what = velkora::test::format_name(Q);
    std::mt19937 rng(200 + Q);
    const auto t = make_kquant<Q>(128, kK, rng);
    const int64_t N = 2048;
    for (int64_t M : kSanitized ? std::vector<int64_t>{3} : std::vector<int64_t>{3, 260}) {
      auto a = random_bf16(M * kK, rng, 1.0f);
      const auto want = reference(a, t.value, M, 128, kK);
      const auto mag = magnitude(a, t.value, M, 128, kK);
      DeviceBuffer<uint16_t> da(a), dc(M * N);
      const int64_t R = (M + 255) / 256 * 256;
      DeviceBuffer<uint16_t> scratch(R * kK);
      launch_shuffle_blk32_a<DenseALoader, 0>(
          DenseALoader{reinterpret_cast<const vk::bf16*>(da.get()), static_cast<int32_t>(kK)},
          scratch.get(), R, kK, nullptr, M);
      vkrt::ScopedOptions o({.block_filter = [](dim3 b) { return b.x % 16 == 0; }});
      dc.fill_bytes(0xff);
      const hipError_t st = dispatch_proj_prefill_by_format<2048, 4096>(
          Q, reinterpret_cast<const vk::bf16*>(scratch.get()),
          reinterpret_cast<const uint32_t*>(t.data->get()), t.extra->get(),
          reinterpret_cast<vk::bf16*>(dc.get()), M, nullptr);
      EXPECT_EQ(st, hipSuccess);
      const auto got = dc.host();
      std::vector<uint16_t> tile(M * 128);
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < 128; ++n) tile[m * 128 + n] = got[m * N + n];
      expect_close(tile, want, M, 128, 128, mag, what.c_str());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, KQuantPrefill,
                         testing::ValuesIn(velkora::test::kDenseProjectionFormats),
                         velkora::test::format_param_name);

// ---- fatal reports -------------------------------------------------------------------------------

void split_without_workspace() {
  setenv("VELKORA_NUM_CUS", "1024", 1);
  (void)proj_gemm_decode<WDenseBf16, 2048, 4096>(fake<vk::bf16>(0x1000), fake<vk::bf16>(0x2000),
                                                 fake<vk::bf16>(0x3000), 1, nullptr, nullptr);
}
void rung_ten_at_4096() {
  (void)dispatch_splitk_by_rung<WDenseBf16, 2048, 4096, 16>(
      10, fake<vk::bf16>(0x1000), fake<vk::bf16>(0x2000), fake<float>(0x4000),
      fake<vk::bf16>(0x3000), 1, nullptr);
}
void decode_format(int32_t fmt) {
  (void)dispatch_proj_decode_by_format<2048, 4096>(fmt, nullptr, nullptr, nullptr, nullptr, 0,
                                                   nullptr, nullptr);
}
void prefill_format(int32_t fmt) {
  (void)dispatch_proj_prefill_by_format<2048, 4096>(fmt, nullptr, nullptr, nullptr, nullptr, 0,
                                                    nullptr);
}
void entry_format(int32_t fmt) {
  dispatch_proj_by_format<2048, 4096>(fmt, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "x", 2,
                                      nullptr);
}

const std::string kProjCore = "csrc\\gemm_core\\gemm_proj_core";

TEST(DecodeDeath, SplitWithoutWorkspace) {
  EXPECT_DEATH(split_without_workspace(),
               fatal_regex(kProjCore, 333,
                           "proj_gemm_decode decode needs splitk_ws at N=2048 (got null)"));
}

TEST(DecodeDeath, RungNotCompiled) {
  EXPECT_DEATH(rung_ten_at_4096(),
               fatal_regex(kProjCore, 315, "split-K decode: sk=10 is not a compiled rung for K=4096"));
}

TEST(DecodeDeath, FormatOutsideTheDenseProjectionSetBeforeAnythingElse) {
  // Q2_K with M = 0 and null pointers: the format is checked first.
  auto not_in_set = [](int32_t fmt) {
    return fatal_regex("csrc\\gemm_core\\gemm_entry_proj", 126,
                       "k-quant format " + std::to_string(fmt) +
                           " is not in this build's dense-projection set (kquant_sets)");
  };
  EXPECT_DEATH(decode_format(2), not_in_set(2));
  EXPECT_DEATH(prefill_format(2), not_in_set(2));
  EXPECT_DEATH(entry_format(2), not_in_set(2));
  for (int32_t fmt : {-1, 7, 9, 24}) EXPECT_DEATH(decode_format(fmt), not_in_set(fmt));
}

TEST(DecodeDispatch, FormatSwitchReachesTheFormatsChain) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const int32_t fmts[] = {3, 4, 5, 6, 8, 20, 23};
  for (int32_t f : fmts) {
    const hipError_t d = dispatch_proj_decode_by_format<2560, 6144>(
        f, fake<vk::bf16>(0x1000), fake<uint32_t>(0x2000), fake<uint8_t>(0x3000),
        fake<vk::bf16>(0x4000), 3, nullptr, fake<float>(0x5000));
    EXPECT_EQ(d, hipSuccess);
    const hipError_t p = dispatch_proj_prefill_by_format<2048, 4096>(
        f, fake<vk::bf16>(0x1000), fake<uint32_t>(0x2000), fake<uint8_t>(0x3000),
        fake<vk::bf16>(0x4000), 3, nullptr);
    EXPECT_EQ(p, hipSuccess);
  }
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 14u);
  for (size_t i = 0; i < 7; ++i) {
    const std::string q = "WDenseKQuant<" + std::to_string(fmts[i]) + ">";
    EXPECT_NE(recs[2 * i].kernel.find(q), std::string::npos) << recs[2 * i].kernel;
    EXPECT_NE(recs[2 * i].kernel.find(", 6144, "), std::string::npos);
    EXPECT_NE(recs[2 * i + 1].kernel.find(q + ", 0l, 4096, velkora::gemm_core::ProjPrefillLds, false"),
              std::string::npos)
        << recs[2 * i + 1].kernel;
    EXPECT_EQ(recs[2 * i + 1].grid.x, 16u);
    EXPECT_EQ(recs[2 * i + 1].block.x, 512u);
    const auto p = recs[2 * i].as<ProjSplitKConfigFor<WDenseKQuant<4>, 0, 6144, 2, 16>::Params>();
    EXPECT_EQ(p.w.quant, fake<uint32_t>(0x2000));
    EXPECT_EQ(p.w.meta, fake<uint8_t>(0x3000));
  }
}

// The prefill and decode switches return the status of their own launch: an error that an earlier
// call left pending is not theirs (and stays pending), a launch of theirs that fails is.
TEST(DecodeDispatch, FormatSwitchesReturnTheirLaunchStatus) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const auto* a = fake<vk::bf16>(0x1000);
  const auto* q = fake<uint32_t>(0x2000);
  const auto* m = fake<uint8_t>(0x3000);
  auto* c = fake<vk::bf16>(0x4000);
  (void)hipGetLastError();
  (void)vk::launch<&splitk_reduce_kernel<vk::bf16>>(
      dim3(0), dim3(256), 0, nullptr, static_cast<const float*>(nullptr), c, int64_t{0},
      int32_t{2});  // an empty grid: pending error
  // (5120, 6144) runs the plain stream below 80 compute units, so no workspace is needed.
  ASSERT_LT(velkora::device_num_cus(), 80);
  EXPECT_EQ((dispatch_proj_decode_by_format<5120, 6144>(4, a, q, m, c, 3, nullptr, nullptr)),
            hipSuccess);
  EXPECT_EQ((dispatch_proj_prefill_by_format<5120, 6144>(4, a, q, m, c, 3, nullptr)), hipSuccess);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  EXPECT_EQ(vkrt::take_launches().size(), 3u);
  // The decode stream refused by the device (a row count past the grid stops before it launches).
  vkrt::Options refused{.record = true, .record_only = true};
  refused.fail = {"velkora::gemm_core::gemm_kernel"};
  refused.fail_status = hipErrorInvalidConfiguration;
  vkrt::ScopedOptions f(refused);
  EXPECT_EQ((dispatch_proj_decode_by_format<5120, 6144>(4, a, q, m, c, 3, nullptr, nullptr)),
            hipErrorInvalidConfiguration);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  EXPECT_EQ(vkrt::take_launches().size(), 1u);
}

TEST(DecodeDispatch, EntryByModeThroughTheFormatSwitch) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // M = 0 with null buffers and scratch: nothing runs, nothing stops.
  dispatch_proj_by_format<2048, 4096>(6, nullptr, nullptr, nullptr, nullptr, nullptr, 0, "x", 0,
                                      nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
  // Decode (2): the decode half of the format; Prefill (0): re-lay A into the scratch, then the
  // format's prefill GEMM.
  dispatch_proj_by_format<2048, 4096>(6, fake<vk::bf16>(0x1000), fake<uint32_t>(0x2000),
                                      fake<uint8_t>(0x3000), fake<void>(0x10000),
                                      fake<vk::bf16>(0x4000), 3, "x", 2, nullptr);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].kernel.find("WDenseKQuant<6>, 0l, 4096"), std::string::npos) << recs[0].kernel;
  EXPECT_EQ(recs[0].block.x, 256u);
  dispatch_proj_by_format<2048, 4096>(6, fake<vk::bf16>(0x1000), fake<uint32_t>(0x2000),
                                      fake<uint8_t>(0x3000), fake<void>(0x10000),
                                      fake<vk::bf16>(0x4000), 3, "x", 0, nullptr);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[0].kernel.find("shuffle_blk32_kernel"), std::string::npos);
  EXPECT_NE(recs[1].kernel.find("WDenseKQuant<6>, 0l, 4096, velkora::gemm_core::ProjPrefillLds"),
            std::string::npos);
  using P = ProjConfigFor<WDenseKQuant<6>, 0, 4096, ProjPrefillLds, false>::Params;
  EXPECT_EQ(recs[1].as<P>().a, fake<vk::bf16>(0x10000));
}

}  // namespace
