// Gated RMS norm of the linear-attention output: numerics against a double reference, the head
// permutation of the grouped write, the blk32 form against the row-major one, launch records and
// the fatal checks.
#include "norm/rmsnorm_gated.h"

#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gemm_core/blk32.h"
#include "norm/test_util.h"
#include "support/device_buffer.h"

namespace velkora::test::rmsnorm_gated_test {
namespace {

constexpr int64_t D = 128;
constexpr float kEps = 1e-6f;
const std::string kUnit = "csrc\\norm\\rmsnorm_gated";

struct LaGeometry {
  int32_t id;
  int64_t HV;
  int64_t gate_stride;  // the fused bf16 input-projection row, z at column C = 4096 + V
  bool G;
  int64_t V() const { return HV * D; }
  int64_t C() const { return 4096 + V(); }
};
void PrintTo(const LaGeometry& g, std::ostream* os) { *os << "geometry " << g.id; }
constexpr LaGeometry kLaGeometries[] = {{0, 32, 12416, false}, {1, 48, 16512, false},
                                        {3, 48, 16512, true}};

// Output position of input head h with grouped set: r = HV / 16 value heads a key head.
int64_t grouped_position(int64_t h, int64_t HV) {
  const int64_t r = HV / 16;
  return (h % r) * 16 + h / r;
}

struct Inputs {
  std::vector<vk::bf16> x, gates, w;  // gates: M rows of gate_stride, z at column C
};

// Head rows whose scale differs by row and head, so a sum taken over the wrong lanes or a row read
// from the wrong head is far outside rounding.
Inputs make_inputs(const LaGeometry& g, int64_t M, uint32_t seed) {
  Inputs in{random_bf16(static_cast<size_t>(M * g.V()), seed),
            random_bf16(static_cast<size_t>(M * g.gate_stride), seed + 1, -4.0f, 4.0f),
            random_bf16(D, seed + 2, 0.5f, 1.5f)};
  for (int64_t i = 0; i < M * g.V(); ++i) {
    const int64_t head_row = i / D;
    const float s = std::ldexp(1.0f, static_cast<int>(head_row % 7) - 3);
    in.x[i] = vk::to_bf16(in.x[i].to_float() * s);
  }
  return in;
}

// y = x / sqrt(mean(x^2) + eps) * w * z sigmoid(z), per head row, in double; head h of row m at
// the head position `pos(h)` of the output.
template <class Pos>
std::vector<double> reference(const LaGeometry& g, const Inputs& in, int64_t M, Pos pos) {
  std::vector<double> out(static_cast<size_t>(M * g.V()));
  for (int64_t m = 0; m < M; ++m)
    for (int64_t h = 0; h < g.HV; ++h) {
      const vk::bf16* x = &in.x[m * g.V() + h * D];
      const vk::bf16* z = &in.gates[m * g.gate_stride + g.C() + h * D];
      double ss = 0;
      for (int64_t i = 0; i < D; ++i) ss += dbl(x[i]) * dbl(x[i]);
      const double scale = 1.0 / std::sqrt(ss / D + static_cast<double>(kEps));
      for (int64_t i = 0; i < D; ++i) {
        const double zi = dbl(z[i]);
        out[m * g.V() + pos(h) * D + i] = dbl(x[i]) * scale * dbl(in.w[i]) * zi / (1 + std::exp(-zi));
      }
    }
  return out;
}

void expect_near(const std::vector<vk::bf16>& got, const std::vector<double>& want, int64_t V) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i].to_float(), want[i], std::ldexp(std::fabs(want[i]), -7) + 1e-6)
        << "row " << i / V << " col " << i % V;
}

class GatedNorm : public ::testing::TestWithParam<LaGeometry> {
 protected:
  void SetUp() override { select_geometry_id(GetParam().id); }
};

// In place with grouped false; into a separate buffer, heads permuted, with grouped true.
TEST_P(GatedNorm, MatchesDoubleReference) {
  const LaGeometry g = GetParam();
  const int64_t M = 3;
  const Inputs in = make_inputs(g, M, 7);
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 5});
  DeviceBuffer<vk::bf16> dgates(in.gates), dw(in.w);
  const vk::bf16* z = dgates.get() + g.C();
  {
    SCOPED_TRACE("in place, grouped false");
    DeviceBuffer<vk::bf16> dx(in.x);
    rmsnorm_gated(dx.get(), z, g.gate_stride, dw.get(), dx.get(), M, kEps, false, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    expect_near(dx.host(), reference(g, in, M, [](int64_t h) { return h; }), g.V());
  }
  {
    SCOPED_TRACE("grouped true");
    DeviceBuffer<vk::bf16> dx(in.x), dout(static_cast<size_t>(M * g.V()));
    dout.fill_bytes(0x7f);
    rmsnorm_gated(dx.get(), z, g.gate_stride, dw.get(), dout.get(), M, kEps, true, nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    expect_near(dout.host(), reference(g, in, M, [&](int64_t h) { return grouped_position(h, g.HV); }),
                g.V());
    EXPECT_TRUE(same_bits(dx.host(), in.x)) << "x is read only";
  }
}

// The blk32 form stores the blk32 re-layout of the row-major result bit for bit on the real rows
// and zeros on the pad rows, in both head orders; M is not a multiple of 32.
TEST_P(GatedNorm, Blk32FormIsTheRelayoutOfTheRowMajorResult) {
  const LaGeometry g = GetParam();
  const int64_t M = 37, Mp = 256;
  const Inputs in = make_inputs(g, M, 11);
  vkrt::ScopedOptions o({.order = vkrt::Order::Random, .seed = 13});
  DeviceBuffer<vk::bf16> dx(in.x), dgates(in.gates), dw(in.w);
  const vk::bf16* z = dgates.get() + g.C();
  for (bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped" : "in order");
    DeviceBuffer<vk::bf16> rm(static_cast<size_t>(M * g.V())), sh(static_cast<size_t>(Mp * g.V()));
    sh.fill_bytes(0x7f);
    rmsnorm_gated(dx.get(), z, g.gate_stride, dw.get(), rm.get(), M, kEps, grouped, nullptr);
    rmsnorm_gated_shuffled(dx.get(), z, g.gate_stride, dw.get(), sh.get(), M, Mp, kEps, grouped,
                           nullptr);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    const auto want = rm.host(), got = sh.host();
    for (int64_t r = 0; r < Mp; ++r)
      for (int64_t c = 0; c < g.V(); ++c) {
        const uint16_t bits = r < M ? want[r * g.V() + c].bits : 0;
        ASSERT_EQ(got[gemm_core::blk32_offset(r, c, g.V(), 256, 2)].bits, bits)
            << "row " << r << " col " << c;
      }
  }
}

// Argument records as the runtime records them: by-value arguments back to back.
#pragma pack(push, 1)
struct PlainArgs {
  const void *x, *z;
  int64_t gate_stride;
  const void* weight;
  void* out;
  int64_t rows;
  float eps;
  bool grouped;
};
struct ShuffledArgs {
  const void *x, *z;
  int64_t gate_stride;
  const void* weight;
  void* out;
  int64_t rows, padded;
  float eps;
  bool grouped;
};
#pragma pack(pop)

template <class A>
void expect_launch(const vkrt::LaunchRecord& r, const std::string& kernel, uint32_t blocks,
                   const A& args) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.grid.x, blocks);
  EXPECT_EQ(r.grid.y * r.grid.z, 1u);
  EXPECT_EQ(r.block.x, 256u);
  EXPECT_EQ(r.block.y * r.block.z, 1u);
  EXPECT_EQ(r.dynamic_lds, 0u);
  ASSERT_EQ(r.params.size(), sizeof(A)) << kernel;
  EXPECT_EQ(std::memcmp(r.params.data(), &args, sizeof(A)), 0) << kernel;
}

// 16 head rows a block over the rows (plain) or the padded rows (blk32); a gate stride of exactly
// V passes; no rows launch nothing; Mp = 32 is enough for one row.
TEST_P(GatedNorm, LaunchRecords) {
  const LaGeometry g = GetParam();
  auto* x = reinterpret_cast<vk::bf16*>(0x1000);
  auto* z = reinterpret_cast<const vk::bf16*>(0x2000);
  auto* w = reinterpret_cast<const vk::bf16*>(0x3000);
  auto* out = reinterpret_cast<vk::bf16*>(0x4000);
  const std::string targs = "<" + std::to_string(g.HV) + "l, 16l, 128l, " +
                            (g.G ? "true" : "false") + ", 256>";
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  rmsnorm_gated(x, z, g.V(), w, out, 0, kEps, true, nullptr);
  rmsnorm_gated_shuffled(x, z, g.V(), w, out, 0, 0, kEps, false, nullptr);
  EXPECT_TRUE(vkrt::take_launches().empty());

  rmsnorm_gated(x, z, g.V(), w, out, 1, kEps, true, nullptr);
  rmsnorm_gated(x, z, g.gate_stride, w, x, 5, kEps, false, nullptr);  // in place
  rmsnorm_gated_shuffled(x, z, g.gate_stride, w, out, 1, 256, kEps, false, nullptr);
  rmsnorm_gated_shuffled(x, z, g.V(), w, out, 1, 32, kEps, true, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 4u);
  const std::string plain = "velkora::rmsnorm_gated_kernel" + targs;
  const std::string shuffled = "velkora::rmsnorm_gated_shuffled_kernel" + targs;
  const auto blocks = [&](int64_t rows) { return static_cast<uint32_t>(rows * g.HV / 16); };
  expect_launch(recs[0], plain, blocks(1), PlainArgs{x, z, g.V(), w, out, g.HV, kEps, true});
  expect_launch(recs[1], plain, blocks(5),
                PlainArgs{x, z, g.gate_stride, w, x, 5 * g.HV, kEps, false});
  expect_launch(recs[2], shuffled, blocks(256),
                ShuffledArgs{x, z, g.gate_stride, w, out, g.HV, 256 * g.HV, kEps, false});
  expect_launch(recs[3], shuffled, blocks(32),
                ShuffledArgs{x, z, g.V(), w, out, g.HV, 32 * g.HV, kEps, true});
}

INSTANTIATE_TEST_SUITE_P(Geometries, GatedNorm, ::testing::ValuesIn(kLaGeometries),
                         [](const auto& info) { return "g" + std::to_string(info.param.id); });

// The figures of the two geometries' smallest launches.
TEST(GatedNormLaunch, SmallestGrids) {
  auto* p = reinterpret_cast<vk::bf16*>(0x1000);
  auto* out = reinterpret_cast<vk::bf16*>(0x2000);
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  {
    ScopedGeometry sg(0);
    rmsnorm_gated(p, p, 4096, p, p, 1, kEps, false, nullptr);
  }
  {
    ScopedGeometry sg(1);
    rmsnorm_gated_shuffled(p, p, 6144, p, out, 1, 256, kEps, false, nullptr);
  }
  const auto recs = vkrt::take_launches();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].grid.x, 2u);
  EXPECT_EQ(recs[0].as<PlainArgs>().rows, 32);
  EXPECT_EQ(recs[1].grid.x, 768u);
  EXPECT_EQ(recs[1].as<ShuffledArgs>().rows, 48);
  EXPECT_EQ(recs[1].as<ShuffledArgs>().padded, 12288);
}

// Every check in its order: geometry, gate stride (even with no rows), then the launcher's.
TEST(GatedNormDeathTest, FatalChecks) {
  auto* x = reinterpret_cast<vk::bf16*>(0x1000);
  auto* out = reinterpret_cast<vk::bf16*>(0x2000);
  for (int32_t id : {2, -1}) {
    select_geometry_id(id);
    const std::string re = id < 0 ? no_geometry_re() : wrong_geometry_re(id);
    EXPECT_DEATH(rmsnorm_gated(x, x, 1 << 20, x, out, 0, kEps, false, nullptr), re);
    EXPECT_DEATH(rmsnorm_gated_shuffled(x, x, 1 << 20, x, out, 0, 0, kEps, false, nullptr), re);
  }
  const std::string stride = "gate_stride must span the value dim (got ";
  select_geometry_id(0);
  EXPECT_DEATH(rmsnorm_gated(x, x, 4095, x, x, 0, kEps, true, nullptr),
               fatal_regex(kUnit, 19, stride + "4095, need >= 4096)"));
  EXPECT_DEATH(rmsnorm_gated_shuffled(x, x, 4095, x, x, 0, 0, kEps, false, nullptr),
               fatal_regex(kUnit, 31, stride + "4095, need >= 4096)"));
  select_geometry_id(3);
  EXPECT_DEATH(rmsnorm_gated_shuffled(x, x, 6143, x, out, 1, 256, kEps, false, nullptr),
               fatal_regex(kUnit, 31, stride + "6143, need >= 6144)"));

  select_geometry_id(1);
  EXPECT_DEATH(rmsnorm_gated_shuffled(x, x, 6144, x, out, 1, 48, kEps, false, nullptr),
               fatal_regex(kUnit, 178, "the shuffled store needs a whole 32-row block, got 48"));
  EXPECT_DEATH(rmsnorm_gated_shuffled(x, x, 6144, x, x, 1, 256, kEps, false, nullptr),
               fatal_regex(kUnit, 179, "the shuffled store cannot run in place"));
  EXPECT_DEATH(rmsnorm_gated_shuffled(x, x, 6144, x, out, 300, 256, kEps, false, nullptr),
               fatal_regex(kUnit, 180, "the shuffled store needs Mp >= M (Mp=256, M=300)"));
  EXPECT_DEATH(rmsnorm_gated_shuffled(x, x, 6144, x, out, 1, 0, kEps, false, nullptr),
               fatal_regex(kUnit, 180, "the shuffled store needs Mp >= M (Mp=0, M=1)"));
  EXPECT_DEATH(rmsnorm_gated(x, x, 6144, x, x, 1, kEps, true, nullptr),
               fatal_regex(kUnit, 202, "the grouped write swaps heads and cannot run in place"));
}

}  // namespace
}  // namespace velkora::test::rmsnorm_gated_test
