// The bf16 split arm of the segmented pair (WDenseBf16PairSplit) on a small pair: its record, and
// its planes against the single kernels of each half (the k-quant decode stream; the bf16 split-K
// projection at the same slices), bit for bit, and against a double product.
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gemm_core/gemm_proj_core.h"
#include "support/device_buffer.h"
#include "support/proj_reference.h"

namespace qkv_pair_arm_test {

namespace {

using namespace velkora::gemm_core;
using velkora::test::DeviceBuffer;
namespace proj = velkora::test::proj;

// One stream tile of Q4_K and two bf16 tiles split into 4 slices of 640 at K 2560.
constexpr int64_t kK = 2560, kN1 = 128, kN2 = 256;
// The split arm has kNB × kSk = 2 × 4 = 8 blocks, which follow the stream arm's single block; this
// gives the 9-block grid checked below.
constexpr int kSk = 4, kNB = 2;
// Written over every element of out before the pair runs, so any element past the planes that
// still holds this pattern was never written.
constexpr uint16_t kSentinel = 0x7fa5;

// Launches the segmented pair at row tile S: the Q4_K stream arm fills the first plane, the bf16
// split arm fills partials, and a reduction follows.
template <int S>
hipError_t pair(const vk::bf16* a, const KQuantWeight& w1, const vk::bf16* w2, vk::bf16* out,
                float* partials, int64_t M) {
  return launch_proj_decode_pair_splitk<WDenseKQuantShifted<4>, WDenseBf16PairSplit<kNB>, kK, kSk,
                                        S, kN1>(a, w1, w2, out, partials, M, nullptr);
}

// The reference path writes the same layout as the pair with two separate launches, the first
// plane at out and the second right after it. A failed ASSERT returns only from this function.
template <int S>
void singles(const vk::bf16* a, const KQuantWeight& w1, const vk::bf16* w2, vk::bf16* out,
             float* ws, int64_t M) {
  using Stream = ProjConfigFor<WDenseKQuant<4>, 0, kK, ProjDecodeStream<S>, true>;
  const typename Stream::Params p1{a, w1, out, M, kN1, kK, 0, 0};
  ASSERT_EQ((launch_proj_decode_plain<WDenseKQuant<4>, 0, kK, S, true>(p1, nullptr)), hipSuccess);
  using Split = ProjSplitKConfigFor<WDenseBf16, 0, kK, kSk, S>;
  // The second plane starts at out + M·kN1, for example 17 × 128 = 2176 elements for M 17, which
  // is where the pair's split arm writes.
  const typename Split::Params p2{a, w2, ws, out + M * kN1, M, kN2, kK, 0, nullptr};
  ASSERT_EQ((launch_proj_decode_splitk<WDenseBf16, 0, kK, kSk, S>(p2, kN2, nullptr)), hipSuccess);
}

TEST(QkvPairBf16Arm, RecordAndPlanes) {
  std::mt19937 rng(7);
  const proj::TestWeight w1 = proj::make_kquant<4>(kN1, kK, rng);
  const proj::TestWeight w2 = proj::make_bf16(kN2, kK, rng);
  for (int64_t M : {1, 17}) {
    SCOPED_TRACE(testing::Message() << "M=" << M);
    const auto xs = proj::random_bf16(M * kK, rng, 1.0f);
    // Both out and partials get 64 elements of slack, so a write past the end lands inside the
    // buffer and can be seen.
    DeviceBuffer<uint16_t> x(xs), out(M * (kN1 + kN2) + 64), single(M * (kN1 + kN2));
    DeviceBuffer<float> partials(kSk * M * kN2 + 64), ws(kSk * M * kN2);
    out.fill(kSentinel);
    // If a partial were read by the reduction before it was written, the NaN fill would show up in
    // the second plane.
    partials.fill(std::numeric_limits<float>::quiet_NaN());
    const auto* a = reinterpret_cast<const vk::bf16*>(x.get());
    const KQuantWeight q = proj::weight_arg<WDenseKQuant<4>>(w1);
    const vk::bf16* b = proj::weight_arg<WDenseBf16>(w2);
    auto* o = reinterpret_cast<vk::bf16*>(out.get());
    {
      vkrt::ScopedOptions opt({.record = true});
      // M 1 takes row tile 16 and M 17 takes 32; the block size checked below follows the same
      // choice (256 or 512 threads).
      ASSERT_EQ(M <= 16 ? pair<16>(a, q, b, o, partials.get(), M)
                        : pair<32>(a, q, b, o, partials.get(), M),
                hipSuccess);
      const auto recs = vkrt::take_launches();
      // The pair kernel is recorded first, then the split-K reduction.
      ASSERT_EQ(recs.size(), 2u);
      const std::string split = "ProjPairSplitKConfig<velkora::gemm_core::WDenseBf16PairSplit<2>, "
                                "2560, 4, " + std::to_string(M <= 16 ? 16 : 32) + ", 2>, 2>";
      EXPECT_NE(recs[0].kernel.find(split), std::string::npos) << recs[0].kernel;
      EXPECT_EQ(recs[0].grid.x, 1u + kNB * kSk);
      EXPECT_EQ(recs[0].block.x, M <= 16 ? 256u : 512u);
      // Two 72-byte records; the split arm's: A, W, partials, out + M N1, M, N2, K, first block 1.
      const auto& p = recs[0].params;
      ASSERT_EQ(p.size(), 144u);
      // Reads an int64 at a byte offset with memcpy, so the record's alignment does not matter.
      auto field = [&](size_t at) {
        int64_t v;
        std::memcpy(&v, p.data() + at, 8);
        return v;
      };
      // Offsets 72 to 136 are the split arm's record; the stream arm's 72 bytes come before it.
      EXPECT_EQ(field(72), reinterpret_cast<int64_t>(a));
      EXPECT_EQ(field(80), reinterpret_cast<int64_t>(b));
      EXPECT_EQ(field(88), reinterpret_cast<int64_t>(partials.get()));
      EXPECT_EQ(field(96), reinterpret_cast<int64_t>(o + M * kN1));
      EXPECT_EQ(field(104), M);
      EXPECT_EQ(field(112), kN2);
      EXPECT_EQ(field(120), kK);
      EXPECT_EQ(field(128), 1);  // first block 1, then 4 of the 12 reserved zero bytes
      EXPECT_EQ(field(136), 0);
      EXPECT_EQ(recs[1].kernel, "velkora::gemm_core::splitk_reduce_kernel<vk::bf16>");
    }
    auto* so = reinterpret_cast<vk::bf16*>(single.get());
    if (M <= 16)
      singles<16>(a, q, b, so, ws.get(), M);
    else
      singles<32>(a, q, b, so, ws.get(), M);
    // Compared bit for bit. bad counts every mismatch, but only the first four get a message.
    const auto got = out.host(), want = single.host();
    int bad = 0;
    for (int64_t i = 0; i < M * (kN1 + kN2); ++i)
      if (got[i] != want[i] && ++bad < 5) ADD_FAILURE() << "element " << i;
    for (int64_t i = M * (kN1 + kN2); i < M * (kN1 + kN2) + 64; ++i)
      if (got[i] != kSentinel && ++bad < 5) ADD_FAILURE() << "written past the planes at " << i;
    EXPECT_EQ(bad, 0);
    // Each plane is also checked against the double product, with a tolerance scaled by the
    // magnitude of its terms, since bit equality with the singles alone would not catch an error
    // they share.
    std::vector<uint16_t> first(got.begin(), got.begin() + M * kN1);
    std::vector<uint16_t> second(got.begin() + M * kN1, got.begin() + M * (kN1 + kN2));
    proj::expect_close(first, proj::reference(xs, w1.value, M, kN1, kK), M, kN1, kN1,
                       proj::magnitude(xs, w1.value, M, kN1, kK), "stream arm");
    proj::expect_close(second, proj::reference(xs, w2.value, M, kN2, kK), M, kN2, kN2,
                       proj::magnitude(xs, w2.value, M, kN2, kK), "bf16 split arm");
  }
}

}  // namespace

}  // namespace qkv_pair_arm_test
