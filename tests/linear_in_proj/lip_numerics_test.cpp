// The input projection on the CPU runtime against a plain double reference: random weights in each
// form, re-laid through the public exports, dequantised by the tests' own GGUF dequantiser
// (tests/kquant/kquant_reference.h) and multiplied in double; real shapes run a few chosen column
// tiles. Then split and unsplit decodes on exact data, bit for bit, with the pool's counters
// clear afterwards.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gemm_core/blk32_test_support.h"
#include "kquant/kquant_reference.h"
#include "lip_test_util.h"
#include "oproj/oproj_test_util.h"
#include "support/device_buffer.h"
#include "support/proj_reference.h"

namespace {

using namespace lip_test;
using oproj_test::later_launches_only;
using velkora::test::bf16_bits;
using velkora::test::bf16_value;
using velkora::test::DeviceBuffer;

constexpr uint16_t kSentinel = 0x7fa5;  // a NaN the kernels never produce

// Both operands reach the GEMM rounded to bf16 and the fp32 sum is rounded once to bf16 (see the
// output projection's tests): about six times the operand roundings' noise plus the output
// rounding; a wrong index or a lost K step misses by the order of the spread itself.
double tolerance(double ref, double spread) {
  return std::ldexp(std::fabs(ref), -8) + std::ldexp(spread, -6) + 1e-30;
}

const Shape& shape_of(int32_t geometry) {
  return kShapes[geometry == 0 ? 0 : geometry == 1 ? 1 : 2];
}

// A weight of one projection in checkpoint form (bf16; fp8 e4m3 with bf16 128 x 128 block scales;
// GGUF blocks), re-laid by the public exports; rows dequantised on demand.
struct Weight {
  Proj proj;
  int64_t N, K;
  std::vector<uint16_t> w16, scales;
  std::vector<uint8_t> w8;  // fp8 bytes or GGUF blocks
  DeviceBuffer<uint8_t> laid, laid_extra;

  static int64_t laid_bytes(const Proj& p, int64_t n, int64_t k) {
    return p.kquant() ? velkora_kquant_quant_bytes(p.fmt, n, k) : p.fp8() ? n * k : n * k * 2;
  }
  static int64_t extra_bytes(const Proj& p, int64_t n, int64_t k) {
    return p.kquant() ? velkora_kquant_meta_bytes(p.fmt, n, k) : p.fp8() ? (n / 128) * (k / 128) * 2 : 1;
  }

  // Random weights, or with `exact` small integers (bf16; Q8_0 with d = 1) whose products and
  // sums are exact in fp32.
  Weight(const Proj& p, const Shape& s, uint64_t seed, bool exact = false)
      : proj(p), N(p.width(s)), K(s.K), laid(laid_bytes(p, N, K)), laid_extra(extra_bytes(p, N, K)) {
    std::mt19937_64 rng(seed);
    if (p.fp8()) {
      w8.resize(N * K);
      for (auto& b : w8) do b = static_cast<uint8_t>(rng()); while ((b & 0x7f) == 0x7f);
      scales.resize((N / 128) * (K / 128));
      std::uniform_real_distribution<float> u(0.5f, 2.0f);
      for (auto& v : scales) v = bf16_bits(std::ldexp(u(rng), -8));
      DeviceBuffer<uint8_t> src(w8);
      DeviceBuffer<uint16_t> ssrc(scales);
      EXPECT_EQ(velkora_linear_in_proj_qz_shuffle_w_fp8(src.get(), laid.get(), nullptr), hipSuccess);
      EXPECT_EQ(velkora_proj_scale_shuffle_fp8(ssrc.get(), laid_extra.get(), N, K, nullptr),
                hipSuccess);
    } else if (p.kquant()) {
      w8 = kqref::random_rows(p.fmt, N, K, seed);
      if (exact) {  // Q8_0: d = 1, codes -3 .. 3
        for (size_t at = 0; at < w8.size(); at += 34) {
          w8[at] = 0x00;
          w8[at + 1] = 0x3c;
          for (int i = 0; i < 32; ++i) w8[at + 2 + i] = static_cast<uint8_t>(rng() % 7 - 3);
        }
      }
      DeviceBuffer<uint8_t> src(w8);
      const auto fn = p.kind == Proj::QzKQuant    ? velkora_linear_in_proj_qz_shuffle_w_kquant
                      : p.kind == Proj::QkvKQuant ? velkora_linear_in_proj_qkv_shuffle_w_kquant
                                                  : velkora_linear_in_proj_z_shuffle_w_kquant;
      EXPECT_EQ(fn(p.fmt, src.get(), laid.get(), laid_extra.get(), nullptr), hipSuccess);
    } else {
      w16.resize(N * K);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (auto& v : w16) v = bf16_bits(exact ? static_cast<float>(rng() % 7) - 3.0f : u(rng));
      DeviceBuffer<uint16_t> src(w16);
      EXPECT_EQ((p.kind == Proj::Ba ? velkora_linear_in_proj_ba_shuffle_w
                                    : velkora_linear_in_proj_shuffle_w)(src.get(), laid.get(),
                                                                         nullptr),
                hipSuccess);
    }
  }

  // Row n, dequantised.
  void row(int64_t n, std::vector<double>& out) const {
    out.resize(K);
    if (proj.kquant()) {
      std::vector<float> f(K);
      kqref::dequant_row(proj.fmt, w8.data() + n * kqref::row_bytes(proj.fmt, K), K, f.data());
      for (int64_t k = 0; k < K; ++k) out[k] = f[k];
      return;
    }
    for (int64_t k = 0; k < K; ++k)
      out[k] = proj.fp8() ? static_cast<double>(vk::fp8_e4m3_to_float(w8[n * K + k])) *
                                bf16_value(scales[(n / 128) * (K / 128) + k / 128])
                          : bf16_value(w16[n * K + k]);
  }

  void run(const void* A, void* scratch, void* out, int64_t M, int32_t mode) const {
    project(proj, A, laid.get(), laid_extra.get(), scratch, out, M, mode);
  }
};

// M random bf16 rows of K values in [-2, 2), or small integers with `exact`.
std::vector<uint16_t> activation(int64_t M, int64_t K, uint64_t seed, bool exact = false) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<uint16_t> a(M * K);
  for (auto& v : a) v = bf16_bits(exact ? static_cast<float>(rng() % 7) - 3.0f : u(rng));
  return a;
}

// Runs the entry in `mode` and checks the chosen 128-column tiles of the chosen rows (all rows
// when `rows` is empty) against the reference; every other output of the chosen rows stays
// untouched. PrefillShuffledA hands A over in the activation form of the blk32 layout.
void check_mode(const Weight& w, const std::vector<uint16_t>& a, int64_t M, int32_t mode,
                const std::set<int64_t>& tiles) {
  SCOPED_TRACE(testing::Message() << w.proj.name() << " M=" << M << " mode " << mode);
  const int64_t N = w.N, K = w.K, R = (M + 255) / 256 * 256;
  DeviceBuffer<uint16_t> x(mode == 1 ? velkora::test::to_blk32<uint16_t>(a, M, R, K, 256, 0) : a);
  DeviceBuffer<uint16_t> out(M * N);
  DeviceBuffer<uint8_t> scratch(velkora::linear_in_proj_scratch_bytes(M));
  scratch.fill_bytes(0xff);  // NaN: whatever the projection reads must have been written first
  out.fill(kSentinel);
  {
    // Prefill's re-layout runs whole; the GEMMs run only the chosen column tiles.
    const bool relay = mode != 1 && mode != 2;
    vkrt::ScopedOptions o({.order = vkrt::Order::Random,
                           .seed = static_cast<uint64_t>(M + mode),
                           .block_filter = later_launches_only(relay ? 1 : 0, [&](dim3 b) {
                             return tiles.count(b.x % (N / 128)) != 0;
                           })});
    w.run(x.get(), mode == 1 ? nullptr : scratch.get(), out.get(), M, mode);
  }
  const auto got = out.host();
  int64_t bad = 0;
  std::vector<double> wrow;
  for (int64_t n = 0; n < N; ++n) {
    if (!tiles.count(n / 128)) {
      for (int64_t m = 0; m < M; ++m)
        if (got[m * N + n] != kSentinel && bad++ < 5)
          ADD_FAILURE() << "written outside the chosen tiles: " << m << "," << n;
      continue;
    }
    w.row(n, wrow);
    for (int64_t m = 0; m < M; ++m) {
      double sum = 0, sq = 0;
      for (int64_t k = 0; k < K; ++k) {
        const double p = bf16_value(a[m * K + k]) * wrow[k];
        sum += p;
        sq += p * p;
      }
      const double tol = tolerance(sum, std::sqrt(sq));
      const double v = bf16_value(got[m * N + n]);
      if (!(std::fabs(v - sum) <= tol) && bad++ < 5)
        ADD_FAILURE() << "out[" << m << "," << n << "] = " << v << ", want " << sum << " +- "
                      << tol;
    }
  }
  EXPECT_EQ(bad, 0);
}

// ---- every projection on every geometry -----------------------------------------------------------

struct FormCase {
  int32_t geometry;
  Proj proj;
};

// Each projection at M 1 and 17 in Decode (the runtime's 40 units: b|a splits, the halves do not)
// and at M 300 on two prefill tiles, one at each end of the width; the k-quant formats rotate so
// that each appears.
class LinearInProjForms : public testing::TestWithParam<FormCase> {};

TEST_P(LinearInProjForms, DecodeAndPrefill) {
  const FormCase& c = GetParam();
  ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
  const Shape& s = shape_of(c.geometry);
  const Weight w(c.proj, s, 100 + c.geometry * 31 + c.proj.kind * 7 + c.proj.fmt);
  const int64_t last = w.N / 128 - 1;
  const auto a = activation(300, s.K, c.geometry + 1);
  const std::vector<uint16_t> a1(a.begin(), a.begin() + s.K), a17(a.begin(), a.begin() + 17 * s.K);
  check_mode(w, a1, 1, 2, {0, last});
  check_mode(w, a17, 17, 2, {last});
  check_mode(w, a, 300, c.proj.kind % 2 == 0 ? 0 : 1, {0, last});
}

const FormCase kFormCases[] = {
    {0, {Proj::Fused}},        {1, {Proj::Fused}},        {3, {Proj::Fused}},
    {0, {Proj::QzFp8}},        {1, {Proj::QzFp8}},        {3, {Proj::QzFp8}},
    {0, {Proj::Ba}},           {1, {Proj::Ba}},           {3, {Proj::Ba}},
    {0, {Proj::QzKQuant, 3}},  {1, {Proj::QzKQuant, 4}},  {3, {Proj::QzKQuant, 5}},
    {0, {Proj::QkvKQuant, 6}}, {1, {Proj::QkvKQuant, 8}}, {3, {Proj::QkvKQuant, 20}},
    {0, {Proj::ZKQuant, 23}},  {1, {Proj::ZKQuant, 5}},   {3, {Proj::ZKQuant, 4}},
};

std::string case_name(const FormCase& c) {
  static const char* const kinds[] = {"fused", "qz_fp8", "ba", "qz", "qkv", "z"};
  return std::string(kinds[c.proj.kind]) + (c.proj.kquant() ? "_q" + std::to_string(c.proj.fmt) : "") +
         "_g" + std::to_string(c.geometry);
}

INSTANTIATE_TEST_SUITE_P(EveryProjection, LinearInProjForms, testing::ValuesIn(kFormCases),
                         [](const testing::TestParamInfo<FormCase>& i) { return case_name(i.param); });

// ---- every format through the re-layout exports ---------------------------------------------------

// GGUF blocks of each of the seven formats through the k-quant re-layout export of each weight into
// its projection, at every k-quant shape: one decode row on one column tile.
class LinearInProjFormats : public testing::TestWithParam<FormCase> {};

TEST_P(LinearInProjFormats, ThroughTheExports) {
  const FormCase& c = GetParam();
  ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
  const Shape& s = shape_of(c.geometry);
  for (int32_t fmt : {3, 4, 5, 6, 8, 20, 23}) {
    const Proj p{c.proj.kind, fmt};
    const Weight w(p, s, 500 + fmt);
    check_mode(w, activation(1, s.K, fmt), 1, 2, {(fmt * 7) % (w.N / 128)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryShape, LinearInProjFormats,
    testing::Values(FormCase{0, {Proj::QzKQuant}}, FormCase{1, {Proj::QzKQuant}},
                    FormCase{3, {Proj::QzKQuant}}, FormCase{0, {Proj::QkvKQuant}},
                    FormCase{1, {Proj::QkvKQuant}}, FormCase{3, {Proj::QkvKQuant}},
                    FormCase{0, {Proj::ZKQuant}}, FormCase{1, {Proj::ZKQuant}},
                    FormCase{3, {Proj::ZKQuant}}),
    [](const testing::TestParamInfo<FormCase>& i) { return case_name(i.param); });

// ---- split and unsplit decode on exact data -------------------------------------------------------

// In a child at `cus` units: the splitting projections' decodes of exact data (small integers,
// whose products and fp32 sums are exact) at M 3 and 20 (16- and 32-row blocks) equal the exact
// result rounded to bf16, bit for bit, whatever the rung (geometry 3's z half at sk 4 and 20 slices
// K into 640 and 128 columns, starting inside a 256-column super-block), with blocks in random
// order; afterwards every counter of the pool is 0. Exits with 0 when all of it holds.
void exact_decode_in_child(const char* cus, const std::vector<FormCase>& cases,
                           const std::vector<int64_t>& Ms) {
  setenv("VELKORA_NUM_CUS", cus, 1);
  int failures = 0;
  for (const FormCase& c : cases) {
    velkora_select_geometry(c.geometry);
    const Shape& s = shape_of(c.geometry);
    const Weight w(c.proj, s, 50, true);
    const std::set<int64_t> tiles = {0, w.N / 128 - 1};
    for (int64_t M : Ms) {
      const auto a = activation(M, s.K, 60 + M, true);
      DeviceBuffer<uint16_t> x(a), out(M * w.N);
      DeviceBuffer<uint8_t> scratch(velkora::linear_in_proj_scratch_bytes(M));
      // Rows checked: the first and last of every 32-row group at large M.
      auto row_checked = [&](int64_t m) { return M <= 32 || m % 32 == 0 || m == M - 1; };
      {
        const int64_t N = w.N;
        vkrt::ScopedOptions o(
            {.order = vkrt::Order::Random, .seed = static_cast<uint64_t>(M),
             .block_filter = [&, launch = std::make_shared<int>(-1)](dim3 b) {
               if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
               if (*launch == 0) return tiles.count(b.x) != 0;  // the decode launch
               // The reduction pass: 256 elements a block, rows of N.
               const int64_t e = static_cast<int64_t>(b.x) * 256;
               return row_checked(e / N) && tiles.count(e % N / 128) != 0;
             }});
        w.run(x.get(), scratch.get(), out.get(), M, 2);
      }
      const auto got = out.host();
      std::vector<double> wrow;
      for (int64_t t : tiles)
        for (int64_t n = t * 128; n < t * 128 + 128; ++n) {
          w.row(n, wrow);
          for (int64_t m = 0; m < M; ++m) {
            if (!row_checked(m)) continue;
            double sum = 0;
            for (int64_t k = 0; k < s.K; ++k) sum += bf16_value(a[m * s.K + k]) * wrow[k];
            if (got[m * w.N + n] != bf16_bits(static_cast<float>(sum)) && ++failures < 5)
              std::fprintf(stderr, "%s g%d M %lld: out[%lld,%lld] = %g, want %g\n",
                           c.proj.name().c_str(), c.geometry, static_cast<long long>(M),
                           static_cast<long long>(m), static_cast<long long>(n),
                           bf16_value(got[m * w.N + n]), sum);
          }
        }
    }
  }
  velkora::test::proj::expect_pool_clear();
  std::_Exit(failures == 0 && !testing::Test::HasFailure() ? 0 : 1);
}

const Proj kZq8{Proj::ZKQuant, 8}, kQkvq8{Proj::QkvKQuant, 8}, kBaP{Proj::Ba};

struct SplitCase {
  const char* cus;
  std::vector<FormCase> cases;
};
class LinearInProjSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(LinearInProjSplit, DecodeBitIdenticalToTheExactResult) {
  EXPECT_EXIT(exact_decode_in_child(GetParam().cus, GetParam().cases, {3, 20}),
              testing::ExitedWithCode(0), "");
}

// 1 unit: every plain stream; then each rung of b|a (geometry 1: 2 to 20), the z halves (geometry
// 0: 2, 4, 8; geometry 3: 2, 4, 10, 20) and geometry 0's qkv half (2, 4, 8).
INSTANTIATE_TEST_SUITE_P(
    ComputeUnits, LinearInProjSplit,
    testing::Values(SplitCase{"1", {{1, kBaP}, {3, kZq8}, {0, kQkvq8}}},
                    SplitCase{"2", {{1, kBaP}}}, SplitCase{"4", {{1, kBaP}}},
                    SplitCase{"8", {{1, kBaP}}}, SplitCase{"10", {{1, kBaP}, {3, kBaP}}},
                    SplitCase{"64", {{0, kZq8}}},
                    SplitCase{"96", {{3, kZq8}}}, SplitCase{"128", {{0, kQkvq8}, {0, kZq8}}},
                    SplitCase{"192", {{3, kZq8}}}, SplitCase{"256", {{0, kQkvq8}, {0, kZq8}}},
                    SplitCase{"480", {{3, kZq8}}},
                    SplitCase{"960", {{3, kZq8}, {1, kBaP}, {0, kQkvq8}}}),
    [](const testing::TestParamInfo<SplitCase>& i) { return std::string("cus") + i.param.cus; });

// The reduction pass where the counter slots run out (geometry 0's qkv half at M 2049, geometry
// 3's z half at M 2721) gives the same bits as the slot road, on sampled rows and tiles.
TEST(LinearInProjSplitRoads, ReductionPassBitIdentical) {
  EXPECT_EXIT(exact_decode_in_child("128", {{0, kQkvq8}}, {2048, 2049}), testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(exact_decode_in_child("96", {{3, kZq8}}, {2720, 2721}), testing::ExitedWithCode(0),
              "");
}

}  // namespace
