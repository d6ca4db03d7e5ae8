// Results of the draft chains against a plain double reference. At each depth the draft chains
// add (K 2048, 5120, 16384, 17408, 25600), on a small run-time N, for bf16, Q4_K, Q6_K and Q8_0
// weights: the plain streams, every split-K rung with a counter slot, the reduction pass (blocks in
// random order, the counter pool clear after each split), and the prefill GEMM. Then two
// projections at full shape through the exports, decode and prefill.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dflash/draft_depth_check.h"
#include "dflash/draft_proj_test_util.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"

namespace velkora::test::draft {
#define VELKORA_TEST_FORMAT(W, tag) VELKORA_DRAFT_DEPTHS(VELKORA_DRAFT_DEPTH_EXTERN, W, tag)
VELKORA_DRAFT_FORMATS(VELKORA_TEST_FORMAT)
#undef VELKORA_TEST_FORMAT
}  // namespace velkora::test::draft

namespace {

using namespace velkora::test::proj;
using velkora::test::DeviceBuffer;
using velkora::test::kSanitized;
using velkora::test::draft::check_depth;

struct DepthCase {
  const char* name;
  void (*run)();
};
#define VELKORA_TEST_FORMAT(W, tag) VELKORA_DRAFT_DEPTHS(VELKORA_TEST_CASE, W, tag)
#define VELKORA_TEST_CASE(W, K, tag) DepthCase{tag "_k" #K, &check_depth<W, K>},
const DepthCase kDepthCases[] = {VELKORA_DRAFT_FORMATS(VELKORA_TEST_FORMAT)};
#undef VELKORA_TEST_CASE
#undef VELKORA_TEST_FORMAT

class DraftDepthNumerics : public testing::TestWithParam<DepthCase> {};
TEST_P(DraftDepthNumerics, StreamsRungsAndPrefill) { GetParam().run(); }
INSTANTIATE_TEST_SUITE_P(Depths, DraftDepthNumerics, testing::ValuesIn(kDepthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- full shapes through the exports -------------------------------------------------------------

// Projection `id` of draft d at full shape, bf16 or Q6_K: weights re-laid by the export, then
// decode M 1 on every column and prefill M 33 on the column tiles the filter keeps.
void check_export(int32_t d, int32_t id, bool kq) {
  namespace dt = velkora::test::draft;
  dt::select_draft(d);
  const auto shape = velkora::kDraftProjShapes[d][id];
  const int64_t N = shape.N, K = shape.K;
  std::mt19937 rng(static_cast<uint32_t>(id * 10 + d + (kq ? 5 : 0)));
  std::vector<float> value;
  DeviceBuffer<uint8_t> w(kq ? 16 : N * K * 2);
  DeviceBuffer<uint8_t> quant(kq ? velkora_kquant_quant_bytes(6, N, K) : 16);
  DeviceBuffer<uint8_t> meta(kq ? velkora_kquant_meta_bytes(6, N, K) : 16);
  if (kq) {
    const auto g = random_gguf<6>(N, K, rng);
    DeviceBuffer<uint8_t> src(g);
    EXPECT_EQ(velkora_draft_proj_shuffle_w_kquant(id, 6, src.get(), quant.get(), meta.get(), nullptr),
              hipSuccess);
    value = gguf_values(6, g, N, K);
  } else {
    const auto b = random_bf16(N * K, rng, 1.0f);
    DeviceBuffer<uint16_t> src(b);
    EXPECT_EQ(velkora_draft_proj_shuffle_w(id, src.get(), w.get(), nullptr), hipSuccess);
    for (uint16_t x : b) value.push_back(static_cast<float>(bfv(x)));
  }
  auto run = [&](int64_t M, int32_t decode, const std::vector<uint16_t>& a) {
    DeviceBuffer<uint16_t> da(a), dc(M * N);
    const int64_t bytes = velkora_draft_proj_scratch_bytes(id, M, decode);
    DeviceBuffer<uint8_t> scratch(bytes > 0 ? bytes : 16);
    dc.fill_bytes(0);
    const hipError_t st =
        kq ? velkora_draft_proj_kquant(id, 6, da.get(), quant.get(), meta.get(), scratch.get(),
                                       dc.get(), M, decode, nullptr)
           : velkora_draft_proj(id, da.get(), w.get(), scratch.get(), dc.get(), M, decode, nullptr);
    EXPECT_EQ(st, hipSuccess);
    return dc.host();
  };
  const std::string what = std::string(velkora::kDraftProjNames[id].name) + (kq ? " Q6_K" : " bf16");
  {
    const auto a = random_bf16(K, rng, 1.0f);
    expect_close(run(1, 1, a), reference(a, value, 1, N, K), 1, N, N, magnitude(a, value, 1, N, K),
                 (what + " decode").c_str());
  }
  {
    const int64_t M = 33, T = N / 128;
    const auto a = random_bf16(M * K, rng, 1.0f);
    std::vector<uint16_t> got;
    {
      // The filter sees each launch's blocks once, in order: every block of the re-layout (256 rows
      // of K), then the GEMM's column tiles, of which it keeps every eighth and the last.
      const int64_t relayout_blocks = 256 * K / 2048;
      int64_t seen = 0;
      vkrt::ScopedOptions o({.block_filter = [&](dim3 b) {
        return ++seen <= relayout_blocks || b.x % 8 == 0 || b.x == T - 1;
      }});
      got = run(M, 0, a);
    }
    // The kept tiles' columns only.
    std::vector<int64_t> cols;
    for (int64_t n = 0; n < N; ++n)
      if ((n / 128) % 8 == 0 || n / 128 == T - 1) cols.push_back(n);
    std::vector<float> wc;
    for (int64_t n : cols) wc.insert(wc.end(), value.begin() + n * K, value.begin() + (n + 1) * K);
    const int64_t C = static_cast<int64_t>(cols.size());
    std::vector<uint16_t> gc(M * C);
    for (int64_t m = 0; m < M; ++m)
      for (int64_t j = 0; j < C; ++j) gc[m * C + j] = got[m * N + cols[j]];
    expect_close(gc, reference(a, wc, M, C, K), M, C, C, magnitude(a, wc, M, C, K),
                 (what + " prefill").c_str());
  }
}

TEST(DraftProjExports, SelectorHiddenOfDraftOne) {
  check_export(1, velkora::draft_selector_hidden, false);
  check_export(1, velkora::draft_selector_hidden, true);
}

TEST(DraftProjExports, OutputProjectionOfDraftZero) {
  check_export(0, velkora::draft_o_proj, false);
  if (!kSanitized) check_export(0, velkora::draft_o_proj, true);  // the k-quant form: selector above
}

}  // namespace
