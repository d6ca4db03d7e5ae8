// The scatter-reduce: against the dense layer's weighted sum for random slot placements and
// weights, and its launches through the launch record.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device/device_config.h"
#include "moe/scatter_reduce.h"
#include "moe_reference.h"
#include "moe_test_util.h"
#include "support/device_buffer.h"
#include "support/uniform_real.h"

namespace moe_scatter_test {

namespace {

using namespace moe_test;
using velkora::test::DeviceBuffer;
using velkora::test::ScopedGeometry;

float bf16_to_float(uint16_t b) { return vk::bits_float(static_cast<uint32_t>(b) << 16); }

// M tokens of the active geometry in a sorted layout of P = M (k + 1) + spare rows: each token's
// k + 1 slots sit in random rows (a random permutation), the spare rows, which no slot names, hold
// NaN weights and values. Experts are distinct per token, the shared expert E last.
struct Layout {
  moe_ref::Shape s;
  int64_t M, P;
  std::vector<uint16_t> down_out;  // [P][H] bf16
  std::vector<float> sorted_weights;
  std::vector<int32_t> slot_index;  // [M][k + 1]
  std::vector<int32_t> experts;     // [M][k + 1]
};

Layout random_layout(int64_t M, uint32_t seed) {
  std::mt19937 rng(seed);
  Layout l;
  l.s = moe_ref::active_shape();
  l.M = M;
  const int64_t slots = l.s.slots(), H = l.s.H;
  l.P = M * slots + 37;
  l.down_out.assign(l.P * H, 0x7fc0);  // NaN
  l.sorted_weights.assign(l.P, std::nanf(""));
  std::vector<int32_t> rows(l.P);
  std::iota(rows.begin(), rows.end(), 0);
  std::shuffle(rows.begin(), rows.end(), rng);
  velkora::test::UniformReal<float> value(-2.0f, 2.0f), weight(0.0f, 1.0f);
  std::vector<int32_t> ids(l.s.E);
  std::iota(ids.begin(), ids.end(), 0);
  for (int64_t t = 0; t < M; ++t) {
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int64_t j = 0; j < slots; ++j) {
      const int32_t r = rows[t * slots + j];
      l.slot_index.push_back(r);
      l.experts.push_back(j < l.s.k ? ids[j] : static_cast<int32_t>(l.s.E));
      l.sorted_weights[r] = weight(rng);
      for (int64_t c = 0; c < H; ++c)
        l.down_out[r * H + c] = vk::to_bf16(value(rng)).bits;
    }
  }
  return l;
}

// The dense layer's weighted sum, with the routing and the expert rows the layout holds.
std::vector<double> reference(const Layout& l) {
  const int64_t slots = l.s.slots();
  auto row_of = [&](int32_t expert, int64_t t) {
    for (int64_t j = 0; j < slots; ++j)
      if (l.experts[t * slots + j] == expert) return l.slot_index[t * slots + j];
    return -1;
  };
  return moe_ref::dense_moe(
      l.s, l.M,
      [&](int64_t t) {
        moe_ref::Route r;
        for (int64_t j = 0; j < slots; ++j) {
          r.expert.push_back(l.experts[t * slots + j]);
          r.weight.push_back(l.sorted_weights[l.slot_index[t * slots + j]]);
        }
        return r;
      },
      [&](int32_t expert, int64_t t) {
        const int64_t r = row_of(expert, t);
        std::vector<double> y(l.s.H);
        for (int64_t c = 0; c < l.s.H; ++c) y[c] = bf16_to_float(l.down_out[r * l.s.H + c]);
        return y;
      });
}

// Each geometry at one M per column split (all blocks run): the output is the weighted sum within
// its bf16 rounding and the fp32 rounding of k + 1 products and sums; a wrong row or weight, or a
// spare row read, is far outside it.
TEST(MoeScatterReduce, WeightedSumOfTheSlotRows) {
  const int64_t cus = velkora::device_num_cus();
  for (const Geo& g : kGeos) {
    ScopedGeometry scope(g.id);
    for (int32_t s : {1, 2, 4, 8}) {
      const int64_t M = s == 8 ? std::max<int64_t>(1, (cus - 1) / 8) : (cus + s - 1) / s;
      SCOPED_TRACE("geometry " + std::to_string(g.id) + ", M " + std::to_string(M));
      ASSERT_EQ(velkora::moe_scatter_split(M), s);
      const Layout l = random_layout(M, 1000 * g.id + s);
      DeviceBuffer<uint16_t> down(l.down_out), out(M * g.H);
      DeviceBuffer<float> weights(l.sorted_weights);
      DeviceBuffer<int32_t> index(l.slot_index);
      vkrt::ScopedOptions o({.record = true});
      velkora::moe_scatter_reduce(reinterpret_cast<const vk::bf16*>(down.get()), weights.get(),
                                  index.get(), reinterpret_cast<vk::bf16*>(out.get()), M, nullptr);
      const auto recs = vkrt::take_launches();
      ASSERT_EQ(recs.size(), 1u);
      ASSERT_EQ(recs[0].grid.y, static_cast<uint32_t>(s));
      ASSERT_EQ(recs[0].status, hipSuccess);

      const std::vector<double> want = reference(l);
      const std::vector<uint16_t> got = out.host();
      int bad = 0;
      for (int64_t t = 0; t < M; ++t) {
        for (int64_t c = 0; c < g.H; ++c) {
          double magnitude = 0;
          for (int64_t j = 0; j <= g.k; ++j) {
            const int32_t r = l.slot_index[t * (g.k + 1) + j];
            magnitude += std::fabs(l.sorted_weights[r] * bf16_to_float(l.down_out[r * g.H + c]));
          }
          const double w = want[t * g.H + c], y = bf16_to_float(got[t * g.H + c]);
          const double tol = std::ldexp(std::fabs(w), -8) + std::ldexp(magnitude, -20);
          if (!(std::fabs(y - w) <= tol) && ++bad <= 5)
            ADD_FAILURE() << "token " << t << " column " << c << ": " << y << " vs " << w;
        }
      }
      EXPECT_EQ(bad, 0);
    }
  }
}

// The launch: 32-byte argument record in operand order, no LDS; M = 0 launches nothing.
TEST(MoeScatterReduce, LaunchRecord) {
  vkrt::ScopedOptions o({.record = true, .record_only = true});
  const auto* down = fake<const vk::bf16>(0x100000);
  const auto* weights = fake<const float>(0x200000);
  const auto* index = fake<const int32_t>(0x300000);
  auto* out = fake<vk::bf16>(0x400000);
  const char* names[] = {"<2048, 9, 1, 256>", "<4096, 7, 1, 512>", "<2560, 11, 1, 320>"};
  for (int i = 0; i < 3; ++i) {
    ScopedGeometry scope(kGeos[i].id);
    velkora::moe_scatter_reduce(down, weights, index, out, 0, nullptr);
    EXPECT_TRUE(vkrt::take_launches().empty());
    velkora::moe_scatter_reduce(down, weights, index, out, 4096, nullptr);
    const auto recs = vkrt::take_launches();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel,
              std::string("velkora::(anonymous namespace)::moe_scatter_reduce_kernel") + names[i]);
    EXPECT_EQ(recs[0].grid.x, 4096u);
    EXPECT_EQ(recs[0].dynamic_lds, 0u);
    const void* want[4] = {down, weights, index, out};
    ASSERT_EQ(recs[0].params.size(), 32u);
    EXPECT_EQ(std::memcmp(recs[0].params.data(), want, 32), 0);
  }
}

// At 80 compute units the split follows M (80/79/40/39/20/19/1 rows: s 1/2/2/4/4/8/8), every row
// always gets H / 8 threads; geometry 3's small blocks are partial waves (80 and 40 threads).
TEST(MoeScatterReduce, ColumnSplitAt80Units) {
  with_cus("80", [](Mismatches& m) {
    vkrt::ScopedOptions o({.record = true, .record_only = true});
    const std::pair<int64_t, uint32_t> splits[] = {{80, 1}, {79, 2}, {40, 2}, {39, 4},
                                                   {20, 4}, {19, 8}, {1, 8}};
    for (const Geo& g : kGeos) {
      velkora_select_geometry(g.id);
      for (const auto& [M, s] : splits) {
        velkora::moe_scatter_reduce(fake<const vk::bf16>(0x1000), fake<const float>(0x2000),
                                    fake<const int32_t>(0x3000), fake<vk::bf16>(0x4000), M,
                                    nullptr);
        const auto recs = vkrt::take_launches();
        const std::string at = "g" + std::to_string(g.id) + " M" + std::to_string(M) + " ";
        if (recs.size() != 1) {
          m.expect(at + "one launch", false);
          continue;
        }
        m.eq(at + "grid", std::to_string(recs[0].grid.x) + "x" + std::to_string(recs[0].grid.y) +
                              "x" + std::to_string(recs[0].grid.z),
             std::to_string(M) + "x" + std::to_string(s) + "x1");
        m.eq(at + "block", recs[0].block.x * recs[0].block.y * recs[0].block.z,
             static_cast<uint32_t>(g.H / 8 / s));
        m.eq(at + "status", recs[0].status, hipSuccess);
      }
    }
  });
}

}  // namespace

}  // namespace moe_scatter_test
