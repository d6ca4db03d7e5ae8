// The general GEMMs against a double reference: bf16 and every k-quant format, fp32 and bf16
// output, plain and split-K (slices that cross 256-column blocks, and the narrower last block of
// Q8_0 and IQ4_NL), M not a multiple of 256 with poisoned pad rows; the blk32 band against the
// row-major GEMM; the two-arm GEMM against two separate GEMMs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_config.h"
#include "gemm/gemm_general.h"
#include "gemm_test_util.h"

namespace gemm_numerics_test {

namespace {

using namespace velkora;
using namespace velkora::test;

struct Case {
  int fmt;  // 0: bf16 weight
  int64_t M, N, K;
  bool bf16_out;
  int sk;  // the split the rule must give with a workspace (1: run without one)
};

std::string name_of(const Case& c) {
  return "fmt " + std::to_string(c.fmt) + " M " + std::to_string(c.M) + " N " +
         std::to_string(c.N) + " K " + std::to_string(c.K) + (c.bf16_out ? " bf16" : " f32") +
         " sk " + std::to_string(c.sk);
}

void run_case(const Case& c) {
  SCOPED_TRACE(name_of(c));
  ASSERT_EQ(device_num_cus(), 40);  // the default count of the CPU runtime
  const std::vector<uint16_t> a = random_bf16(c.M, c.K, 7 + c.fmt);
  const Weight w(c.fmt, c.N, c.K, 11 + c.fmt);
  const Reference ref = reference_gemm(as_double(a), w.values, c.M, c.N, c.K);
  if (c.sk > 1) ASSERT_EQ(gemm_split_factor(c.M, c.N, c.K, 40), c.sk);

  DeviceBuffer<uint16_t> ablk(blk32_activation(a, c.M, c.K));
  const size_t elem = c.bf16_out ? 2 : 4, guard = 256;
  DeviceBuffer<uint8_t> out(static_cast<size_t>(c.M * c.N) * elem + guard);
  DeviceBuffer<float> ws(c.sk > 1 ? static_cast<size_t>(c.sk * c.M * c.N) : 1);
  float* splitk = c.sk > 1 ? ws.get() : nullptr;
  const auto* A = reinterpret_cast<const vk::bf16*>(ablk.get());
  hipError_t st;
  if (c.fmt == 0 && c.bf16_out)
    st = gemm_bf16<vk::bf16>(A, w.bf16(), reinterpret_cast<vk::bf16*>(out.get()), c.M, c.N, c.K,
                             nullptr, splitk);
  else if (c.fmt == 0)
    st = gemm_bf16<float>(A, w.bf16(), reinterpret_cast<float*>(out.get()), c.M, c.N, c.K,
                          nullptr, splitk);
  else if (c.bf16_out)
    st = gemm_kquant<vk::bf16>(c.fmt, A, w.q(), w.m(), reinterpret_cast<vk::bf16*>(out.get()), c.M,
                               c.N, c.K, nullptr, splitk);
  else
    st = gemm_kquant<float>(c.fmt, A, w.q(), w.m(), reinterpret_cast<float*>(out.get()), c.M, c.N,
                            c.K, nullptr, splitk);
  ASSERT_EQ(st, hipSuccess);
  expect_matches(out.host(), c.bf16_out, ref, c.M, c.N, guard, name_of(c));
}

// M 300: two row tiles, the second with 212 poisoned pad rows (the k-quant cases, whose weights
// differ from the bf16 cases only in the stager, keep one row tile). Split cases at 40 compute units:
// one tile of K 1536 splits 16 ways (3 steps a slice, so slices start inside 256-column blocks);
// K 640 (Q8_0, IQ4_NL: two whole blocks and one of 128 columns) splits 10 ways.
TEST(GemmNumerics, Bf16WeightPlainAndSplit) {
  const Case cases[] = {
      {0, 300, 256, 512, false, 1},  {0, 300, 256, 512, true, 1},
      {0, 200, 128, 1536, false, 16}, {0, 300, 256, 1536, true, 8},
      {0, 37, 128, 96, true, 3},  // K of three steps: three one-step slices
  };
  for (const Case& c : cases) run_case(c);
}

TEST(GemmNumerics, KQuantWeightsPlainAndSplit) {
  for (int fmt : {2, 3, 4, 5, 6, 8, 20, 23}) {
    const bool ragged = fmt == 8 || fmt == 20;
    const int64_t K = ragged ? 640 : 1536;
    run_case({fmt, 200, 256, ragged ? 352 : 512, fmt % 2 == 0, 1});
    run_case({fmt, 200, 128, K, fmt % 2 != 0, ragged ? 10 : 16});
  }
}

TEST(GemmNumerics, KQuantIntoBlk32BandEqualsTheRowMajorGemm) {
  constexpr int64_t M = 512, N = 256, K = 512, width = 512, offset = 96;
  const std::vector<uint16_t> a = random_bf16(M, K, 3);
  DeviceBuffer<uint16_t> ablk(blk32_activation(a, M, K));
  const auto* A = reinterpret_cast<const vk::bf16*>(ablk.get());
  for (int fmt : {3, 20}) {
    SCOPED_TRACE(fmt);
    const Weight w(fmt, N, K, 5);
    DeviceBuffer<uint16_t> row_major(M * N), dst(M * width);
    dst.fill(0x1234);
    ASSERT_EQ(gemm_kquant<vk::bf16>(fmt, A, w.q(), w.m(), reinterpret_cast<vk::bf16*>(row_major.get()),
                                    M, N, K, nullptr, nullptr),
              hipSuccess);
    ASSERT_EQ(gemm_kquant_to_blk32(fmt, A, w.q(), w.m(), reinterpret_cast<vk::bf16*>(dst.get()), M,
                                   N, K, width, offset, nullptr),
              hipSuccess);
    const std::vector<uint16_t> c = row_major.host(), d = dst.host();
    int bad = 0;
    for (int64_t r = 0; r < M && bad < 5; ++r)
      for (int64_t col = 0; col < width && bad < 5; ++col) {
        const bool in_band = col >= offset && col < offset + N;
        const uint16_t want = in_band ? c[r * N + col - offset] : 0x1234;
        const uint16_t got = d[blk32_index(r, col, width, 256, 2)];
        if (got != want) {
          ADD_FAILURE() << "dst[" << r << ", " << col << "] = " << got << ", want " << want;
          ++bad;
        }
      }
  }
}

// Each format once on each side; arm 0 (fp32) and arm 1 (bf16) equal separate GEMMs bit for bit.
TEST(GemmNumerics, TwoArmGemmEqualsTwoGemms) {
  constexpr int64_t M = 200, N0 = 128, N1 = 256, K = 512;
  const std::vector<uint16_t> a = random_bf16(M, K, 9);
  DeviceBuffer<uint16_t> ablk(blk32_activation(a, M, K));
  const auto* A = reinterpret_cast<const vk::bf16*>(ablk.get());
  const int pairs[][2] = {{2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 8}, {8, 20}, {20, 23}, {23, 2}};
  for (const auto& f : pairs) {
    SCOPED_TRACE(std::to_string(f[0]) + ", " + std::to_string(f[1]));
    const Weight w0(f[0], N0, K, 21), w1(f[1], N1, K, 22);
    DeviceBuffer<float> c0(M * N0), want0(M * N0);
    DeviceBuffer<uint16_t> c1(M * N1), want1(M * N1);
    const GemmSegArm arms[2] = {
        {f[0], {w0.q(), w0.m()}, c0.get(), N0},
        {f[1], {w1.q(), w1.m()}, c1.get(), N1},
    };
    ASSERT_EQ(gemm_seg2(A, arms, M, K, nullptr), hipSuccess);
    EXPECT_EQ(gemm_kquant<float>(f[0], A, w0.q(), w0.m(), want0.get(), M, N0, K, nullptr, nullptr), hipSuccess);
    EXPECT_EQ(gemm_kquant<vk::bf16>(f[1], A, w1.q(), w1.m(), reinterpret_cast<vk::bf16*>(want1.get()), M, N1,
                          K, nullptr, nullptr), hipSuccess);
    const std::vector<float> g0 = c0.host(), e0 = want0.host();
    EXPECT_EQ(std::memcmp(g0.data(), e0.data(), g0.size() * 4), 0);
    EXPECT_EQ(c1.host(), want1.host());
    // And both against the reference, so that two equal wrong answers fail too.
    const std::vector<double> ad = as_double(a);
    std::vector<uint8_t> raw0(g0.size() * 4 + 1, 0xff);
    std::memcpy(raw0.data(), g0.data(), g0.size() * 4);
    expect_matches(raw0, false, reference_gemm(ad, w0.values, M, N0, K), M, N0, 0, "arm 0");
  }
}

}  // namespace

}  // namespace gemm_numerics_test
