// The hyper-connection operators of geometry 2: the vector or scalar path each call takes and the
// equality of the two, Sinkhorn and gate against float64 with the properties a Sinkhorn
// normalisation must have, the stream sums against float64, and the refusals.
#include "hyper/hyper_connections.h"

#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "norm/test_util.h"
#include "support/device_buffer.h"
#include "support/fake_pointer.h"
#include "support/fatal_report.h"
#include "support/uniform_floats.h"

namespace velkora::test::dsv4_hc_test {
namespace {

// Source unit that the refusal rows below expect the fatal report to name.
const std::string kUnit = "csrc\\hyper\\hyper_connections";
// Prefix of every recorded kernel name; the kernels are in an anonymous namespace, so the full
// recorded name is this prefix followed by the template instance.
const std::string kNs = "velkora::(anonymous namespace)::";

// Reads one 64-bit kernel argument at a byte offset of the recorded parameter block. memcpy is
// used because the offset need not be 8-byte aligned within the vector's storage.
int64_t param_i64(const vkrt::LaunchRecord& r, size_t offset) {
  int64_t v;
  std::memcpy(&v, r.params.data() + offset, 8);
  return v;
}

// ---- the path each call takes -----------------------------------------------------------------

struct PathCase {
  std::string what;
  std::function<void()> call;
  std::string kernel;
  uint32_t grid;
  // (byte offset in the parameters, value) of the width, stride and total arguments
  std::vector<std::pair<size_t, int64_t>> params;
};

// Each case must produce exactly one launch, with the listed kernel, grid, 256-thread block, no
// dynamic LDS and argument values. Grids follow one element per thread: stride 4100 gives total
// 2*4*4096 = 32768 and 32768/256 = 128 blocks. The aligned broadcast counts in 16-byte units of 8
// bf16: width 4096/8 = 512, total 4096, 16 blocks. Width 4100 gives 16400/256 = 64.06, rounded up
// to 65.
TEST(Dsv4HyperConnections, PathByAlignment) {
  const auto* x = fake<vk::bf16>(0x10000);
  const auto* y = fake<vk::bf16>(0x20000);
  auto* o = fake<vk::bf16>(0x30000);
  const auto* c = fake<float>(0x40000);
  // Four bytes past a 16-byte boundary, so passing it as c1 tests that an unaligned coefficient
  // array does not send expand to the scalar kernel.
  const auto* skew = fake<float>(0x40004);
  const std::string v4 = "dsv4_hc_broadcast_kernel<4, ";
  // In the v8 expand case the total is 3*512, which is rows times width in 8-element units and
  // leaves out the four streams. 1536/256 gives 6 blocks. The scalar expand counts every stream
  // element: 3*4*4096/256 = 192. Sinkhorn and gate launch one thread per row, so 300 rows and 257
  // rows each need two blocks.
  const std::vector<PathCase> cases = {
      {"broadcast, stride 4100", [&] { dsv4_hc_broadcast(x, o, 2, 4, 4096, 4100, nullptr); },
       v4 + "vk::bf16>", 128, {{16, 4096}, {24, 4100}, {32, 2 * 16384}}},
      {"broadcast, aligned, stride 4096", [&] { dsv4_hc_broadcast(x, o, 2, 4, 4096, 4096, nullptr); },
       "", 16, {{16, 512}, {24, 512}, {32, 2 * 2048}}},
      {"broadcast, x 2 bytes off", [&] { dsv4_hc_broadcast(x + 1, o, 2, 4, 4096, 4096, nullptr); },
       v4 + "vk::bf16>", 128, {{16, 4096}, {24, 4096}, {32, 2 * 16384}}},
      {"broadcast, out 2 bytes off", [&] { dsv4_hc_broadcast(x, o + 1, 1, 4, 64, 64, nullptr); },
       v4 + "vk::bf16>", 1, {{16, 64}, {24, 64}, {32, 256}}},
      {"broadcast, width 4100", [&] { dsv4_hc_broadcast(x, o, 1, 4, 4100, 4104, nullptr); },
       v4 + "vk::bf16>", 65, {{16, 4100}, {24, 4104}, {32, 16400}}},
      {"expand, aligned, c1 unaligned",
       [&] { dsv4_hc_expand(x, y, skew, c, o, 3, 4, 4096, 7, 24, nullptr); },
       "dsv4_hc_expand_v8_kernel<4>", 6, {{40, 512}, {48, 7}, {56, 24}, {64, 3 * 512}}},
      {"expand, y 2 bytes off", [&] { dsv4_hc_expand(x, y + 1, c, c, o, 3, 4, 4096, 7, 24, nullptr); },
       "dsv4_hc_expand_kernel<4>", 192, {{40, 4096}, {48, 7}, {56, 24}, {64, 3 * 4 * 4096}}},
      {"expand, width 12", [&] { dsv4_hc_expand(x, y, c, c, o, 3, 4, 12, 4, 16, nullptr); },
       "dsv4_hc_expand_kernel<4>", 1, {{40, 12}, {48, 4}, {56, 16}, {64, 144}}},
      {"weighted sum, rows 3, width 4096",
       [&] { dsv4_hc_weighted_sum(x, c, o, 3, 4, 4096, 4, nullptr); },
       "dsv4_hc_weighted_sum_kernel<4>", 48, {{24, 4096}, {32, 4}, {40, 3 * 4096}}},
      {"sinkhorn, bf16", [&] { dsv4_hc_split_sinkhorn(x, c, c, fake<float>(0x50000), 300, 4, 24, true, 20, 1e-6f, nullptr); },
       "dsv4_hc_split_sinkhorn_kernel<4, vk::bf16>", 2, {{32, 300}, {40, 24}}},
      {"sinkhorn, float", [&] { dsv4_hc_split_sinkhorn(c, c, c, fake<float>(0x50000), 1, 4, 24, false, 1, 1e-6f, nullptr); },
       "dsv4_hc_split_sinkhorn_kernel<4, float>", 1, {{32, 1}, {40, 24}}},
      {"gate, bf16", [&] { dsv4_hc_gate(x, c, c, fake<float>(0x50000), 257, 4, 24, true, 1e-6f, nullptr); },
       "dsv4_hc_gate_kernel<4, vk::bf16>", 2, {{32, 257}, {40, 24}}},
      {"gate, float", [&] { dsv4_hc_gate(c, c, c, fake<float>(0x50000), 5, 4, 4, false, 1e-6f, nullptr); },
       "dsv4_hc_gate_kernel<4, float>", 1, {{32, 5}, {40, 4}}},
  };
  std::string vector_broadcast;
  for (const PathCase& pc : cases) {
    SCOPED_TRACE(pc.what);
    // Recording is switched on per case, and take_launches drains the records, so each case sees
    // only its own launch.
    vkrt::ScopedOptions opt({.record = true, .record_only = true});
    pc.call();
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    // The aligned broadcast does not name its element type in the case. It must be some instance
    // of the width-4 template other than the bf16 one.
    if (pc.kernel.empty()) {  // the 16-byte broadcast: its own instance, not the bf16 one
      EXPECT_EQ(recs[0].kernel.rfind(kNs + v4, 0), 0u);
      EXPECT_NE(recs[0].kernel, kNs + v4 + "vk::bf16>");
    } else {
      EXPECT_EQ(recs[0].kernel, kNs + pc.kernel);
    }
    EXPECT_EQ(recs[0].grid.x, pc.grid);
    EXPECT_EQ(recs[0].block.x, 256u);
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
    // Checks the width, stride and total arguments at the byte offsets listed in the case.
    for (auto [at, want] : pc.params) EXPECT_EQ(param_i64(recs[0], at), want) << "offset " << at;
  }
}

// rows 0 returns before any check for every operator (n_hc 3, null buffers); rows with width 0
// launches nothing.
TEST(Dsv4HyperConnections, EmptyCallsLaunchNothing) {
  vkrt::ScopedOptions opt({.record = true, .record_only = true});
  // Rows 0 must return hipSuccess even with n_hc 3, which the refusal test shows is fatal when
  // rows is positive, and with negative widths and null pointers. This shows the empty-rows return
  // comes before every argument check.
  EXPECT_EQ(velkora_dsv4_hc_split_sinkhorn(nullptr, nullptr, nullptr, nullptr, 0, 3, -1, 1, 0, 0.0f, nullptr), hipSuccess);
  EXPECT_EQ(velkora_dsv4_hc_gate(nullptr, nullptr, nullptr, nullptr, 0, 3, -1, 0, 0.0f, nullptr), hipSuccess);
  EXPECT_EQ(velkora_dsv4_hc_broadcast(nullptr, nullptr, 0, 3, -1, -1, nullptr), hipSuccess);
  EXPECT_EQ(velkora_dsv4_hc_weighted_sum(nullptr, nullptr, nullptr, 0, 3, -1, -1, nullptr), hipSuccess);
  EXPECT_EQ(velkora_dsv4_hc_expand(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 3, -1, -1, -1, nullptr), hipSuccess);
  const auto* x = fake<vk::bf16>(0x10000);
  auto* o = fake<vk::bf16>(0x30000);
  const auto* c = fake<float>(0x40000);
  // Width 0 with five rows passes the checks but must launch no kernel.
  dsv4_hc_broadcast(x, o, 5, 4, 0, 0, nullptr);
  dsv4_hc_weighted_sum(x, c, o, 5, 4, 0, 4, nullptr);
  dsv4_hc_expand(x, x, c, c, o, 5, 4, 0, 4, 16, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());
}

// ---- stream sums ------------------------------------------------------------------------------

// Streams [rows][4][width] copied at an offset of one bf16 (which forces the scalar path) and at
// an aligned start (the vector path): both give the same bits, within bf16 rounding of float64.
TEST(Dsv4HyperConnections, ExpandAndBroadcastPathsAgree) {
  // s1 and s2 are the per-row strides of c1 and c2. They are wider than the 4 and 16 values read,
  // so the padding is skipped.
  const int64_t rows = 3, width = 40, s1 = 6, s2 = 20;
  const auto xs = random_bf16(rows * 4 * width, 1);
  const auto ys = random_bf16(rows * width, 2);
  const auto c1 = uniform_floats(rows * s1, 3, 0.0f, 2.0f), c2 = uniform_floats(rows * s2, 4, 0.0f, 1.0f);
  // Copies the data one element in, so the device pointer +1 sits 2 bytes off alignment. The 8
  // extra elements keep the shifted range inside the buffer.
  auto shifted = [](const std::vector<vk::bf16>& v) {
    std::vector<vk::bf16> s(v.size() + 8);
    std::copy(v.begin(), v.end(), s.begin() + 1);
    return s;
  };
  DeviceBuffer<vk::bf16> dx(xs), dy(ys), dxs(shifted(xs)), dys(shifted(ys));
  DeviceBuffer<vk::bf16> out_v(rows * 4 * width), out_s(rows * 4 * width + 8);
  DeviceBuffer<float> dc1(c1), dc2(c2);
  // Random launch order with a fixed seed: the two paths must agree bit for bit whatever order the
  // work runs in.
  vkrt::ScopedOptions opt({.record = true, .order = vkrt::Order::Random, .seed = 9});
  ASSERT_EQ(velkora_dsv4_hc_expand(dx.get(), dy.get(), dc1.get(), dc2.get(), out_v.get(), rows, 4,
                                   width, s1, s2, nullptr),
            hipSuccess);
  ASSERT_EQ(velkora_dsv4_hc_expand(dxs.get() + 1, dys.get() + 1, dc1.get(), dc2.get(),
                                   out_s.get() + 1, rows, 4, width, s1, s2, nullptr),
            hipSuccess);
  auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  // The aligned call must take the 8-wide kernel and the shifted call the scalar one. Otherwise
  // the bit comparison below would compare one path with itself.
  EXPECT_EQ(recs[0].kernel, kNs + "dsv4_hc_expand_v8_kernel<4>");
  EXPECT_EQ(recs[1].kernel, kNs + "dsv4_hc_expand_kernel<4>");
  const auto v = out_v.host(), s = out_s.host();
  for (int64_t r = 0; r < rows; ++r)
    for (int k = 0; k < 4; ++k)
      for (int64_t c = 0; c < width; ++c) {
        const int64_t i = (r * 4 + k) * width + c;
        ASSERT_EQ(v[i].bits, s[i + 1].bits) << "row " << r << " stream " << k << " col " << c;
        // Reference for stream k: c1[r,k]*y[r,c] + sum over t of c2[r,4t+k]*x[r,t,c]. The
        // tolerance of 2^-8 times |want| allows for the final bf16 rounding.
        double want = c1[r * s1 + k] * dbl(ys[r * width + c]);
        for (int t = 0; t < 4; ++t) want += c2[r * s2 + 4 * t + k] * dbl(xs[(r * 4 + t) * width + c]);
        ASSERT_NEAR(dbl(v[i]), want, std::ldexp(std::fabs(want), -8) + 1e-5) << "index " << i;
      }

  // Broadcast: the rows of a matrix with stride 48, each into the four streams, both paths.
  DeviceBuffer<vk::bf16> b_v(rows * 4 * width), b_s(rows * 4 * width + 8);
  // Rows are read at stride 48 but are only 40 wide, so 8 columns of each source row are skipped.
  // Row 2 ends at element 135, well inside dx's 480.
  ASSERT_EQ(velkora_dsv4_hc_broadcast(dx.get(), b_v.get(), rows, 4, width, 48, nullptr), hipSuccess);
  ASSERT_EQ(velkora_dsv4_hc_broadcast(dxs.get() + 1, b_s.get() + 1, rows, 4, width, 48, nullptr), hipSuccess);
  recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  // As with expand, the two broadcasts must have taken different kernels for the bit comparison to
  // mean anything.
  EXPECT_NE(recs[0].kernel, recs[1].kernel);
  const auto bv = b_v.host(), bs = b_s.host();
  for (int64_t r = 0; r < rows; ++r)
    for (int k = 0; k < 4; ++k)
      for (int64_t c = 0; c < width; ++c) {
        const int64_t i = (r * 4 + k) * width + c;
        // Every one of the four streams of a row must equal the source row bit for bit, on both
        // paths.
        ASSERT_EQ(bv[i].bits, xs[r * 48 + c].bits) << "index " << i;
        ASSERT_EQ(bs[i + 1].bits, xs[r * 48 + c].bits) << "index " << i;
      }
}

// A weighted sum of a broadcast with a one-hot w returns the row exactly; expand with c1 = 0 and
// c2 the identity returns the streams exactly; a general weighted sum against float64.
TEST(Dsv4HyperConnections, StreamSumsRoundTrip) {
  const int64_t rows = 4, width = 24;
  const auto x = random_bf16(rows * width, 5);
  const auto streams = random_bf16(rows * 4 * width, 6);
  // one_hot has a stride of 5 and ident a stride of 16. Weight r%4 picks one stream of the
  // broadcast, and every stream holds the same row, so the sum is x exactly. ident sets c2[4k+k] =
  // 1, which with c1 = 0 makes stream k of expand the input stream k.
  std::vector<float> one_hot(rows * 5, 0.0f), zero(rows * 4, 0.0f), ident(rows * 16, 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    one_hot[r * 5 + r % 4] = 1.0f;
    for (int k = 0; k < 4; ++k) ident[r * 16 + 5 * k] = 1.0f;
  }
  DeviceBuffer<vk::bf16> dx(x), dstreams(streams), b(rows * 4 * width), sum(rows * width), e(rows * 4 * width);
  DeviceBuffer<float> dw(one_hot), dz(zero), di(ident);
  ASSERT_EQ(velkora_dsv4_hc_broadcast(dx.get(), b.get(), rows, 4, width, width, nullptr), hipSuccess);
  ASSERT_EQ(velkora_dsv4_hc_weighted_sum(b.get(), dw.get(), sum.get(), rows, 4, width, 5, nullptr), hipSuccess);
  EXPECT_TRUE(same_bits(sum.host(), x));
  ASSERT_EQ(velkora_dsv4_hc_expand(dstreams.get(), dx.get(), dz.get(), di.get(), e.get(), rows, 4,
                                   width, 4, 16, nullptr),
            hipSuccess);
  EXPECT_TRUE(same_bits(e.host(), streams));

  // General weights with stride 4 exercise a weighted sum that is not exact, checked against
  // float64.
  const auto w = uniform_floats(rows * 4, 7, -1.0f, 1.0f);
  DeviceBuffer<float> dw2(w);
  ASSERT_EQ(velkora_dsv4_hc_weighted_sum(dstreams.get(), dw2.get(), sum.get(), rows, 4, width, 4, nullptr), hipSuccess);
  const auto got = sum.host();
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < width; ++c) {
      double want = 0;
      for (int k = 0; k < 4; ++k) want += w[r * 4 + k] * dbl(streams[(r * 4 + k) * width + c]);
      ASSERT_NEAR(dbl(got[r * width + c]), want, std::ldexp(std::fabs(want), -8) + 1e-5);
    }
}

// ---- Sinkhorn and gate ------------------------------------------------------------------------

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The float64 split: [pre 4 | post 4 | comb 16] of one row of 24 mixes.
std::vector<double> reference_split(const double* x, const std::vector<float>& fa,
                                    const std::vector<float>& fb, int iters, double eps) {
  // pre is sigmoid plus eps and post is twice a sigmoid. comb is a per-row softmax plus eps,
  // followed by Sinkhorn steps: one column normalisation, then iters-1 rounds of rows then
  // columns. So iters 1 performs a single column step.
  std::vector<double> o(24);
  for (int k = 0; k < 4; ++k) {
    o[k] = sigmoid(fa[0] * x[k] + fb[k]) + eps;
    o[4 + k] = 2 * sigmoid(fa[1] * x[4 + k] + fb[4 + k]);
  }
  double c[4][4];
  for (int t = 0; t < 4; ++t) {
    // Subtracting the row maximum before exp keeps the softmax from overflowing and leaves its
    // value unchanged.
    double m = -INFINITY, sum = 0;
    for (int k = 0; k < 4; ++k) m = std::max(m, c[t][k] = fa[2] * x[8 + 4 * t + k] + fb[8 + 4 * t + k]);
    for (int k = 0; k < 4; ++k) sum += c[t][k] = std::exp(c[t][k] - m);
    for (int k = 0; k < 4; ++k) c[t][k] = c[t][k] / sum + eps;
  }
  auto cols = [&] {
    for (int k = 0; k < 4; ++k) {
      // The eps in each divisor means a normalised column sums to s/(s+eps), never above 1.
      const double s = c[0][k] + c[1][k] + c[2][k] + c[3][k] + eps;
      for (int t = 0; t < 4; ++t) c[t][k] /= s;
    }
  };
  cols();
  for (int it = 1; it < iters; ++it) {
    for (int t = 0; t < 4; ++t) {
      const double s = c[t][0] + c[t][1] + c[t][2] + c[t][3] + eps;
      for (int k = 0; k < 4; ++k) c[t][k] /= s;
    }
    cols();
  }
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 4; ++k) o[8 + 4 * t + k] = c[t][k];
  return o;
}

// Rows at stride 30 of 24 mixes, as bf16 and as fp32; iters 1, 3 and 20.
TEST(Dsv4HyperConnections, SinkhornAndGateMatchFloat64) {
  // Rows are 30 apart, but only the first 24 values of each row are read.
  const int64_t rows = 37, s = 30;
  const float eps = 1e-6f;
  const auto raw = uniform_floats(rows * s, 11, -4.0f, 4.0f);
  std::vector<vk::bf16> xb;
  std::vector<float> xf;
  // The fp32 input is the bf16 value scaled by 1.001, which moves it off the bf16 grid. An fp32
  // call that rounded its input to bf16 would then miss the reference.
  for (float v : raw) xb.push_back(vk::to_bf16(v)), xf.push_back(vk::to_bf16(v).to_float() * 1.001f);
  const std::vector<float> fa = {0.7f, -1.3f, 1.9f};
  const auto fb = uniform_floats(24, 12, -1.0f, 1.0f);
  DeviceBuffer<vk::bf16> dxb(xb);
  DeviceBuffer<float> dxf(xf), dfa(fa), dfb(fb), out(rows * 24), gate(rows * 4);
  for (const bool bf16 : {true, false})
    for (const int iters : {1, 3, 20}) {
      SCOPED_TRACE(std::string(bf16 ? "bf16" : "fp32") + " iters " + std::to_string(iters));
      const void* x = bf16 ? static_cast<const void*>(dxb.get()) : dxf.get();
      ASSERT_EQ(velkora_dsv4_hc_split_sinkhorn(x, dfa.get(), dfb.get(), out.get(), rows, 4, s, bf16,
                                               iters, eps, nullptr),
                hipSuccess);
      ASSERT_EQ(velkora_dsv4_hc_gate(x, dfa.get(), dfb.get(), gate.get(), rows, 4, s, bf16, eps, nullptr),
                hipSuccess);
      const auto got = out.host(), g = gate.host();
      for (int64_t r = 0; r < rows; ++r) {
        double xr[24];
        // The reference is fed exactly what the kernel reads, bf16 widened or fp32 as stored.
        for (int i = 0; i < 24; ++i) xr[i] = bf16 ? dbl(xb[r * s + i]) : xf[r * s + i];
        const auto want = reference_split(xr, fa, fb, iters, eps);
        for (int i = 0; i < 24; ++i)
          ASSERT_NEAR(got[r * 24 + i], want[i], 2e-6 * (1 + iters) * std::fabs(want[i]) + 1e-7)
              << "row " << r << " value " << i;
        for (int k = 0; k < 4; ++k)
          ASSERT_NEAR(g[r * 4 + k], sigmoid(fa[0] * xr[k] + fb[k]) + eps, 1e-6) << "row " << r;
      }
    }
}

// comb >= 0; after the last step of 20 every column sums to 1 within eps; the row sums are closer to 1
// at iters 20 than at 1; equal logits give 1/4; a constant added to the 16 res logits changes
// nothing.
TEST(Dsv4HyperConnections, SinkhornProperties) {
  const int64_t rows = 16;
  const float eps = 1e-6f;
  auto x = uniform_floats(rows * 24, 21, -3.0f, 3.0f);
  // Row 0 has equal comb logits, so its softmax is 1/4 everywhere, already doubly stochastic.
  // Sinkhorn must keep it at 0.25.
  for (int i = 8; i < 24; ++i) x[i] = 0.5f;  // row 0: equal logits
  // Row 1's comb logits are row 2's plus 2, and its first eight mixes are copied from row 2. With
  // fa = 1 and fb = 0, softmax shift-invariance makes the two rows' outputs equal.
  for (int i = 8; i < 24; ++i) x[24 + i] = x[48 + i] + 2.0f;  // row 1 is row 2 shifted
  for (int i = 0; i < 8; ++i) x[24 + i] = x[48 + i];
  const std::vector<float> fa = {1.0f, 1.0f, 1.0f}, fb(24, 0.0f);
  DeviceBuffer<float> dx(x), dfa(fa), dfb(fb), o1(rows * 24), o20(rows * 24);
  // A bf16 flag of 0 means the input is read as fp32, and the same input is run at 1 and at 20
  // iterations.
  ASSERT_EQ(velkora_dsv4_hc_split_sinkhorn(dx.get(), dfa.get(), dfb.get(), o1.get(), rows, 4, 24, 0, 1, eps, nullptr), hipSuccess);
  ASSERT_EQ(velkora_dsv4_hc_split_sinkhorn(dx.get(), dfa.get(), dfb.get(), o20.get(), rows, 4, 24, 0, 20, eps, nullptr), hipSuccess);
  const auto a = o1.host(), b = o20.host();
  double dev1 = 0, dev20 = 0;
  for (int64_t r = 0; r < rows; ++r) {
    for (const auto* o : {&a, &b})
      for (int k = 0; k < 4; ++k) {
        double col = 0;
        for (int t = 0; t < 4; ++t) {
          EXPECT_GE((*o)[r * 24 + 8 + 4 * t + k], 0.0f);
          col += (*o)[r * 24 + 8 + 4 * t + k];
        }
        // sum / (sum + eps): never above 1, and within eps of it once the columns entering the
        // last step already sum to about 1 (a column of small weights at iters 1 is further off)
        EXPECT_LE(col, 1.0 + 1e-6) << "row " << r << " column " << k;
        if (o == &b) EXPECT_NEAR(col, 1.0, eps + 1e-6) << "row " << r << " column " << k;
      }
    // dev1 and dev20 add up how far every comb row sum is from 1. Because each run ends on a
    // column step, only the rows show the effect of more iterations.
    for (int t = 0; t < 4; ++t) {
      double r1 = 0, r20 = 0;
      for (int k = 0; k < 4; ++k) r1 += a[r * 24 + 8 + 4 * t + k], r20 += b[r * 24 + 8 + 4 * t + k];
      dev1 += std::fabs(r1 - 1), dev20 += std::fabs(r20 - 1);
    }
  }
  EXPECT_LT(dev20, dev1);
  // Entries 8 to 23 of the output are row 0's comb, and entries 24+i and 48+i are rows 1 and 2.
  for (int i = 8; i < 24; ++i) {
    EXPECT_NEAR(b[i], 0.25, 1e-6) << "equal logits, value " << i;
    EXPECT_NEAR(b[24 + i], b[48 + i], 1e-6) << "shifted logits, value " << i;
  }
}

// Each operator must refuse n_hc 3 with its own message, and Sinkhorn also refuses iters 0. The
// report is checked against the unit and message listed in each row.
TEST(Dsv4HyperConnectionsDeathTest, Refusals) {
  const auto* x = fake<vk::bf16>(0x10000);
  auto* o = fake<vk::bf16>(0x30000);
  const auto* c = fake<float>(0x40000);
  auto* f = fake<float>(0x50000);
  const std::string p = " no instantiation for n_hc 3";
  expect_death_rows(
      {
          {"sinkhorn n_hc 3", -1, [=] { dsv4_hc_split_sinkhorn(x, c, c, f, 1, 3, 24, true, 1, 0.0f, nullptr); },
           kUnit, 279, "dsv4_hc_split_sinkhorn:" + p},
          {"sinkhorn iters 0", -1, [=] { dsv4_hc_split_sinkhorn(x, c, c, f, 1, 4, 24, true, 0, 0.0f, nullptr); },
           kUnit, 280, "dsv4_hc_split_sinkhorn: iters must be positive"},
          {"gate n_hc 3", -1, [=] { dsv4_hc_gate(x, c, c, f, 1, 3, 24, true, 0.0f, nullptr); }, kUnit, 299,
           "dsv4_hc_gate:" + p},
          {"broadcast n_hc 3", -1, [=] { dsv4_hc_broadcast(x, o, 1, 3, 8, 8, nullptr); }, kUnit, 315,
           "dsv4_hc_broadcast:" + p},
          {"weighted sum n_hc 3", -1, [=] { dsv4_hc_weighted_sum(x, c, o, 1, 3, 8, 4, nullptr); }, kUnit,
           335, "dsv4_hc_weighted_sum:" + p},
          {"expand n_hc 3", -1, [=] { dsv4_hc_expand(x, x, c, c, o, 1, 3, 8, 4, 16, nullptr); }, kUnit, 349,
           "dsv4_hc_expand:" + p},
      },
      true);
  // 2^32+1 has low 32 bits equal to 1, so narrowing before the check would accept it as one
  // iteration. The refusal must print the full 64-bit value.
  EXPECT_DEATH(dsv4_hc_split_sinkhorn(x, c, c, f, 1, 4, 24, true, (int64_t{1} << 32) + 1, 0.0f, nullptr),
               "dsv4_hc_split_sinkhorn: iters must lie in 1..2147483647 \\(got 4294967297\\)");
}

}  // namespace
}  // namespace velkora::test::dsv4_hc_test
