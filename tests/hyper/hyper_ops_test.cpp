// The hyper-connection stream operators of geometry 3: launch shapes, numerics against references
// written here, and the exact reports of their shape checks.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gemm_core/blk32.h"
#include "hyper/hyper_qwen4exp.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"

namespace velkora::test::hyper_ops_test {
namespace {

// kRow is one token's full record: its four streams of kE columns laid end to end, 4 x 2560 =
// 10240 values.
constexpr int64_t kE = 2560, kRow = 4 * kE;
// The source unit that the shape-check reports below name, written with backslashes as the reports
// carry it.
const std::string kUnit = "csrc\\hyper\\hyper_qwen4exp";

// Stream rows whose streams and 256-column groups differ in scale, so a statistic over the wrong
// row, stream or group is far outside rounding.
std::vector<vk::bf16> stream_rows(int64_t M, int64_t E, uint32_t seed) {
  // Holds M tokens x 4 streams x E columns, token-major, then stream, then column.
  auto v = random_bf16(static_cast<size_t>(M * 4 * E), seed);
  for (int64_t i = 0; i < static_cast<int64_t>(v.size()); ++i) {
    // t is the token, s the stream within the token, and c the column within the stream.
    const int64_t t = i / (4 * E), s = i / E % 4, c = i % E;
    // The scale is 2^((t + 2s + c/256) % 5 - 2), so it ranges from 1/4 to 4. For example, t 0, s
    // 0, c 0 gives 2^-2 = 0.25, and t 1, s 2, c 600 gives (1 + 4 + 2) % 5 - 2 = 0, so 1. Scaling
    // by a power of two keeps each bf16 value exact while it stays in range.
    const float g = std::ldexp(1.0f, static_cast<int>((t + 2 * s + c / 256) % 5) - 2);
    v[i] = vk::to_bf16(v[i].to_float() * g);
  }
  return v;
}

std::vector<float> random_f32(size_t n, uint32_t seed, float lo = -1.5f, float hi = 1.5f) {
  std::vector<float> v;
  // Multiplying by 1.0001 moves most values off the bf16 grid, so fp32 inputs carry bits that a
  // bf16 path would lose.
  for (const vk::bf16 b : random_bf16(n, seed, lo, hi)) v.push_back(b.to_float() * 1.0001f);
  return v;
}

template <class T>
std::vector<T> as_vector(const std::vector<float>& f) {
  // Chooses the element type by size alone: 2-byte types are filled as bf16 and anything else gets
  // the floats back. Only vk::bf16 and float are used here.
  if constexpr (sizeof(T) == 2) {
    std::vector<vk::bf16> v;
    for (float x : f) v.push_back(vk::to_bf16(x));
    return v;
  } else {
    return f;
  }
}
template <class T>
double value(const T& x) {
  // Reads a bf16 or a float element as a double, so the references below are written once for both
  // coefficient types.
  if constexpr (sizeof(T) == 2)
    return x.to_float();
  else
    return x;
}

// ---- launch shapes --------------------------------------------------------------------------------

struct LaunchCase {
  std::string what;
  std::function<void()> call;
  std::string kernel;  // without "velkora::(anonymous namespace)::"
  // The expected grid; only x and y are given, and z is checked to be 1.
  dim3 grid;
  // The expected block size in x.
  uint32_t block;
};

TEST(HyperOps, LaunchShapes) {
  const auto* x = fake<vk::bf16>(0x10000);
  auto* o = fake<vk::bf16>(0x20000);
  const auto* w = fake<vk::bf16>(0x30000);
  const auto* y = fake<vk::bf16>(0x40000);
  auto* n = fake<vk::bf16>(0x50000);
  const void* c = fake(0x60000);
  // The expected grids fit the shapes. The plain norm uses one block per (token, stream) row, 3 x
  // 4 = 12. The fold uses ceil(3 x 2560 / 8 / 256) = 4, and ceil(2568 / 8 / 256) = 2 for one
  // token. The combine gives 32 x 2560 / 8 / 256 = 40 for M 32 and ceil(2 x 2560 / 8 / 256) = 3
  // for M 2. Combine-norm uses 2 x 4 = 8 rows for M 2.
  const std::vector<LaunchCase> cases = {
      {"norm M 3", [&] { qwen4exp_hc_norm(x, w, o, 3, 4, kE, 1e-6f, nullptr); },
       "qwen4exp_hc_norm_kernel<2560, 4, 320>", dim3(12), 320},
      {"shuffled norm M 5", [&] { qwen4exp_hc_norm_shuffled(x, w, nullptr, o, 5, 4, kE, 1e-6f, nullptr); },
       "qwen4exp_hc_norm_shuffled_kernel<2560, 4, 4, false, 640>", dim3(2, 4), 640},
      {"act M 3 lr 320 bf16", [&] { qwen4exp_hc_lowrank_act(c, o, 3, 320, 384, true, 4, nullptr); },
       "qwen4exp_hc_act_kernel<vk::bf16>", dim3(4), 256},
      {"act M 3 lr 320 float", [&] { qwen4exp_hc_lowrank_act(c, o, 3, 320, 384, false, 4, nullptr); },
       "qwen4exp_hc_act_kernel<float>", dim3(4), 256},
      {"shuffled act M 1", [&] { qwen4exp_hc_lowrank_act_shuffled(c, o, 1, 320, 384, true, 4, nullptr); },
       "qwen4exp_hc_act_shuffled_kernel<vk::bf16>", dim3(5), 256},
      {"shuffled act M 33 float", [&] { qwen4exp_hc_lowrank_act_shuffled(c, o, 33, 320, 384, false, 4, nullptr); },
       "qwen4exp_hc_act_shuffled_kernel<float>", dim3(10), 256},
      {"fold M 3 bf16", [&] { qwen4exp_hc_fold(x, c, o, 3, 4, kE, 4, true, nullptr); },
       "qwen4exp_hc_fold_kernel<4, vk::bf16>", dim3(4), 256},
      {"fold M 1 E 2568 float", [&] { qwen4exp_hc_fold(x, c, o, 1, 4, 2568, 4, false, nullptr); },
       "qwen4exp_hc_fold_kernel<4, float>", dim3(2), 256},
      {"combine M 32 bf16", [&] { qwen4exp_hc_combine(x, y, c, o, 32, 4, kE, 24, true, nullptr); },
       "qwen4exp_hc_combine_kernel<4, vk::bf16>", dim3(40), 256},
      {"combine M 2 float", [&] { qwen4exp_hc_combine(x, y, c, o, 2, 4, kE, 24, false, nullptr); },
       "qwen4exp_hc_combine_kernel<4, float>", dim3(3), 256},
      {"combine-norm M 2 bf16", [&] { qwen4exp_hc_combine_norm(x, y, c, o, w, n, 2, 4, kE, 24, true, 1e-6f, nullptr); },
       "qwen4exp_hc_combine_norm_kernel<2560, 4, vk::bf16, 320>", dim3(8), 320},
      {"combine-norm M 1 float", [&] { qwen4exp_hc_combine_norm(x, y, c, o, w, n, 1, 4, kE, 24, false, 1e-6f, nullptr); },
       "qwen4exp_hc_combine_norm_kernel<2560, 4, float, 320>", dim3(4), 320},
  };
  for (const LaunchCase& lc : cases) {
    SCOPED_TRACE(lc.what);
    // Recording is opened per case, so take_launches returns only this case's launch, and
    // record_only keeps the kernels from running.
    vkrt::ScopedOptions opt({.record = true, .record_only = true});
    lc.call();
    const auto recs = vkrt::take_launches();
    // Each entry must issue exactly one launch; a second stage or a split launch fails here before
    // the fields are read.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "velkora::(anonymous namespace)::" + lc.kernel);
    EXPECT_EQ(recs[0].grid.x, lc.grid.x);
    EXPECT_EQ(recs[0].grid.y, lc.grid.y);
    EXPECT_EQ(recs[0].grid.z, 1u);
    EXPECT_EQ(recs[0].block.x, lc.block);
    // None of these kernels asks for dynamic LDS.
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
    EXPECT_EQ(recs[0].status, hipSuccess);
  }
}

// M = 0 launches nothing and checks nothing: null pointers and shapes no entry carries.
TEST(HyperOps, NoRowsLaunchNothing) {
  // With M 0 every call below passes null buffers and shapes the checks would otherwise refuse
  // (n_hc 3, E 2564, lr -1, lr 330), so this proves the empty case returns before any check or
  // launch.
  vkrt::ScopedOptions opt({.record = true, .record_only = true});
  qwen4exp_hc_norm(nullptr, nullptr, nullptr, 0, 3, 2564, 1e-6f, nullptr);
  qwen4exp_hc_norm_shuffled(nullptr, nullptr, nullptr, nullptr, 0, 3, 2048, 1e-6f, nullptr);
  qwen4exp_hc_lowrank_act(nullptr, nullptr, 0, -1, -1, true, 0, nullptr);
  qwen4exp_hc_lowrank_act_shuffled(nullptr, nullptr, 0, 330, 0, false, 4, nullptr);
  qwen4exp_hc_fold(nullptr, nullptr, nullptr, 0, 3, 2564, 0, true, nullptr);
  qwen4exp_hc_combine(nullptr, nullptr, nullptr, nullptr, 0, 3, 2564, 0, false, nullptr);
  qwen4exp_hc_combine_norm(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 3, 2048, 0,
                           true, 1e-6f, nullptr);
  // The C export also reports success for M 0.
  EXPECT_EQ(velkora_qwen4exp_hc_norm(nullptr, nullptr, nullptr, 0, 3, 2560, 1e-6f, nullptr),
            hipSuccess);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// ---- norms ------------------------------------------------------------------------------------

// Each (token, stream) row normalised with its stream's weight gives the bits of velkora_rmsnorm
// on geometry 3; the blk32 form is the re-layout of those rows with zero rows up to the next group
// of 4 tokens and nothing written beyond.
TEST(HyperOps, NormsMatchTheRowNorm) {
  ScopedGeometry g(kQwen38FlashNext);
  const int64_t M = 5;
  const float eps = 1e-6f;
  const auto x = stream_rows(M, kE, 1);
  const auto w = random_bf16(kRow, 2, -1.5f, 1.5f);
  // A random block order with a fixed seed: any result that depends on which block runs first
  // changes bits and fails the exact comparisons.
  vkrt::ScopedOptions opt({.order = vkrt::Order::Random, .seed = 5});
  DeviceBuffer<vk::bf16> dx(x), dw(w), dout(M * kRow), dsh(256 * kRow);
  // Every byte of the blk32 buffer starts as 0x7f, so an element the shuffled norm never writes
  // reads 0x7f7f.
  dsh.fill_bytes(0x7f);
  ASSERT_EQ(velkora_qwen4exp_hc_norm(dx.get(), dw.get(), dout.get(), M, 4, kE, eps, nullptr),
            hipSuccess);
  // This entry returns nothing, so its launch status is read from hipGetLastError right after.
  qwen4exp_hc_norm_shuffled(dx.get(), dw.get(), nullptr, dsh.get(), M, 4, kE, eps, nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto got = dout.host(), sh = dsh.host();
  for (int s = 0; s < 4; ++s) {
    // For stream s, the rows gather that stream's kE columns of every token, and ws is that
    // stream's slice of the 4 x kE weight.
    std::vector<vk::bf16> rows(M * kE), ws(w.begin() + s * kE, w.begin() + (s + 1) * kE);
    for (int64_t t = 0; t < M; ++t)
      std::copy_n(x.begin() + t * kRow + s * kE, kE, rows.begin() + t * kE);
    DeviceBuffer<vk::bf16> drows(rows), dws(ws), dref(M * kE);
    // The reference is the plain row norm on the gathered rows. The hyper-connection norm must
    // match its bits for each stream, not just come close.
    ASSERT_EQ(velkora_rmsnorm(drows.get(), dws.get(), dref.get(), M, eps, nullptr), hipSuccess);
    const auto ref = dref.host();
    for (int64_t t = 0; t < M; ++t)
      for (int64_t c = 0; c < kE; ++c)
        ASSERT_EQ(got[t * kRow + s * kE + c].bits, ref[t * kE + c].bits)
            << "token " << t << " stream " << s << " col " << c;
  }
  for (int64_t r = 0; r < 256; ++r)
    for (int64_t c = 0; c < kRow; ++c) {
      // Rows below M hold the row-form result, rows M to 7 are zero padding, and later rows keep
      // the 0x7f7f fill. With M 5 that makes rows 5, 6 and 7 zero.
      const uint16_t want = r < M ? got[r * kRow + c].bits : r < 8 ? 0 : 0x7f7f;
      ASSERT_EQ(sh[gemm_core::blk32_offset(r, c, kRow, 256, 2)].bits, want)
          << "row " << r << " col " << c;
    }
}

// ---- activations ----------------------------------------------------------------------------------

// bf16(silu(v) x inv) in double from the fp32 input; the special values exact.
void expect_act(float v, float inv, vk::bf16 got, const std::string& where) {
  // silu(-inf) is -inf / (1 + inf), which is NaN, so -inf is grouped with NaN input.
  if (std::isnan(v) || v == -INFINITY) {
    EXPECT_TRUE(std::isnan(got.to_float())) << where;
    return;
  }
  if (v == INFINITY) {
    EXPECT_EQ(got.bits, 0x7f80) << where;
    return;
  }
  // Below -89, exp(-v) overflows fp32, and v / inf gives a negative zero. The check wants exactly
  // 0x8000, not just a small value.
  if (v < -89.0f) {
    EXPECT_EQ(got.bits, 0x8000) << where << ": a signed zero";
    return;
  }
  const double want = v / (1.0 + std::exp(-static_cast<double>(v))) * inv;
  // The tolerance is 2^-8 of the magnitude, about half a bf16 step. The 1e-30 lets a zero result
  // match a zero reference.
  EXPECT_NEAR(got.to_float(), want, std::ldexp(std::fabs(want), -8) + 1e-30) << where;
}

struct ActCase {
  bool bf16;
  int64_t stride;  // 81: rows off the 16-byte grid (the shuffled form's element reads)
};

template <class T>
void run_act(const ActCase& ac) {
  const int64_t M = 3, lr = 64, divisor = 3;
  // Inputs lie in [-12, 12], where silu moves from near zero to near linear.
  auto f = random_f32(M * ac.stride, 7, -12.0f, 12.0f);
  const float specials[] = {-INFINITY, -100.0f, INFINITY, std::numeric_limits<float>::quiet_NaN(),
                            0.0f, -0.0f, -88.0f, 30.0f};
  // Special i goes to row i % 3, column 5i + 1. For i 7 that is row 1, column 36. All these
  // columns are below lr 64, so each special value is checked.
  for (int i = 0; i < 8; ++i) f[(i % M) * ac.stride + 5 * i + 1] = specials[i];
  const auto in = as_vector<T>(f);
  // The reference scale 1/3 goes with the divisor of 3 passed to both entries.
  const float inv = 1.0f / 3.0f;
  DeviceBuffer<T> din(in);
  DeviceBuffer<vk::bf16> dout(M * lr), dsh(256 * lr);
  ASSERT_EQ(velkora_qwen4exp_hc_lowrank_act(din.get(), dout.get(), M, lr, ac.stride, ac.bf16,
                                            divisor, nullptr),
            hipSuccess);
  qwen4exp_hc_lowrank_act_shuffled(din.get(), dsh.get(), M, lr, ac.stride, ac.bf16, divisor,
                                   nullptr);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto got = dout.host(), sh = dsh.host();
  for (int64_t t = 0; t < M; ++t)
    for (int64_t j = 0; j < lr; ++j) {
      const float v = static_cast<float>(value(in[t * ac.stride + j]));
      expect_act(v, inv, got[t * lr + j], "row " + std::to_string(t) + " col " + std::to_string(j));
      // The shuffled form must hold the same bits as the row form at its blk32 position.
      ASSERT_EQ(sh[gemm_core::blk32_offset(t, j, lr, 256, 2)].bits, got[t * lr + j].bits);
    }
  for (int64_t r = M; r < 256; ++r)
    for (int64_t j = 0; j < lr; ++j)
      ASSERT_EQ(sh[gemm_core::blk32_offset(r, j, lr, 256, 2)].bits, r < 32 ? 0 : 0xffff)
          << "row " << r << ": zero to the 32-row block, untouched beyond";
}

TEST(HyperOps, Activations) {
  // Strides 80 and 72 keep rows aligned for bf16 and fp32 input, and stride 81 breaks that
  // alignment for both types.
  for (const ActCase& ac : {ActCase{true, 80}, ActCase{true, 81}, ActCase{false, 72},
                            ActCase{false, 81}}) {
    SCOPED_TRACE(std::string(ac.bf16 ? "bf16" : "float") + " stride " + std::to_string(ac.stride));
    if (ac.bf16)
      run_act<vk::bf16>(ac);
    else
      run_act<float>(ac);
  }
}

// ---- fold, combine, combine-norm ------------------------------------------------------------------

// Coefficient rows of `stride` values (20 used by the combine, 4 by the fold), the unused ones
// huge, so reading past the used columns shows.
template <class T>
std::vector<T> coeff_rows(int64_t M, int64_t stride, uint32_t seed) {
  auto f = random_f32(M * stride, seed, -1.2f, 1.2f);
  for (int64_t t = 0; t < M; ++t)
    for (int64_t i = 20; i < stride; ++i) f[t * stride + i] = 1e30f;
  return as_vector<T>(f);
}

template <class T>
void check_fold_combine(int64_t M, int64_t E, int64_t stride, uint32_t seed) {
  // The format flag the entries take follows from the coefficient type: true for 2-byte bf16 rows.
  const bool bf16 = sizeof(T) == 2;
  const auto x = stream_rows(M, E, seed);
  const auto y = random_bf16(M * E, seed + 1);
  const auto co = coeff_rows<T>(M, stride, seed + 2);
  DeviceBuffer<vk::bf16> dx(x), dy(y), dfold(M * E), dnew(M * 4 * E);
  DeviceBuffer<T> dco(co);
  ASSERT_EQ(velkora_qwen4exp_hc_fold(dx.get(), dco.get(), dfold.get(), M, 4, E, stride, bf16,
                                     nullptr),
            hipSuccess);
  ASSERT_EQ(velkora_qwen4exp_hc_combine(dx.get(), dy.get(), dco.get(), dnew.get(), M, 4, E, stride,
                                        bf16, nullptr),
            hipSuccess);
  const auto fold = dfold.host(), nw = dnew.host();
  auto X = [&](int64_t t, int64_t s, int64_t c) { return dbl(x[t * 4 * E + s * E + c]); };
  auto C = [&](int64_t t, int64_t i) { return value(co[t * stride + i]); };
  for (int64_t t = 0; t < M; ++t)
    for (int64_t c = 0; c < E; ++c) {
      double want = 0, mag = 0;
      // The fold weights stream s by coefficient s. mag sums the absolute terms so the tolerance
      // grows when terms cancel.
      for (int s = 0; s < 4; ++s) want += C(t, s) * X(t, s, c), mag += std::fabs(C(t, s) * X(t, s, c));
      ASSERT_NEAR(fold[t * E + c].to_float(), want, std::ldexp(std::fabs(want), -8) + mag * 1e-6)
          << "fold token " << t << " col " << c;
      for (int k = 0; k < 4; ++k) {
        // New stream k starts from a quarter of coefficient k times the new y row.
        double nk = 0.25 * C(t, k) * dbl(y[t * E + c]), nmag = std::fabs(nk);
        for (int u = 0; u < 4; ++u) {
          // Then it adds stream u through coefficient 4 + 4u + k. For k 1 it reads columns 5, 9,
          // 13 and 17, and the largest index is 4 + 12 + 3 = 19, below the huge columns.
          const double term = C(t, 4 + 4 * u + k) * X(t, u, c);
          nk += term, nmag += std::fabs(term);
        }
        // The same half-step relative tolerance as the fold, widened by 1e-6 of the summed
        // magnitudes.
        ASSERT_NEAR(nw[t * 4 * E + k * E + c].to_float(), nk, std::ldexp(std::fabs(nk), -8) + nmag * 1e-6)
            << "combine token " << t << " stream " << k << " col " << c;
      }
    }
}

// Against double sums rounded once, bf16 and fp32 coefficients in rows wider than they are read;
// E 2568 is a whole number of chunks but not of 256-column groups.
TEST(HyperOps, FoldAndCombine) {
  vkrt::ScopedOptions opt({.order = vkrt::Order::Random, .seed = 9});
  {
    SCOPED_TRACE("bf16 coefficients, E 2560");
    // bf16 coefficients in rows of 24 with 20 read; E 2560 is 10 whole groups of 256 columns.
    check_fold_combine<vk::bf16>(3, kE, 24, 11);
  }
  {
    SCOPED_TRACE("float coefficients, E 2568");
    // fp32 rows of 21. E 2568 is 321 chunks of 8 but leaves 8 columns past the tenth 256-column
    // group.
    check_fold_combine<float>(2, 2568, 21, 12);
  }
}

// Combine-norm writes the combine's new streams and then their norm: the bits of the two calls.
TEST(HyperOps, CombineNormIsCombineThenNorm) {
  ScopedGeometry g(kQwen38FlashNext);
  const int64_t M = 3, stride = 23;
  const float eps = 1e-5f;
  const auto x = stream_rows(M, kE, 21);
  const auto y = random_bf16(M * kE, 22);
  const auto w = random_bf16(kRow, 23, -1.5f, 1.5f);
  // Both coefficient formats go through the same fused and unfused pair.
  for (bool bf16 : {true, false}) {
    SCOPED_TRACE(bf16 ? "bf16" : "float");
    DeviceBuffer<vk::bf16> dx(x), dy(y), dw(w), dnew(M * kRow), dnorm(M * kRow), dnew2(M * kRow),
        dnorm2(M * kRow);
    const auto cb = coeff_rows<vk::bf16>(M, stride, 24);
    const auto cf = coeff_rows<float>(M, stride, 25);
    DeviceBuffer<vk::bf16> dcb(cb);
    DeviceBuffer<float> dcf(cf);
    // The entries take the coefficients untyped; the bf16 flag alone tells them how to read the
    // buffer.
    const void* co = bf16 ? static_cast<const void*>(dcb.get()) : dcf.get();
    ASSERT_EQ(velkora_qwen4exp_hc_combine_norm(dx.get(), dy.get(), co, dnew.get(), dw.get(),
                                               dnorm.get(), M, 4, kE, stride, bf16, eps, nullptr),
              hipSuccess);
    ASSERT_EQ(velkora_qwen4exp_hc_combine(dx.get(), dy.get(), co, dnew2.get(), M, 4, kE, stride,
                                          bf16, nullptr),
              hipSuccess);
    // The unfused path norms the streams that the separate combine wrote, which is the reference
    // for the fused norm output.
    ASSERT_EQ(velkora_qwen4exp_hc_norm(dnew2.get(), dw.get(), dnorm2.get(), M, 4, kE, eps, nullptr),
              hipSuccess);
    // Both the intermediate streams and the normed rows must match bit for bit, not just the final
    // output.
    EXPECT_TRUE(same_bits(dnew.host(), dnew2.host()));
    EXPECT_TRUE(same_bits(dnorm.host(), dnorm2.host()));
  }
}

// ---- shape checks ---------------------------------------------------------------------------------

// Exact reports, with no geometry selected (the operators do not read it).
TEST(HyperOpsDeath, ShapeChecks) {
  const auto* x = fake<vk::bf16>(0x10000);
  auto* o = fake<vk::bf16>(0x20000);
  const void* c = fake(0x60000);
  const std::string norm = "qwen4exp_hc_norm: no instantiation for n_hc ";
  const std::string fold = "qwen4exp_hc_fold: ", combine = "qwen4exp_hc_combine: ";
  // Each row expects the named report at its location. E 2048 has no norm instantiation. lr 330 is
  // 10.3 blocks of 32 columns. E 2564 is 320.5 chunks of 8, so it is refused after n_hc 4 is
  // accepted, and n_hc 3 is reported first.
  std::vector<DeathRow> rows = {
      {"norm n_hc 3", -1, [&] { qwen4exp_hc_norm(x, x, o, 1, 3, kE, 1e-6f, nullptr); }, kUnit,
       397, norm + "3 E 2560"},
      {"norm E 2048", -1, [&] { qwen4exp_hc_norm(x, x, o, 1, 4, 2048, 1e-6f, nullptr); }, kUnit,
       397, norm + "4 E 2048"},
      {"shuffled norm E 2048", -1,
       [&] { qwen4exp_hc_norm_shuffled(x, x, nullptr, o, 2, 4, 2048, 1e-6f, nullptr); }, kUnit, 409,
       "qwen4exp_hc_norm_shuffled: no instantiation for n_hc 4 E 2048"},
      {"shuffled act lr 330", -1,
       [&] { qwen4exp_hc_lowrank_act_shuffled(c, o, 1, 330, 384, true, 4, nullptr); }, kUnit, 447,
       "qwen4exp_hc_lowrank_act_shuffled: lr 330 is not a whole 32-column block of the shuffled "
       "layout"},
      {"fold n_hc 3 E 2564", -1, [&] { qwen4exp_hc_fold(x, c, o, 1, 3, 2564, 4, true, nullptr); },
       kUnit, 546, fold + "no instantiation for n_hc 3"},
      {"fold E 2564", -1, [&] { qwen4exp_hc_fold(x, c, o, 1, 4, 2564, 4, true, nullptr); }, kUnit,
       548, fold + "E 2564 is not a whole 8-element chunk"},
      {"combine n_hc 3 E 2564", -1,
       [&] { qwen4exp_hc_combine(x, x, c, o, 1, 3, 2564, 20, false, nullptr); }, kUnit, 566,
       combine + "no instantiation for n_hc 3"},
      {"combine E 2564", -1,
       [&] { qwen4exp_hc_combine(x, x, c, o, 1, 4, 2564, 20, false, nullptr); }, kUnit, 568,
       combine + "E 2564 is not a whole 8-element chunk"},
      {"combine-norm E 2048", -1,
       [&] { qwen4exp_hc_combine_norm(x, x, c, o, x, o, 1, 4, 2048, 20, true, 1e-6f, nullptr); },
       kUnit, 591, "qwen4exp_hc_combine_norm: no instantiation for n_hc 4 E 2048"},
  };
  expect_death_rows(rows, true);
}

}  // namespace
}  // namespace velkora::test::hyper_ops_test
