// The blk32 re-layout: activation and weight forms (bf16 and fp8) against the test reader, the
// launch shapes of the launchers, their shape check, and the fp8 scale re-layout.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "blk32_test_support.h"
#include "gemm_core/blk32.h"
#include "gemm_core/gemm_entry_proj.h"
#include "gemm_core/gemm_shuffle.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"

namespace {

using namespace velkora::gemm_core;
using velkora::test::blk32_index;
using velkora::test::DeviceBuffer;

// Distinct, non-zero element values (row and column both recoverable).
uint16_t tag16(int64_t r, int64_t c) { return static_cast<uint16_t>(0x8000u | (r * 97 + c * 13 + 1)); }
uint8_t tag8(int64_t r, int64_t c) { return static_cast<uint8_t>((r * 31 + c * 7) % 251 + 1); }

// Activation form: rows past M are pad rows (zeros, source not read); every element is written.
TEST(Blk32, ActivationFormRoundTrip) {
  struct Case {
    int64_t M, R, K;
  } cases[] = {{300, 512, 96}, {256, 256, 64}, {1, 256, 32}};
  for (const auto& cs : cases) {
    std::vector<uint16_t> src(cs.M * cs.K);
    for (int64_t r = 0; r < cs.M; ++r)
      for (int64_t c = 0; c < cs.K; ++c) src[r * cs.K + c] = tag16(r, c);
    DeviceBuffer<uint16_t> dsrc(src), dst(cs.R * cs.K);
    dst.fill(0xffff);
    const DenseALoader loader{reinterpret_cast<const vk::bf16*>(dsrc.get()),
                              static_cast<int32_t>(cs.K)};
    launch_shuffle_blk32_a<DenseALoader, 0>(loader, dst.get(), cs.R, cs.K, nullptr, cs.M);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const auto out = dst.host();
    for (int64_t r = 0; r < cs.R; ++r)
      for (int64_t c = 0; c < cs.K; ++c) {
        const size_t at = blk32_index(r, c, cs.K, 256, 2);
        ASSERT_EQ(at, static_cast<size_t>(blk32_offset(r, c, cs.K, kBlk32ActPanel, 2)));
        ASSERT_EQ(out[at], r < cs.M ? tag16(r, c) : 0) << "M " << cs.M << " row " << r << " col " << c;
      }
  }
}

// Weight form, bf16 and fp8, through the fixed-shape and the run-time-shape launchers.
TEST(Blk32, WeightFormRoundTrip) {
  constexpr int64_t N = 256, K = 96;
  std::vector<uint16_t> w16(N * K);
  std::vector<uint8_t> w8(N * K);
  for (int64_t r = 0; r < N; ++r)
    for (int64_t c = 0; c < K; ++c) {
      w16[r * K + c] = tag16(r, c);
      w8[r * K + c] = tag8(r, c);
    }
  DeviceBuffer<uint16_t> s16(w16), d16a(N * K), d16b(N * K);
  DeviceBuffer<uint8_t> s8(w8), d8(N * K);
  d16a.fill(0xffff);
  d16b.fill(0xffff);
  d8.fill(0);
  const auto* src16 = reinterpret_cast<const vk::bf16*>(s16.get());
  launch_shuffle_blk32_w<DenseALoader, N, K>(src16, d16a.get(), nullptr);
  launch_shuffle_blk32_w<DenseALoader, 0, 0>(DenseALoader{src16, static_cast<int32_t>(K)},
                                             d16b.get(), N, K, nullptr, 0);
  launch_shuffle_blk32_w<Fp8ChunkLoader, N, K>(s8.get(), d8.get(), nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto o16a = d16a.host(), o16b = d16b.host();
  const auto o8 = d8.host();
  for (int64_t r = 0; r < N; ++r)
    for (int64_t c = 0; c < K; ++c) {
      const size_t at16 = blk32_index(r, c, K, 128, 2), at8 = blk32_index(r, c, K, 128, 1);
      ASSERT_EQ(at16, static_cast<size_t>(blk32_offset(r, c, K, kBlk32WeightPanel, 2)));
      ASSERT_EQ(at8, static_cast<size_t>(blk32_offset(r, c, K, kBlk32WeightPanel, 1)));
      ASSERT_EQ(o16a[at16], tag16(r, c)) << r << "," << c;
      ASSERT_EQ(o16b[at16], tag16(r, c)) << r << "," << c;
      ASSERT_EQ(o8[at8], tag8(r, c)) << r << "," << c;
    }
}

// Grids and kernel integers of the weight launchers at the output-projection shapes.
TEST(Blk32, WeightLaunchShapes) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  auto* src16 = reinterpret_cast<const vk::bf16*>(0x10000);
  auto* src8 = reinterpret_cast<const uint8_t*>(0x20000);
  void* dst = reinterpret_cast<void*>(0x40000);
  launch_shuffle_blk32_w<DenseALoader, 2048, 4096>(src16, dst, nullptr);
  launch_shuffle_blk32_w<DenseALoader, 5120, 6144>(src16, dst, nullptr);
  launch_shuffle_blk32_w<DenseALoader, 2560, 6144>(src16, dst, nullptr);
  launch_shuffle_blk32_w<Fp8ChunkLoader, 2048, 4096>(src8, dst, nullptr);
  launch_shuffle_blk32_w<Fp8ChunkLoader, 5120, 6144>(src8, dst, nullptr);
  launch_shuffle_blk32_w<Fp8ChunkLoader, 2560, 6144>(src8, dst, nullptr);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 6u);
  struct Want {
    uint32_t grid;
    int32_t k, dim, rows;
    bool fp8;
  } want[] = {{4096, 4096, 64, 2048, false}, {15360, 6144, 160, 5120, false},
              {7680, 6144, 80, 2560, false}, {4096, 4096, 64, 2048, true},
              {15360, 6144, 160, 5120, true}, {7680, 6144, 80, 2560, true}};
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& r = recs[i];
    const auto& w = want[i];
    EXPECT_NE(r.kernel.find(w.fp8 ? "shuffle_blk32_kernel<32, 32, true, "
                                    "velkora::gemm_core::Fp8ChunkLoader"
                                  : "shuffle_blk32_kernel<32, 32, true, "
                                    "velkora::gemm_core::DenseALoader"),
              std::string::npos)
        << r.kernel;
    EXPECT_EQ(r.grid.x, w.grid);
    EXPECT_EQ(r.grid.y, 1u);
    EXPECT_EQ(r.block.x, 256u);
    EXPECT_EQ(r.dynamic_lds, 0u);
    // (loader {src, ld}, dst, dim, rows): 16 + 8 + 4 + 4 bytes.
    ASSERT_EQ(r.params.size(), 32u);
    int32_t ld, dim, rows;
    const void* s;
    std::memcpy(&s, r.params.data(), 8);
    std::memcpy(&ld, r.params.data() + 8, 4);
    std::memcpy(&dim, r.params.data() + 24, 4);
    std::memcpy(&rows, r.params.data() + 28, 4);
    EXPECT_EQ(s, w.fp8 ? static_cast<const void*>(src8) : static_cast<const void*>(src16));
    EXPECT_EQ(ld, w.k);
    EXPECT_EQ(dim, w.dim);
    EXPECT_EQ(rows, w.rows);
  }
}

// The activation launcher with a fixed column count: grid R x K / 2048, integers K/32 and M (or R).
TEST(Blk32, FixedWidthActivationLauncher) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const DenseALoader loader{reinterpret_cast<const vk::bf16*>(0x10000), 4096};
  void* dst = reinterpret_cast<void*>(0x40000);
  launch_shuffle_blk32_a<DenseALoader, 4096>(loader, dst, 512, nullptr, 300);
  launch_shuffle_blk32_a<DenseALoader, 4096>(loader, dst, 256, nullptr, 0);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  const uint32_t grids[] = {1024, 512};
  const int32_t rows[] = {300, 256};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(recs[i].kernel.find("shuffle_blk32_kernel<32, 32, false, "
                                  "velkora::gemm_core::DenseALoader"),
              std::string::npos);
    EXPECT_EQ(recs[i].grid.x, grids[i]);
    int32_t dim, r;
    std::memcpy(&dim, recs[i].params.data() + 24, 4);
    std::memcpy(&r, recs[i].params.data() + 28, 4);
    EXPECT_EQ(dim, 128);
    EXPECT_EQ(r, rows[i]);
  }
}

// From a unit outside csrc, a shared header reports its own path; the row-major activation
// re-layout is held by csrc/dflash and reports that unit's path, whoever calls it.
const std::string kShufflePath = "csrc\\gemm_core\\gemm_shuffle";
const std::string kHeldShufflePath = "csrc\\dflash\\..\\gemm_core\\gemm_shuffle";

std::string shape_report(int64_t r, int64_t c, const std::string& path = kShufflePath) {
  return velkora::test::fatal_regex(path, 142,
                                    "blk32 shuffle needs [" + std::to_string(r) + ", " +
                                        std::to_string(c) + "] to divide into whole blocks");
}

TEST(Blk32Death, ShapesThatDoNotDivide) {
  void* dst = reinterpret_cast<void*>(0x40000);
  const DenseALoader loader{reinterpret_cast<const vk::bf16*>(0x10000), 40};
  auto act = [&](int64_t r, int64_t c) {
    launch_shuffle_blk32_a<DenseALoader, 0>(loader, dst, r, c, nullptr, 0);
  };
  auto weight = [&](int64_t n, int64_t k) {
    launch_shuffle_blk32_w<DenseALoader, 0, 0>(loader, dst, n, k, nullptr, 0);
  };
  EXPECT_DEATH(act(256, 40), shape_report(256, 40, kHeldShufflePath));
  EXPECT_DEATH(act(256, 33), shape_report(256, 33, kHeldShufflePath));
  EXPECT_DEATH(act(32, 32), shape_report(32, 32, kHeldShufflePath));
  EXPECT_DEATH(weight(4096, 48), shape_report(4096, 48));
  EXPECT_DEATH(weight(32, 32), shape_report(32, 32));
  auto fixed = [&](int64_t r) {
    launch_shuffle_blk32_a<DenseALoader, 4096>(loader, dst, r, nullptr, 0);
  };
  EXPECT_DEATH(fixed(40), shape_report(40, 4096));
}

// The fp8 block scales: one thread per scale, order kept; runs without a geometry.
TEST(ProjScaleShuffle, CopiesScalesInOrder) {
  {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    velkora::proj_scale_shuffle_fp8(reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x2000),
                                    2048, 4096, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].grid.x, 2u);
    EXPECT_EQ(recs[0].block.x, 256u);
    int32_t nb, kb;
    std::memcpy(&nb, recs[0].params.data() + 16, 4);
    std::memcpy(&kb, recs[0].params.data() + 20, 4);
    EXPECT_EQ(nb, 16);
    EXPECT_EQ(kb, 32);
  }
  constexpr int64_t N = 384, K = 640;  // 3 x 5 scales
  std::vector<uint16_t> s(15);
  for (size_t i = 0; i < s.size(); ++i) s[i] = velkora::test::bf16_bits(0.25f + 0.125f * i);
  DeviceBuffer<uint16_t> src(s), dst(15);
  dst.fill(0);
  EXPECT_EQ(velkora_proj_scale_shuffle_fp8(src.get(), dst.get(), N, K, nullptr), hipSuccess);
  EXPECT_EQ(dst.host(), s);
}

}  // namespace
