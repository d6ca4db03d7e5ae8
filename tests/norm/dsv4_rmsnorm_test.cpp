// The geometry-2 RMS norm: which of the 22 instances each call runs, the numerics of both forms
// against a double reference, the blk32 form as the re-layout of the row-major one, and the
// refusals.
#include "norm/rmsnorm_dsv4.h"

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "gemm_core/blk32_test_support.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"

namespace velkora::test::dsv4_rmsnorm_test {
namespace {

const std::string kUnit = "csrc\\norm\\rmsnorm_dsv4";
const std::string kWidthUnit = "csrc\\norm\\rmsnorm";

template <class T = vk::bf16>
T* at(uintptr_t a) {
  return reinterpret_cast<T*>(a);
}

struct FixedParams {
  const void* x;
  void* residual;
  const void* weight;
  void* out;
  int64_t rows, stride;
  float eps;
};
struct WideParams {
  const void* x;
  const void* weight;
  void* out;
  int64_t vecs, blocks, rows, stride;
  float inv_h, eps;
};

// One call of either form, with the kernel it must launch (grid rows, block).
struct Call {
  bool blk32;
  int64_t H, M, padded;
  bool f32, weighted;
  bool wide;
};

std::string kernel_of(const Call& c) {
  const std::string w = c.weighted ? "true" : "false", b = c.blk32 ? "true" : "false";
  const std::string t = c.f32 ? "float" : "vk::bf16";
  if (c.wide) return "velkora::rmsnorm_wide_kernel<1024, " + w + ", " + b + ", " + t + ">";
  return "velkora::rmsnorm_kernel<" + std::to_string(c.H) + ", false, " + std::to_string(c.H / 8) +
         ", " + w + ", " + b + ", " + t + ">";
}

void issue(const Call& c, int64_t stride = 0) {
  const vk::bf16* w = c.weighted ? at(0x3000) : nullptr;
  if (c.blk32)
    dsv4_rmsnorm_shuffled(at(0x1000), w, at(0x4000), c.H, c.M, c.padded, 1e-6f, nullptr);
  else
    dsv4_rmsnorm(at(0x1000), w, at(0x4000), c.H, c.M, 1e-6f, stride, c.f32, nullptr);
}

// Every instance from one table of calls: H 512 runs the fixed kernel in the row-major form and
// the wide one in the blk32 form; 8200 and 16384 run the wide kernel; M 0 with 256 padded rows
// launches 256 pad rows.
TEST(Dsv4RmsNorm, EachCallRunsItsInstance) {
  std::vector<Call> calls;
  for (bool f32 : {false, true})
    for (bool weighted : {false, true}) {
      for (int64_t H : {512, 1024, 4096}) calls.push_back({false, H, 7, 0, f32, weighted, false});
      calls.push_back({false, 8200, 7, 0, f32, weighted, true});
    }
  for (bool weighted : {false, true}) {
    for (int64_t H : {1024, 4096}) calls.push_back({true, H, 7, 256, false, weighted, false});
    calls.push_back({true, 512, 7, 32, false, weighted, true});
  }
  const size_t instances = calls.size();
  calls.push_back({false, 16384, 3, 0, false, true, true});
  calls.push_back({true, 16384, 3, 256, false, true, true});
  calls.push_back({true, 4096, 0, 256, false, false, false});
  std::set<std::string> seen;
  for (const Call& c : calls) {
    SCOPED_TRACE(kernel_of(c) + " H " + std::to_string(c.H));
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    issue(c);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, kernel_of(c));
    EXPECT_EQ(recs[0].grid.x, static_cast<uint32_t>(c.blk32 ? c.padded : c.M));
    EXPECT_EQ(recs[0].block.x, static_cast<uint32_t>(c.wide ? 1024 : c.H / 8));
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
    if (seen.size() < instances) seen.insert(recs[0].kernel);
    const int64_t real = c.blk32 ? c.M : 0;
    if (c.wide) {
      const auto p = recs[0].as<WideParams>();
      EXPECT_EQ(p.vecs, c.H / 8);
      EXPECT_EQ(p.blocks, c.blk32 ? c.H / 32 : 0);
      EXPECT_EQ(p.rows, real);
      EXPECT_EQ(p.stride, c.H);
      EXPECT_EQ(p.inv_h, 1.0f / static_cast<float>(c.H));
      EXPECT_EQ(p.weight, c.weighted ? at(0x3000) : nullptr);
    } else {
      const auto p = recs[0].as<FixedParams>();
      EXPECT_EQ(p.residual, nullptr);
      EXPECT_EQ(p.rows, real);
      EXPECT_EQ(p.stride, c.H);
      EXPECT_EQ(p.weight, c.weighted ? at(0x3000) : nullptr);
    }
  }
  EXPECT_EQ(seen.size(), 22u);
  // x_row_stride 0 means H; another stride is passed as given; M 0 launches nothing.
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  issue({false, 8200, 2, 0, false, true, true}, 8208);
  issue({false, 1024, 2, 0, true, true, false}, 1032);
  issue({false, 1024, 0, 0, true, true, false}, 7);
  issue({true, 1024, 0, 0, false, true, false});
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].as<WideParams>().stride, 8208);
  EXPECT_EQ(recs[1].as<FixedParams>().stride, 1032);
}

// The export passes its arguments through in order, the int32 flag as a boolean, and returns the
// launch status.
TEST(Dsv4RmsNorm, ExportPassesArgumentsThrough) {
  for (int32_t f32 : {0, 1, -7}) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    dsv4_rmsnorm(at(0x1000), at(0x3000), at(0x4000), 8200, 3, 2e-6f, 8208, f32 != 0, nullptr);
    const auto want = vkrt::take_launches();
    EXPECT_EQ(velkora_dsv4_rmsnorm(at(0x1000), at(0x3000), at(0x4000), 8200, 3, 2e-6f, 8208, f32,
                                   nullptr),
              hipSuccess);
    const auto got = vkrt::take_launches();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(got[0].kernel, want[0].kernel);
    EXPECT_EQ(got[0].grid.x, want[0].grid.x);
    EXPECT_EQ(got[0].params, want[0].params);
  }
}

// Rows whose scale varies by row and by 256-column group, so a reduction that drops, repeats or
// mixes a group or a row is far outside rounding.
std::vector<float> make_rows(int64_t M, int64_t stride, uint32_t seed) {
  const auto r = random_bf16(static_cast<size_t>(M * stride), seed);
  std::vector<float> v(r.size());
  for (int64_t i = 0; i < M; ++i)
    for (int64_t c = 0; c < stride; ++c) {
      const float g = static_cast<float>(1 + 3 * ((c / 256 + i) % 4 == 1));
      v[i * stride + c] = r[i * stride + c].to_float() * g * std::ldexp(1.0f, static_cast<int>(i % 5) - 2);
    }
  return v;
}

struct Input {
  std::vector<float> x;  // values as the kernel sees them (bf16-exact when !f32)
  std::vector<vk::bf16> w;
};

std::vector<vk::bf16> to_bf16(const std::vector<float>& v) {
  std::vector<vk::bf16> o(v.size());
  for (size_t i = 0; i < v.size(); ++i) o[i] = vk::to_bf16(v[i]);
  return o;
}

// Runs the row-major form on device copies; out starts as NaN.
std::vector<vk::bf16> run_plain(const Input& in, bool f32, bool weighted, int64_t H, int64_t M,
                                int64_t stride, float eps) {
  DeviceBuffer<vk::bf16> w(in.w), out(static_cast<size_t>(M * H));
  if (f32) {
    DeviceBuffer<float> x(in.x);
    dsv4_rmsnorm(x.get(), weighted ? w.get() : nullptr, out.get(), H, M, eps, stride, true,
                 nullptr);
  } else {
    DeviceBuffer<vk::bf16> x(to_bf16(in.x));
    dsv4_rmsnorm(x.get(), weighted ? w.get() : nullptr, out.get(), H, M, eps, stride, false,
                 nullptr);
  }
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return out.host();
}

std::vector<double> reference(const Input& in, bool f32, bool weighted, int64_t H, int64_t M,
                              int64_t stride, double eps) {
  std::vector<double> out(static_cast<size_t>(M * H));
  for (int64_t r = 0; r < M; ++r) {
    auto val = [&](int64_t c) {
      const float v = in.x[r * stride + c];
      return static_cast<double>(f32 ? v : vk::round_bf16(v));
    };
    double ss = 0;
    for (int64_t c = 0; c < H; ++c) ss += val(c) * val(c);
    const double scale = 1.0 / std::sqrt(ss / static_cast<double>(H) + eps);
    for (int64_t c = 0; c < H; ++c)
      out[r * H + c] = val(c) * scale * (weighted ? dbl(in.w[c]) : 1.0);
  }
  return out;
}

// Within one bf16 ulp of the double result: bf16 and fp32 input, compact and padded strides, with
// and without weight, on a fixed width, a wide one of two passes (the second one vector) and one
// past the rows the wide kernel keeps in registers.
TEST(Dsv4RmsNorm, RowMajorMatchesDouble) {
  const int64_t M = 3;
  const float eps = 1e-5f;
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 5});
  for (int64_t H : {1024, 8200, 16392}) {
    const auto w = random_bf16(static_cast<size_t>(H), 9, 0.5f, 1.5f);
    for (int64_t pad : {0, 24}) {
      const int64_t stride = H + pad;
      const Input in{make_rows(M, stride, static_cast<uint32_t>(H + pad)), w};
      for (bool f32 : {false, true})
        for (bool weighted : {false, true}) {
          SCOPED_TRACE("H " + std::to_string(H) + " stride " + std::to_string(stride) +
                       (f32 ? " fp32" : " bf16") + (weighted ? " weighted" : ""));
          const auto got = run_plain(in, f32, weighted, H, M, pad ? stride : 0, eps);
          const auto want = reference(in, f32, weighted, H, M, stride, eps);
          for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got[i].to_float(), want[i], std::ldexp(std::fabs(want[i]), -7) + 1e-30)
                << "row " << i / H << " col " << i % H;
        }
    }
  }
}

// The blk32 form writes the blk32 image of the row-major result bit for bit (also where the
// row-major form runs the fixed kernel and the blk32 form the wide one, H 512), zeros in the pad
// rows over a NaN-filled buffer, and nothing past padded_rows x H: 256 padded rows, 288 (a full
// panel and a short one) and 32 (one short panel).
TEST(Dsv4RmsNorm, Blk32FormIsTheImageOfTheRowMajorResult) {
  struct Shape {
    int64_t H, M, padded;
  };
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 7});
  for (const Shape s : {Shape{1024, 5, 256}, Shape{512, 261, 288}, Shape{4096, 5, 32},
                        Shape{1056, 33, 64}}) {
    for (bool weighted : {false, true}) {
      SCOPED_TRACE("H " + std::to_string(s.H) + " M " + std::to_string(s.M) + " padded " +
                   std::to_string(s.padded) + (weighted ? " weighted" : ""));
      const Input in{make_rows(s.M, s.H, 11), random_bf16(static_cast<size_t>(s.H), 12)};
      const auto rm = run_plain(in, false, weighted, s.H, s.M, 0, 1e-6f);
      DeviceBuffer<vk::bf16> x(to_bf16(in.x)), w(in.w);
      DeviceBuffer<vk::bf16> out(static_cast<size_t>((s.padded + 8) * s.H));  // NaN-filled
      dsv4_rmsnorm_shuffled(x.get(), weighted ? w.get() : nullptr, out.get(), s.H, s.M, s.padded,
                            1e-6f, nullptr);
      ASSERT_EQ(hipGetLastError(), hipSuccess);
      const auto got = out.host();
      // Full panels as docs/blk32.md draws them; the short last panel of `left` rows as one panel
      // of that height.
      const int64_t full = s.padded / 256 * 256;
      for (int64_t r = 0; r < s.padded; ++r)
        for (int64_t c = 0; c < s.H; ++c) {
          const size_t idx = r < full ? blk32_index(r, c, s.H, 256, 2)
                                      : static_cast<size_t>(full * s.H) +
                                            blk32_index(r - full, c, s.H, s.padded - full, 2);
          const uint16_t want = r < s.M ? rm[r * s.H + c].bits : 0;
          ASSERT_EQ(got[idx].bits, want) << "row " << r << " col " << c;
        }
      for (size_t i = static_cast<size_t>(s.padded * s.H); i < got.size(); ++i)
        ASSERT_EQ(got[i].bits, 0xffff) << "written past padded_rows x H at " << i;
    }
  }
}

// The refusals, each after the checks the entries already make; M 0 with stride 7 is silent.
TEST(Dsv4RmsNormDeathTest, Refusals) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  auto plain = [](int64_t H, int64_t M, int64_t stride) {
    return [=] { dsv4_rmsnorm(at(0x1000), nullptr, at(0x4000), H, M, 1e-6f, stride, false, nullptr); };
  };
  auto shuffled = [](int64_t H, int64_t M, int64_t padded) {
    return [=] { dsv4_rmsnorm_shuffled(at(0x1000), nullptr, at(0x4000), H, M, padded, 1e-6f, nullptr); };
  };
  const std::string h_range = " must lie in 1.." + std::to_string(kMax) + " (got ";
  std::vector<DeathRow> rows = {
      {"stride", -1, plain(1024, 1, 7), kUnit, 90,
       "dsv4_rmsnorm: x's row stride 7 must be a multiple of 8"},
      {"fewer padded", -1, shuffled(1024, 40, 32), kUnit, 72,
       "dsv4_rmsnorm_shuffled: 32 padded rows is fewer than the 40 real ones"},
      {"padded 40", -1, shuffled(1024, 5, 40), kUnit, 76,
       "dsv4_rmsnorm_shuffled: the blk32 layout needs 32 to divide the padded row count (40)"},
      {"H 100", -1, plain(100, 1, 0), kWidthUnit, 230, "rmsnorm: H 100 must be a multiple of 8"},
      {"H -3", -1, plain(-3, 1, 0), kWidthUnit, 230, "rmsnorm: H -3 must be a multiple of 8"},
      {"H 8200 blk32", -1, shuffled(8200, 5, 256), kWidthUnit, 246,
       "rmsnorm_shuffled: the blk32 layout needs 32 to divide H (8200)"},
      {"H 0", -1, plain(0, 1, 0), kUnit, 125, "dsv4_rmsnorm: H" + h_range + "0)"},
      {"H -8", -1, plain(-8, 1, 0), kUnit, 125, "dsv4_rmsnorm: H" + h_range + "-8)"},
      {"H 0 blk32", -1, shuffled(0, 5, 256), kUnit, 106, "dsv4_rmsnorm_shuffled: H" + h_range + "0)"},
      {"H -32 blk32", -1, shuffled(-32, 5, 256), kUnit, 106,
       "dsv4_rmsnorm_shuffled: H" + h_range + "-32)"},
  };
  expect_death_rows(rows, true);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  plain(1024, 0, 7)();
  shuffled(1024, 0, 0)();
  EXPECT_TRUE(vkrt::take_launches().empty());
}

}  // namespace
}  // namespace velkora::test::dsv4_rmsnorm_test
