// The output projection on the CPU runtime against a plain double reference: random weights in
// each form, re-laid through the public exports, dequantised by the tests' own GGUF dequantiser
// (tests/kquant/kquant_reference.h) and multiplied in double; every mode; real shapes run a few
// chosen column tiles. Then split and unsplit decodes on exact data, bit for bit.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gemm_core/blk32_test_support.h"
#include "kquant/kquant_reference.h"
#include "lop_test_util.h"
#include "oproj/oproj_test_util.h"
#include "support/device_buffer.h"
#include "support/proj_reference.h"

namespace {

using namespace lop_test;
using oproj_test::later_launches_only;
using velkora::test::bf16_bits;
using velkora::test::bf16_value;
using velkora::test::DeviceBuffer;

constexpr uint16_t kSentinel = 0x7fa5;  // a NaN the kernels never produce

// Both operands reach the GEMM rounded to bf16 (A is bf16; a dequantised weight is rounded), each
// within 2^-9 relative, and the fp32 sum is rounded once to bf16: the operand roundings add up like
// noise of at most 2^-9 x sqrt(2/3) x spread (the root of the summed squared products). The bound
// allows about six times that plus the output rounding; a wrong index or a lost K step misses by
// the order of the spread itself.
double tolerance(double ref, double spread) {
  return std::ldexp(std::fabs(ref), -8) + std::ldexp(spread, -6) + 1e-30;
}

// A weight of N rows of K inputs in checkpoint form (bf16; fp8 e4m3 with bf16 128 x 128 block
// scales; GGUF blocks), its dequantised rows, and its device copy in the library's form, made by
// the public re-layout exports.
struct Weight {
  Form form;
  int64_t N, K;
  std::vector<uint16_t> w16, scales;
  std::vector<uint8_t> w8;  // fp8 bytes or GGUF blocks
  DeviceBuffer<uint8_t> laid, laid_extra;

  static int64_t laid_bytes(const Form& f, int64_t n, int64_t k) {
    return f.kind == Form::Bf16  ? n * k * 2
           : f.kind == Form::Fp8 ? n * k
                                 : velkora_kquant_quant_bytes(f.fmt, n, k);
  }
  static int64_t extra_bytes(const Form& f, int64_t n, int64_t k) {
    return f.kind == Form::Fp8      ? (n / 128) * (k / 128) * 2
           : f.kind == Form::KQuant ? velkora_kquant_meta_bytes(f.fmt, n, k)
                                    : 1;
  }

  // Random weights, or with `exact` small integers (bf16, fp8 with unit scales, Q8_0 with d = 1)
  // whose products and sums are exact in fp32.
  Weight(const Form& f, const Shape& s, uint64_t seed, bool exact = false)
      : form(f), N(s.N), K(s.K), laid(laid_bytes(f, N, K)), laid_extra(extra_bytes(f, N, K)) {
    std::mt19937_64 rng(seed);
    if (f.kind == Form::Bf16) {
      w16.resize(N * K);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (auto& v : w16) v = bf16_bits(exact ? static_cast<float>(rng() % 7) - 3.0f : u(rng));
      DeviceBuffer<uint16_t> src(w16);
      EXPECT_EQ(velkora_linear_out_proj_shuffle_w(src.get(), laid.get(), nullptr), hipSuccess);
    } else if (f.kind == Form::Fp8) {
      static constexpr uint8_t kSmall[] = {0x00, 0x30, 0x38, 0x40, 0xb0, 0xb8, 0xc0};  // 0, +-.5, +-1, +-2
      w8.resize(N * K);
      for (auto& b : w8) {
        if (exact) b = kSmall[rng() % 7];
        else do b = static_cast<uint8_t>(rng()); while ((b & 0x7f) == 0x7f);  // no NaN codes
      }
      scales.resize((N / 128) * (K / 128));
      std::uniform_real_distribution<float> u(0.5f, 2.0f);
      for (auto& v : scales) v = bf16_bits(exact ? 1.0f : std::ldexp(u(rng), -8));
      DeviceBuffer<uint8_t> src(w8);
      DeviceBuffer<uint16_t> ssrc(scales);
      EXPECT_EQ(velkora_linear_out_proj_shuffle_w_fp8(src.get(), laid.get(), nullptr), hipSuccess);
      EXPECT_EQ(velkora_proj_scale_shuffle_fp8(ssrc.get(), laid_extra.get(), N, K, nullptr),
                hipSuccess);
    } else {
      w8 = kqref::random_rows(f.fmt, N, K, seed);
      if (exact) {  // Q8_0: d = 1, codes -3 .. 3
        for (size_t at = 0; at < w8.size(); at += 34) {
          w8[at] = 0x00;
          w8[at + 1] = 0x3c;
          for (int i = 0; i < 32; ++i) w8[at + 2 + i] = static_cast<uint8_t>(rng() % 7 - 3);
        }
      }
      DeviceBuffer<uint8_t> src(w8);
      EXPECT_EQ(velkora_linear_out_proj_shuffle_w_kquant(f.fmt, src.get(), laid.get(),
                                                         laid_extra.get(), nullptr),
                hipSuccess);
    }
  }

  // Row n, dequantised.
  void row(int64_t n, std::vector<double>& out) const {
    out.resize(K);
    if (form.kind == Form::KQuant) {
      std::vector<float> f(K);
      kqref::dequant_row(form.fmt, w8.data() + n * kqref::row_bytes(form.fmt, K), K, f.data());
      for (int64_t k = 0; k < K; ++k) out[k] = f[k];
      return;
    }
    for (int64_t k = 0; k < K; ++k)
      out[k] = form.kind == Form::Bf16
                   ? bf16_value(w16[n * K + k])
                   : static_cast<double>(vk::fp8_e4m3_to_float(w8[n * K + k])) *
                         bf16_value(scales[(n / 128) * (K / 128) + k / 128]);
  }

  void run(const void* A, void* scratch, void* out, int64_t M, int32_t mode) const {
    project(form, A, laid.get(), laid_extra.get(), scratch, out, M, mode);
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

// Runs the entry in `mode` on the active geometry (shape s) and checks the chosen 128-column tiles
// of every row against the reference; every other output stays untouched. In PrefillShuffledA the
// activation is handed over in the activation form of the blk32 layout, its pad rows zero.
void check_mode(const Shape& s, const Weight& w, const std::vector<uint16_t>& a, int64_t M,
                int32_t mode, const std::set<int64_t>& tiles) {
  SCOPED_TRACE(testing::Message() << w.form.name() << " geometry " << s.geometry << " M=" << M
                                  << " mode " << mode);
  const int64_t N = s.N, K = s.K, R = (M + 255) / 256 * 256;
  DeviceBuffer<uint16_t> x(mode == 1 ? velkora::test::to_blk32<uint16_t>(a, M, R, K, 256, 0) : a);
  DeviceBuffer<uint16_t> out(M * N);
  DeviceBuffer<uint8_t> scratch(velkora::linear_out_proj_scratch_bytes(M));
  scratch.fill_bytes(0xff);  // NaN: whatever the projection reads must have been written first
  out.fill(kSentinel);
  {
    // Prefill's re-layout runs whole; the GEMMs run only the chosen column tiles (block x of
    // every projection kernel is the column tile, modulo N / 128).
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

// Geometry 0 at the runtime's 40 compute units (the decode splits K in 2): each form in Decode,
// Prefill and PrefillShuffledA, one column tile at each end of the width and one inside.
class LinearOutProjForms : public testing::TestWithParam<Form> {};

TEST_P(LinearOutProjForms, EveryModeOnGeometry0) {
  ASSERT_EQ(velkora_select_geometry(0), 0);
  const Shape& s = kShapes[0];
  const Weight w(GetParam(), s, 100 + GetParam().fmt + GetParam().kind);
  const auto a = activation(5, s.K, 1);
  for (int32_t mode : {2, 0, 1}) check_mode(s, w, a, 5, mode, {0, 9, 15});
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, LinearOutProjForms,
    testing::Values(Form{Form::Bf16}, Form{Form::Fp8}, Form{Form::KQuant, 3},
                    Form{Form::KQuant, 4}, Form{Form::KQuant, 5}, Form{Form::KQuant, 6},
                    Form{Form::KQuant, 8}, Form{Form::KQuant, 20}, Form{Form::KQuant, 23}),
    [](const testing::TestParamInfo<Form>& i) {
      return i.param.kind == Form::Bf16  ? std::string("bf16")
             : i.param.kind == Form::Fp8 ? std::string("fp8")
                                         : "q" + std::to_string(i.param.fmt);
    });

// The other two shapes: geometry 1 (no split at 40 units) with 32-row decode blocks, geometry 3
// (split in 2), and a mode outside 0..2, which is Prefill.
TEST(LinearOutProjNumerics, Geometry1) {
  ASSERT_EQ(velkora_select_geometry(1), 0);
  const Weight w({Form::KQuant, 5}, kShapes[1], 7);
  const auto a = activation(17, 6144, 8);
  for (int32_t mode : {2, 3}) check_mode(kShapes[1], w, a, 17, mode, {0, 39});
}

TEST(LinearOutProjNumerics, Geometry3) {
  ASSERT_EQ(velkora_select_geometry(3), 0);
  {
    const Weight w({Form::Fp8}, kShapes[2], 9);
    const auto a = activation(33, 6144, 10);
    for (int32_t mode : {2, 1}) check_mode(kShapes[2], w, a, 33, mode, {19});
  }
  {
    const Weight w({Form::Bf16}, kShapes[2], 11);
    const auto a = activation(3, 6144, 12);
    check_mode(kShapes[2], w, a, 3, -1, {4});
  }
}

// ---- split and unsplit decode --------------------------------------------------------------------

// In a child at `cus` units: geometry 0's decode of exact data (small integers, whose products and
// fp32 sums are exact) in bf16, fp8 and Q8_0 at M = 3 and 20 (16- and 32-row blocks) equals the
// exact result rounded to bf16, bit for bit, whether K is split or not; afterwards every counter of
// the split-K pool is 0. Exits with 0 when all of it holds.
void exact_decode_in_child(const char* cus) {
  setenv("VELKORA_NUM_CUS", cus, 1);
  velkora_select_geometry(0);
  const Shape& s = kShapes[0];
  const std::set<int64_t> tiles = {0, 15};
  int failures = 0;
  for (const Form& f : {Form{Form::Bf16}, Form{Form::Fp8}, Form{Form::KQuant, 8}}) {
    const Weight w(f, s, 50, true);
    for (int64_t M : {3, 20}) {
      const auto a = activation(M, s.K, 60 + M, true);
      DeviceBuffer<uint16_t> x(a), out(M * s.N);
      DeviceBuffer<uint8_t> scratch(velkora::linear_out_proj_scratch_bytes(M));
      {
        vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = static_cast<uint64_t>(M),
                               .block_filter = [&](dim3 b) { return tiles.count(b.x) != 0; }});
        w.run(x.get(), scratch.get(), out.get(), M, 2);
      }
      const auto got = out.host();
      std::vector<double> wrow;
      for (int64_t t : tiles)
        for (int64_t n = t * 128; n < t * 128 + 128; ++n) {
          w.row(n, wrow);
          for (int64_t m = 0; m < M; ++m) {
            double sum = 0;
            for (int64_t k = 0; k < s.K; ++k) sum += bf16_value(a[m * s.K + k]) * wrow[k];
            if (got[m * s.N + n] != bf16_bits(static_cast<float>(sum)) && ++failures < 5)
              std::fprintf(stderr, "%s M %lld: out[%lld,%lld] = %g, want %g\n", f.name().c_str(),
                           static_cast<long long>(M), static_cast<long long>(m),
                           static_cast<long long>(n), bf16_value(got[m * s.N + n]), sum);
          }
        }
    }
  }
  velkora::test::proj::expect_pool_clear();
  std::_Exit(failures == 0 && !testing::Test::HasFailure() ? 0 : 1);
}

// 1 unit: the plain streams; 32, 64 and 128 units: split in 2, 4 and 8.
class LinearOutProjSplit : public testing::TestWithParam<const char*> {};

TEST_P(LinearOutProjSplit, DecodeBitIdenticalToTheExactResult) {
  EXPECT_EXIT(exact_decode_in_child(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(ComputeUnits, LinearOutProjSplit, testing::Values("1", "32", "64", "128"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string("cus") + i.param;
                         });

}  // namespace
