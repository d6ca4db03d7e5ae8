// Per-head q/k norms, alone and with the fused rotary embedding, on every geometry.
#include "norm/qk_norm.h"

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "norm/test_util.h"
#include "rope/rope.h"
#include "support/device_buffer.h"

namespace velkora::test::qk_norm_test {
namespace {

// Head width: a q head's norm reads D columns at the start of its 512-column slot; k heads are D
// columns each, packed after 2*hq*D.
constexpr int D = 256;

// Rounded through float so the double reference uses exactly the frequencies stored in the device
// table; only i 0..31 are used.
double inv_freq(int i) { return static_cast<float>(std::pow(1e7, -i / 32.0)); }
// Large positions give large angles (token 2 sits at 264094), so a rotation with a poor angle or
// position shows far outside the tolerance.
int64_t position_of(int64_t m) { return 262100 + 997 * m; }

// Runs once per AttnGeometry; SetUp builds the strided input, both weight vectors and the device
// cos/sin tables each test reads.
class QkNorm : public ::testing::TestWithParam<AttnGeometry> {
 protected:
  void SetUp() override {
    const AttnGeometry g = GetParam();
    // Selected before any call, since the qk entries check the current geometry.
    select_geometry_id(g.id);
    hq = g.hq;
    hkv = g.hkv;
    width = model_config_of(g.id).qkv_width;
    // Rows 24 columns wider than the q/k/v width, so a kernel assuming compact rows reads the
    // wrong data.
    stride = width + 24;
    x = random_bf16(static_cast<size_t>(M) * stride, 21);
    // Each head of a token at its own scale: a head read from the wrong place is far off.
    for (int64_t m = 0; m < M; ++m)
      for (int64_t c = 0; c < width; ++c) {
        auto& e = x[m * stride + c];
        // Scales by 2^((c/256+m)%5-2): token 0 column 0 gets 1/4, token 1 column 300 gets 1;
        // rounding back to bf16 keeps host and device inputs equal.
        e = vk::to_bf16(e.to_float() * std::ldexp(1.0f, static_cast<int>((c / 256 + m) % 5) - 2));
      }
    // The q and k weights are drawn from ranges of opposite sign, so a k head normed with the q
    // weight flips sign.
    qw = random_bf16(D, 22, 0.25f, 2.0f);
    kw = random_bf16(D, 23, -2.0f, -0.25f);
    std::vector<int64_t> pos(M);
    std::vector<float> freq(32);
    for (int64_t m = 0; m < M; ++m) pos[m] = position_of(m);
    // 32 frequencies: rotation pairs dim i with i+32, so only the first 64 dims of a head rotate.
    for (int i = 0; i < 32; ++i) freq[i] = static_cast<float>(inv_freq(i));
    DeviceBuffer<int64_t> dpos(pos);
    DeviceBuffer<float> dfreq(freq);
    // Fills the fixture's cos/sin buffers once, holding one value per token per frequency (M*32
    // floats each).
    rope_cos_sin(dpos.get(), dfreq.get(), cos.get(), sin.get(), M, nullptr);
  }

  // Double reference of one head: norm, weight and (optionally) the rotation.
  std::vector<double> reference(int64_t m, int h, bool rope) const {
    const bool is_q = h < hq;
    // A q head starts at h*512; k head j starts at 2*hq*D + j*D, e.g. with hq 2, k head 0 starts
    // at column 1024.
    const int64_t off = m * stride + (is_q ? h * 512 : 2 * hq * D + (h - hq) * D);
    const auto& w = is_q ? qw : kw;
    double ss = 0;
    for (int d = 0; d < D; ++d) ss += dbl(x[off + d]) * dbl(x[off + d]);
    const double scale = 1.0 / std::sqrt(ss / D + eps);
    std::vector<double> y(D);
    for (int d = 0; d < D; ++d) y[d] = dbl(x[off + d]) * scale * dbl(w[d]);
    if (rope)
      for (int i = 0; i < 32; ++i) {
        const double ang = static_cast<double>(position_of(m)) * inv_freq(i);
        const double a = y[i], b = y[i + 32];
        y[i] = a * std::cos(ang) - b * std::sin(ang);
        y[i + 32] = a * std::sin(ang) + b * std::cos(ang);
      }
    return y;
  }

  void expect_near_reference(const std::vector<vk::bf16>& qo, const std::vector<vk::bf16>& ko,
                             bool rope) const {
    for (int64_t m = 0; m < M; ++m)
      for (int h = 0; h < hq + hkv; ++h) {
        const auto want = reference(m, h, rope);
        const vk::bf16* got = h < hq ? &qo[(m * hq + h) * D] : &ko[(m * hkv + h - hq) * D];
        for (int d = 0; d < D; ++d) {
          // A rotated value mixes two normed inputs, so its bound uses the pair's combined
          // magnitude; other dims use their own, at about one bf16 ulp (2^-7) plus 1e-6.
          const double mag = rope && d < 64 ? std::fabs(want[d % 32]) + std::fabs(want[d % 32 + 32])
                                            : std::fabs(want[d]);
          ASSERT_NEAR(got[d].to_float(), want[d], std::ldexp(mag, -7) + 1e-6)
              << "token " << m << " head " << h << " dim " << d;
        }
      }
  }

  static constexpr int64_t M = 3;
  static constexpr float eps = 1e-6f;
  int hq = 0, hkv = 0;
  int64_t width = 0, stride = 0;
  std::vector<vk::bf16> x, qw, kw;
  DeviceBuffer<float> cos{M * 32}, sin{M * 32};
};

TEST_P(QkNorm, NormMatchesDoubleReference) {
  DeviceBuffer<vk::bf16> dx(x), dqw(qw), dkw(kw), qo(M * hq * D), ko(M * hkv * D);
  qk_norm(dx.get(), stride, dqw.get(), dkw.get(), qo.get(), ko.get(), M, eps, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  expect_near_reference(qo.host(), ko.host(), false);
  // The norm reads its input only.
  EXPECT_TRUE(same_bits(dx.host(), x));
}

// The fused form: against the double reference, bit for bit against the norm followed by the
// rotary application, and the split form (keys from their own buffer and stride) against it.
// Gate halves and values of the input rows come back untouched.
TEST_P(QkNorm, FusedRopeEqualsNormThenRotaryAndTheSplitForm) {
  DeviceBuffer<vk::bf16> dx(x), dqw(qw), dkw(kw);
  DeviceBuffer<vk::bf16> qo(M * hq * D), ko(M * hkv * D);
  qk_norm_rope(dx.get(), stride, dqw.get(), dkw.get(), cos.get(), sin.get(), qo.get(), ko.get(), M,
               eps, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto q_fused = qo.host(), k_fused = ko.host();
  expect_near_reference(q_fused, k_fused, true);
  EXPECT_TRUE(same_bits(dx.host(), x)) << "gate halves and value columns are not touched";

  // Second path: plain norm, then in-place rotation; q_norm and k_norm keep the unrotated values.
  DeviceBuffer<vk::bf16> q2(M * hq * D), k2(M * hkv * D);
  qk_norm(dx.get(), stride, dqw.get(), dkw.get(), q2.get(), k2.get(), M, eps, nullptr);
  const auto q_norm = q2.host(), k_norm = k2.host();
  rope_apply_q(q2.get(), cos.get(), sin.get(), M, nullptr);
  rope_apply_k(k2.get(), cos.get(), sin.get(), M, nullptr);
  EXPECT_TRUE(same_bits(q2.host(), q_fused));
  EXPECT_TRUE(same_bits(k2.host(), k_fused));
  // Dims 64 and above are never rotated, so the fused output must equal the plain norm there.
  for (size_t i = 0; i < q_norm.size(); ++i)
    if (i % D >= 64) ASSERT_EQ(q_fused[i].bits, q_norm[i].bits) << "unrotated dim " << i;
  for (size_t i = 0; i < k_norm.size(); ++i)
    if (i % D >= 64) ASSERT_EQ(k_fused[i].bits, k_norm[i].bits) << "unrotated dim " << i;

  // Keys in their own buffer with 40 columns of padding, filled with 1e30 so any read outside the
  // copied keys spoils the result.
  const int64_t k_stride = hkv * D + 40;
  std::vector<vk::bf16> kb(M * k_stride, vk::to_bf16(1e30f));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t c = 0; c < hkv * D; ++c) kb[m * k_stride + c] = x[m * stride + 2 * hq * D + c];
  DeviceBuffer<vk::bf16> dk(kb), q3(M * hq * D), k3(M * hkv * D);
  qk_norm_rope_split_k(dx.get(), stride, dk.get(), k_stride, dqw.get(), dkw.get(), cos.get(),
                       sin.get(), q3.get(), k3.get(), M, eps, nullptr);
  EXPECT_TRUE(same_bits(q3.host(), q_fused));
  EXPECT_TRUE(same_bits(k3.host(), k_fused));
}

TEST_P(QkNorm, LaunchShapes) {
  const std::string g = std::to_string(GetParam().id);
  // Indexed by geometry id; entry 2 is empty because geometry 2 stops in the death test below.
  const std::string tags[] = {"Qwen36MoeA3B", "Qwen3627B", "", "Qwen38FlashNext"};
  auto* p = reinterpret_cast<vk::bf16*>(0x10000);
  auto* f = reinterpret_cast<float*>(0x20000);
  // M 0 must launch nothing; M 257 gives (257*(hq+hkv)+7)/8 blocks.
  for (int64_t m : {0, 1, 257}) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    qk_norm(p, stride, p, p, p, p, m, eps, nullptr);
    qk_norm_rope(p, stride, p, p, f, f, p, p, m, eps, nullptr);
    qk_norm_rope_split_k(p, stride, p + 8, 64, p, p, f, f, p, p, m, eps, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    const auto recs = vkrt::take_launches();
    if (m == 0) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 3u);
    // Eight heads per 256-thread block, rounded up: 3 heads in total gives 1 block, 9 gives 2.
    const uint32_t blocks = static_cast<uint32_t>((m * (hq + hkv) + 7) / 8);
    EXPECT_EQ(recs[0].kernel, "velkora::qk_norm_kernel<velkora::" + tags[GetParam().id] + ">");
    for (int i = 1; i < 3; ++i)
      EXPECT_EQ(recs[i].kernel, "velkora::qk_norm_rope_kernel<velkora::HeadShape<256, 64, true>, " +
                                    std::to_string(hq) + ", " + std::to_string(hkv) +
                                    ", 512, 256>");
    for (const auto& r : recs) {
      EXPECT_EQ(r.grid.x, blocks);
      EXPECT_EQ(r.block.x, 256u);
      EXPECT_EQ(r.dynamic_lds, 0u);
    }
    const auto fused = recs[1].as<RopeParams>(), split = recs[2].as<RopeParams>();
    // The fused form points k into x past the 2*hq*D q columns and reads it at x's stride; the
    // split form passes through p+8 and 64.
    EXPECT_EQ(fused.k, p + 2 * hq * D);
    EXPECT_EQ(fused.k_stride, stride);
    EXPECT_EQ(split.k, p + 8);
    EXPECT_EQ(split.k_stride, 64);
    EXPECT_EQ(fused.M, m);
  }
}

// Test names carry the geometry id, as g0, g1 and so on.
INSTANTIATE_TEST_SUITE_P(Geometries, QkNorm, ::testing::ValuesIn(kAttnGeometries),
                         [](const auto& info) { return "g" + std::to_string(info.param.id); });

// Both M 0 and M 1 must die, so the geometry check comes before the early return on no rows; -1
// means no geometry selected.
TEST(QkNormDeathTest, GeometryWithoutTheNormStopsEvenWithoutRows) {
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  auto* f = reinterpret_cast<float*>(0x2000);
  for (int32_t g : {2, -1})
    for (int64_t m : {0, 1}) {
      select_geometry_id(g);
      const std::string re = g < 0 ? no_geometry_re() : wrong_geometry_re(g);
      EXPECT_DEATH(qk_norm(p, 9216, p, p, p, p, m, 1e-6f, nullptr), re);
      EXPECT_DEATH(qk_norm_rope(p, 9216, p, p, f, f, p, p, m, 1e-6f, nullptr), re);
      EXPECT_DEATH(qk_norm_rope_split_k(p, 9216, p, 512, p, p, f, f, p, p, m, 1e-6f, nullptr), re);
    }
}

}  // namespace
}  // namespace velkora::test::qk_norm_test
