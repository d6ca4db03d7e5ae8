// The halves of the split-half QKV forms run on their own, on the CPU runtime at its 40 compute
// units, against a plain double reference: the k-quant weights' values from the tests' GGUF
// dequantiser (bf16 weights as they are), then the product in double. Weights are random and
// re-laid through the public half re-layouts. The narrow halves (v, kv) split K in decode at this
// count and run whole, so their workspace is checked too; the wide ones run a few column tiles.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "attention/full/qkv_proj.h"
#include "device/device_config.h"
#include "kquant/kquant_reference.h"
#include "support/device_buffer.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace qkv_half_numerics_test {

namespace {

using velkora::test::DeviceBuffer;
using kqref::bf16_bits;

// Under the sanitizers the narrow halves keep geometries 0 and 3 and the two-row-block decode: the
// kernels are the same code at every depth, and the runtime is many times slower there.
using velkora::test::kSanitized;

constexpr uint16_t kSentinel = 0x7fa5;        // a NaN the kernels never write
constexpr uint32_t kWsSentinel = 0xffffffffu;  // nor this one into the fp32 partials

double bf16_value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

enum Half { kQk, kV, kQ, kKv };

struct HalfCase {
  int32_t geometry;
  Half half;
  int32_t fmt;  // 0 for the bf16 kv half
  int64_t N, K;
  int sk;                   // the split factor at 40 units (0: none)
  std::set<int64_t> tiles;  // the column tiles run and checked; empty: all
};

// A half's weight, re-laid by its export, with the values of the checked rows.
struct HalfWeight {
  std::unique_ptr<DeviceBuffer<uint8_t>> laid, meta;
  std::vector<std::vector<double>> rows;  // N rows, filled for the checked ones

  explicit HalfWeight(const HalfCase& c) : rows(c.N) {
    const auto checked = [&](int64_t n) { return c.tiles.empty() || c.tiles.count(n / 128); };
    if (c.fmt == 0) {
      std::mt19937_64 rng(c.N + c.K);
      velkora::test::UniformReal<float> u(-1.0f, 1.0f);
      std::vector<uint16_t> w(c.N * c.K);
      for (auto& v : w) v = bf16_bits(u(rng));
      for (int64_t n = 0; n < c.N; ++n)
        if (checked(n))
          for (int64_t k = 0; k < c.K; ++k) rows[n].push_back(bf16_value(w[n * c.K + k]));
      DeviceBuffer<uint16_t> src(w);
      laid = std::make_unique<DeviceBuffer<uint8_t>>(c.N * c.K * 2);
      EXPECT_EQ(velkora_qkv_proj_kv_shuffle_w(src.get(), laid->get(), nullptr), hipSuccess);
      return;
    }
    const auto g = kqref::random_rows(c.fmt, c.N, c.K, 7 * c.N + c.fmt);
    const int64_t row_bytes = kqref::row_bytes(c.fmt, c.K);
    std::vector<float> f(c.K);
    for (int64_t n = 0; n < c.N; ++n)
      if (checked(n)) {
        kqref::dequant_row(c.fmt, g.data() + n * row_bytes, c.K, f.data());
        rows[n].assign(f.begin(), f.end());
      }
    DeviceBuffer<uint8_t> src(g);
    laid = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_quant_bytes(c.fmt, c.N, c.K));
    meta = std::make_unique<DeviceBuffer<uint8_t>>(velkora_kquant_meta_bytes(c.fmt, c.N, c.K));
    const auto shuffle = c.half == kQk  ? velkora_qkv_proj_qk_shuffle_w_kquant
                         : c.half == kV ? velkora_qkv_proj_v_shuffle_w_kquant
                                        : velkora_qkv_proj_q_shuffle_w_kquant;
    EXPECT_EQ(shuffle(c.fmt, src.get(), laid->get(), meta->get(), nullptr), hipSuccess);
  }
};

// Runs the launches of one call on the checked column tiles only (block x modulo the tiles of the
// width), except the first `whole` (the re-layout of A in Prefill).
std::function<bool(dim3)> tiles_only(int whole, int64_t T, std::set<int64_t> tiles) {
  auto launch = std::make_shared<int>(-1);
  return [launch, whole, T, tiles](dim3 b) {
    if (b.x == 0 && b.y == 0 && b.z == 0) ++*launch;
    return *launch < whole || tiles.empty() || tiles.count(b.x % T) != 0;
  };
}

// One call of M rows in `mode` (2 Decode, 0 Prefill), checked against the reference within
// 2^-8 |ref| + 2^-8 sum |a w| (a weight off by its bf16 rounding moves a sum by at most 2^-9 of
// sum |a w|; a wrong row, column or K step by about sum |a w| / sqrt(K)); columns outside the
// checked tiles keep the sentinel. A decode that splits writes exactly M x sk x N floats of
// partials at the start of the scratch.
void run_case(const HalfCase& c, const HalfWeight& w, int64_t M, int32_t mode) {
  SCOPED_TRACE(testing::Message() << "half " << c.half << " geometry " << c.geometry << " fmt "
                                  << c.fmt << " M=" << M << (mode == 2 ? " decode" : " prefill"));
  ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
  const int64_t N = c.N, K = c.K;
  std::mt19937_64 rng(M * 31 + c.half);
  velkora::test::UniformReal<float> u(-2.0f, 2.0f);
  std::vector<uint16_t> x(M * K);
  for (auto& v : x) v = bf16_bits(u(rng));
  const int64_t scratch_bytes = c.half == kKv  ? velkora::qkv_proj_kv_scratch_bytes(M)
                                : c.half == kV ? velkora::qkv_proj_v_scratch_bytes(M)
                                               : (M + 255) / 256 * 256 * K * 2;
  DeviceBuffer<uint16_t> xd(x), out(M * N);
  DeviceBuffer<uint8_t> scratch(scratch_bytes);
  scratch.fill_bytes(0xff);
  out.fill(kSentinel);
  const auto* a = reinterpret_cast<const vk::bf16*>(xd.get());
  auto* o = reinterpret_cast<vk::bf16*>(out.get());
  const auto* q = reinterpret_cast<const uint32_t*>(w.laid->get());
  const uint8_t* m = w.meta ? w.meta->get() : nullptr;
  const auto pm = static_cast<velkora::ProjMode>(mode);
  {
    vkrt::ScopedOptions opt({.block_filter = tiles_only(mode == 2 ? 0 : 1, N / 128, c.tiles)});
    switch (c.half) {
      case kQk:
        velkora::qkv_proj_qk_kquant(c.fmt, a, q, m, scratch.get(), o, M, pm, nullptr);
        break;
      case kV:
        velkora::qkv_proj_v_kquant(c.fmt, a, q, m, scratch.get(), o, M, pm, nullptr);
        break;
      case kQ:
        velkora::qkv_proj_q_kquant(c.fmt, a, q, m, scratch.get(), o, M, pm, nullptr);
        break;
      case kKv:
        velkora::qkv_proj_kv(a, reinterpret_cast<const vk::bf16*>(w.laid->get()), scratch.get(),
                             o, M, pm, nullptr);
        break;
    }
    EXPECT_EQ(hipGetLastError(), hipSuccess);
  }
  const auto got = out.host();
  std::vector<double> xv(x.size());  // x's values, converted once
  for (size_t i = 0; i < x.size(); ++i) xv[i] = bf16_value(x[i]);
  int64_t bad = 0;
  for (int64_t n = 0; n < N; ++n) {
    const bool checked = c.tiles.empty() || c.tiles.count(n / 128);
    for (int64_t r = 0; r < M; ++r) {
      const uint16_t g = got[r * N + n];
      if (!checked) {
        if (g != kSentinel && bad++ < 5) ADD_FAILURE() << "written outside the tiles: n=" << n;
        continue;
      }
      double ref = 0, mag = 0;
      const double *xr = xv.data() + r * K, *wn = w.rows[n].data();
      for (int64_t k = 0; k < K; ++k) {
        const double p = xr[k] * wn[k];
        ref += p;
        mag += p < 0 ? -p : p;
      }
      const double tol = std::ldexp(std::fabs(ref), -8) + std::ldexp(mag, -8);
      if (!(std::fabs(bf16_value(g) - ref) <= tol) && bad++ < 5)
        ADD_FAILURE() << "m=" << r << " n=" << n << " got " << bf16_value(g) << " want " << ref;
    }
  }
  EXPECT_EQ(bad, 0);
  if (mode != 2 || !c.tiles.empty()) return;
  // The workspace: M x sk x N partials at the start, nothing after them.
  const auto ws = scratch.host();
  const int64_t written = M * c.sk * N * 4;
  ASSERT_LE(written, scratch_bytes);
  int64_t wrong = 0;
  for (int64_t at = 0; at < scratch_bytes; at += 4) {
    uint32_t v;
    std::memcpy(&v, ws.data() + at, 4);
    if ((v == kWsSentinel) == (at < written) && wrong++ < 3)
      ADD_FAILURE() << "workspace byte " << at << (at < written ? " not written" : " written");
  }
  EXPECT_EQ(wrong, 0);
}

// The narrow halves, whole: each geometry's v half in one format and its kv half, in decode with
// 5 and 33 rows (split at 40 units) and in Prefill with 3.
TEST(QkvHalfNumerics, NarrowHalves) {
  ASSERT_EQ(velkora::device_num_cus(), 40);
  const HalfCase cases[] = {
      {0, kV, 3, 512, 2048, 8, {}},   {0, kKv, 0, 1024, 2048, 4, {}},
      {1, kV, 6, 1024, 5120, 4, {}},  {1, kKv, 0, 2048, 5120, 2, {}},
      {3, kV, 23, 512, 2560, 10, {}}, {3, kKv, 0, 1024, 2560, 4, {}},
  };
  for (const HalfCase& c : cases) {
    if (kSanitized && c.geometry == 1) continue;
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    const HalfWeight w(c);
    for (const auto& [M, mode] : {std::pair{5, 2}, {33, 2}, {3, 0}})
      if (!kSanitized || M == 33) run_case(c, w, M, mode);
  }
}

// The wide halves of geometry 0 on their first and last column tiles: the qk half, and the q half
// through the linear attention's chain of that shape (no split at 40 units).
TEST(QkvHalfNumerics, WideHalves) {
  const HalfCase cases[] = {{0, kQk, 5, 8704, 2048, 0, {0, 67}},
                            {0, kQ, 20, 8192, 2048, 0, {0, 63}}};
  for (const HalfCase& c : cases) {
    ASSERT_EQ(velkora_select_geometry(c.geometry), 0);
    const HalfWeight w(c);
    for (const auto& [M, mode] : {std::pair{17, 2}, {3, 0}}) run_case(c, w, M, mode);
  }
}

}  // namespace

}  // namespace qkv_half_numerics_test
