// RMS norms: row-major and blk32 forms, with and without the residual, on every geometry.
#include "norm/rmsnorm.h"

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gemm_core/blk32.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"

namespace velkora::test::rmsnorm_test {
namespace {

using gemm_core::blk32_offset;

// Rows whose 256-column groups and rows differ in scale, so a sum that drops or repeats a group
// (the cross-wave part of the reduction) or mixes rows is far outside rounding.
std::vector<vk::bf16> make_rows(int64_t M, int H, uint32_t seed) {
  // Values start uniform in the default [-2, 2) range and are fixed by the seed, so a failure
  // reproduces with the same numbers.
  auto v = random_bf16(static_cast<size_t>(M) * H, seed);
  for (int64_t r = 0; r < M; ++r)
    for (int c = 0; c < H; ++c) {
      // The group factor is 4 when (c / 256 + r) % 4 == 1 and 1 otherwise; row 0 enlarges columns
      // 256..511 and row 1 columns 0..255, so the large group moves by one from row to row.
      const float g = static_cast<float>(1 + 3 * ((c / 256 + r) % 4 == 1));
      // The row factor is 2^(r % 5 - 2), so row 0 is scaled by 1/4, row 2 by 1 and row 4 by 4;
      // both factors are powers of two, so the product keeps the bf16 mantissa exactly.
      const float rs = std::ldexp(1.0f, static_cast<int>(r % 5) - 2);
      auto& e = v[r * H + c];
      // Written back through the reference so the scaled value replaces the random one in v.
      e = vk::to_bf16(e.to_float() * g * rs);
    }
  return v;
}

// Double reference: out = h / sqrt(mean(h^2) + eps) * w with h = x (+ residual).
std::vector<double> reference(const std::vector<vk::bf16>& x, const std::vector<vk::bf16>* res,
                              const std::vector<vk::bf16>& w, int64_t M, int H, double eps) {
  // The size is computed in size_t before multiplying so large M * H does not wrap an int.
  std::vector<double> out(static_cast<size_t>(M) * H);
  for (int64_t r = 0; r < M; ++r) {
    std::vector<double> h(H);
    double ss = 0;
    for (int c = 0; c < H; ++c) {
      // The residual is added in double, so the reference adds no rounding of its own and only the
      // kernel's rounding is measured.
      h[c] = dbl(x[r * H + c]) + (res ? dbl((*res)[r * H + c]) : 0.0);
      ss += h[c] * h[c];
    }
    // ss / H is the mean square of the row; eps is added before the root, so an all-zero row gives
    // a finite scale of 1 / sqrt(eps).
    const double scale = 1.0 / std::sqrt(ss / H + eps);
    for (int c = 0; c < H; ++c) out[r * H + c] = h[c] * scale * dbl(w[c]);
  }
  return out;
}

struct NormRun {
  std::vector<vk::bf16> out, residual, x;
};

// One entry on fresh buffers; the blk32 output buffer starts as garbage.
NormRun run(bool shuffled, bool residual, const std::vector<vk::bf16>& x,
        const std::vector<vk::bf16>& res, const std::vector<vk::bf16>& w, int64_t M, int H,
        float eps) {
  // The blk32 output is rounded up to whole 256-row panels, so M = 261 gets 512 rows and M = 1
  // gets 256.
  const int64_t out_rows = shuffled ? (M + 255) / 256 * 256 : M;
  DeviceBuffer<vk::bf16> dx(x), dr(res), dw(w), dout(static_cast<size_t>(out_rows) * H);
  // Filling with 0x7f bytes means pad rows that the kernel leaves unwritten fail the zero check
  // instead of passing by chance.
  dout.fill_bytes(0x7f);
  // Exactly one of the four entries runs for each (shuffled, residual) pair.
  if (!shuffled && !residual) rmsnorm(dx.get(), dw.get(), dout.get(), M, eps, nullptr);
  if (!shuffled && residual) rmsnorm_residual(dx.get(), dr.get(), dw.get(), dout.get(), M, eps, nullptr);
  if (shuffled && !residual) rmsnorm_shuffled(dx.get(), dw.get(), dout.get(), M, eps, nullptr);
  if (shuffled && residual)
    rmsnorm_residual_shuffled(dx.get(), dr.get(), dw.get(), dout.get(), M, eps, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  // The residual and x buffers are copied back after the call, so callers can check the in-place
  // residual update and that x is untouched.
  return {dout.host(), dr.host(), dx.host()};
}

class RmsNormGeometry : public ::testing::TestWithParam<AttnGeometry> {
 protected:
  void SetUp() override { select_geometry_id(GetParam().id); }
};

TEST_P(RmsNormGeometry, RowMajorMatchesDoubleReference) {
  const int H = GetParam().hidden;
  const int64_t M = 5;
  const float eps = 1e-6f;
  const auto x = make_rows(M, H, 1), res = make_rows(M, H, 2);
  const auto w = random_bf16(H, 3, 0.5f, 1.5f);
  // Blocks run in a seeded random order, so a result that depends on block scheduling shows up as
  // a mismatch.
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 3});
  for (bool residual : {false, true}) {
    SCOPED_TRACE(residual ? "residual" : "plain");
    const NormRun got = run(false, residual, x, res, w, M, H, eps);
    const auto want = reference(x, residual ? &res : nullptr, w, M, H, eps);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got.out[i].to_float(), want[i], std::ldexp(std::fabs(want[i]), -7) + 1e-6)
          << "row " << i / H << " col " << i % H;
    EXPECT_TRUE(same_bits(got.x, x)) << "x is read only";
    // Without the residual the residual buffer must come back bit for bit unchanged.
    if (!residual) {
      EXPECT_TRUE(same_bits(got.residual, res));
      continue;
    }
    for (size_t i = 0; i < x.size(); ++i) {
      const double sum = dbl(x[i]) + dbl(res[i]);
      // The updated residual must be x + res rounded once to bf16, so it may differ from the sum
      // by at most 2^-8 of its magnitude.
      ASSERT_NEAR(got.residual[i].to_float(), sum, std::ldexp(std::fabs(sum), -8)) << i;
    }
  }
}

// The blk32 form writes the blk32 re-layout of the row-major result, bit for bit, and zeros in the
// padding rows; residual updates agree too. Two panels, blocks in random order.
TEST_P(RmsNormGeometry, Blk32FormIsTheRelayoutOfTheRowMajorResult) {
  const int H = GetParam().hidden;
  // M = 261 spans two 256-row panels, the second holding 5 real rows and 251 pad rows.
  const int64_t M = 261, padded = 512;
  const float eps = 1e-5f;
  const auto x = make_rows(M, H, 4), res = make_rows(M, H, 5);
  const auto w = random_bf16(H, 6, -1.5f, 1.5f);
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 11});
  for (bool residual : {false, true}) {
    SCOPED_TRACE(residual ? "residual" : "plain");
    const NormRun rm = run(false, residual, x, res, w, M, H, eps);
    const NormRun sh = run(true, residual, x, res, w, M, H, eps);
    for (int64_t r = 0; r < padded; ++r)
      for (int c = 0; c < H; ++c) {
        const uint16_t want = r < M ? rm.out[r * H + c].bits : 0;
        // Each padded row r and column c is looked up at blk32_offset(r, c, H, 256, 2) and
        // compared by raw bits.
        ASSERT_EQ(sh.out[blk32_offset(r, c, H, 256, 2)].bits, want) << "row " << r << " col " << c;
      }
    // Both forms must leave the same residual update, bit for bit.
    EXPECT_TRUE(same_bits(sh.residual, rm.residual));
    EXPECT_TRUE(same_bits(sh.x, x));
  }
}

// Mirrors the by-value argument record of rmsnorm_kernel, read back through as<>.
struct RowMajorParams {
  const void* x;
  void* residual;
  const void* weight;
  void* out;
  int64_t rows, stride;
  float eps;
};
struct ShuffledParams {
  const void* x;
  void* residual;
  const void* weight;
  void* out;
  int64_t M;
  float eps;
};

TEST_P(RmsNormGeometry, LaunchShapes) {
  const AttnGeometry g = GetParam();
  // R is 4 for hidden 5120 and 8 for the other geometries; it appears in the shuffled kernel's
  // template arguments, grid and block size.
  const int H = g.hidden, R = H == 5120 ? 4 : 8;
  const std::string tile = "velkora::gemm_core::TileShape<256, 128, 32, 8, 2>";
  auto* x = reinterpret_cast<const vk::bf16*>(0x1000);
  auto* res = reinterpret_cast<vk::bf16*>(0x2000);
  auto* w = reinterpret_cast<const vk::bf16*>(0x3000);
  auto* out = reinterpret_cast<vk::bf16*>(0x4000);
  // eps is compared bitwise with memcmp, so the launcher must pass 0.0f through unchanged.
  const float eps = 0.0f;  // passed as is
  for (int64_t M : {0, 1, 257}) {
    // record_only records launches without running them, so the fake addresses are never touched.
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    rmsnorm(x, w, out, M, eps, nullptr);
    rmsnorm_residual(x, res, w, out, M, eps, nullptr);
    rmsnorm_shuffled(x, w, out, M, eps, nullptr);
    rmsnorm_residual_shuffled(x, res, w, out, M, eps, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    const auto recs = vkrt::take_launches();
    // M = 0 must enqueue nothing on any of the four entries.
    if (M == 0) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 4u);
    const std::string h = std::to_string(H), b = std::to_string(H / 8);
    for (int i = 0; i < 2; ++i) {
      const bool residual = i == 1;
      EXPECT_EQ(recs[i].kernel, "velkora::rmsnorm_kernel<" + h + (residual ? ", true, " : ", false, ") +
                                    b + ", true, false, vk::bf16>");
      // The row-major kernel uses one block per row with H / 8 threads, for example 256 threads
      // for hidden 2048.
      EXPECT_EQ(recs[i].grid.x, static_cast<uint32_t>(M));
      EXPECT_EQ(recs[i].block.x, static_cast<uint32_t>(H / 8));
      EXPECT_EQ(recs[i].dynamic_lds, 0u);
      const auto p = recs[i].as<RowMajorParams>();
      EXPECT_EQ(p.x, x);
      EXPECT_EQ(p.residual, residual ? res : nullptr);
      EXPECT_EQ(p.weight, w);
      EXPECT_EQ(p.out, out);
      // The recorded rows field is 0 for every M checked, while stride equals H.
      EXPECT_EQ(p.rows, 0);
      EXPECT_EQ(p.stride, H);
      EXPECT_EQ(std::memcmp(&p.eps, &eps, 4), 0);
    }
    for (int i = 2; i < 4; ++i) {
      const bool residual = i == 3;
      EXPECT_EQ(recs[i].kernel, "velkora::rmsnorm_shuffled_kernel<" + h +
                                    (residual ? ", true, " : ", false, ") + tile + ", " +
                                    std::to_string(R) + ", " + std::to_string(R * H / 32) + ">");
      // The grid is the number of 256-row panels times 256 / R; for hidden 2048 and M = 257 that
      // is 2 * 32 = 64 blocks of 8 * 2048 / 32 = 512 threads.
      EXPECT_EQ(recs[i].grid.x, static_cast<uint32_t>((M + 255) / 256 * (256 / R)));
      EXPECT_EQ(recs[i].block.x, static_cast<uint32_t>(R * H / 32));
      EXPECT_EQ(recs[i].dynamic_lds, 0u);
      const auto p = recs[i].as<ShuffledParams>();
      EXPECT_EQ(p.residual, residual ? res : nullptr);
      EXPECT_EQ(p.M, M);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RmsNormGeometry, ::testing::ValuesIn(kAttnGeometries),
                         [](const auto& info) { return "g" + std::to_string(info.param.id); });

TEST(RmsNormDeathTest, GeometryWithoutTheNormStops) {
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  // Geometry 2 is refused with its own message and -1, no selection, with the no-geometry message,
  // on all four entries.
  for (int32_t g : {2, -1}) {
    select_geometry_id(g);
    const std::string re = g < 0 ? no_geometry_re() : wrong_geometry_re(g);
    EXPECT_DEATH(rmsnorm(p, p, p, 1, 1e-6f, nullptr), re);
    EXPECT_DEATH(rmsnorm_residual(p, p, p, p, 1, 1e-6f, nullptr), re);
    EXPECT_DEATH(rmsnorm_shuffled(p, p, p, 1, 1e-6f, nullptr), re);
    EXPECT_DEATH(rmsnorm_residual_shuffled(p, p, p, p, 1, 1e-6f, nullptr), re);
  }
}

}  // namespace
}  // namespace velkora::test::rmsnorm_test
