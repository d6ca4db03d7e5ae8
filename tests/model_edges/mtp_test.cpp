// The MTP head: pre_fc against its formula in double; the fc projection in decode and prefill
// against a double reference on each geometry (on its first and last column tiles), with the
// split-K counter pool clean after every split; what fc launches at the compute-unit counts around
// each geometry's rungs, with the scratch size the same table gives; and the reduction pass when a
// launch has more tiles than a counter slot holds.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gemm_core/gemm_shuffle.h"
#include "model_edges/edge_test_util.h"
#include "mtp/mtp.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/proj_reference.h"

namespace mtp_test {

namespace {

using namespace velkora::test::edges;
using velkora::test::DeviceBuffer;
using velkora::test::fake;
using velkora::test::ScopedGeometry;

// The MTP geometries as the tests know them: hidden H (fc N = H, K = 2H) and the split-K rungs
// with the compute-unit count from which each is taken.
struct Rung {
  int sk;
  int32_t from;
};
struct MtpRow {
  int32_t geometry;
  int64_t H;
  std::vector<Rung> rungs;
};
const MtpRow kMtp[] = {
    {0, 2048, {{2, 32}, {4, 64}, {8, 128}}},
    {1, 5120, {{2, 80}, {4, 160}, {8, 320}, {10, 400}, {20, 800}}},
    {3, 2560, {{2, 40}, {4, 80}, {8, 160}, {10, 200}, {20, 400}}},
};
int rung_at(const MtpRow& r, int32_t cus) {
  int sk = 0;
  for (const Rung& g : r.rungs)
    if (cus >= g.from) sk = g.sk;
  return sk;
}

// ---- pre_fc ---------------------------------------------------------------------------------------

TEST(MtpPreFc, BothHalvesAgainstTheFormula) {
  const float eps = 1e-6f;
  for (const MtpRow& g : kMtp) {
    ScopedGeometry sg(g.geometry);
    const int64_t H = g.H;
    for (int64_t rows : {1, 5}) {
      const auto in0 = random_bf16(rows * H, 1, 2.0f), in1 = random_bf16(rows * H, 2, 0.5f);
      const auto w0 = random_bf16(H, 3), w1 = random_bf16(H, 4);
      DeviceBuffer<uint16_t> d0(in0), d1(in1), d2(w0), d3(w1), out(rows * 2 * H);
      ASSERT_EQ(velkora_mtp_pre_fc(d0.get(), d1.get(), d2.get(), d3.get(), out.get(), rows, eps,
                                   nullptr),
                hipSuccess);
      const auto got = out.host();
      int bad = 0;
      for (int64_t r = 0; r < rows; ++r)
        for (int half = 0; half < 2; ++half) {
          const auto& in = half ? in1 : in0;
          const auto& w = half ? w1 : w0;
          double ss = 0;
          for (int64_t j = 0; j < H; ++j) ss += bf16v(in[r * H + j]) * bf16v(in[r * H + j]);
          const double s = 1.0 / std::sqrt(ss / H + eps);
          for (int64_t j = 0; j < H && bad < 5; ++j) {
            const double want = bf16v(in[r * H + j]) * s * bf16v(w[j]);
            const double g2 = bf16v(got[r * 2 * H + half * H + j]);
            if (!(std::fabs(g2 - want) <= std::fabs(want) * 0x1p-8 + 1e-30)) {
              ADD_FAILURE() << "geometry " << g.geometry << " row " << r << " column "
                            << half * H + j << ": " << g2 << ", want " << want;
              ++bad;
            }
          }
        }
    }
  }
}

TEST(MtpPreFc, LaunchAndZeroRows) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  void* p = fake(0x100000);
  for (const MtpRow& g : kMtp) {
    ScopedGeometry sg(g.geometry);
    (void)velkora_mtp_pre_fc(p, p, p, p, p, 7, 1e-5f, nullptr);
    auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::mtp_pre_fc_kernel<" + std::to_string(g.H) + ", " +
                                  std::to_string(g.H / 8) + ">");
    EXPECT_EQ(recs[0].grid.x, 7u);
    EXPECT_EQ(recs[0].block.x, static_cast<uint32_t>(g.H / 8));
    EXPECT_EQ(recs[0].params.size(), 44u);
    EXPECT_EQ(velkora_mtp_pre_fc(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1e-5f, nullptr),
              hipSuccess);
    EXPECT_TRUE(vkrt::take_launches().empty());
  }
}

// ---- fc numerics ----------------------------------------------------------------------------------

// out = x W^T, decode (split or not at the process's count) on the first and last column tiles,
// prefill (the GEMM on the re-laid activation) on the last, bf16 results within one rounding plus
// the fp32 sum bound of the reference.
TEST(MtpFc, DecodeAndPrefillAgainstTheReference) {
  for (const MtpRow& g : kMtp) {
    ScopedGeometry sg(g.geometry);
    const int64_t N = g.H, K = 2 * g.H, T = N / 128, M = 3;
    auto edge = [T](dim3 b) { return b.x == 0 || b.x == T - 1; };
    // Only the rows of the two edge tiles are needed (and re-laid: a 128-row panel is 128 K / 2048
    // blocks of the re-layout).
    std::vector<uint16_t> wv(N * K, 0);
    for (int64_t t : {int64_t{0}, T - 1}) {
      const auto rows = random_bf16(128 * K, 10 + g.geometry + t);
      std::copy(rows.begin(), rows.end(), wv.begin() + t * 128 * K);
    }
    const auto x = random_bf16(M * K, 20 + g.geometry);
    DeviceBuffer<uint16_t> w_src(wv), w(N * K), x_dev(x), out(M * N);
    {
      vkrt::ScopedOptions o({.block_filter = [&](dim3 b) { return edge(dim3(b.x / (128 * K / 2048))); }});
      ASSERT_EQ(velkora_mtp_fc_shuffle_w(w_src.get(), w.get(), nullptr), hipSuccess);
    }
    DeviceBuffer<uint8_t> scratch(static_cast<size_t>(velkora_mtp_fc_scratch_bytes(M)));
    // Checks the columns of the edge tiles (`first`: the first one too).
    auto check = [&](const char* what, bool first) {
      const auto got = out.host();
      int bad = 0;
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N && bad < 5; ++n) {
          if (n / 128 != T - 1 && !(first && n / 128 == 0)) continue;
          double s = 0, a = 0;
          for (int64_t k = 0; k < K; ++k) {
            const double p = bf16v(x[m * K + k]) * bf16v(wv[n * K + k]);
            s += p;
            a += std::fabs(p);
          }
          const double tol = std::fabs(s) * 0x1p-8 + a * std::ldexp(K + 1.0, -24) + 1e-30;
          const double v = bf16v(got[m * N + n]);
          if (!(std::fabs(v - s) <= tol)) {
            ADD_FAILURE() << what << " geometry " << g.geometry << " [" << m << ", " << n
                          << "] = " << v << ", want " << s;
            ++bad;
          }
        }
    };
    {
      vkrt::ScopedOptions o({.block_filter = edge});
      ASSERT_EQ(velkora_mtp_fc(x_dev.get(), w.get(), scratch.get(), out.get(), M, 1, nullptr),
                hipSuccess);
    }
    check("decode", true);
    velkora::test::proj::expect_pool_clear();
    const velkora::gemm_core::DenseALoader loader{reinterpret_cast<const vk::bf16*>(x_dev.get()),
                                                  static_cast<int32_t>(K)};
    velkora::gemm_core::launch_shuffle_blk32_a<velkora::gemm_core::DenseALoader, 0>(
        loader, scratch.get(), 256, K, nullptr, M);
    out.fill_bytes(0xff);
    {
      vkrt::ScopedOptions o({.block_filter = [&](dim3 b) { return b.x % T == T - 1; }});
      velkora::mtp_fc(reinterpret_cast<const vk::bf16*>(scratch.get()),
                      reinterpret_cast<const vk::bf16*>(w.get()), nullptr,
                      reinterpret_cast<vk::bf16*>(out.get()), M, velkora::PrefillShuffledA,
                      nullptr);
    }
    check("prefill", false);
  }
}

// ---- what fc launches -------------------------------------------------------------------------

const std::string kNs = "velkora::gemm_core::";
const std::string kW = kNs + "WDenseBf16, 0l, ";
std::string stream_kernel(int64_t K, int S) {
  return kNs + "gemm_kernel<" + kNs + "ProjConfigFor<" + kW + std::to_string(K) + ", " + kNs +
         "ProjDecodeStream<" + std::to_string(S) + ">, false> >";
}
std::string split_kernel(int64_t K, int sk, int S) {
  return kNs + "proj_decode_splitk_kernel<" + kNs + "ProjSplitKConfigFor<" + kW +
         std::to_string(K) + ", " + std::to_string(sk) + ", " + std::to_string(S) + "> >";
}
std::string prefill_kernel(int64_t K) {
  return kNs + "gemm_kernel<" + kNs + "ProjConfigFor<" + kW + std::to_string(K) + ", " + kNs +
         "ProjPrefillLds, false> >";
}

struct SplitRecord {
  const void *a, *w;
  float* ws;
  void* c;
  int64_t M, N, K, reserved;
  int32_t* counters;
};
struct StreamRecord {
  const void *a, *w, *c;
  int64_t M, N, K, r0, r1;
};

void* const kX = fake(0x100000);
void* const kWt = fake(0x200000);
void* const kScratch = fake(0x300000);
void* const kOut = fake(0x400000);

// Decode at 1 and 17 rows and prefill at 1 row, at `cus` compute units; exits 0 when all holds.
void rungs_in_child(int32_t geometry, int32_t cus) {
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  (void)velkora_select_geometry(geometry);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const MtpRow& g = *std::find_if(std::begin(kMtp), std::end(kMtp),
                                  [&](const MtpRow& r) { return r.geometry == geometry; });
  const int64_t N = g.H, K = 2 * g.H, T = N / 128;
  const int sk = rung_at(g, cus);
  Checker ck;
  for (int64_t M : {1, 17}) {
    const int S = M <= 16 ? 16 : 32;
    ck.where = "geometry " + std::to_string(geometry) + " c " + std::to_string(cus) + " M " +
               std::to_string(M);
    (void)velkora_mtp_fc(kX, kWt, sk ? kScratch : nullptr, kOut, M, 1, nullptr);
    const auto recs = vkrt::take_launches();
    ck.expect(recs.size() == 1, "one launch");
    if (recs.empty()) continue;
    const auto& r = recs[0];
    ck.expect(r.kernel == (sk ? split_kernel(K, sk, S) : stream_kernel(K, S)), "kernel " + r.kernel);
    ck.expect(r.grid.x == T && r.grid.y == 1 && r.grid.z == static_cast<uint32_t>(sk ? sk : 1),
              "grid");
    ck.expect(r.block.x == static_cast<uint32_t>(16 * S) && r.dynamic_lds == 0, "block");
    if (sk) {
      const auto p = r.as<SplitRecord>();
      ck.expect(r.params.size() == 72 && p.a == kX && p.w == kWt && p.ws == kScratch &&
                    p.c == kOut && p.M == M && p.N == N && p.K == K && p.counters != nullptr,
                "split record");
    } else {
      const auto p = r.as<StreamRecord>();
      ck.expect(r.params.size() == 64 && p.a == kX && p.w == kWt && p.c == kOut && p.M == M &&
                    p.N == N && p.K == K && p.r0 == 0 && p.r1 == 0,
                "stream record");
    }
  }
  ck.where = "geometry " + std::to_string(geometry) + " c " + std::to_string(cus) + " prefill";
  (void)velkora_mtp_fc(kX, kWt, kScratch, kOut, 1, 0, nullptr);
  const auto recs = vkrt::take_launches();
  ck.expect(recs.size() == 2 && recs[1].kernel == prefill_kernel(K) && recs[1].grid.x == T &&
                recs[1].block.x == 512 && recs[0].grid.x == 256 * K / 2048,
            "re-layout and GEMM");
  // The scratch serves both modes: the blk32 activation, or the split workspace when larger.
  for (int64_t M : {1, 300, 1000}) {
    const int64_t act = (M + 255) / 256 * 256 * K * 2, ws = sk ? M * sk * N * 4 : 0;
    ck.expect(velkora_mtp_fc_scratch_bytes(M) == std::max(act, ws),
              "scratch at M " + std::to_string(M));
  }
  if (geometry == 1 && cus == 80) ck.expect(velkora_mtp_fc_scratch_bytes(1) == 5242880, "5242880");
  if (geometry == 3 && cus == 400)
    ck.expect(velkora_mtp_fc_scratch_bytes(1000) == 204800000, "204800000");
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

TEST(MtpFc, RungsAndGridsByComputeUnits) {
  const struct {
    int32_t geometry;
    std::vector<int32_t> counts;
  } cases[] = {{1, {79, 80, 400, 800}}, {3, {39, 40, 200, 400}}, {0, {31, 32}}};
  for (const auto& c : cases)
    for (int32_t cus : c.counts)
      EXPECT_EXIT(rungs_in_child(c.geometry, cus), testing::ExitedWithCode(0), "")
          << "geometry " << c.geometry << " c " << cus;
}

// Geometry 1 at 80 compute units and 3265 rows: 103 x 40 = 4120 tiles, more than a counter slot
// holds, so the split runs without counters and the reduction pass sums the partials.
void reduction_in_child() {
  setenv("VELKORA_NUM_CUS", "80", 1);
  (void)velkora_select_geometry(1);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  Checker ck;
  ck.where = "M 3265";
  (void)velkora_mtp_fc(kX, kWt, kScratch, kOut, 3265, 1, nullptr);
  const auto recs = vkrt::take_launches();
  ck.expect(recs.size() == 2, "split and reduction");
  if (recs.size() == 2) {
    ck.expect(recs[0].grid.x == 40 && recs[0].grid.y == 103 && recs[0].grid.z == 2 &&
                  recs[0].as<SplitRecord>().counters == nullptr,
              "split without a counter slot");
    struct Reduce {
      const float* ws;
      void* out;
      int64_t count;
      int32_t sk;
    };
    const auto r = recs[1].as<Reduce>();
    ck.expect(recs[1].kernel == kNs + "splitk_reduce_kernel<vk::bf16>" &&
                  recs[1].grid.x == (3265 * 5120 + 255) / 256 && recs[1].block.x == 256,
              "reduction launch");
    ck.expect(r.ws == kScratch && r.out == kOut && r.count == 3265 * 5120 && r.sk == 2,
              "reduction arguments");
  }
  std::_Exit(ck.failures == 0 ? 0 : 1);
}

TEST(MtpFc, ReductionPassBeyondACounterSlot) {
  EXPECT_EXIT(reduction_in_child(), testing::ExitedWithCode(0), "");
}

// The split runs for real at the first splitting count of geometries 1 and 3; each leaves every
// counter of the pool at 0.
void split_pool_in_child(int32_t geometry, int32_t cus) {
  setenv("VELKORA_NUM_CUS", std::to_string(cus).c_str(), 1);
  (void)velkora_select_geometry(geometry);
  const int64_t H = geometry == 1 ? 5120 : 2560, K = 2 * H, M = 33;
  DeviceBuffer<uint16_t> x(random_bf16(M * K, 1)), w(H * K), out(M * H);
  w.fill_bytes(0);
  DeviceBuffer<uint8_t> scratch(static_cast<size_t>(velkora_mtp_fc_scratch_bytes(M)));
  for (int i = 0; i < 2; ++i) {
    vkrt::ScopedOptions o({.block_filter = [](dim3 b) { return b.x < 2; }});
    (void)velkora_mtp_fc(x.get(), w.get(), scratch.get(), out.get(), M, 1, nullptr);
  }
  velkora::test::proj::expect_pool_clear();
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(MtpFc, SplitsLeaveThePoolClean) {
  EXPECT_EXIT(split_pool_in_child(1, 80), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(split_pool_in_child(3, 400), testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace mtp_test
