// The general GEMM exports through the public header: the whole path from the GGUF or bf16 weight
// to the result, _a2 against two _a calls, M = 0, and the exports' own refusals.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gemm_test_util.h"
#include "support/fatal_report.h"

namespace gemm_capi_test {

namespace {

using namespace velkora::test;

// Gives an address that is never dereferenced: every refusal case dies on a check before any
// pointer is read.
template <class T>
T* fake(uintptr_t at) {
  return reinterpret_cast<T*>(at);
}

// Shuffle through the exports, multiply a row-major A, compare with the reference.
TEST(GemmExports, RowMajorGemmsFromTheSourceWeights) {
  constexpr int64_t M = 70, N = 256, K = 256;
  const std::vector<uint16_t> a = random_bf16(M, K, 31);
  DeviceBuffer<uint16_t> da(a);
  // fmt 0 takes the bf16 shuffle and GEMM exports, and any nonzero fmt (here 6) takes the k-quant
  // exports under that format id.
  for (int fmt : {0, 6}) {
    for (int32_t bf16_out : {0, 1}) {
      SCOPED_TRACE(std::to_string(fmt) + (bf16_out ? " bf16" : " f32"));
      std::vector<double> w;
      // For bf16 the shuffled weight keeps two bytes per element, 256 x 256 x 2 = 131072 bytes;
      // the k-quant sizes come from the export.
      DeviceBuffer<uint8_t> quant(fmt ? velkora_kquant_quant_bytes(fmt, N, K) : N * K * 2);
      // Only the k-quant calls read meta, so the bf16 case allocates a single byte.
      DeviceBuffer<uint8_t> meta(fmt ? velkora_kquant_meta_bytes(fmt, N, K) : 1);
      if (fmt == 0) {
        const std::vector<uint16_t> b = random_bf16(N, K, 32);
        w = as_double(b);
        DeviceBuffer<uint16_t> src(b);
        ASSERT_EQ(velkora_gemm_bf16_shuffle_b(src.get(), quant.get(), N, K, nullptr), hipSuccess);
      } else {
        // The reference weights are these GGUF rows dequantized on the host, one row of
        // row_bytes(fmt, K) bytes per output column, each value then rounded to bf16.
        const std::vector<uint8_t> gguf = kqref::random_rows(fmt, N, K, 33);
        std::vector<float> f(N * K);
        for (int64_t n = 0; n < N; ++n)
          kqref::dequant_row(fmt, gguf.data() + n * kqref::row_bytes(fmt, K), K, f.data() + n * K);
        for (float x : f) w.push_back(bf16_value(kqref::bf16_bits(x)));
        DeviceBuffer<uint8_t> src(gguf);
        ASSERT_EQ(velkora_gemm_kquant_shuffle_b(fmt, src.get(), quant.get(), meta.get(), N, K,
                                                nullptr),
                  hipSuccess);
      }
      // The workspace is sized from M and K only; N plays no part in it.
      const int64_t ws_bytes =
          fmt ? velkora_gemm_kquant_a_ws_bytes(M, K) : velkora_gemm_bf16_a_ws_bytes(M, K);
      // Each output element takes 2 bytes for bf16 and 4 for f32, so 70 x 256 needs 35840 or 71680
      // bytes before the extra 64.
      DeviceBuffer<uint8_t> ws(ws_bytes), out(M * N * (bf16_out ? 2 : 4) + 64);
      const hipError_t st =
          fmt ? velkora_gemm_kquant_a(fmt, da.get(), quant.get(), meta.get(), out.get(), M, N, K,
                                      bf16_out, ws.get(), nullptr)
              : velkora_gemm_bf16_a(da.get(), quant.get(), out.get(), M, N, K, bf16_out, ws.get(),
                                    nullptr);
      ASSERT_EQ(st, hipSuccess);
      // The double-precision reference multiplies the M x K activation by the N x K weight w.
      expect_matches(out.host(), bf16_out != 0, reference_gemm(as_double(a), w, M, N, K), M, N, 64,
                     "export");
    }
  }
}

TEST(GemmExports, TwoOutputsEqualTwoCalls) {
  // N1 and N2 differ, so the two outputs of _a2 run at different widths.
  constexpr int64_t M = 40, N1 = 128, N2 = 384, K = 256;
  DeviceBuffer<uint16_t> a(random_bf16(M, K, 41));
  // Both weights go in already laid out as blk32, the layout the bf16 GEMM exports take for B.
  DeviceBuffer<uint16_t> b1(to_blk32<uint16_t>(random_bf16(N1, K, 42), N1, N1, K, 128, 0));
  DeviceBuffer<uint16_t> b2(to_blk32<uint16_t>(random_bf16(N2, K, 43), N2, N2, K, 128, 0));
  // One workspace serves all three calls, since its size depends only on M and K.
  DeviceBuffer<uint8_t> ws(velkora_gemm_bf16_a_ws_bytes(M, K));
  for (int32_t bf16_out : {0, 1}) {
    const size_t e = bf16_out ? 2 : 4;
    DeviceBuffer<uint8_t> o1(M * N1 * e), o2(M * N2 * e), w1(M * N1 * e), w2(M * N2 * e);
    ASSERT_EQ(velkora_gemm_bf16_a2(a.get(), b1.get(), b2.get(), o1.get(), o2.get(), M, N1, N2, K,
                                   bf16_out, ws.get(), nullptr),
              hipSuccess);
    EXPECT_EQ(velkora_gemm_bf16_a(a.get(), b1.get(), w1.get(), M, N1, K, bf16_out, ws.get(), nullptr), hipSuccess);
    EXPECT_EQ(velkora_gemm_bf16_a(a.get(), b2.get(), w2.get(), M, N2, K, bf16_out, ws.get(), nullptr), hipSuccess);
    // Exact byte equality: _a2 must write the same bits as two separate _a calls on the same
    // inputs.
    EXPECT_EQ(o1.host(), w1.host());
    EXPECT_EQ(o2.host(), w2.host());
  }
}

TEST(GemmExports, ZeroRowsLaunchNothing) {
  // Recording the launches lets the test check that no kernel was enqueued.
  vkrt::ScopedOptions o({.record = true});
  // With M = 0 each export returns hipSuccess even though every pointer, the workspace included,
  // is null.
  EXPECT_EQ(velkora_gemm_bf16_a(nullptr, nullptr, nullptr, 0, 128, 64, 1, nullptr, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_gemm_bf16_a2(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 128, 256, 64, 0,
                                 nullptr, nullptr),
            hipSuccess);
  EXPECT_EQ(velkora_gemm_kquant_a(4, nullptr, nullptr, nullptr, nullptr, 0, 128, 256, 1, nullptr,
                                  nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

TEST(GemmExportsDeath, Refusals) {
  const std::string capi = "csrc\\capi\\velkora_capi", unit = "csrc\\capi\\gemm_exports";
  // 0x10000 is 16-byte aligned and 0x10008 lies 8 bytes past it, which the workspace alignment
  // check refuses.
  void* p = fake<void>(0x10000);
  void* odd = fake<void>(0x10008);
  EXPECT_DEATH((void)velkora_gemm_kquant_a(7, p, p, p, p, 1, 128, 256, 1, p, nullptr),
               fatal_regex(capi, 56, "7 is not a k-quant format id (see kquant_sets's FORMATS list)"));
  EXPECT_DEATH((void)velkora_gemm_kquant_shuffle_b(24, p, p, p, 128, 256, nullptr),
               fatal_regex(capi, 56, "24 is not a k-quant format id (see kquant_sets's FORMATS list)"));
  // Each case names the gemm_exports line expected in the report: 20 for a range check, 21 for a
  // null pointer, 22 for the workspace alignment.
  const struct {
    std::function<void()> call;
    int line;
    std::string message;
  } cases[] = {
      {[&] { (void)velkora_gemm_bf16_a(p, p, nullptr, 1, 128, 64, 1, p, nullptr); }, 21,
       "velkora_gemm_bf16_a: out is null"},
      {[&] { (void)velkora_gemm_bf16_a(p, p, p, 1, 128, -32, 1, p, nullptr); }, 20,
       "velkora_gemm_bf16_a: K must lie in 0..2147483647 (got -32)"},
      {[&] { (void)velkora_gemm_bf16_a(p, p, p, 1, 128, 64, 1, odd, nullptr); }, 22,
       "velkora_gemm_bf16_a: workspace must be 16-byte aligned (got 0x10008)"},
      {[&] { (void)velkora_gemm_bf16_a2(p, p, nullptr, p, p, 1, 128, 128, 64, 1, p, nullptr); }, 21,
       "velkora_gemm_bf16_a2: b2 is null"},
      {[&] { (void)velkora_gemm_bf16_a2(p, p, p, p, p, 1, 128, -128, 64, 1, p, nullptr); }, 20,
       "velkora_gemm_bf16_a2: N2 must lie in 0..2147483647 (got -128)"},
      {[&] { (void)velkora_gemm_kquant_a(4, p, p, nullptr, p, 1, 128, 256, 1, p, nullptr); }, 21,
       "velkora_gemm_kquant_a: w_meta is null"},
      {[&] { (void)velkora_gemm_kquant_a(4, p, p, p, p, -1, 128, 256, 1, p, nullptr); }, 20,
       "velkora_gemm_kquant_a: M must lie in 0..2147483647 (got -1)"},
      {[&] { (void)velkora_gemm_bf16_shuffle_b(nullptr, p, 128, 64, nullptr); }, 21,
       "velkora_gemm_bf16_shuffle_b: src is null"},
      {[&] { (void)velkora_gemm_kquant_shuffle_b(4, p, nullptr, p, 128, 256, nullptr); }, 21,
       "velkora_gemm_kquant_shuffle_b: quant is null"},
  };
  // Streaming the message labels which case failed.
  for (const auto& c : cases) EXPECT_DEATH(c.call(), fatal_regex(unit, c.line, c.message)) << c.message;
}

}  // namespace

}  // namespace gemm_capi_test
