// The QKV projection end to end through the C API on the CPU runtime, against a plain double
// reference: the RMS norm at the norm's rounding points, then the product over the weight's values
// (bf16, e4m3 codes times their block scale, or the plain GGUF dequantiser's values). Weights are
// random and re-laid through the public shuffles; the fused projection runs a few chosen column
// tiles, the indexer all of its five.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "gemm_core/blk32_test_support.h"
#include "kquant/kquant_reference.h"
#include "qkv_input.h"
#include "support/device_buffer.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace qkv_numerics_test {

namespace {

using velkora::test::bf16_bits;
using velkora::test::bf16_value;
using velkora::test::DeviceBuffer;

constexpr uint16_t kSentinel = 0x7fa5;  // a NaN the kernels never produce

// Under the sanitizers each test keeps the cases another test or build does not already show: the
// kernels' code is the same, and the runtime is many times slower there.
using velkora::test::kSanitized;
using qkv_test::Input;
using qkv_test::kEps;

struct Geometry {
  int32_t id;
  int64_t K, N;
};
constexpr Geometry kG0{0, 2048, 9216}, kG1{1, 5120, 14336}, kG3{3, 2560, 13312};

// e4m3 (finite form): sign, 4 exponent bits (bias 7), 3 mantissa bits; exponent 0 is subnormal.
double e4m3(uint8_t b) {
  const int e = (b >> 3) & 15, m = b & 7;
  const double v = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
  return b & 0x80 ? -v : v;
}

// A random N x K weight, bf16, fp8 with bf16 128 x 128 block scales, or GGUF blocks of k-quant
// format fmt (0: none), re-laid by the exports.
struct Weight {
  bool fp8;
  int32_t fmt = 0;
  int64_t N, K;
  std::vector<uint16_t> w16, scales;
  std::vector<uint8_t> w8;
  std::unique_ptr<DeviceBuffer<uint8_t>> laid, meta;
  std::unique_ptr<DeviceBuffer<uint16_t>> laid_scales;

  // GGUF rows: random blocks, or given ones.
  Weight(int32_t format, int64_t n, int64_t k, std::vector<uint8_t> gguf)
      : fp8(false), fmt(format), N(n), K(k), w8(std::move(gguf)) {
    laid = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_quant_bytes(fmt, N, K));
    meta = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_meta_bytes(fmt, N, K));
    DeviceBuffer<uint8_t> src(w8);
    EXPECT_EQ(velkora_qkv_proj_shuffle_w_kquant(fmt, src.get(), laid->get(), meta->get(), nullptr),
              hipSuccess);
  }

  Weight(bool is_fp8, int64_t n, int64_t k, bool index, uint64_t seed) : fp8(is_fp8), N(n), K(k) {
    std::mt19937_64 rng(seed);
    laid = std::make_unique<DeviceBuffer<uint8_t>>(N * K * (fp8 ? 1 : 2));
    if (!fp8) {
      velkora::test::UniformReal<float> u(-1.0f, 1.0f);
      w16.resize(N * K);
      for (auto& v : w16) v = bf16_bits(u(rng));
      DeviceBuffer<uint16_t> src(w16);
      EXPECT_EQ(index ? velkora_qkv_proj_index_shuffle_w(src.get(), laid->get(), nullptr)
                      : velkora_qkv_proj_shuffle_w(src.get(), laid->get(), nullptr),
                hipSuccess);
      return;
    }
    w8.resize(N * K);
    for (auto& b : w8) {
      do b = static_cast<uint8_t>(rng()); while ((b & 0x7f) == 0x7f || (b & 0x78) > 0x48);
    }
    scales.resize((N / 128) * (K / 128));
    velkora::test::UniformReal<float> u(0.25f, 2.0f);
    for (auto& s : scales) s = bf16_bits(u(rng));
    DeviceBuffer<uint8_t> src(w8);
    DeviceBuffer<uint16_t> ssrc(scales);
    laid_scales = std::make_unique<DeviceBuffer<uint16_t>>(scales.size());
    EXPECT_EQ(velkora_qkv_proj_shuffle_w_fp8(src.get(), laid->get(), nullptr), hipSuccess);
    EXPECT_EQ(velkora_proj_scale_shuffle_fp8(ssrc.get(), laid_scales->get(), N, K, nullptr),
              hipSuccess);
  }

  // Row n's values.
  void row(int64_t n, std::vector<double>& out) const {
    if (fmt != 0) {
      std::vector<float> f(K);
      kqref::dequant_row(fmt, w8.data() + n * kqref::row_bytes(fmt, K), K, f.data());
      for (int64_t k = 0; k < K; ++k) out[k] = f[k];
      return;
    }
    for (int64_t k = 0; k < K; ++k) out[k] = at(n, k);
  }

  double at(int64_t n, int64_t k) const {
    if (!fp8) return bf16_value(w16[n * K + k]);
    return e4m3(w8[n * K + k]) * bf16_value(scales[(n / 128) * (K / 128) + k / 128]);
  }
};

// A block filter over the call's launches: the first `whole` launches (the preparation) run
// whole, the next only on the column tiles `tiles` (block x modulo the width's tiles), every later
// one (the indexer) whole again.
std::function<bool(dim3)> fused_tiles_only(int whole, int64_t T, std::set<int64_t> tiles) {
  auto launch = std::make_shared<int>(-1);
  return [launch, whole, T, tiles](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
    return *launch != whole || tiles.count(b.x % T) != 0;
  };
}

struct Case {
  Geometry g;
  bool fp8;
  int64_t M;
  int32_t mode;  // 2 Decode, 0 Prefill
  bool norm, residual, index;
};

struct Outcome {
  std::vector<uint16_t> out, out_index;
};

// Runs one call and checks the chosen tiles (and every indexer column) against the reference:
// |got - ref| <= 2^-8 |ref| + 2^-8 sum |a w|. A weight value off by its bf16 rounding moves a sum
// by at most 2^-9 sum |a w|, an operand rounded the other way by 2^-8 of its own product; a wrong
// row, column or K step misses by about sum |a w| / sqrt(K).
Outcome run_case(const Case& c, const Weight& w, const Weight* wi, const std::set<int64_t>& tiles) {
  SCOPED_TRACE(testing::Message() << (w.fmt ? "k-quant " + std::to_string(w.fmt)
                                             : c.fp8 ? "fp8" : "bf16")
                                  << " geometry " << c.g.id
                                  << " M=" << c.M << (c.mode == 2 ? " decode" : " prefill")
                                  << (c.norm ? " norm" : "") << (c.residual ? " residual" : ""));
  EXPECT_EQ(velkora_select_geometry(c.g.id), 0);
  const int64_t M = c.M, N = c.g.N, K = c.g.K, T = N / 128;
  const Input in(M, K, 1000 + M);
  DeviceBuffer<uint16_t> x(in.x), residual(in.residual), norm(in.norm), out(M * N),
      out_index(M * 640);
  DeviceBuffer<uint8_t> scratch(velkora_qkv_proj_scratch_bytes(M));
  scratch.fill_bytes(0xff);
  out.fill(kSentinel);
  out_index.fill(kSentinel);
  void* res = c.residual ? residual.get() : nullptr;
  const void* nw = c.norm ? norm.get() : nullptr;
  const void* wix = c.index ? wi->laid->get() : nullptr;
  {
    const int whole = c.norm || c.mode != 2 ? 1 : 0;
    vkrt::ScopedOptions o({.order = vkrt::Order::Random,
                           .seed = static_cast<uint64_t>(M),
                           .block_filter = fused_tiles_only(whole, T, tiles)});
    const hipError_t st =
        w.fmt != 0 ? velkora_qkv_proj_kquant(w.fmt, x.get(), res, nw, kEps, w.laid->get(),
                                             w.meta->get(), scratch.get(), out.get(), M, c.mode,
                                             wix, out_index.get(), nullptr)
        : c.fp8 ? velkora_qkv_proj_fp8(x.get(), res, nw, kEps, w.laid->get(), w.laid_scales->get(),
                                     scratch.get(), out.get(), M, c.mode, wix, out_index.get(),
                                     nullptr)
              : velkora_qkv_proj(x.get(), res, nw, kEps, w.laid->get(), scratch.get(), out.get(),
                                 M, c.mode, wix, out_index.get(), nullptr);
    EXPECT_EQ(st, hipSuccess);
  }
  std::vector<uint16_t> want_residual;
  const auto a = in.operand(c.norm, c.residual, &want_residual);
  EXPECT_EQ(residual.host(), want_residual) << "the residual rows after the call";

  Outcome o{out.host(), out_index.host()};
  auto check = [&](const Weight& wt, const std::vector<uint16_t>& got, int64_t width,
                   const std::set<int64_t>* only) {
    int64_t bad = 0;
    std::vector<double> wrow(K);
    for (int64_t n = 0; n < width; ++n) {
      const bool chosen = !only || only->count(n / 128);
      if (chosen) wt.row(n, wrow);
      for (int64_t m = 0; m < M; ++m) {
        const uint16_t g = got[m * width + n];
        if (!chosen) {
          if (g != kSentinel && bad++ < 5) ADD_FAILURE() << "written outside the tiles " << n;
          continue;
        }
        double ref = 0, mag = 0;
        const double *am = a.data() + m * K, *wr = wrow.data();
        for (int64_t k = 0; k < K; ++k) {
          const double p = am[k] * wr[k];
          ref += p;
          mag += p < 0 ? -p : p;
        }
        const double tol = std::ldexp(std::fabs(ref), -8) + std::ldexp(mag, -8);
        if (!(std::fabs(bf16_value(g) - ref) <= tol) && bad++ < 5)
          ADD_FAILURE() << "m=" << m << " n=" << n << " got " << bf16_value(g) << " want " << ref
                        << " tol " << tol;
      }
    }
    EXPECT_EQ(bad, 0);
  };
  check(w, o.out, N, &tiles);
  if (c.index) check(*wi, o.out_index, 640, nullptr);
  else
    EXPECT_EQ(o.out_index, std::vector<uint16_t>(M * 640, kSentinel)) << "out_index written";
  return o;
}

const Weight& weight(const Geometry& g, bool fp8) {
  static std::unique_ptr<Weight> cache[2][2];
  auto& slot = cache[g.id == 3][fp8];
  if (!slot) {
    EXPECT_EQ(velkora_select_geometry(g.id), 0);
    slot = std::make_unique<Weight>(fp8, g.N, g.K, false, 11 + g.id + fp8);
  }
  return *slot;
}
const Weight& index_weight() {
  static const Weight w = [] {
    EXPECT_EQ(velkora_select_geometry(3), 0);
    return Weight(false, 640, 2560, true, 17);
  }();
  return w;
}

// Geometry 0: tiles of a query head, its gate, the keys and the last values.
const std::set<int64_t> kTiles0 = {0, 3, 64, 71};
const std::set<int64_t> kTiles3 = {1, 2, 96, 103};

TEST(QkvNumerics, Bf16) {
  const Weight& w = weight(kG0, false);
  for (const Case& c : {Case{kG0, false, 1, 2, true, false, false},
                        Case{kG0, false, 17, 2, true, true, false},
                        Case{kG0, false, 1, 0, false, false, false},
                        Case{kG0, false, 257, 0, true, true, false}}) {
    if (kSanitized && (c.M == 17 || (c.M == 1 && c.mode == 0))) continue;  // as in Fp8 and Agree
    run_case(c, w, nullptr, kTiles0);
  }
}

TEST(QkvNumerics, Fp8) {
  const Weight& w = weight(kG0, true);
  for (const Case& c : {Case{kG0, true, 1, 2, false, false, false},
                        Case{kG0, true, 17, 2, true, true, false},
                        Case{kG0, true, 1, 0, true, false, false},
                        Case{kG0, true, 257, 0, false, false, false}}) {
    if (kSanitized && (c.M == 17 || (c.M == 1 && c.mode == 0))) continue;  // as in Bf16 and Agree
    run_case(c, w, nullptr, kTiles0);
  }
}

// Decode and Prefill project the same normalised rows: their outputs agree within bf16 rounding.
TEST(QkvNumerics, DecodeAndPrefillAgree) {
  const Weight& w = weight(kG0, false);
  const auto d = run_case({kG0, false, 17, 2, true, false, false}, w, nullptr, kTiles0);
  const auto p = run_case({kG0, false, 17, 0, true, false, false}, w, nullptr, kTiles0);
  int64_t bad = 0;
  for (size_t i = 0; i < d.out.size(); ++i) {
    const double a = bf16_value(d.out[i]), b = bf16_value(p.out[i]);
    if (d.out[i] == kSentinel) continue;
    if (!(std::fabs(a - b) <= std::ldexp(std::fmax(std::fabs(a), std::fabs(b)), -7) + 1e-3) &&
        bad++ < 5)
      ADD_FAILURE() << i << ": decode " << a << " prefill " << b;
  }
  EXPECT_EQ(bad, 0);
}

// Geometry 3 with the indexer on the same prepared rows: split by 4 at the runtime's 40 units
// (with a counter slot), and in Prefill.
TEST(QkvNumerics, Geometry3WithIndexer) {
  ASSERT_EQ(velkora::device_num_cus(), 40);
  const Weight& w = weight(kG3, false);
  const Weight& wi = index_weight();
  run_case({kG3, false, 4, 2, true, false, true}, w, &wi, kTiles3);
  if (!kSanitized) run_case({kG3, false, 33, 2, false, false, true}, w, &wi, kTiles3);
  run_case({kG3, false, 20, 0, true, true, true}, w, &wi, kTiles3);
}

// The compute-unit count is fixed at its first read, so the plain indexer runs in a child that
// sets its count before anything reads it.
TEST(QkvNumerics, Geometry3IndexerUnsplit) {
  EXPECT_EXIT(
      {
        setenv("VELKORA_NUM_CUS", "9", 1);
        const Weight& w9 = weight(kG3, false);
        run_case({kG3, false, 4, 2, true, true, true}, w9, &index_weight(), kTiles3);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// ---- k-quant weights ------------------------------------------------------------------------------

// Each format of the dense-projection set on geometry 0, with a norm: Decode with 1 and 17 rows,
// Prefill with 1. The weight's values are the plain dequantiser's, rounded to bf16 by the kernels
// (within the tolerance's 2^-9 of sum |a w|).
class QkvKQuantNumerics : public testing::TestWithParam<int32_t> {};

TEST_P(QkvKQuantNumerics, Geometry0) {
  const int32_t fmt = GetParam();
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const Weight w(fmt, kG0.N, kG0.K, kqref::random_rows(fmt, kG0.N, kG0.K, 40 + fmt));
  for (const Case& c : {Case{kG0, false, 1, 2, true, false, false},
                        Case{kG0, false, 17, 2, true, true, false},
                        Case{kG0, false, 1, 0, true, false, false}})
    run_case(c, w, nullptr, kTiles0);
}
INSTANTIATE_TEST_SUITE_P(Formats, QkvKQuantNumerics, testing::Values(3, 4, 5, 6, 8, 20, 23));

// One format on the other two geometries (geometry 3 with its bf16 indexer on the same rows).
TEST(QkvKQuantNumerics, OtherGeometries) {
  if (!kSanitized) {  // the largest weight; the kernels are the same code at every depth
    ASSERT_EQ(velkora_select_geometry(1), 0);
    const Weight w1(5, kG1.N, kG1.K, kqref::random_rows(5, kG1.N, kG1.K, 51));
    run_case({kG1, false, 17, 2, true, false, false}, w1, nullptr, {0, 3, 96, 111});
  }
  ASSERT_EQ(velkora_select_geometry(3), 0);
  const Weight w3(23, kG3.N, kG3.K, kqref::random_rows(23, kG3.N, kG3.K, 53));
  run_case({kG3, false, 5, 2, true, false, true}, w3, &index_weight(), kTiles3);
  run_case({kG3, false, 1, 0, true, false, false}, w3, nullptr, kTiles3);
}

// An exact fixture: Q4_K blocks with d = 1, dmin = 0 and unit sub-scales hold their codes (0..15)
// as values, and small integer activations make every sum an exact integer, so each output is that
// integer rounded once to bf16, bit for bit. Any permutation of codes, groups, rows or blocks in
// the planes shows.
TEST(QkvKQuantNumerics, ExactQ4K) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const int64_t N = kG0.N, K = kG0.K, M = 3;
  std::mt19937_64 rng(99);
  std::vector<uint8_t> g(N * kqref::row_bytes(4, K));
  for (size_t at = 0; at < g.size(); at += 144) {
    g[at] = 0x00, g[at + 1] = 0x3c;      // d = 1
    g[at + 2] = 0x00, g[at + 3] = 0x00;  // dmin = 0
    const uint8_t sc[12] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};  // sub-scales 1, mins 0
    std::memcpy(&g[at + 4], sc, 12);
    for (int i = 16; i < 144; ++i) g[at + i] = static_cast<uint8_t>(rng());
  }
  const Weight w(4, N, K, g);
  std::vector<uint16_t> x(M * K);
  std::vector<int> xi(M * K);
  for (int64_t i = 0; i < M * K; ++i) {
    xi[i] = static_cast<int>(rng() % 7) - 3;
    x[i] = bf16_bits(static_cast<float>(xi[i]));
  }
  std::vector<double> wrow(K);
  for (int32_t mode : {2, 0}) {
    SCOPED_TRACE(mode);
    DeviceBuffer<uint16_t> xd(x), out(M * N);
    DeviceBuffer<uint8_t> scratch(velkora_qkv_proj_scratch_bytes(M));
    {
      const int whole = mode == 2 ? 0 : 1;  // the re-layout of x in Prefill
      vkrt::ScopedOptions o({.block_filter = fused_tiles_only(whole, N / 128, kTiles0)});
      EXPECT_EQ(velkora_qkv_proj_kquant(4, xd.get(), nullptr, nullptr, 0.0f, w.laid->get(),
                                        w.meta->get(), scratch.get(), out.get(), M, mode, nullptr,
                                        nullptr, nullptr),
                hipSuccess);
    }
    const auto got = out.host();
    int64_t bad = 0;
    for (int64_t n = 0; n < N; ++n) {
      if (!kTiles0.count(n / 128)) continue;
      w.row(n, wrow);
      for (int64_t m = 0; m < M; ++m) {
        int64_t s = 0;
        for (int64_t k = 0; k < K; ++k) s += static_cast<int64_t>(wrow[k]) * xi[m * K + k];
        if (got[m * N + n] != bf16_bits(static_cast<float>(s)) && bad++ < 5)
          ADD_FAILURE() << "m=" << m << " n=" << n << " got " << bf16_value(got[m * N + n])
                        << " want " << s;
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace

}  // namespace qkv_numerics_test
