// The draft chains at one depth against a plain double reference (check_depth<W, K>), for
// draft_proj_numerics_test.cpp. Each weight format's depths are instantiated in a unit of their own
// (draft_depth_<format>.cpp), the kernels each instantiates being many, so that they compile side
// by side; the test table declares them (VELKORA_DRAFT_DEPTH_EXTERN).
#pragma once

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dflash/draft_proj.h"
#include "gemm_core/proj_chain_instances.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"

namespace velkora::test::draft {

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
template <class W, int64_t K>
void check_depth() {
  using velkora::test::kSanitized;
  constexpr bool kBf16 = __is_same(W, WDenseBf16);
  // Under the sanitizers the deep depths run bf16 only (the kernels' code is the same at every
  // depth; the k-quant formats run at K 2048 and 5120 there, and at every depth otherwise), and of
  // the deep depths only the deepest runs the prefill GEMM (a 256-row tile: most of the time).
  if (kSanitized && K >= 16384 && !kBf16)
    GTEST_SKIP() << "deep depth of a k-quant format under the sanitizers";
  constexpr bool kPrefill = !kSanitized || K < 16384 || K == 25600;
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
    if (!kPrefill) continue;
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

// The depths the draft chains add, X(W, K, tag) for each.
#define VELKORA_DRAFT_DEPTHS(X, W, tag) \
  X(W, 2048, tag) X(W, 5120, tag) X(W, 16384, tag) X(W, 17408, tag) X(W, 25600, tag)
// The weight formats, X(W, tag) for each.
#define VELKORA_DRAFT_FORMATS(X) \
  X(WDenseBf16, "bf16") X(WDenseKQuant<4>, "q4_k") X(WDenseKQuant<6>, "q6_k") X(WDenseKQuant<8>, "q8_0")
#define VELKORA_DRAFT_DEPTH_INSTANCE(W, K, tag) template void check_depth<W, K>();
#define VELKORA_DRAFT_DEPTH_EXTERN(W, K, tag) extern template void check_depth<W, K>();

}  // namespace velkora::test::draft
