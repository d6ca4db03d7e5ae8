// The full-attention segmented pairs' numbers on the CPU runtime, through their entries: weights
// re-laid by the public half re-layouts, the k-quant values from the tests' GGUF dequantiser, and
// a product in double.
//   - an exact fixture (integer weights and activations) gives both planes bit for bit;
//   - random data stays within bf16 tolerance, and the planes are bit-identical to the halves'
//     own kernels (the first half's decode stream; the second half's split-K projection at the
//     pair's slices); partials left NaN by an earlier call change nothing, nothing past the
//     planes or the partials is written;
//   - the block map: a one-hot activation fills only its slice's partial plane, and single split
//     blocks write only their (tile, slice);
//   - a NaN in the stream arm arrives as a quiet NaN of its sign.
// The wide first half runs its first and last column tiles (the runtime's block filter); the
// second half runs whole.
#include <velkora/velkora.h>
#include <vkrt/runtime.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "attention/full/qkv_proj.h"
#include "gemm_core/proj_chain_instances.h"
#include "kquant/kquant_reference.h"
#include "mlp/mlp_test_util.h"
#include "qkv_pair_test_util.h"
#include "qkv_pair_weights.h"
#include "support/device_buffer.h"
#include "support/fatal_report.h"
#include "support/proj_reference.h"
#include "support/sanitized.h"
#include "support/uniform_real.h"

namespace qkv_pair_numerics_test {

namespace {

using namespace qkv_pair_test;
using mlp_test::per_launch;
using velkora::test::DeviceBuffer;
using velkora::test::ScopedGeometry;
namespace proj = velkora::test::proj;
namespace gc = velkora::gemm_core;

using velkora::test::kSanitized;  // geometry 1 (the deepest) is left out: the runtime is slower

constexpr uint16_t kSentinel = 0x7fa5;  // a NaN the kernels never write
constexpr int64_t kMaxRows = 32;


// The two halves of entry e with formats (f1, f2; f2 unused for q|kv), the first on its first
// and last tiles.
struct Pair {
  const Entry& e;
  int32_t f1, f2;
  Half first, second;
  Pair(const Entry& entry, int32_t a, int32_t b, const RowsOf& gen, uint64_t seed)
      : e(entry),
        f1(a),
        f2(entry.qk_v ? b : 0),
        first(entry.qk_v ? HalfId::kQk : HalfId::kQ, a, entry.N1, entry.K,
              {0, entry.N1 / 128 - 1}, gen, seed),
        second(entry.qk_v ? HalfId::kV : HalfId::kKv, f2, entry.N2, entry.K, {}, gen,
               seed + 1000) {}

  // The pair on a (M rows), into out and partials, the blocks that `keep` allows (all when null).
  void run(const vk::bf16* a, vk::bf16* out, float* partials, int64_t M,
           std::function<bool(dim3)> keep = nullptr) const {
    vkrt::ScopedOptions o({.block_filter = keep ? keep : first_tiles_only()});
    if (e.qk_v)
      call_qk_v(e, f1, f2,
                {a, first.quant(), first.meta_plane(), second.quant(), second.meta_plane(), out, M,
                 nullptr, partials});
    else
      call_q_kv(e, f1, {a, first.quant(), first.meta_plane(), second.bf16(), out, partials, M,
                        nullptr});
    EXPECT_EQ(hipGetLastError(), hipSuccess);
  }
  // The pair launch on the first half's chosen tiles and every split block, then the reduction.
  std::function<bool(dim3)> first_tiles_only() const {
    const int64_t T1 = e.N1 / 128;
    const Half* h = &first;
    return per_launch({[T1, h](dim3 b) { return b.x >= T1 || h->chosen(b.x); }});
  }
};

// The reference of plane h (0: first, 1: second) at (r, n) on the activation's values xv: the sum
// and the sum of |products|.
std::pair<double, double> reference(const std::vector<double>& xv, const Half& w, int64_t r,
                                    int64_t n) {
  double s = 0, mag = 0;
  const double *xr = xv.data() + r * w.K, *wn = w.rows[n].data();
  for (int64_t k = 0; k < w.K; ++k) {
    const double p = xr[k] * wn[k];
    s += p;
    mag += p < 0 ? -p : p;
  }
  return {s, mag};
}

std::vector<uint16_t> activation(int64_t M, int64_t K, uint64_t seed, bool integers) {
  std::mt19937_64 rng(seed);
  velkora::test::UniformReal<float> u(-2.0f, 2.0f);
  std::vector<uint16_t> x(M * K);
  for (auto& v : x)
    v = integers ? bf16_of(static_cast<double>(static_cast<int>(rng() % 7) - 3)) : bf16_of(u(rng));
  return x;
}

// Both planes of a pair call against the reference: exactly (the bf16 of the exact sum) or within
// 2^-8 |ref| + 2^-8 sum |a w| (a weight off by its bf16 rounding moves a sum by at most 2^-9 of
// sum |a w|; a wrong row, column or K step by about sum |a w| / sqrt(K)).
void expect_planes(const Pair& p, const std::vector<uint16_t>& x, const std::vector<uint16_t>& got,
                   int64_t M, bool exact) {
  std::vector<double> xv(x.size());
  for (size_t i = 0; i < x.size(); ++i) xv[i] = bf16_value(x[i]);
  int bad = 0;
  for (int h = 0; h < 2; ++h) {
    const Half& w = h ? p.second : p.first;
    const size_t base = h ? M * p.e.N1 : 0;
    for (int64_t n = 0; n < w.N; ++n) {
      if (!w.chosen(n / 128)) continue;
      for (int64_t r = 0; r < M; ++r) {
        const uint16_t g = got[base + r * w.N + n];
        const auto [ref, mag] = reference(xv, w, r, n);
        const bool ok = exact ? g == bf16_of(ref)
                              : std::fabs(bf16_value(g) - ref) <=
                                    std::ldexp(std::fabs(ref), -8) + std::ldexp(mag, -8);
        if (!ok && ++bad < 5)
          ADD_FAILURE() << "plane " << h << " row " << r << " col " << n << ": got "
                        << bf16_value(g) << " want " << ref;
      }
    }
  }
  EXPECT_EQ(bad, 0);
}


// The second half's split-K projection at the pair's slices (the rung launchers of weight W at
// depth K), into c.
template <class W, int64_t K>
void second_half_split(const Pair& p, const vk::bf16* a, float* ws, vk::bf16* c, int64_t M) {
  const Half& h = p.second;
  gc::WeightArgT<W> w;
  if constexpr (__is_same(W, gc::WDenseBf16))
    w = h.bf16();
  else
    w = {h.quant(), h.meta_plane()};
  hipError_t status = hipErrorInvalidValue;
  const bool found =
      M <= 16 ? gc::SplitkRungs<W, 0, K, 16>::launch(p.e.SK, a, w, ws, c, M, h.N, nullptr, status)
              : gc::SplitkRungs<W, 0, K, 32>::launch(p.e.SK, a, w, ws, c, M, h.N, nullptr, status);
  EXPECT_TRUE(found);
  EXPECT_EQ(status, hipSuccess);
}
using SecondHalfSplit = void (*)(const Pair&, const vk::bf16*, float*, vk::bf16*, int64_t);

// One format pair per entry.
struct NumericsCase {
  int entry;
  int32_t f1, f2;
  SecondHalfSplit split = nullptr;  // the second half's own split-K projection
};

// Integer weights and activations: both planes are the bf16 of the exact sums.
TEST(QkvPairNumerics, ExactFixture) {
  const NumericsCase cases[] = {{0, 20, 8}, {1, 8, 4}, {2, 4, 20},
                                {3, 8, 0},  {4, 20, 0}, {5, 4, 0}};
  for (const NumericsCase& c : cases) {
    const Entry& e = kEntries[c.entry];
    if (kSanitized && e.geometry == 1) continue;
    SCOPED_TRACE(testing::Message() << "entry " << c.entry << " " << c.f1 << "," << c.f2);
    ScopedGeometry g(e.geometry);
    const Pair p(e, c.f1, c.f2, exact_rows, 11 * c.entry);
    constexpr int64_t M = 5;
    const auto x = activation(M, e.K, c.entry, true);
    DeviceBuffer<uint16_t> xd(x), out(M * (e.N1 + e.N2));
    DeviceBuffer<float> partials(e.SK * M * e.N2);
    out.fill(kSentinel);
    p.run(reinterpret_cast<const vk::bf16*>(xd.get()), reinterpret_cast<vk::bf16*>(out.get()),
          partials.get(), M);
    expect_planes(p, x, out.host(), M, true);
  }
}

// The first half's own decode projection (the single-projection entry of the half), on the
// chosen tiles.
void first_half_stream(const Pair& p, const vk::bf16* a, vk::bf16* c, int64_t M) {
  const Half* h = &p.first;
  vkrt::ScopedOptions o({.block_filter = [h](dim3 b) { return h->chosen(b.x); }});
  if (p.e.qk_v)
    velkora::qkv_proj_qk_kquant(p.f1, a, h->quant(), h->meta_plane(), nullptr, c, M,
                                velkora::Decode, nullptr);
  else
    velkora::qkv_proj_q_kquant(p.f1, a, h->quant(), h->meta_plane(), nullptr, c, M,
                               velkora::Decode, nullptr);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// Random data, M 1 (S 16) and 17 (S 32, rows 17 to 31 canaries): within tolerance of the
// reference, and bit-identical to the halves' own kernels; NaN partials from before change
// nothing; nothing is written past the planes (M x (N1 + N2)) or the partials (SK x M x N2).
TEST(QkvPairNumerics, RandomAgainstReferenceAndTheHalves) {
  ASSERT_EQ(velkora::device_num_cus(), 40);  // the first halves do not split here
  const NumericsCase cases[] = {
      {0, 3, 8, second_half_split<gc::WDenseKQuant<8>, 2048>},
      {1, 23, 4, second_half_split<gc::WDenseKQuant<4>, 5120>},
      {2, 6, 20, second_half_split<gc::WDenseKQuant<20>, 2560>},
      {3, 5, 0, second_half_split<gc::WDenseBf16, 2048>},
      {4, 20, 0, second_half_split<gc::WDenseBf16, 5120>},
      {5, 3, 0, second_half_split<gc::WDenseBf16, 2560>}};
  for (const NumericsCase& c : cases) {
    const Entry& e = kEntries[c.entry];
    if (kSanitized && e.geometry == 1) continue;
    ScopedGeometry g(e.geometry);
    const Pair p(e, c.f1, c.f2, random_rows, 13 * c.entry);
    for (int64_t M : {1, 17}) {
      SCOPED_TRACE(testing::Message() << "entry " << c.entry << " " << c.f1 << "," << c.f2
                                      << " M=" << M);
      const auto x = activation(M, e.K, 100 * c.entry + M, false);
      const int64_t planes = M * (e.N1 + e.N2), room = kMaxRows * (e.N1 + e.N2);
      const int64_t parts = e.SK * M * e.N2, part_room = e.SK * kMaxRows * e.N2;
      DeviceBuffer<uint16_t> xd(x), out(room), single(planes);
      DeviceBuffer<float> partials(part_room), ws(parts);
      out.fill(kSentinel);
      single.fill(kSentinel);
      partials.fill(std::numeric_limits<float>::quiet_NaN());
      const auto* a = reinterpret_cast<const vk::bf16*>(xd.get());
      auto* so = reinterpret_cast<vk::bf16*>(single.get());
      p.run(a, reinterpret_cast<vk::bf16*>(out.get()), partials.get(), M);
      first_half_stream(p, a, so, M);
      c.split(p, a, ws.get(), so + M * e.N1, M);
      const auto got = out.host(), want = single.host();
      expect_planes(p, x, got, M, false);
      int bad = 0;
      for (int64_t i = 0; i < planes; ++i) {
        const bool first = i < M * e.N1;
        if (first && !p.first.chosen(i % e.N1 / 128)) continue;
        if (got[i] != want[i] && ++bad < 5)
          ADD_FAILURE() << (first ? "first" : "second") << " plane element " << i << ": "
                        << got[i] << " vs " << want[i];
      }
      for (int64_t i = planes; i < room; ++i)
        if (got[i] != kSentinel && ++bad < 5) ADD_FAILURE() << "written past the planes at " << i;
      const auto pt = partials.host();
      for (int64_t i = 0; i < part_room; ++i)
        if (std::isnan(pt[i]) == (i < parts) && ++bad < 5)
          ADD_FAILURE() << "partial " << i << (i < parts ? " not written" : " written");
      EXPECT_EQ(bad, 0);
    }
  }
  proj::expect_pool_clear();
}

// ---- the block map ------------------------------------------------------------------------------

// A one-hot activation (a single 1 at k0) fills only partial plane k0 / (K/SK), with the second
// half's column k0; the other planes hold zeros. k0 lies in the second slice; at K 2560 that
// slice starts in the middle of a 256-column super-block.
TEST(QkvPairBlockMap, OneHotFillsOneSlice) {
  const NumericsCase cases[] = {{1, 4, 6}, {2, 8, 5}, {5, 4, 0}};
  for (const NumericsCase& c : cases) {
    const Entry& e = kEntries[c.entry];
    if (kSanitized && e.geometry == 1) continue;
    ScopedGeometry g(e.geometry);
    const Pair p(e, c.f1, c.f2, random_rows, 17 * c.entry);
    const int64_t slice = e.K / e.SK, k0 = slice + 77;
    SCOPED_TRACE(testing::Message() << "entry " << c.entry << " k0 " << k0);
    std::vector<uint16_t> x(e.K, 0);
    x[k0] = bf16_of(1.0);
    DeviceBuffer<uint16_t> xd(x), out(e.N1 + e.N2);
    DeviceBuffer<float> partials(e.SK * e.N2);
    const int64_t T1 = e.N1 / 128;
    p.run(reinterpret_cast<const vk::bf16*>(xd.get()), reinterpret_cast<vk::bf16*>(out.get()),
          partials.get(), 1, per_launch({[T1](dim3 b) { return b.x >= T1; }}));
    const auto pt = partials.host();
    int bad = 0, nonzero = 0;
    for (int64_t s = 0; s < e.SK; ++s)
      for (int64_t n = 0; n < e.N2; ++n) {
        // the decoded weight, within its bf16 rounding; exactly 0 in the other planes
        const double got = pt[s * e.N2 + n];
        const double want = s == k0 / slice ? p.second.rows[n][k0] : 0.0;
        nonzero += got != 0;
        if (!(std::fabs(got - want) <= std::ldexp(std::fabs(want), -8)) && ++bad < 5)
          ADD_FAILURE() << "plane " << s << " col " << n << ": " << got << " want " << want;
      }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(nonzero, e.N2 / 2);
  }
}

// On the K 2048 qk|v entry, split blocks 68, 71, 72 and 99 alone write (tile, slice) (0, 0),
// (3, 0), (0, 1) and (3, 7): rows below M of those 128 columns of that plane, nothing else.
TEST(QkvPairBlockMap, SplitBlocksOfK2048) {
  const Entry& e = kEntries[0];
  ScopedGeometry g(e.geometry);
  const Pair p(e, 4, 6, random_rows, 5);
  constexpr int64_t M = 3;
  const auto x = activation(M, e.K, 9, false);
  DeviceBuffer<uint16_t> xd(x), out(M * (e.N1 + e.N2));
  DeviceBuffer<float> partials(e.SK * M * e.N2);
  struct Block {
    uint32_t x;
    int64_t tile, slice;
  } blocks[] = {{68, 0, 0}, {71, 3, 0}, {72, 0, 1}, {99, 3, 7}};
  for (const Block& b : blocks) {
    SCOPED_TRACE(testing::Message() << "block " << b.x);
    partials.fill(std::numeric_limits<float>::quiet_NaN());
    const uint32_t bx = b.x;
    p.run(reinterpret_cast<const vk::bf16*>(xd.get()), reinterpret_cast<vk::bf16*>(out.get()),
          partials.get(), M,
          per_launch({[bx](dim3 d) { return d.x == bx; }, [](dim3) { return false; }}));
    const auto pt = partials.host();
    int bad = 0;
    for (int64_t s = 0; s < e.SK; ++s)
      for (int64_t r = 0; r < M; ++r)
        for (int64_t n = 0; n < e.N2; ++n) {
          const bool mine = s == b.slice && n / 128 == b.tile;
          const float v = pt[(s * M + r) * e.N2 + n];
          if (std::isnan(v) == mine && ++bad < 5)
            ADD_FAILURE() << "slice " << s << " row " << r << " col " << n;
          if (!mine) continue;
          double want = 0, mag = 0;  // slice s of the product
          for (int64_t k = s * 256; k < (s + 1) * 256; ++k) {
            const double prod = bf16_value(x[r * e.K + k]) * p.second.rows[n][k];
            want += prod;
            mag += std::fabs(prod);
          }
          if (!(std::fabs(v - want) <= std::ldexp(mag, -8)) && ++bad < 5)
            ADD_FAILURE() << "partial " << v << " want " << want;
        }
    EXPECT_EQ(bad, 0);
  }
}

// A NaN in the stream arm (a NaN activation) arrives in the first plane as a quiet NaN of its
// sign: row 0 carries -NaN, row 1 +NaN.
TEST(QkvPairNumerics, StreamArmNaN) {
  const Entry& e = kEntries[0];
  ScopedGeometry g(e.geometry);
  const Pair p(e, 5, 8, random_rows, 3);
  constexpr int64_t M = 2;
  auto x = activation(M, e.K, 21, false);
  x[5] = 0xffc1;           // row 0: a negative NaN
  x[e.K + 9] = 0x7f81;     // row 1: a positive NaN (signalling in bf16)
  DeviceBuffer<uint16_t> xd(x), out(M * (e.N1 + e.N2));
  DeviceBuffer<float> partials(e.SK * M * e.N2);
  p.run(reinterpret_cast<const vk::bf16*>(xd.get()), reinterpret_cast<vk::bf16*>(out.get()),
        partials.get(), M);
  const auto got = out.host();
  int bad = 0;
  for (int64_t r = 0; r < M; ++r)
    for (int64_t n = 0; n < 128; ++n) {
      const uint16_t b = got[r * e.N1 + n];
      if ((b & 0xffc0) != (r == 0 ? 0xffc0 : 0x7fc0) && ++bad < 5)
        ADD_FAILURE() << "row " << r << " col " << n << ": " << std::hex << b;
    }
  EXPECT_EQ(bad, 0);
}

}  // namespace

}  // namespace qkv_pair_numerics_test
