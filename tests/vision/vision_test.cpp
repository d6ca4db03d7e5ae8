// Vision-encoder operators through the public C API against double references on bf16 inputs:
// layer norm (two-pass reference), bias-activation-residual, rope, attention; then the launch
// records, the fatal reports in the order the operations check, and the shape queries.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "norm/test_util.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/uniform_real.h"

namespace velkora::test::vision_test {
namespace {

// Shapes of the only compiled variant: 16 heads of 72 make the 1152 hidden width. kRow is one
// token's fused q|k|v row of 3456 elements, with k starting at kH and v at 2*kH.
constexpr int64_t kH = 1152, kD = 72, kHeads = 16, kRow = 3 * kH;

double gelu_tanh(double x) {
  // The tanh approximation of GELU, chosen by act code 1.
  return 0.5 * x * (1.0 + std::tanh(0.7978845834 * (x + 0.044715 * x * x * x)));
}
// The erf form of GELU, chosen by act code 2.
double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x * 0.70710677)); }
// Any other act code is the identity, which is the fallback the "act 7" case expects from the
// kernel.
double act_ref(int act, double x) { return act == 1 ? gelu_tanh(x) : act == 2 ? gelu_erf(x) : x; }

// |got - want| within a bf16 rounding of want plus `abs`.
::testing::AssertionResult near_bf16(vk::bf16 got, double want, double abs = 0.0) {
  // The slack is |want|*2^-8 plus abs. For want 3.0 and abs 1e-3 that allows 3/256 + 0.001 ≈
  // 0.0127. A NaN or infinite result fails even when want is huge.
  const double g = dbl(got);
  if (std::isfinite(g) && std::fabs(g - want) <= std::ldexp(std::fabs(want), -8) + abs)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << g << ", want " << want;
}

// ---- layer norm ----------------------------------------------------------------------------------

TEST(VisionLayerNorm, MatchesTwoPassReferenceAndStaysFiniteOnIllConditionedRows) {
  const int64_t rows = 6;
  // Rows 0 to 2 stay random; rows 3 to 5 are overwritten below with ill-conditioned data.
  auto x = random_bf16(rows * kH, 1, -3.0f, 3.0f);
  for (int64_t i = 0; i < kH; ++i) {
    // bf16 values near 1000 are spaced 4 apart, so 996, 1000 and 1004 are stored exactly.
    x[3 * kH + i] = vk::to_bf16(1000.0f + 4.0f * static_cast<float>(i % 3 - 1));  // 1000 +- 4
    x[4 * kH + i] = vk::to_bf16(0.3f);                                           // constant
    x[5 * kH + i] = vk::to_bf16(600.0f);  // 600 but one 604: the fp32 moments differ below 0
  }
  // One deviation of 4 among 1152 values gives a true variance of about 16/1152 ≈ 0.0139. That is
  // below the fp32 spacing of 2^-5 near E[x^2] ≈ 3.6e5, so a one-pass fp32 variance can come out
  // negative.
  x[5 * kH + 5] = vk::to_bf16(604.0f);
  const auto scale = random_bf16(kH, 2, 0.5f, 1.5f), shift = random_bf16(kH, 3, -1.0f, 1.0f);
  // For the constant row the variance is 0, so the denominator is sqrt(1e-6) = 1e-3 and the
  // expected output is just shift.
  const float eps = 1e-6f;
  DeviceBuffer<vk::bf16> dx(x), ds(scale), db(shift), dout(rows * kH);
  ASSERT_EQ(velkora_vision_layernorm(dx.get(), ds.get(), db.get(), dout.get(), rows, kH, eps, nullptr),
            hipSuccess);
  const auto out = dout.host();
  for (int64_t r = 0; r < rows; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    // The reference moments use double and two passes, mean first and then squared deviations, so
    // nothing cancels.
    double mean = 0, var = 0;
    for (int64_t i = 0; i < kH; ++i) mean += dbl(x[r * kH + i]);
    mean /= kH;
    for (int64_t i = 0; i < kH; ++i) var += std::pow(dbl(x[r * kH + i]) - mean, 2);
    var /= kH;
    for (int64_t i = 0; i < kH; ++i) {
      const double want = (dbl(x[r * kH + i]) - mean) / std::sqrt(var + eps) * dbl(scale[i]) + dbl(shift[i]);
      // Rows 0 to 2 and the constant row 4 must match within a bf16 rounding plus 1e-3. Rows 3 and
      // 5 are checked only for finiteness.
      if (r < 3 || r == 4)
        ASSERT_TRUE(near_bf16(out[r * kH + i], want, 1e-3)) << i;
      else  // fp32 moments cancel: the variance is only roughly right, but never negative
        ASSERT_TRUE(std::isfinite(dbl(out[r * kH + i]))) << i;
    }
  }
}

// ---- bias-activation-residual ------------------------------------------------------------------------

TEST(VisionBiasAct, MatchesReferenceForEachActivationAndNullTerm) {
  struct Case {
    const char* name;
    int act;
    bool bias, residual;
    int64_t rows, cols, offset;  // offset: elements before x, off the 16-byte grid when not 0
  };
  // In the 1025-element case, 5*205 elements need two 1024-wide blocks and only element 1024 falls
  // in the second. The offset-1 case starts x one float past the buffer start.
  const Case cases[] = {
      {"identity, bias and residual", 0, true, true, 4, 1152, 0},
      {"gelu tanh, bias", 1, true, false, 3, 1152, 0},
      {"gelu erf, residual", 2, false, true, 3, 4304, 0},
      {"act 7 acts as 0", 7, true, true, 2, 100, 0},
      {"no terms converts to bf16", 0, false, false, 2, 50, 0},
      {"1025 elements: two blocks, the last written", 2, true, true, 5, 205, 0},
      {"misaligned x and an odd width", 1, true, true, 3, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = c.rows * c.cols;
    // The generator is reseeded for each case, so every case draws the same leading values.
    std::mt19937 rng(7);
    velkora::test::UniformReal<float> d(-4.0f, 4.0f);
    // The leading offset floats are filled but never read, since the kernel gets dx.get() +
    // offset.
    std::vector<float> x(c.offset + n);
    for (auto& v : x) v = d(rng);
    const auto bias = random_bf16(c.cols, 8), res = random_bf16(n, 9);
    DeviceBuffer<float> dx(x);
    DeviceBuffer<vk::bf16> dbias(bias), dres(res), dout(n);
    {
      // Launch recording lasts only for this block. The kernel still runs, because its output is
      // checked afterwards.
      vkrt::ScopedOptions o({.record = true});
      // A null bias or residual pointer drops that term from the sum.
      ASSERT_EQ(velkora_vision_bias_act(dx.get() + c.offset, c.bias ? dbias.get() : nullptr,
                                        c.residual ? dres.get() : nullptr, dout.get(), c.rows, c.cols,
                                        c.act, nullptr),
                hipSuccess);
      const auto l = vkrt::take_launches();
      ASSERT_EQ(l.size(), 1u);
      // The grid is ceil(n/1024): 1025 elements give 2 blocks and 21 elements give 1.
      EXPECT_EQ(l[0].grid.x, static_cast<uint32_t>((n + 1023) / 1024));
      // Act code 7 dispatches to the identity instantiation <0>.
      EXPECT_EQ(l[0].kernel, "velkora::vision_bias_act_kernel<" + std::to_string(c.act == 7 ? 0 : c.act) + ">");
    }
    const auto out = dout.host();
    for (int64_t i = 0; i < n; ++i) {
      // In the reference, the bias for column i % cols is added before the activation and the
      // residual after it.
      double y = static_cast<double>(x[c.offset + i]) + (c.bias ? dbl(bias[i % c.cols]) : 0.0);
      y = act_ref(c.act, y) + (c.residual ? dbl(res[i]) : 0.0);
      ASSERT_TRUE(near_bf16(out[i], y, 1e-5)) << i;
    }
  }
}

// ---- rope ---------------------------------------------------------------------------------------------

TEST(VisionRope, TurnsQueryAndKeyPairsAndLeavesValues) {
  const int64_t tokens = 3;
  const auto qk = random_bf16(tokens * kRow, 4);
  std::vector<float> cosv(tokens * kD), sinv(tokens * kD);
  std::mt19937 rng(5);
  velkora::test::UniformReal<float> ang(-3.0f, 3.0f);
  for (int64_t t = 0; t < tokens; ++t)
    for (int64_t j = 0; j < kD; ++j) {
      // Cos and sin are stored per token for all 72 head positions. The reference reads slot j for
      // a first-half output and slot j+36 for a second-half one.
      const float a = t == 0 ? 0.0f : ang(rng);  // token 0: angle 0
      cosv[t * kD + j] = t == 1 ? 0.0f : std::cos(a);
      sinv[t * kD + j] = t == 1 ? 1.0f : std::sin(a);  // token 1: a quarter turn
    }
  DeviceBuffer<vk::bf16> dqk(qk);
  DeviceBuffer<float> dc(cosv), ds(sinv);
  {
    vkrt::ScopedOptions o({.record = true});
    // Rope works in place on the fused rows. The same per-token cos/sin row applies to every head
    // of both q and k.
    ASSERT_EQ(velkora_vision_rope_qk(dqk.get(), dc.get(), ds.get(), tokens, kH, kHeads, kD, nullptr),
              hipSuccess);
    const auto l = vkrt::take_launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].kernel, "velkora::vision_rope_qk_kernel<72, 1152>");
    EXPECT_EQ(l[0].grid.x, 7u);
    EXPECT_EQ(l[0].block.x, 256u);
    EXPECT_EQ(l[0].params.size(), 32u);
  }
  const auto out = dqk.host();
  for (int64_t t = 0; t < tokens; ++t)
    for (int64_t c = 0; c < kRow; ++c) {
      const int64_t i = t * kRow + c;
      // hc is the position inside a head. Because kH is a multiple of kD, the same formula works
      // for q and k columns.
      const int64_t hc = c % kD;
      // Value columns (c >= 2*kH) and the zero-angle token must come back bit-identical.
      if (c >= 2 * kH || t == 0) {
        ASSERT_EQ(out[i].bits, qk[i].bits) << t << " " << c;
        continue;
      }
      const bool first = hc < kD / 2;
      const int64_t j = first ? hc : hc - kD / 2;
      // a is element j of the head and b is its partner j+36, the rotate-half pairing.
      const double a = dbl(qk[i - hc + j]), b = dbl(qk[i - hc + j + kD / 2]);
      const double want = first ? a * cosv[t * kD + j] - b * sinv[t * kD + j]
                                : b * cosv[t * kD + j + kD / 2] + a * sinv[t * kD + j + kD / 2];
      // With cos 0 and sin 1 the rotation is exact: the first half becomes -b and the second half
      // becomes a.
      if (t == 1)
        ASSERT_EQ(dbl(out[i]), first ? -b : a) << c;
      else
        ASSERT_TRUE(near_bf16(out[i], want, 1e-6)) << t << " " << c;
    }
}

// ---- attention ----------------------------------------------------------------------------------------

// Heads the attention tests run and check (the runtime's block filter skips the others).
constexpr int64_t kCheckedHeads[] = {0, 9, 15};

// Computes softmax attention in double for the checked heads only. Other heads stay 0 in the
// result and are never compared.
std::vector<double> attention_reference(const std::vector<vk::bf16>& qkv, int64_t tokens) {
  std::vector<double> out(tokens * kH);
  std::vector<double> s(tokens);
  for (int64_t h : kCheckedHeads)
    for (int64_t i = 0; i < tokens; ++i) {
      // Subtracting the row maximum before exp keeps every weight at most 1.
      double mx = -INFINITY;
      for (int64_t j = 0; j < tokens; ++j) {
        double dot = 0;
        for (int64_t d = 0; d < kD; ++d)
          dot += dbl(qkv[i * kRow + h * kD + d]) * dbl(qkv[j * kRow + kH + h * kD + d]);
        // Scores are scaled by 1/sqrt(kD).
        s[j] = dot / std::sqrt(72.0);
        mx = std::max(mx, s[j]);
      }
      double sum = 0;
      // Each s[j] is overwritten with its unnormalized weight; division by the sum happens once
      // per output element.
      for (int64_t j = 0; j < tokens; ++j) sum += (s[j] = std::exp(s[j] - mx));
      for (int64_t d = 0; d < kD; ++d) {
        double o = 0;
        for (int64_t j = 0; j < tokens; ++j) o += s[j] * dbl(qkv[j * kRow + 2 * kH + h * kD + d]);
        out[i * kH + h * kD + d] = o / sum;
      }
    }
  return out;
}

TEST(VisionAttention, MatchesReferenceOverTokenCounts) {
  struct Case {
    const char* name;
    int64_t tokens;
    bool same_keys;
  };
  const Case cases[] = {
      {"one token gives v", 1, false},
      {"17 tokens", 17, false},
      {"300 tokens: two query tiles, a partial key step", 300, false},
      {"identical keys give the mean of v", 70, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto qkv = random_bf16(c.tokens * kRow, 12, -1.5f, 1.5f);
    // Every token copies token 0's keys for all heads, so each query's scores are equal and its
    // weights uniform.
    if (c.same_keys)
      for (int64_t t = 1; t < c.tokens; ++t)
        for (int64_t d = 0; d < kH; ++d) qkv[t * kRow + kH + d] = qkv[kH + d];
    DeviceBuffer<vk::bf16> dqkv(qkv), dout(c.tokens * kH);
    {
      // grid.y is 16, one per head, so this filter runs exactly the heads in kCheckedHeads; the
      // two must change together.
      vkrt::ScopedOptions o({.record = true, .block_filter = [](dim3 b) {
                               return b.y == 0 || b.y == 9 || b.y == 15;
                             }});
      // q, k and v are views into one fused buffer. The kH offset is 2304 bytes, a multiple of 16,
      // so k and v stay aligned.
      ASSERT_EQ(velkora_vision_attn(dqkv.get(), dqkv.get() + kH, dqkv.get() + 2 * kH, dout.get(),
                                    c.tokens, kH, kHeads, kD, nullptr),
                hipSuccess);
      const auto l = vkrt::take_launches();
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0].kernel, "velkora::vision_attn_kernel<72, 1152>");
      // Queries come in tiles of 256 tokens: 300 tokens give 2 tiles, while 17 or 70 give 1.
      EXPECT_EQ(l[0].grid.x, static_cast<uint32_t>((c.tokens + 255) / 256));
      EXPECT_EQ(l[0].grid.y, 16u);
      EXPECT_EQ(l[0].block.x, 512u);
      EXPECT_EQ(l[0].params.size(), 40u);
    }
    const auto out = dout.host();
    const auto want = attention_reference(qkv, c.tokens);
    for (int64_t t = 0; t < c.tokens; ++t)
      for (int64_t h : kCheckedHeads)
        for (int64_t d = h * kD; d < (h + 1) * kD; ++d) {
        const int64_t i = t * kH + d;
        // With one token the softmax weight is exactly 1, so the output must equal v bit for bit.
        if (c.tokens == 1)
          ASSERT_EQ(out[i].bits, qkv[2 * kH + d].bits) << d;
        else
          ASSERT_TRUE(near_bf16(out[i], want[i], 4e-3)) << t << " " << d;
      }
  }
}

// ---- launch records, fatal reports, queries -----------------------------------------------------------

TEST(VisionLaunch, LayerNormGridAndRecord) {
  // The fake address 0x1000 is non-null and 16-byte aligned, so it passes the export checks. The
  // test expects record_only to record the launch without running the kernel.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  auto* p = reinterpret_cast<void*>(0x1000);
  EXPECT_EQ(velkora_vision_layernorm(p, p, p, p, 9, kH, 1e-6f, nullptr), hipSuccess);
  auto l = vkrt::take_launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].kernel, "velkora::vision_layernorm_kernel<1152, 128>");
  // One block of 128 threads per row, so 9 rows give grid.x 9.
  EXPECT_EQ(l[0].grid.x, 9u);
  EXPECT_EQ(l[0].block.x, 128u);
  EXPECT_EQ(l[0].params.size(), 36u);
  // Zero rows and zero tokens launch nothing (attention even with inconsistent shapes).
  EXPECT_EQ(velkora_vision_layernorm(p, p, p, p, 0, kH, 1e-6f, nullptr), hipSuccess);
  // Zero rows succeed before any null check, even with x null here; with 2 rows the same null x is
  // fatal.
  EXPECT_EQ(velkora_vision_bias_act(nullptr, nullptr, nullptr, nullptr, 0, 1152, 1, nullptr), hipSuccess);
  // Zero tokens also skip the hidden == heads*dim check, although 5 != 7*9.
  EXPECT_EQ(velkora_vision_attn(nullptr, nullptr, nullptr, nullptr, 0, 5, 7, 9, nullptr), hipSuccess);
  EXPECT_EQ(velkora_vision_rope_qk(nullptr, nullptr, nullptr, 0, kH, kHeads, kD, nullptr), hipSuccess);
  // None of the zero-size calls leaves a launch record.
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(VisionDeathTest, ShapeChecksInOrder) {
  auto* p = reinterpret_cast<void*>(0x1000);
  auto* f = reinterpret_cast<float*>(0x2000);
  const std::string attn = "csrc\\vision\\vision_attn", rope = "csrc\\vision\\vision_rope";
  const std::string dispatch = "include\\velkora\\dispatch";
  // 16*64 = 1024 differs from 1152, so the shape check fires before any variant lookup.
  EXPECT_DEATH_EXACTLY((void)velkora_vision_attn(p, p, p, p, 4, kH, 16, 64, nullptr),
                       fatal_text(attn, 295, "vision_attn: hidden must equal num_heads*head_dim (16*64), got 1152"));
  EXPECT_DEATH_EXACTLY((void)velkora_vision_rope_qk(p, f, f, 4, kH, 16, 64, nullptr),
                       fatal_text(rope, 52, "vision_rope_qk: hidden must equal num_heads*head_dim (16*64), got 1152"));
  // 12*96 = 1152 passes the shape check, so the head_dim lookup reports next. Attention uses its
  // own message, while rope's comes from the shared dispatcher.
  EXPECT_DEATH_EXACTLY((void)velkora_vision_attn(p, p, p, p, 4, kH, 12, 96, nullptr),
                       fatal_text(attn, 300, "vision_attn: no compiled variant for head_dim=96 (this build has 72)"));
  EXPECT_DEATH_EXACTLY((void)velkora_vision_rope_qk(p, f, f, 4, kH, 12, 96, nullptr),
                       fatal_text(dispatch, 52, "no compiled variant for 96"));
  // 20*72 = 1440 is a consistent shape, but no variant is compiled for that hidden width, and both
  // operations report it through the dispatcher.
  EXPECT_DEATH_EXACTLY((void)velkora_vision_rope_qk(p, f, f, 4, 1440, 20, 72, nullptr),
                       fatal_text(dispatch, 52, "no compiled variant for 1440"));
  EXPECT_DEATH_EXACTLY((void)velkora_vision_attn(p, p, p, p, 4, 1440, 20, 72, nullptr),
                       fatal_text(dispatch, 52, "no compiled variant for 1440"));
  EXPECT_DEATH_EXACTLY((void)velkora_vision_layernorm(p, p, p, p, 2, 1024, 1e-6f, nullptr),
                       fatal_text("csrc\\vision\\layernorm", 30,
                                  "vision_layernorm: no compiled variant for H=1024 (this build has 1152)"));
}

TEST(VisionDeathTest, ExportsRefuseNegativeRowsNullAndMisalignedBuffers) {
  auto* p = reinterpret_cast<void*>(0x1000);
  const std::string unit = "csrc\\capi\\vision_exports";
  // Rows must fit a non-negative 32-bit int, so -1 is refused rather than treated as zero rows.
  EXPECT_DEATH_EXACTLY((void)velkora_vision_layernorm(p, p, p, p, -1, kH, 1e-6f, nullptr),
                       fatal_text(unit, 20, "velkora_vision_layernorm: rows must lie in 0..2147483647 (got -1)"));
  EXPECT_DEATH_EXACTLY((void)velkora_vision_layernorm(p, nullptr, p, p, 1, kH, 1e-6f, nullptr),
                       fatal_text(unit, 21, "velkora_vision_layernorm: scale is null"));
  EXPECT_DEATH_EXACTLY((void)velkora_vision_bias_act(nullptr, p, p, p, 2, 3, 0, nullptr),
                       fatal_text(unit, 21, "velkora_vision_bias_act: x is null"));
  // q at 0x1000 is aligned but k two bytes past it is not, and the report prints k's address.
  EXPECT_DEATH_EXACTLY((void)velkora_vision_attn(p, reinterpret_cast<char*>(p) + 2, p, p, 1, kH, kHeads, kD, nullptr),
                       fatal_text(unit, 22, "velkora_vision_attn: k must be 16-byte aligned (got 0x1002)"));
  // A null out with capacity 1 is fatal, while the queries test shows capacity 0 accepts null.
  EXPECT_DEATH_EXACTLY(velkora_vision_supported_head_dims(nullptr, 1),
                       fatal_text(unit, 21, "velkora_vision_supported_head_dims: out is null"));
}

TEST(VisionQueries, GemmScratchIsTheActivationPaddedTo256Rows) {
  // Rows round up to a multiple of 256 at 2 bytes per element. 300 rows become 512, so 512*1152*2
  // = 1179648; 1 row becomes 256 for 589824; 0 rows need 0.
  EXPECT_EQ(velkora_vision_gemm_scratch_bytes(300, 1152), 1179648);
  EXPECT_EQ(velkora_vision_gemm_scratch_bytes(1, 1152), 589824);
  EXPECT_EQ(velkora_vision_gemm_scratch_bytes(256, 64), 32768);
  EXPECT_EQ(velkora_vision_gemm_scratch_bytes(0, 1152), 0);
}

TEST(VisionQueries, CompiledValuesAndCapacity) {
  // -5 marks slots the queries must leave untouched.
  int64_t buf[2] = {-5, -5};
  // The result is the number of compiled values, 1, whatever the capacity; capacity 0 writes
  // nothing.
  EXPECT_EQ(velkora_vision_supported_head_dims(buf, 0), 1);
  EXPECT_EQ(velkora_vision_supported_ln_hidden(buf, 0), 1);
  EXPECT_EQ(velkora_vision_supported_ln_hidden(nullptr, 0), 1);
  EXPECT_EQ(buf[0], -5);
  // With capacity 2 only the one compiled value is written, so buf[1] stays -5.
  EXPECT_EQ(velkora_vision_supported_head_dims(buf, 2), 1);
  EXPECT_EQ(buf[0], 72);
  EXPECT_EQ(buf[1], -5);
  EXPECT_EQ(velkora_vision_supported_ln_hidden(buf, 1), 1);
  EXPECT_EQ(buf[0], 1152);
}

}  // namespace
}  // namespace velkora::test::vision_test
