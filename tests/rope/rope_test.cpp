// Rotary tables and their application.
#include "rope/rope.h"

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "norm/test_util.h"
#include "support/device_buffer.h"

namespace velkora::test {
namespace {

// Host copies of one cos and one sin table, 32 float entries per token row, pair i of row k at k *
// 32 + i.
struct Tables {
  std::vector<float> cos, sin;
};

// Uploads positions and frequencies, runs the plain or the multimodal table kernel into n * 32
// entries each, checks the launch status and returns both tables. In the multimodal form pos holds
// three streams of n positions each.
Tables tables(bool mrope, const std::vector<int64_t>& pos, const std::vector<float>& freq,
              int64_t n) {
  DeviceBuffer<int64_t> dp(pos);
  DeviceBuffer<float> df(freq), dc(n * 32), ds(n * 32);
  (mrope ? rope_cos_sin_mrope : rope_cos_sin)(dp.get(), df.get(), dc.get(), ds.get(), n, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return {dc.host(), ds.host()};
}

// Positions up to 10^6 (and a few far beyond), frequencies from 1 down to theta^-(31/32): the
// table entry is within a float rounding of the double cos / sin of the exact angle.
TEST(RopeTables, MatchDoubleCosSinForLargePositions) {
  std::vector<int64_t> pos = {0, 1, 2, 3, 1000, 65535, 262143, 262144, 262145, 524287, 999983,
                              1000000, 4194304, 123456789};
  // i and the constant are non-negative, so the remainder puts 50 more positions spread over
  // 0..1000000 on top of the hand-picked edges.
  for (int i = 0; i < 50; ++i) pos.push_back((i * 2654435761ll) % 1000001);
  const int64_t n = static_cast<int64_t>(pos.size());
  for (double theta : {1e7, 1e4}) {
    std::vector<float> freq(32);
    // freq[i] = theta^(-i/32), so pair 0 is frequency 1 and the smallest is theta^(-30/32) once
    // pair 31 is replaced below.
    for (int i = 0; i < 32; ++i) freq[i] = static_cast<float>(std::pow(theta, -i / 32.0));
    // Pair 31 at 3.0 gives angles up to about 3.7e8 at position 123456789, which tests the
    // kernel's reduction of large angles.
    freq[31] = 3.0f;  // large angles at every position
    const Tables t = tables(false, pos, freq, n);
    for (int64_t k = 0; k < n; ++k)
      for (int i = 0; i < 32; ++i) {
        // The reference angle uses the float frequency widened to double, so only the kernel's own
        // arithmetic counts against the 6e-8 tolerance.
        const double a = static_cast<double>(pos[k]) * static_cast<double>(freq[i]);
        ASSERT_NEAR(t.cos[k * 32 + i], std::cos(a), 6e-8) << "pos " << pos[k] << " pair " << i;
        ASSERT_NEAR(t.sin[k * 32 + i], std::sin(a), 6e-8) << "pos " << pos[k] << " pair " << i;
      }
  }
}

// Multimodal: pair i takes stream i mod 3 (temporal, height, width), the 11/11/10 interleave.
TEST(RopeTables, MultimodalSectionsTakeTheirStreams) {
  const int64_t n = 40;
  // Stream layout: temporal positions at [0, n), height at [n, 2n), width at [2n, 3n); the three
  // use different slopes and offsets so a wrong stream shows up.
  std::vector<int64_t> pos(3 * n);
  for (int64_t t = 0; t < n; ++t) {
    pos[t] = 7 * t + 1;
    pos[n + t] = 300000 + 3 * t;
    pos[2 * n + t] = 5000 + 11 * t;
  }
  std::vector<float> freq(32);
  for (int i = 0; i < 32; ++i) freq[i] = static_cast<float>(std::pow(1e6, -i / 32.0));
  const Tables t = tables(true, pos, freq, n);
  int per_stream[3] = {};
  // 32 pairs taken mod 3 split 11, 11, 10, the section sizes named in the kernel's template
  // arguments.
  for (int i = 0; i < 32; ++i) ++per_stream[i % 3];
  EXPECT_EQ(per_stream[0], 11);
  EXPECT_EQ(per_stream[1], 11);
  EXPECT_EQ(per_stream[2], 10);
  for (int64_t k = 0; k < n; ++k)
    for (int i = 0; i < 32; ++i) {
      // Pair i of token k reads stream i mod 3; for example pair 4 of token 2 uses pos[n + 2] =
      // 300006.
      const double a = static_cast<double>(pos[(i % 3) * n + k]) * static_cast<double>(freq[i]);
      ASSERT_NEAR(t.cos[k * 32 + i], std::cos(a), 6e-8) << "token " << k << " pair " << i;
      ASSERT_NEAR(t.sin[k * 32 + i], std::sin(a), 6e-8) << "token " << k << " pair " << i;
    }
}

TEST(RopeTables, LaunchShapesAndNoRowsWithoutAGeometry) {
  // With no geometry selected the table kernels still launch, unlike the apply entry points below.
  select_geometry_id(-1);
  auto* p = reinterpret_cast<int64_t*>(0x1000);
  auto* f = reinterpret_cast<float*>(0x2000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  // Zero rows launch nothing, so the first take_launches must be empty.
  rope_cos_sin(p, f, f, f, 0, nullptr);
  rope_cos_sin_mrope(p, f, f, f, 0, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
  rope_cos_sin(p, f, f, f, 9, nullptr);
  rope_cos_sin_mrope(p, f, f, f, 257, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "velkora::rope_cos_sin_kernel<64, false, 11, 11, 10, true>");
  EXPECT_EQ(recs[1].kernel, "velkora::rope_cos_sin_kernel<64, true, 11, 11, 10, true>");
  // One thread per pair and 256 threads a block: 288 pairs need 2 blocks.
  EXPECT_EQ(recs[0].grid.x, 2u);   // (32 * 9 + 255) / 256
  EXPECT_EQ(recs[1].grid.x, 33u);  // (32 * 257 + 255) / 256
  for (const auto& r : recs) {
    EXPECT_EQ(r.block.x, 256u);
    EXPECT_EQ(r.dynamic_lds, 0u);
  }
}

// In-place rotation of compact heads against a double reference; dims past the rotated 64 come
// back bit-identical.
void check_apply(int heads, int D, int64_t M, const std::function<void(vk::bf16*, const float*, const float*)>& apply) {
  // Each of the M tokens holds heads heads of D dims, and every head of token m uses table row m.
  const auto x = random_bf16(M * heads * D, 31);
  std::vector<float> c(M * 32), s(M * 32);
  for (int64_t m = 0; m < M; ++m)
    for (int i = 0; i < 32; ++i) {
      // Angles 0.37 * (m + 1) * (i + 3) differ per token and per pair, so a row or pair mix-up
      // changes the result.
      const double a = 0.37 * static_cast<double>((m + 1) * (i + 3));
      c[m * 32 + i] = static_cast<float>(std::cos(a));
      s[m * 32 + i] = static_cast<float>(std::sin(a));
    }
  DeviceBuffer<vk::bf16> dx(x);
  DeviceBuffer<float> dc(c), ds(s);
  apply(dx.get(), dc.get(), ds.get());
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto got = dx.host();
  for (int64_t m = 0; m < M; ++m)
    for (int h = 0; h < heads; ++h) {
      const int64_t base = (m * heads + h) * D;
      for (int d = 0; d < D; ++d) {
        const int64_t e = base + d;
        if (d >= 64) {
          ASSERT_EQ(got[e].bits, x[e].bits) << "token " << m << " head " << h << " dim " << d;
          continue;
        }
        const int i = d % 32;
        // Unlike the adjacent-pair tail, dim i pairs with dim i + 32: dims 0..31 take a*c - b*s
        // and dims 32..63 take a*s + b*c.
        const double a = dbl(x[base + i]), b = dbl(x[base + i + 32]);
        const double cs = c[m * 32 + i], sn = s[m * 32 + i];
        const double want = d < 32 ? a * cs - b * sn : a * sn + b * cs;
        // The bound allows one bf16 rounding of the output, 2^-8 of the input magnitude, plus 1e-6
        // absolute for values near zero.
        ASSERT_NEAR(got[e].to_float(), want, std::ldexp(std::fabs(a) + std::fabs(b), -8) + 1e-6)
            << "token " << m << " head " << h << " dim " << d;
      }
    }
}

class RopeApply : public ::testing::TestWithParam<AttnGeometry> {
 protected:
  // The geometry is selected before each case so rope_apply_q and rope_apply_k take that
  // geometry's head counts.
  void SetUp() override { select_geometry_id(GetParam().id); }
};

TEST_P(RopeApply, RotatesTheFirst64DimsOfEveryHead) {
  const AttnGeometry g = GetParam();
  const int64_t M = 3;
  // Query heads use g.hq and key heads use g.hkv, both of 256 dims with the first 64 rotated.
  check_apply(g.hq, 256, M, [&](vk::bf16* x, const float* c, const float* s) {
    rope_apply_q(x, c, s, M, nullptr);
  });
  check_apply(g.hkv, 256, M, [&](vk::bf16* x, const float* c, const float* s) {
    rope_apply_k(x, c, s, M, nullptr);
  });
}

TEST_P(RopeApply, LaunchShapes) {
  const AttnGeometry g = GetParam();
  auto* x = reinterpret_cast<vk::bf16*>(0x1000);
  auto* f = reinterpret_cast<float*>(0x2000);
  for (int64_t M : {0, 1, 257}) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    rope_apply_q(x, f, f, M, nullptr);
    rope_apply_k(x, f, f, M, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    const auto recs = vkrt::take_launches();
    if (M == 0) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 2u);
    const int heads[2] = {g.hq, g.hkv};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(recs[i].kernel, "velkora::rope_apply_kernel<" + std::to_string(heads[i]) + ", 256, 64>");
      // Eight heads a block of 256 threads, rounded up: M = 257 with 4 heads gives (1028 + 7) / 8
      // = 129 blocks.
      EXPECT_EQ(recs[i].grid.x, static_cast<uint32_t>((M * heads[i] + 7) / 8));
      EXPECT_EQ(recs[i].block.x, 256u);
      EXPECT_EQ(recs[i].dynamic_lds, 0u);
    }
    // For geometry 0 with one token, grids of 2 and 1 put hq between 9 and 16 and hkv at most 8.
    if (M == 1 && g.id == 0) {
      EXPECT_EQ(recs[0].grid.x, 2u);
      EXPECT_EQ(recs[1].grid.x, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RopeApply, ::testing::ValuesIn(kAttnGeometries),
                         [](const auto& info) { return "g" + std::to_string(info.param.id); });

TEST(IndexerRope, RotatesOneOrFourHeadsOf128WithoutAGeometry) {
  // The indexer form needs no geometry; it takes 128-dim heads and a runtime head count of 1 or 4.
  select_geometry_id(-1);
  for (int heads : {1, 4}) {
    SCOPED_TRACE(heads);
    const int64_t M = 5;
    check_apply(heads, 128, M, [&](vk::bf16* x, const float* c, const float* s) {
      qwen4exp_indexer_rope(x, c, s, M, heads, nullptr);
    });
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    auto* x = reinterpret_cast<vk::bf16*>(uintptr_t{1} << 20);
    const auto* table = reinterpret_cast<const float*>(uintptr_t{1} << 21);
    qwen4exp_indexer_rope(x, table, table, 257, heads, nullptr);
    // The zero-row call launches nothing, so one record remains.
    qwen4exp_indexer_rope(nullptr, nullptr, nullptr, 0, heads, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::rope_apply_kernel<" + std::to_string(heads) + ", 128, 64>");
    EXPECT_EQ(recs[0].grid.x, static_cast<uint32_t>((257 * heads + 7) / 8));
    EXPECT_EQ(recs[0].block.x, 256u);
  }
}

TEST(RopeDeathTest, IndexerHeadCountWithoutAnInstanceStops) {
  // Counts without an instance stop even at M = 0, so the head check runs before the empty-row
  // return.
  for (int64_t heads : {2ll, 0ll, 8ll, -1ll})
    for (int64_t M : {0, 3})
      EXPECT_DEATH(qwen4exp_indexer_rope(nullptr, nullptr, nullptr, M, heads, nullptr),
                   fatal_regex("csrc\\rope\\rope_partial_mrope", 64,
                             "qwen4exp_indexer_rope: no instantiation for " +
                                 std::to_string(heads) + " heads"));
}

TEST(RopeDeathTest, ApplyWithoutItsGeometryStopsEvenWithoutRows) {
  // A wrong geometry (2) or none (-1) stops both entry points even with zero rows.
  for (int32_t g : {2, -1})
    for (int64_t M : {0, 1}) {
      select_geometry_id(g);
      const std::string re = g < 0 ? no_geometry_re() : wrong_geometry_re(g);
      EXPECT_DEATH(rope_apply_q(nullptr, nullptr, nullptr, M, nullptr), re);
      EXPECT_DEATH(rope_apply_k(nullptr, nullptr, nullptr, M, nullptr), re);
    }
}

}  // namespace
}  // namespace velkora::test
