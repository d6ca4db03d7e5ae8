// The drafts' rotary tables and q/k norm-rope, through the exports: against double references,
// draft 0 against draft 1, the launch shapes, and the draft check that comes before everything.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dflash/draft_proj_test_util.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"

namespace velkora::test::draft_rope_norm_test {
namespace {

using draft::select_draft;
// Each row puts the 32 query heads of 128 in columns 0 to 4095 and the 8 key heads right after
// them, from column 4096 up to 5119. The launch test checks that offset, 4096 = HQ * D, as the
// fused key pointer.
constexpr int D = 128, HQ = 32, HKV = 8;
constexpr float kEps = 1e-6f;

// Computes 1e6^(-2i/128) in double and rounds it to float. For example, i 0 gives 1 and i 32 gives
// 1e-3. The references multiply the position by this same float, so the tests measure the cos/sin
// evaluation and not the rounding of the frequency.
float inv_freq(int i) { return static_cast<float>(std::pow(1e6, -2.0 * i / 128.0)); }
// One frequency for each of the 64 rotated pairs in a 128-wide head.
std::vector<float> freqs() {
  std::vector<float> f(64);
  for (int i = 0; i < 64; ++i) f[i] = inv_freq(i);
  return f;
}

// Tables of n positions through the export.
struct Tables {
  // The member order makes `n` initialise before `cos` and `sin`, whose sizes of n * 64 depend on
  // it.
  explicit Tables(const std::vector<int64_t>& pos)
      : n(static_cast<int64_t>(pos.size())), dpos(pos), dfreq(freqs()), cos(n * 64), sin(n * 64) {
    EXPECT_EQ(velkora_draft_rope_cos_sin(dpos.get(), dfreq.get(), cos.get(), sin.get(), n, nullptr),
              hipSuccess);
  }
  int64_t n;
  DeviceBuffer<int64_t> dpos;
  DeviceBuffer<float> dfreq, cos, sin;
};

// The tolerance of 1.2e-7 is about one float epsilon at 1. It must hold even at position 1000000
// with frequency 1, where the angle is a million radians.
TEST(DraftRope, TablesMatchDoubleCosSinUpToAMillion) {
  select_draft(1);
  const std::vector<int64_t> pos = {0, 1, 2, 15, 4095, 65537, 262143, 999983, 1000000};
  Tables t(pos);
  const auto c = t.cos.host(), s = t.sin.host();
  for (size_t r = 0; r < pos.size(); ++r)
    for (int i = 0; i < 64; ++i) {
      const double a = static_cast<double>(pos[r]) * static_cast<double>(inv_freq(i));
      ASSERT_NEAR(c[r * 64 + i], std::cos(a), 1.2e-7) << "position " << pos[r] << " pair " << i;
      ASSERT_NEAR(s[r * 64 + i], std::sin(a), 1.2e-7) << "position " << pos[r] << " pair " << i;
    }
}

// n rows of the draft's qkv projection output (6144 values and 8 of padding), every head at its own
// scale so that a head read from the wrong place is far off.
class DraftNormRope : public ::testing::Test {
 protected:
  // Each stride is the dense width plus 8 elements of padding: 6144 + 8 for the full row and 1024
  // + 8 for the key-only input.
  static constexpr int64_t n = 3, stride = 6152, k_stride = 1032;
  void SetUp() override {
    select_draft(0);
    // Head h of row m is scaled by 2^(((h + m) % 5) - 2), which runs from 1/4 to 4. For example,
    // head 3 of row 1 gets 2^2. The padding columns past 6144 keep their random values.
    x = random_bf16(n * stride, 31);
    for (int64_t m = 0; m < n; ++m)
      for (int64_t c = 0; c < 6144; ++c) {
        auto& e = x[m * stride + c];
        e = vk::to_bf16(e.to_float() * std::ldexp(1.0f, static_cast<int>((c / D + m) % 5) - 2));
      }
    // The query and key weights are drawn from ranges of opposite sign, so using one in place of
    // the other shows up in every sign.
    qw = random_bf16(D, 32, 0.25f, 2.0f);
    kw = random_bf16(D, 33, -2.0f, -0.25f);
    // The key-only input: the key heads of x at their own stride, padding poisoned.
    kx.assign(n * k_stride, vk::to_bf16(1e30f));
    for (int64_t m = 0; m < n; ++m)
      for (int64_t c = 0; c < HKV * D; ++c) kx[m * k_stride + c] = x[m * stride + HQ * D + c];
    // The positions are 999000, 1006919 and 1014838, so the rotations run at angles near a million
    // radians.
    for (int64_t m = 0; m < n; ++m) pos.push_back(999000 + 7919 * m);
  }

  // Norm, weight and rotate-half of head h (0..39) of row m, in double.
  std::vector<double> reference(int64_t m, int h) const {
    // Key head h reads from column h * D as well, because the key heads start at HQ * D = 4096.
    // This is why h runs up to 39.
    const int64_t off = m * stride + h * D;  // key heads follow the query heads
    const auto& w = h < HQ ? qw : kw;
    double ss = 0;
    for (int d = 0; d < D; ++d) ss += dbl(x[off + d]) * dbl(x[off + d]);
    // An RMS norm: the head is divided by the square root of its mean square plus kEps.
    const double scale = 1.0 / std::sqrt(ss / D + kEps);
    std::vector<double> y(D);
    for (int d = 0; d < D; ++d) y[d] = dbl(x[off + d]) * scale * dbl(w[d]);
    // The rotate-half pairing matches element i with element i + 64, and turns the pair by pos *
    // inv_freq(i).
    for (int i = 0; i < 64; ++i) {
      const double a = y[i], b = y[i + 64];
      const double ang = static_cast<double>(pos[m]) * static_cast<double>(inv_freq(i));
      y[i] = a * std::cos(ang) - b * std::sin(ang);
      y[i + 64] = a * std::sin(ang) + b * std::cos(ang);
    }
    return y;
  }

  void expect_head(const vk::bf16* got, int64_t m, int h) const {
    const auto want = reference(m, h);
    for (int d = 0; d < D; ++d) {
      // The rotation mixes both elements of a pair, so the error bound scales with the pair's
      // combined magnitude. 2^-7 of that magnitude is about bf16 resolution, and the 1e-6 floor
      // covers pairs that are near zero.
      const double mag = std::fabs(want[d % 64]) + std::fabs(want[d % 64 + 64]);
      ASSERT_NEAR(got[d].to_float(), want[d], std::ldexp(mag, -7) + 1e-6)
          << "row " << m << " head " << h << " dim " << d;
    }
  }

  // The fused form's outputs (q_out, k_out) under the active draft.
  std::pair<std::vector<vk::bf16>, std::vector<vk::bf16>> fused(const Tables& t) const {
    // Each output has 8 elements past its dense rows. The test expects them to read 0xffff
    // afterwards, so a write past the last row shows.
    DeviceBuffer<vk::bf16> dx(x), dqw(qw), dkw(kw), qo(n * HQ * D + 8), ko(n * HKV * D + 8);
    EXPECT_EQ(velkora_draft_qk_norm_rope(dx.get(), stride, dqw.get(), dkw.get(), t.cos.get(),
                                         t.sin.get(), qo.get(), ko.get(), n, kEps, nullptr),
              hipSuccess);
    // The fused form must leave its input bit for bit unchanged.
    EXPECT_TRUE(same_bits(dx.host(), x));
    return {qo.host(), ko.host()};
  }

  std::vector<vk::bf16> x, kx, qw, kw;
  std::vector<int64_t> pos;
};

// The outputs are dense [row][head][D]. Key head h of the output is checked against reference head
// HQ + h.
TEST_F(DraftNormRope, FusedAndKeyOnlyMatchTheDoubleReference) {
  Tables t(pos);
  const auto [q, k] = fused(t);
  for (int64_t m = 0; m < n; ++m) {
    for (int h = 0; h < HQ; ++h) expect_head(&q[(m * HQ + h) * D], m, h);
    for (int h = 0; h < HKV; ++h) expect_head(&k[(m * HKV + h) * D], m, HQ + h);
  }
  // Nothing past the n dense rows.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(q[n * HQ * D + i].bits, 0xffff);
    EXPECT_EQ(k[n * HKV * D + i].bits, 0xffff);
  }

  // The key-only form gives the fused form's key bits.
  DeviceBuffer<vk::bf16> dk(kx), dkw(kw), ko(n * HKV * D + 8);
  // The key-only form gets the poisoned kx at stride 1032. It must match the fused keys bit for
  // bit, so it reads the same 1024 values and never reads the padding.
  EXPECT_EQ(velkora_draft_k_norm_rope(dk.get(), k_stride, dkw.get(), t.cos.get(), t.sin.get(),
                                      ko.get(), n, kEps, nullptr),
            hipSuccess);
  EXPECT_TRUE(same_bits(ko.host(), k));
}

// Tables built under draft 0 and draft 1 must be equal, and the fused outputs from each must be
// bitwise equal.
TEST_F(DraftNormRope, DraftsGiveTheSameBits) {
  Tables t0(pos);
  const auto a = fused(t0);
  select_draft(1);
  Tables t1(pos);
  EXPECT_EQ(t0.cos.host(), t1.cos.host());
  EXPECT_EQ(t0.sin.host(), t1.sin.host());
  const auto b = fused(t1);
  EXPECT_TRUE(same_bits(a.first, b.first));
  EXPECT_TRUE(same_bits(a.second, b.second));
}

// Grids: one thread a (position, pair) for the tables, sixteen heads a block for the norm-rope;
// the key-only form is given k in both input slots and no q weight or output.
TEST(DraftRopeNormLaunch, GridsAndArguments) {
  select_draft(0);
  auto* p = reinterpret_cast<vk::bf16*>(0x10000);
  auto* f = reinterpret_cast<float*>(0x20000);
  auto* pos = reinterpret_cast<int64_t*>(0x30000);
  struct Case {
    int64_t n;
    uint32_t table, fused, key_only;
  };
  // For the tables, n * 64 threads in blocks of 256: n 4 gives 1 block and n 5 gives 2. For the
  // fused form, 40 heads a row at 16 a block: n 5 gives ceil(200 / 16) = 13. For the key-only
  // form, 8 heads a row: n 5 gives ceil(40 / 16) = 3.
  for (const Case c : {Case{1, 1, 3, 1}, Case{2, 1, 5, 1}, Case{4, 1, 10, 2}, Case{5, 2, 13, 3}}) {
    // In record-only mode the launches are recorded and not run, which is why the fixed addresses
    // can stand in for buffers.
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    EXPECT_EQ(velkora_draft_rope_cos_sin(pos, f, f, f, c.n, nullptr), hipSuccess);
    EXPECT_EQ(velkora_draft_qk_norm_rope(p, 6144, p, p, f, f, p, p, c.n, kEps, nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_draft_k_norm_rope(p + 8, 1024, p, f, f, p, c.n, kEps, nullptr), hipSuccess);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 3u);
    // The key-only form is the same norm-rope kernel with 0 in place of 32 as the query-head
    // count.
    EXPECT_EQ(recs[0].kernel, "velkora::rope_cos_sin_kernel<128, false, 64, 0, 0, false>");
    EXPECT_EQ(recs[1].kernel,
              "velkora::qk_norm_rope_kernel<velkora::HeadShape<128, 128, false>, 32, 8, 128, 256>");
    EXPECT_EQ(recs[2].kernel,
              "velkora::qk_norm_rope_kernel<velkora::HeadShape<128, 128, false>, 0, 8, 128, 256>");
    EXPECT_EQ(recs[0].grid.x, c.table) << c.n;
    EXPECT_EQ(recs[1].grid.x, c.fused) << c.n;
    EXPECT_EQ(recs[2].grid.x, c.key_only) << c.n;
    for (const auto& r : recs) {
      EXPECT_EQ(r.block.x, 256u);
      EXPECT_EQ(r.dynamic_lds, 0u);
    }
    // The fused launch points k 4096 elements into the row, at the full row stride. The key-only
    // launch passes p + 8 as both q and k, carries its stride in q_stride, and has a null q weight
    // and q output.
    const auto fa = recs[1].as<RopeParams>(), ka = recs[2].as<RopeParams>();
    EXPECT_EQ(fa.q, p);
    EXPECT_EQ(fa.k, p + 4096);
    EXPECT_EQ(fa.k_stride, 6144);
    EXPECT_EQ(ka.q, p + 8);
    EXPECT_EQ(ka.k, p + 8);
    EXPECT_EQ(ka.q_stride, 1024);
    EXPECT_EQ(ka.q_w, nullptr);
    EXPECT_EQ(ka.q_out, nullptr);
  }
  // With zero rows, none of the three exports launches anything and all return success.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  EXPECT_EQ(velkora_draft_rope_cos_sin(pos, f, f, f, 0, nullptr), hipSuccess);
  EXPECT_EQ(velkora_draft_qk_norm_rope(p, 6144, p, p, f, f, p, p, 0, kEps, nullptr), hipSuccess);
  EXPECT_EQ(velkora_draft_k_norm_rope(p, 1024, p, f, f, p, 0, kEps, nullptr), hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// Even with zero rows, and for geometry ids -1 and 0, the missing draft is fatal. So the draft
// check comes before the zero-row return seen above.
TEST(DraftRopeNormDeathTest, NoDraftStopsEvenWithoutRowsAndWithAGeometry) {
  const std::string none = fatal_regex(
      "csrc\\device\\geometry", 145,
      "no DFlash draft is selected; call velkora_select_draft with the shape the checkpoint "
      "declares before any draft entry point");
  auto* p = reinterpret_cast<vk::bf16*>(0x10000);
  auto* f = reinterpret_cast<float*>(0x20000);
  auto* pos = reinterpret_cast<int64_t*>(0x30000);
  for (int32_t g : {-1, 0}) {
    select_geometry_id(g);
    EXPECT_DEATH((void)velkora_draft_rope_cos_sin(pos, f, f, f, 0, nullptr), none);
    EXPECT_DEATH((void)velkora_draft_qk_norm_rope(p, 6144, p, p, f, f, p, p, 0, kEps, nullptr), none);
    EXPECT_DEATH((void)velkora_draft_k_norm_rope(p, 1024, p, f, f, p, 0, kEps, nullptr), none);
  }
}

}  // namespace
}  // namespace velkora::test::draft_rope_norm_test
