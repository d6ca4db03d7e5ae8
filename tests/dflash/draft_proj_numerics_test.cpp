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

#include "dflash/draft_proj.h"
#include "dflash/draft_proj_instances.h"
#include "dflash/draft_proj_test_util.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"

namespace {

using namespace velkora::test::proj;
using velkora::test::DeviceBuffer;

template <class W>
TestWeight make_weight(int64_t N, int64_t K, std::mt19937& rng) {
  if constexpr (__is_same(W, WDenseBf16))
    return make_bf16(N, K, rng);
  else
    return make_kquant<W::kFormat>(N, K, rng);
}

// One weight of N = 128 rows at depth K, two activations: M 3 (16-row bands) through the plain
// streams and every rung with a counter slot; M 19 (a partial 32-row band) through the plain
// stream, the largest rung with a slot and with the reduction pass, and the prefill GEMM.
using velkora::test::kSanitized;

template <class W, int64_t K>
void check_depth() {
  constexpr bool kBf16 = __is_same(W, WDenseBf16);
  // Under the sanitizers the deep depths run bf16 only (the kernels' code is the same at every
  // depth; the k-quant formats run at K 2048 and 5120 there, and at every depth otherwise).
  if (kSanitized && K >= 16384 && !kBf16)
    GTEST_SKIP() << "deep depth of a k-quant format under the sanitizers";
  constexpr int64_t N = 128;
  constexpr int kLargest = K == 5120 || K == 25600 ? 20 : 8;
  std::mt19937 rng(static_cast<uint32_t>(K + (kBf16 ? 0 : IsKQuantWeight<W>::format)));
  const TestWeight t = make_weight<W>(N, K, rng);
  const WeightArgT<W> w = weight_arg<W>(t);
  for (int64_t M : {3, 19}) {
    const std::string what = std::string(kBf16 ? "bf16" : "k-quant") + " K " + std::to_string(K) +
                             " M " + std::to_string(M);
    const auto a = random_bf16(M * K, rng, 1.0f);
    const auto want = reference(a, t.value, M, N, K);
    const auto mag = magnitude(a, t.value, M, N, K);
    DeviceBuffer<uint16_t> da(a), dc(M * N);
    DeviceBuffer<float> ws(20 * M * N);
    const auto* A = reinterpret_cast<const vk::bf16*>(da.get());
    auto* C = reinterpret_cast<vk::bf16*>(dc.get());
    vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = static_cast<uint64_t>(K + M)});
    auto check = [&](const std::vector<uint16_t>& got, const std::string& step) {
      expect_close(got, want, M, N, N, mag, (what + " " + step).c_str());
    };

    // The plain stream, with each flag the chains compile at this form.
    auto plain = [&](auto s_tag, auto flag_tag) {
      constexpr int S = decltype(s_tag)::value;
      constexpr bool F = decltype(flag_tag)::value;
      dc.fill_bytes(0xff);
      const typename ProjConfigFor<W, 0, K, ProjDecodeStream<S>, F>::Params p{A, w, C, M, N, K, 0, 0};
      EXPECT_EQ((launch_proj_decode_plain<W, 0, K, S, F>(p, nullptr)), hipSuccess);
      return dc.host();
    };
    // A rung with a counter slot, or (slot false) the split kernel and the reduction pass.
    auto rung = [&](auto sk_tag, auto s_tag, bool slot) {
      constexpr int SK = decltype(sk_tag)::value, S = decltype(s_tag)::value;
      using Cfg = ProjSplitKConfigFor<W, 0, K, SK, S>;
      const typename Cfg::Params rec{A, w, ws.get(), C, M, N, K, 0, nullptr};
      dc.fill_bytes(0xff);
      if (slot) {
        EXPECT_EQ((launch_proj_decode_splitk<W, 0, K, SK, S>(rec, N, nullptr)), hipSuccess);
      } else {
        EXPECT_EQ(vk::launch<&proj_decode_splitk_kernel<Cfg>>(
                      dim3(N / 128, static_cast<uint32_t>((M + S - 1) / S), SK), dim3(16 * S), 0,
                      nullptr, rec),
                  hipSuccess);
        EXPECT_EQ(vk::launch<&splitk_reduce_kernel<vk::bf16>>(
                      dim3(static_cast<uint32_t>((M * N + 255) / 256)), dim3(256), 0, nullptr,
                      static_cast<const float*>(ws.get()), C, M * N, static_cast<int32_t>(SK)),
                  hipSuccess);
        EXPECT_EQ(hipGetLastError(), hipSuccess);
      }
      expect_pool_clear();
      return dc.host();
    };
    using I16 = std::integral_constant<int, 16>;
    using I32 = std::integral_constant<int, 32>;
    using Flag = std::integral_constant<bool, !kBf16>;

    if (M <= 16) {
      const auto c16 = plain(I16{}, Flag{});
      check(c16, "stream");
      if (kBf16) EXPECT_EQ(plain(I16{}, std::true_type{}), c16) << what;
      int rungs = 0;
      [&]<size_t... R>(std::index_sequence<R...>) {
        auto one = [&](auto sk_tag) {
          if constexpr (splitk_rung_compiled(K, decltype(sk_tag)::value)) {
            ++rungs;
            check(rung(sk_tag, I16{}, true), "sk " + std::to_string(decltype(sk_tag)::value));
          }
        };
        (one(std::integral_constant<int, kSplitkRungCandidates[R]>{}), ...);
      }(std::make_index_sequence<std::size(kSplitkRungCandidates)>{});
      EXPECT_EQ(rungs, kLargest == 20 ? 5 : 3) << what;
      continue;
    }
    check(plain(I32{}, Flag{}), "stream");
    using Largest = std::integral_constant<int, kLargest>;
    const auto with_slot = rung(Largest{}, I32{}, true);
    check(with_slot, "largest rung");
    EXPECT_EQ(rung(Largest{}, I32{}, false), with_slot) << what << " reduction pass";

    // Prefill: the held re-layout, then the GEMM.
    const int64_t rows = (M + 255) / 256 * 256;
    DeviceBuffer<uint16_t> act(rows * K);
    launch_shuffle_blk32_a<DenseALoader, 0>(DenseALoader{A, static_cast<int32_t>(K)}, act.get(),
                                            rows, K, nullptr, M);
    dc.fill_bytes(0xff);
    EXPECT_EQ((launch_proj_prefill<W, N, K>(reinterpret_cast<const vk::bf16*>(act.get()), w, C, M,
                                            nullptr)),
              hipSuccess);
    check(dc.host(), "prefill");
  }
}

struct DepthCase {
  const char* name;
  void (*run)();
};
#define VELKORA_TEST_DEPTHS(X, W, tag)                                                       \
  X(W, 2048, tag) X(W, 5120, tag) X(W, 16384, tag) X(W, 17408, tag) X(W, 25600, tag)
#define VELKORA_TEST_CASE(W, K, tag) DepthCase{tag "_k" #K, &check_depth<W, K>},
const DepthCase kDepthCases[] = {
    VELKORA_TEST_DEPTHS(VELKORA_TEST_CASE, WDenseBf16, "bf16")
    VELKORA_TEST_DEPTHS(VELKORA_TEST_CASE, WDenseKQuant<4>, "q4_k")
    VELKORA_TEST_DEPTHS(VELKORA_TEST_CASE, WDenseKQuant<6>, "q6_k")
    VELKORA_TEST_DEPTHS(VELKORA_TEST_CASE, WDenseKQuant<8>, "q8_0")};
#undef VELKORA_TEST_CASE
#undef VELKORA_TEST_DEPTHS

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
