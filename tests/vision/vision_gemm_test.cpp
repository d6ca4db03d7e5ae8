// The vision GEMM through the public C API: out = bf16(act(x w^T + bias) + residual) against a
// double reference for each activation, with and without bias and residual, at the encoder's
// width and at a small N; its two launches and record; its fatal reports in the order the
// operation checks.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "norm/test_util.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace velkora::test::vision_gemm_test {
namespace {

double act_ref(int act, double x) {
  if (act == 1) return 0.5 * x * (1.0 + std::tanh(0.7978845834 * (x + 0.044715 * x * x * x)));
  if (act == 2) return 0.5 * x * (1.0 + std::erf(x * 0.70710677));
  return x;
}

// The kernel's by-value record, field by field.
struct GemmRecord {
  const void* a;
  const void* w;
  void* out;
  const void* bias;
  const void* residual;
  int64_t M, N, K;
};
static_assert(sizeof(GemmRecord) == 64);

struct Case {
  int act;
  bool bias, residual;
  int64_t M, N, K;
  bool in_place = false;  // the residual is the output buffer itself
};

std::string name_of(const Case& c) {
  return "act " + std::to_string(c.act) + (c.bias ? " bias" : "") +
         (c.residual ? " residual" : "") + " M " + std::to_string(c.M) + " N " +
         std::to_string(c.N) + " K " + std::to_string(c.K) + (c.in_place ? " in place" : "");
}

// Runs one case through velkora_gemm_bf16_shuffle_b and velkora_vision_gemm_bias_act and checks
// every output, and that the bytes behind the output stay untouched.
void run_case(const Case& c) {
  SCOPED_TRACE(name_of(c));
  const auto x = random_bf16(c.M * c.K, 21, -0.2f, 0.2f);
  const auto w = random_bf16(c.N * c.K, 22, -0.2f, 0.2f);
  const auto bias = random_bf16(c.N, 23, -1.0f, 1.0f);
  const auto res = random_bf16(c.M * c.N, 24, -1.0f, 1.0f);
  constexpr int64_t kGuard = 64;
  DeviceBuffer<vk::bf16> dx(x), dw(w), dwl(c.N * c.K), dbias(bias), dres(res),
      dout(c.M * c.N + kGuard);
  std::vector<vk::bf16> init(c.M * c.N + kGuard, vk::bf16::from_bits(0x7fc1));
  if (c.in_place) std::copy(res.begin(), res.end(), init.begin());
  dout.upload(init);
  const vk::bf16* residual = c.in_place ? dout.get() : c.residual ? dres.get() : nullptr;
  DeviceBuffer<uint8_t> scratch(velkora_vision_gemm_scratch_bytes(c.M, c.K));
  scratch.fill(0xff);  // pad rows must be written by the re-layout, not found zero
  ASSERT_EQ(velkora_gemm_bf16_shuffle_b(dw.get(), dwl.get(), c.N, c.K, nullptr), hipSuccess);
  ASSERT_EQ(velkora_vision_gemm_bias_act(dx.get(), dwl.get(), scratch.get(), dout.get(),
                                         c.bias ? dbias.get() : nullptr, residual, c.M, c.N,
                                         c.K, c.act, nullptr),
            hipSuccess);
  const auto out = dout.host();
  std::vector<double> xd(x.size()), wd(w.size());
  std::transform(x.begin(), x.end(), xd.begin(), dbl);
  std::transform(w.begin(), w.end(), wd.begin(), dbl);
  int bad = 0;
  for (int64_t m = 0; m < c.M && bad < 5; ++m)
    for (int64_t n = 0; n < c.N && bad < 5; ++n) {
      const double* xr = xd.data() + m * c.K;
      const double* wr = wd.data() + n * c.K;
      double y = 0, spread = 0;
      for (int64_t k = 0; k < c.K; ++k) {
        y += xr[k] * wr[k];
        spread += std::fabs(xr[k] * wr[k]);
      }
      const double want = act_ref(c.act, y + (c.bias ? dbl(bias[n]) : 0.0)) +
                          (c.residual ? dbl(res[m * c.N + n]) : 0.0);
      // One bf16 rounding of the result, and fp32 sums over K far inside 2^-13 of the spread (a
      // wrong index or a lost K step misses by about the spread).
      const double tol = std::ldexp(std::fabs(want), -8) + std::ldexp(spread, -13);
      const double got = dbl(out[m * c.N + n]);
      if (!(std::fabs(got - want) <= tol)) {
        ADD_FAILURE() << "out[" << m << ", " << n << "] = " << got << ", want " << want << " +- "
                      << tol;
        ++bad;
      }
    }
  for (int64_t i = c.M * c.N; i < c.M * c.N + kGuard; ++i)
    ASSERT_EQ(out[i].bits, 0x7fc1) << "element " << i - c.M * c.N << " past the output";
}

TEST(VisionGemm, MatchesDoubleReferenceAtTheEncoderWidth) {
  // Two row tiles (the second with 212 pad rows), nine column tiles, 36 K steps. The other
  // activations at the encoder's N over two K steps: the K loop is the same for all.
  run_case({2, true, true, 300, 1152, 1152});
  run_case({1, false, false, 300, 1152, 64});
  run_case({0, true, false, 300, 1152, 64});
}

TEST(VisionGemm, MatchesDoubleReferenceForEachActivationAndTerm) {
  // Small N: one column tile; M 37 leaves 219 pad rows, K 96 three steps.
  for (int act : {0, 1, 2})
    for (bool terms : {false, true}) {
      run_case({act, terms, terms, 37, 128, 96});
      run_case({act, terms, !terms, 37, 128, 96});
    }
  run_case({0, true, true, 257, 256, 64});  // a second row tile of one row
  run_case({2, true, true, 300, 256, 64, true});
}

// Act 0 without bias and residual is the general GEMM's bf16 output, bit for bit: a term left out
// adds nothing, not even to a zero's sign.
TEST(VisionGemm, NoTermsEqualsTheGeneralGemmBitForBit) {
  constexpr int64_t M = 40, N = 256, K = 64;
  auto x = random_bf16(M * K, 31, -1.0f, 1.0f);
  for (int64_t k = 0; k < K; ++k) x[k] = vk::bf16::from_bits(0x8000);  // row 0: all -0
  const auto w = random_bf16(N * K, 32, -1.0f, 1.0f);
  DeviceBuffer<vk::bf16> dx(x), dw(w), dwl(N * K), got(M * N), want(M * N);
  DeviceBuffer<uint8_t> scratch(velkora_vision_gemm_scratch_bytes(M, K)),
      ws(velkora_gemm_bf16_a_ws_bytes(M, K));
  ASSERT_EQ(velkora_gemm_bf16_shuffle_b(dw.get(), dwl.get(), N, K, nullptr), hipSuccess);
  ASSERT_EQ(velkora_vision_gemm_bias_act(dx.get(), dwl.get(), scratch.get(), got.get(), nullptr,
                                         nullptr, M, N, K, 0, nullptr),
            hipSuccess);
  ASSERT_EQ(velkora_gemm_bf16_a(dx.get(), dwl.get(), want.get(), M, N, K, 1, ws.get(), nullptr),
            hipSuccess);
  EXPECT_TRUE(same_bits(got.host(), want.host()));
}

TEST(VisionGemmLaunch, ReLayoutThenOneTileABlock) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  auto* x = reinterpret_cast<void*>(0x10000);
  auto* w = reinterpret_cast<void*>(0x20000);
  auto* scratch = reinterpret_cast<void*>(0x30000);
  auto* out = reinterpret_cast<void*>(0x40000);
  auto* bias = reinterpret_cast<void*>(0x50000);
  const struct {
    int act, variant;
  } acts[] = {{0, 0}, {1, 1}, {2, 2}, {7, 0}, {-1, 0}};
  for (const auto& a : acts) {
    SCOPED_TRACE(a.act);
    EXPECT_EQ(velkora_vision_gemm_scratch_bytes(300, 1152), 1179648);
    ASSERT_EQ(velkora_vision_gemm_bias_act(x, w, scratch, out, bias, nullptr, 300, 1152, 1152,
                                           a.act, nullptr),
              hipSuccess);
    const auto l = vkrt::take_launches();
    ASSERT_EQ(l.size(), 2u);
    // The re-layout: 512 rows (300 of x) of 1152 columns, 2048 elements a block.
    EXPECT_NE(l[0].kernel.find("shuffle_blk32_kernel<32, 32, false, velkora::gemm_core::DenseALoader"),
              std::string::npos)
        << l[0].kernel;
    EXPECT_EQ(l[0].grid.x, 512u * 1152 / 2048);
    EXPECT_EQ(l[1].kernel, "velkora::gemm_core::gemm_kernel<velkora::(anonymous namespace)::"
                           "VisionGemmConfig<" + std::to_string(a.variant) + "> >");
    EXPECT_EQ(l[1].grid.x, 18u);
    EXPECT_EQ(l[1].grid.y, 1u);
    EXPECT_EQ(l[1].block.x, 512u);
    EXPECT_EQ(l[1].dynamic_lds, 0u);
    ASSERT_EQ(l[1].params.size(), 64u);
    const GemmRecord want{scratch, w, out, bias, nullptr, 300, 1152, 1152};
    const auto got = l[1].as<GemmRecord>();
    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << "the GEMM reads a_scratch, not x";
  }
  // M 0 and N 0 launch nothing, and check no pointer but a_scratch.
  EXPECT_EQ(velkora_vision_gemm_bias_act(nullptr, nullptr, scratch, nullptr, nullptr, nullptr, 0,
                                         1152, 1152, 1, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_vision_gemm_bias_act(nullptr, nullptr, scratch, nullptr, nullptr, nullptr, 5, 0,
                                         1152, 1, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(VisionGemmDeathTest, ChecksInTheOperationsOrder) {
  auto* p = reinterpret_cast<void*>(0x10000);
  const std::string unit = "csrc\\vision\\vision_gemm";
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(p, p, nullptr, p, nullptr, nullptr, 300, 1000, 33, 0, nullptr),
      fatal_text(unit, 116,
                 "vision_gemm_bias_act needs a_scratch of vision_gemm_scratch_bytes(M, K) (got null)"));
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(p, p, p, p, nullptr, nullptr, 300, 1000, 33, 0, nullptr),
      fatal_text(unit, 118,
                 "vision_gemm_bias_act needs N a multiple of 128 (whole 128-column output tiles), "
                 "got N=1000"));
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(p, p, p, p, nullptr, nullptr, 300, 1152, 33, 0, nullptr),
      fatal_text("csrc\\dflash\\..\\gemm_core\\gemm_shuffle", 142,
                 "blk32 shuffle needs [512, 33] to divide into whole blocks"));
  // The null check comes first even when nothing would be launched.
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(p, p, nullptr, p, nullptr, nullptr, 0, 1152, 1152, 0, nullptr),
      fatal_text(unit, 116,
                 "vision_gemm_bias_act needs a_scratch of vision_gemm_scratch_bytes(M, K) (got null)"));
}

TEST(VisionGemmDeathTest, ExportRefusesNegativeCountsNullAndMisalignedBuffers) {
  auto* p = reinterpret_cast<void*>(0x10000);
  auto* odd = reinterpret_cast<void*>(0x10008);
  const std::string unit = "csrc\\capi\\vision_exports";
  const char* fn = "velkora_vision_gemm_bias_act";
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(p, p, p, p, nullptr, nullptr, -1, 1152, 1152, 0, nullptr),
      fatal_text(unit, 20, std::string(fn) + ": M must lie in 0.." +
                               std::to_string(int64_t{2147483647} / (1152 / 8) * 256) + " (got -1)"));
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(p, p, p, p, nullptr, nullptr, 4, -128, 1152, 0, nullptr),
      fatal_text(unit, 20, std::string(fn) + ": N must lie in 0..2147483647 (got -128)"));
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(nullptr, p, p, p, nullptr, nullptr, 4, 1152, 1152, 0, nullptr),
      fatal_text(unit, 21, std::string(fn) + ": x is null"));
  EXPECT_DEATH_EXACTLY(
      (void)velkora_vision_gemm_bias_act(p, p, p, p, p, odd, 4, 1152, 1152, 0, nullptr),
      fatal_text(unit, 22, std::string(fn) + ": residual must be 16-byte aligned (got 0x10008)"));
}

}  // namespace
}  // namespace velkora::test::vision_gemm_test
